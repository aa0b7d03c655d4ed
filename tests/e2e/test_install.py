"""Self-installation: a copy started outside the program folder installs itself, writes the log-on entry,
starts the installed copy and ends; an installed copy (or one told not to install) just runs."""
import os
import shutil
from pathlib import Path

import pytest

from _kelm import kelm_binary, listener_pid, pids_with_marker, wait_until

EXE_NAME = "SORVEN Kelm.exe"


def installed_path(kelm_env) -> Path:
    return kelm_env.localappdata / "Programs" / "SORVEN Kelm" / EXE_NAME


def autostart_exec(kelm_env) -> str:
    entry = (kelm_env.xdg_config / "autostart" / "sorven-kelm.desktop").read_text()
    lines = [line for line in entry.splitlines() if line.startswith("Exec=")]
    assert len(lines) == 1, entry
    return lines[0][len("Exec="):]


def copy_binary(dest: Path) -> Path:
    dest.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(kelm_binary(), dest)
    return dest


def listening_exe(kelm_env) -> str:
    """The file of the process of this test that holds the port."""
    pid = listener_pid()
    if pid is None or pid not in pids_with_marker(kelm_env.marker):
        return None
    return os.readlink(f"/proc/{pid}/exe")


def test_copy_elsewhere_installs_and_hands_over(kelm_env, start_kelm):
    download = copy_binary(kelm_env.root / "Downloads" / "kelm setup (1)")
    del kelm_env["SORVEN_KELM_NO_INSTALL"]
    target = installed_path(kelm_env)

    first = start_kelm(binary=download, wait=False)
    assert first.wait_exit(10) == 0
    first.wait_log(f"install: moved to {target}, starting it")
    assert f"autostart: installed for {target}" in first.log()
    assert target.read_bytes() == download.read_bytes()
    assert os.access(target, os.X_OK)
    assert download.exists()  # the started copy stays where it was

    # The installed copy takes over: it holds the port and points the log-on entry at itself.
    wait_until(lambda: listening_exe(kelm_env) == str(target), 20, what="the installed copy to listen")
    first.wait_log("SORVEN Kelm on http://127.0.0.1:4780")
    assert autostart_exec(kelm_env) == f'"{target}"'
    assert first.count_log(f"autostart: installed for {target}") == 2
    assert "install: moved" not in first.log().split("starting it", 1)[1]
    assert kelm_env.reg_calls() == []  # the registry tool is for Windows; here the entry is a file


@pytest.mark.parametrize("how", ["installed copy", "link to the installed copy", "switch set to 0"])
def test_runs_in_place(kelm_env, start_kelm, how):
    target = installed_path(kelm_env)
    binary = copy_binary(target)
    running = target
    del kelm_env["SORVEN_KELM_NO_INSTALL"]
    if how == "link to the installed copy":
        binary = kelm_env.root / "Desktop" / "Kelm"
        binary.parent.mkdir()
        binary.symlink_to(target)
    elif how == "switch set to 0":
        target.unlink()
        binary = running = copy_binary(kelm_env.root / "Downloads" / "kelm")
        kelm_env["SORVEN_KELM_NO_INSTALL"] = "0"

    proc = start_kelm(binary=binary)
    proc.wait_log(f"autostart: installed for {running}")
    assert proc.proc.poll() is None
    assert "install:" not in proc.log()
    assert autostart_exec(kelm_env) == f'"{running}"'
    assert target.exists() == (how != "switch set to 0")


def test_failed_copy_keeps_this_copy_running(kelm_env, start_kelm):
    download = copy_binary(kelm_env.root / "Downloads" / "kelm")
    del kelm_env["SORVEN_KELM_NO_INSTALL"]
    target = installed_path(kelm_env)
    target.mkdir(parents=True)  # something that cannot be opened as a file stands at the installed path

    proc = start_kelm(binary=download)
    proc.wait_log(f"install: copy to {target} failed: open {target}: Is a directory")
    proc.wait_log(f"autostart: installed for {download}")
    assert proc.count_log("autostart: installed for") == 1
    assert autostart_exec(kelm_env) == f'"{download}"'
