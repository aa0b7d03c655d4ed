"""The road of a scan through the real binary: registration, pairing, the relay link against the development
pairing service, acknowledgements, the state, the extension push, re-registration and the link's failures."""
import json
import re
import stat
import subprocess
import time

import pytest

from _kelm import PAGE, ExtSocket, get_state, http_get, wait_state, wait_status, wait_until
from sample import SAMPLE_DOCUMENT

RFC3339_LOCAL = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)$")
PAIR_TIMEOUT = 15  # registration, then at most one 3 s unclaimed cycle and a dial


def ack(scan_id, ok=True) -> str:
    return json.dumps({"id": scan_id, "ok": ok, "type": "ack"}, separators=(",", ":")) + "\n"


def acks_for(control, scan_id) -> list:
    return [a["text"] for a in control.acks() if json.loads(a["text"]).get("id") == scan_id]


def wait_ack(control, scan_id, timeout=10) -> list:
    return wait_until(lambda: acks_for(control, scan_id), timeout, what=f"acknowledgement of {scan_id!r}")


def scans(state) -> list:
    return state["scans"] or []  # null and [] both mean no scan


def pair(start_kelm, devservice, name="Pixel 8"):
    kelm = start_kelm()
    code = wait_status("unclaimed", PAIR_TIMEOUT)["pairCode"]
    devservice.control.claim(code, name=name)
    wait_state(lambda s: s["status"] == "online" and s["name"] == name, PAIR_TIMEOUT)
    return kelm


def qr_text(tmp_path) -> str:
    reply = http_get("/qr.png")
    assert reply.status == 200 and reply.headers["Content-Type"] == "image/png"
    png = tmp_path / "qr.png"
    png.write_bytes(reply.body)
    out = subprocess.run(["zbarimg", "--raw", "-q", str(png)], capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    return out.stdout.rstrip("\n")


def test_first_run_registers_pairs_and_goes_online(start_kelm, devservice, kelm_env, tmp_path):
    c = devservice.control
    kelm = start_kelm()
    state = wait_status("unclaimed", PAIR_TIMEOUT)
    listener = c.listener()
    assert state["pairCode"] == listener["pairCode"] != ""
    assert qr_text(tmp_path) == "SORVENKELM1:" + state["pairCode"]

    hello = c.hellos()
    assert len(hello) == 1 and hello[0]["contentType"] == "application/json"
    assert hello[0]["body"] == json.dumps({"platform": "windows", "pubkey": listener["pubkey"], "version": "0.1.9"},
                                          separators=(",", ":"))
    config = kelm_env.config()
    assert config == {"token": listener["token"], "kelmId": listener["id"],
                      "privKey": config["privKey"], "pubKey": listener["pubkey"]}
    assert len(config["privKey"]) == 43 and len(config["pubKey"]) == 87
    assert stat.S_IMODE(kelm_env.config_path.stat().st_mode) == 0o600
    assert stat.S_IMODE(kelm_env.config_dir.stat().st_mode) == 0o700

    # A first run shows the page once, no sooner than 400 ms after the tasks start.
    wait_until(kelm_env.browser_opens, 5, what="the page to open")
    assert kelm_env.browser_opens() == [PAGE]
    assert kelm_env.browser_open_times()[0] - kelm.started_at >= 0.4

    # Held at the handshake, the listener shows "connecting" with the phone's name already.
    c.hang(True, only="/api/kelms/ws")
    c.claim(state["pairCode"], name="Pixel 8")
    wait_state(lambda s: s["status"] == "connecting" and s["name"] == "Pixel 8", PAIR_TIMEOUT)
    c.hang(False)
    wait_status("online", 10)
    conns = c.connections()
    assert conns[-1]["version"] == "0.1.9" and conns[-1]["closedAt"] is None
    assert kelm_env.browser_opens() == [PAGE]


def test_restart_keeps_the_identity(start_kelm, devservice, kelm_env):
    kelm = pair(start_kelm, devservice)
    config = kelm_env.config_path.read_text()
    wait_until(kelm_env.browser_opens, 5, what="the first run's page")
    kelm.stop()
    start_kelm()
    wait_state(lambda s: s["status"] == "online" and s["name"] == "Pixel 8", PAIR_TIMEOUT)
    assert len(devservice.control.hellos()) == 1
    assert kelm_env.config_path.read_text() == config
    assert kelm_env.browser_opens() == [PAGE]  # from the first run only


def test_scans_reach_state_and_extensions(start_kelm, devservice):
    c = devservice.control
    pair(start_kelm, devservice)
    ext = [ExtSocket(), ExtSocket()]
    try:
        c.scan(id="s1")
        assert wait_ack(c, "s1") == [ack("s1")]
        state = wait_state(lambda s: scans(s), 5)
        assert len(state["scans"]) == 1 and state["scans"][0]["fields"] == SAMPLE_DOCUMENT
        at = state["scans"][0]["at"]
        assert RFC3339_LOCAL.match(at), at
        pushes = [e.wait_messages(1)[0] for e in ext]
        assert pushes[0] == pushes[1]
        assert json.loads(pushes[0]) == {"at": at, "fields": SAMPLE_DOCUMENT, "type": "scan"}
        assert pushes[0].startswith('{"at":') and pushes[0].endswith('"type":"scan"}')

        # A second scan replaces the first in the state; both reach the extensions. No id: no acknowledgement.
        second = {"fullName": "Zoë <&> O'Neil", "dob": "2001-02-03"}
        c.scan(fields=second)
        state = wait_state(lambda s: scans(s) and s["scans"][0]["fields"] == second, 5)
        assert len(state["scans"]) == 1 and state["scans"][0]["at"] != at
        for e in ext:
            messages = e.wait_messages(2)
            assert len(messages) == 2 and json.loads(messages[1])["at"] == state["scans"][0]["at"]
            assert "\\u003c\\u0026\\u003e" in messages[1]
        assert [a["text"] for a in c.acks()] == [ack("s1")]

        c.rename("Work phone")
        wait_state(lambda s: s["name"] == "Work phone", 5)
        c.rename("")  # an empty name changes nothing
        c.scan(id="after-rename")
        wait_ack(c, "after-rename")
        assert get_state()["name"] == "Work phone"
    finally:
        for e in ext:
            e.close()


def _iv_of_16_bytes(c):
    env = c.seal()
    iv16 = env["iv"] + "AAAAAA"  # 22 characters: 16 bytes
    return json.dumps({"type": "scan", "id": "iv16", "epk": env["epk"], "iv": iv16, "ct": env["ct"]})


# (case, control call, expected acknowledgements of the case's id, decrypt-failure lines, pushed)
ODD_SCANS = [
    ("bad tag", lambda c: c.scan(id="bad", mode="badtag"), "bad", [ack("bad", False)], 1, False),
    ("bad tag without id", lambda c: c.scan(mode="badtag"), None, [], 1, False),
    ("nonce of 16 bytes", lambda c: c.send(_iv_of_16_bytes(c)), "iv16", [ack("iv16", False)], 1, False),
    ("number among the values", lambda c: c.scan(id="num", mode="number"), "num", [], 0, False),
    ("plaintext not an object", lambda c: c.scan(id="arr", plaintext='["a"]'), "arr", [], 0, False),
    ("type with a capital", lambda c: c.scan(id="cap", type="Scan"), "cap", [], 0, False),
    ("member names in capitals", lambda c: c.scan(id="UP", upper_names=True), "UP", [ack("UP")], 0, True),
    ("empty id", lambda c: c.scan(id=""), "", [], 0, True),
    ("unknown type", lambda c: c.send('{"type":"hello","id":"u1"}'), "u1", [], 0, False),
    ("not JSON", lambda c: c.send("ping"), None, [], 0, False),
]


def test_odd_scans(start_kelm, devservice):
    """Each case is followed by a good scan; once that one is acknowledged, the case has been dealt with."""
    c = devservice.control
    kelm = pair(start_kelm, devservice)
    with ExtSocket() as ext:
        for i, (case, send, case_id, acks, failures, pushed) in enumerate(ODD_SCANS):
            pushes_before = len(ext.messages)
            failures_before = kelm.count_log("decrypt failed: ")
            send(c)
            c.scan(id=f"sync{i}", fields={"sync": str(i)})
            wait_ack(c, f"sync{i}")
            if failures:
                wait_until(lambda: kelm.count_log("decrypt failed: ") >= failures_before + failures, 5,
                           what="decrypt failure line")
            else:
                time.sleep(0.1)  # the reader thread is a moment behind the log
            assert kelm.count_log("decrypt failed: ") - failures_before == failures, case
            if case_id is not None:
                assert acks_for(c, case_id) == acks, case
            messages = ext.wait_messages(pushes_before + 1 + pushed)
            assert len(messages) == pushes_before + 1 + pushed, case
            assert json.loads(messages[-1])["fields"] == {"sync": str(i)}, case
            if pushed:
                assert json.loads(messages[-2])["fields"] == SAMPLE_DOCUMENT, case
    line = [line for _, line in kelm.log_lines() if "decrypt failed: " in line][0]
    assert re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d decrypt failed: .+", line), line


def test_dropped_identity_registers_a_new_key(start_kelm, devservice, kelm_env):
    c = devservice.control
    pair(start_kelm, devservice)
    old = kelm_env.config()
    c.scan(id="before")
    wait_state(lambda s: scans(s), 5)

    c.drop()
    state = wait_state(lambda s: s["status"] == "unclaimed" and not scans(s), PAIR_TIMEOUT)
    listener = c.listener()
    assert state["pairCode"] == listener["pairCode"] and listener["previous"] is not None
    new = kelm_env.config()
    assert new["pubKey"] == listener["pubkey"] != old["pubKey"] and new["token"] != old["token"]
    assert new["privKey"] != old["privKey"]
    wait_until(lambda: len(kelm_env.browser_opens()) == 2, 5, what="the page to open again")
    assert state["name"] == "Pixel 8"  # kept until the phone has paired again

    c.claim(state["pairCode"], name="Pixel 9")
    wait_state(lambda s: s["status"] == "online" and s["name"] == "Pixel 9", PAIR_TIMEOUT)
    c.scan(id="stale", mode="stale")
    assert wait_ack(c, "stale") == [ack("stale", False)]
    c.scan(id="fresh")
    assert wait_ack(c, "fresh") == [ack("fresh")]
    assert wait_state(lambda s: scans(s), 5)["scans"][0]["fields"] == SAMPLE_DOCUMENT


def test_service_outage_goes_offline_and_back(start_kelm, devservice):
    c = devservice.control
    pair(start_kelm, devservice)
    devservice.stop()
    wait_status("offline", 10)
    devservice.start()
    wait_state(lambda s: s["status"] == "online" and s["name"] == "Pixel 8", 15)
    c.scan(id="back")
    assert wait_ack(c, "back") == [ack("back")]


@pytest.mark.slow
def test_pings_and_a_silent_link(start_kelm, devservice):
    """Pings go out every 20 s; a service that sends nothing for 60 s loses the link, and it comes back."""
    c = devservice.control
    pair(start_kelm, devservice)
    opened = c.connections()[-1]["openedAt"]
    c.silence(True)
    wait_status("offline", 70)
    conn = c.connections()[0]
    assert 59 <= conn["closedAt"] - opened <= 63, conn
    pings = [p["at"] - opened for p in c.pings()]
    assert len(pings) >= 2 and all(abs(t - 20 * (i + 1)) < 1.5 for i, t in enumerate(pings)), pings
    c.silence(False)
    wait_status("online", 15)


@pytest.mark.parametrize("failure", ["service down", "hello error"])
def test_first_run_retries_registration(start_kelm, devservice, kelm_env, failure):
    c = devservice.control
    if failure == "service down":
        devservice.stop()
    else:
        c.hello_error("maintenance window", status=503, times=2)
    kelm = start_kelm()
    line = kelm.wait_log("register failed (will retry): ", 20)
    if failure == "hello error":
        assert line.endswith("register failed (will retry): maintenance window")
    assert get_state()["status"] == "registering"
    wait_until(kelm_env.browser_opens, 5, what="the page to open")
    assert kelm_env.browser_opens() == [PAGE]
    assert kelm_env.browser_open_times()[0] - kelm.started_at >= 0.4
    if failure == "service down":
        devservice.start()
    state = wait_status("unclaimed", 15)
    assert kelm.count_log("register failed") == 1  # retries are silent
    hellos = c.hellos()
    if failure == "hello error":
        gaps = [b["at"] - a["at"] for a, b in zip(hellos, hellos[1:])]
        assert [h["status"] for h in hellos] == [503, 503, 200] and all(4.8 < g < 6.5 for g in gaps), gaps
        assert len({json.loads(h["body"])["pubkey"] for h in hellos}) == 1  # the same key every time
    assert state["pairCode"] == c.listener()["pairCode"]
    assert kelm_env.config()["token"] == c.listener()["token"]


def test_unwritable_config_is_retried(start_kelm, devservice, kelm_env):
    c = devservice.control
    kelm_env.config_path.mkdir(parents=True)  # a folder where the file belongs
    kelm = start_kelm()
    kelm.wait_log("register failed (will retry): ", 20)
    wait_until(lambda: len(c.hellos()) >= 2, 10, what="a second registration")
    hellos = c.hellos()
    assert len({json.loads(h["body"])["pubkey"] for h in hellos}) == 1
    wait_state(lambda s: s["status"] == "unclaimed" and s["pairCode"] == c.listener()["pairCode"], 5)
    assert c.mines() == []  # no relay link without a stored identity

    kelm_env.config_path.rmdir()
    wait_until(kelm_env.config, 10, what="the config to be written")
    listener = c.listener()
    assert kelm_env.config()["token"] == listener["token"]
    wait_until(lambda: c.mines(), 10, what="the relay link to start")
    assert get_state()["pairCode"] == listener["pairCode"]


@pytest.mark.parametrize("identity", ["first run", "stored"])
def test_unknown_certificate_authority_is_never_trusted(start_kelm, devservice, kelm_env, identity):
    c = devservice.control
    if identity == "stored":
        pair(start_kelm, devservice).stop()
    devservice.stop()
    devservice.untrusted = True
    devservice.start()
    requests_before = len(c.records()["requests"])
    kelm = start_kelm()
    if identity == "first run":
        kelm.wait_log("register failed (will retry): ", 20)
        expected = "registering"
    else:
        expected = "offline"
    wait_status(expected, 10)
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:  # across at least one retry pause
        assert get_state()["status"] == expected
        time.sleep(0.25)
    assert len(c.records()["requests"]) == requests_before  # no request got past TLS


def test_everything_through_a_proxy(start_kelm, devservice, kelm_env, proxy):
    c = devservice.control
    kelm_env["SORVEN_KELM_SERVICE"] = devservice.proxied_base
    kelm_env.use_proxy(proxy.url)
    pair(start_kelm, devservice)
    c.scan(id="via-proxy")
    assert wait_ack(c, "via-proxy") == [ack("via-proxy")]
    target = devservice.proxied_base.split("//")[1]
    assert set(proxy.targets) == {target}
    # The name resolves only inside the proxy, so every request and the relay socket went through it.
    assert len(proxy.targets) >= 2 and len(c.connections()) == 1
