"""Updates from the version feed: the announcement, the verified download, the refusals (each logged once,
leaving no temporary folder and the running build in place), the swap, and the restart into the new build.
Kelm always runs from a copy here: a swap replaces the running file."""
import hashlib
import io
import os
import re
import shutil
import time
import zipfile
from pathlib import Path

import pytest

from _kelm import get_state, kelm_binary, listener_pid, pids_with_marker, wait_state, wait_until

EXE_NAME = "SORVEN Kelm.exe"
NEW = "0.2.0"


def make_zip(entries) -> bytes:
    """entries: (name, bytes, unix mode with type bits)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, (2026, 1, 2, 3, 4, 6))
            info.create_system = 3
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def feed(url: str, digest: str, version: str = NEW) -> dict:
    return {"Version": version, "Mac": "", "Windows": url, "MacSHA256": "", "WindowsSHA256": digest}


def update_dirs(kelm_env) -> list:
    return sorted(p.name for p in kelm_env.tmpdir.iterdir() if p.name.startswith("sorven-update-"))


def running_copy(kelm_env) -> Path:
    app = kelm_env.root / "app" / EXE_NAME
    app.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(kelm_binary(), app)
    return app


STAND_IN = b"#!/bin/sh\necho stand-in started\n"
GOOD = make_zip([(EXE_NAME, STAND_IN, 0o100755), ("licenses/", b"", 0o040755)])
NESTED = make_zip([("build/" + EXE_NAME, STAND_IN, 0o100755)])
EXE_FOLDER = make_zip([(EXE_NAME + "/", b"", 0o040755), (EXE_NAME + "/inside", b"x", 0o100644)])
NOT_ZIP = b"<html><body>Service unavailable</body></html>"
TMP = r"\S+/sorven-update-\w+"

FAILURES = [
    # name, archive served (None: nothing), digest, feed status, log line after "update 0.2.0: " (a regex)
    ("no digest", GOOD, "", 200, re.escape("refusing to install: the update feed published no sha256")),
    ("digest with blanks", GOOD, f" {sha256(GOOD)} ", 200,
     re.escape(f"checksum mismatch (expected  {sha256(GOOD)} , got {sha256(GOOD)})")),
    ("digest with algorithm", GOOD, f"sha256:{sha256(GOOD)}", 200,
     re.escape(f"checksum mismatch (expected sha256:{sha256(GOOD)}, got {sha256(GOOD)})")),
    ("download not found, feed answered 404", None, sha256(GOOD), 404, re.escape("download: HTTP 404")),
    ("not an archive", NOT_ZIP, sha256(NOT_ZIP), 200, f"open {TMP}/build.zip: Not a zip archive"),
    ("exe only in a sub-folder", NESTED, sha256(NESTED), 200, re.escape('archive did not contain "SORVEN Kelm.exe"')),
    ("exe is a folder", EXE_FOLDER, sha256(EXE_FOLDER), 200,
     f"install failed, keeping current build: copy {TMP}/unpacked/SORVEN Kelm.exe: is a folder"),
]


@pytest.mark.parametrize("name,archive,digest,feed_status,want", FAILURES, ids=[f[0] for f in FAILURES])
def test_refused_update_keeps_running_build(kelm_env, devservice, start_kelm, name, archive, digest, feed_status,
                                            want):
    if archive is not None:
        devservice.control.put_file("build.zip", archive)
    url = f"{devservice.base}/files/build.zip"
    devservice.control.set_feed(feed(url, digest), status=feed_status)
    app = running_copy(kelm_env)
    before = app.read_bytes()

    proc = start_kelm(binary=app)
    line = proc.wait_log(f"update {NEW}: ", timeout=20)
    assert re.search(f"update {re.escape(NEW)}: {want}$", line), line
    wait_until(lambda: update_dirs(kelm_env) == [], 5, what="the temporary folder to go")
    assert app.read_bytes() == before
    assert not Path(str(app) + ".old").exists()
    state = get_state()
    assert (state["updateVer"], state["updateUrl"]) == (NEW, url)
    assert proc.count_log(f"update {NEW}") == 1
    assert proc.proc.poll() is None


def test_same_version_announces_nothing(kelm_env, devservice, start_kelm):
    devservice.control.put_file("build.zip", GOOD)
    devservice.control.set_feed(feed(f"{devservice.base}/files/build.zip", sha256(GOOD), version="0.1.9"))
    proc = start_kelm(binary=running_copy(kelm_env))
    devservice.control.wait_for(lambda r: r["feed"], 10)
    time.sleep(0.5)  # the reply is read and acted on
    state = get_state()
    assert (state["updateVer"], state["updateUrl"]) == ("", "")
    assert devservice.control.records()["downloads"] == []
    assert "update" not in proc.log()


def install_new_build(kelm_env, devservice, start_kelm, new_exe: bytes):
    """Serves an archive with new_exe through a redirect, with its digest in capitals; returns the process
    once the swap is logged, and the running path."""
    archive = make_zip([(EXE_NAME, new_exe, 0o100755), ("licenses/", b"", 0o040755)])
    devservice.control.put_file("build.zip", archive)
    url = f"{devservice.base}/redirect/build.zip"
    devservice.control.set_feed(feed(url, sha256(archive).upper()))
    app = running_copy(kelm_env)
    old = app.read_bytes()
    proc = start_kelm(binary=app)
    proc.wait_log(f"update {NEW}: installed, waiting for an idle moment to restart", timeout=60)
    assert app.read_bytes() == new_exe
    assert Path(str(app) + ".old").read_bytes() == old
    assert os.access(app, os.X_OK)
    wait_until(lambda: update_dirs(kelm_env) == [], 5, what="the temporary folder to go")
    assert wait_state(lambda s: s["updateVer"] == NEW)["updateUrl"] == url
    return proc, app


def test_verified_build_is_swapped_in(kelm_env, devservice, start_kelm):
    proc, app = install_new_build(kelm_env, devservice, start_kelm, STAND_IN)
    # The old build runs on from its renamed file until an idle moment.
    assert proc.proc.poll() is None
    assert "restarting" not in proc.log()
    assert os.readlink(f"/proc/{proc.pid}/exe") == str(app) + ".old"


@pytest.mark.slow
def test_restart_into_new_build(kelm_env, devservice, start_kelm):
    """A fresh process with no scan is idle 180 s after its start: the restart comes then (about 3 minutes)."""
    proc, app = install_new_build(kelm_env, devservice, start_kelm, kelm_binary().read_bytes())
    devservice.control.set_feed(feed("", "", version="0.1.9"))  # the new build then finds nothing newer

    assert proc.wait_exit(240) == 0
    restart = [t for t, line in proc.log_lines() if "update: restarting into the new build" in line]
    assert len(restart) == 1
    assert restart[0] - proc.started_at >= 175

    # The new build waits for the port, takes over and removes the old build's file.
    def new_listener():
        pid = listener_pid()
        return pid if pid and pid != proc.pid and pid in pids_with_marker(kelm_env.marker) else None
    pid = wait_until(new_listener, 30, what="the new build to listen")
    assert os.readlink(f"/proc/{pid}/exe") == str(app)
    wait_until(lambda: not Path(str(app) + ".old").exists(), 10, what="the old build to be removed")
    assert get_state()["updateVer"] == ""
