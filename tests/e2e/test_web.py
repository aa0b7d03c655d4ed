"""The real program's single-instance port, its listeners, and the scan push to extension sockets past
broken ones."""
import os
import socket
import struct
import time

import pytest

from _kelm import PAGE, ExtSocket, KelmEnv, KelmProcess, get_state, listener_pid, raw_ext_socket, wait_until



# ---- single instance ----------------------------------------------------------------------------------

@pytest.fixture
def _spawn():
    """Starts a copy while the port is taken (start_kelm would wait for the port to be free)."""
    started = []

    def spawn(env):
        started.append(KelmProcess(env))
        return started[-1]
    yield spawn
    for proc in started:
        proc.cleanup()


def test_second_copy_waits_opens_the_running_page_and_ends(start_kelm, _spawn, tmp_path):
    first = start_kelm()
    second_env = KelmEnv(tmp_path / "second")
    started = time.monotonic()
    second = _spawn(second_env)
    assert second.wait_exit(40) == 0
    waited = time.monotonic() - started
    assert 19 <= waited <= 30, f"the second copy gave up after {waited:.1f} s"
    # The opener runs detached: give it a moment to record, then make sure it was asked only once.
    wait_until(second_env.browser_opens, 5, what="the page to be opened")
    time.sleep(0.5)
    assert second_env.browser_opens() == [PAGE]
    assert not (second_env.appdata / "sorven-kelm").exists(), "the second copy read or wrote an identity"
    assert "SORVEN Kelm on" not in second.log()
    assert listener_pid() == first.pid


def test_second_copy_starts_when_the_first_ends_meanwhile(start_kelm, _spawn, tmp_path):
    first = start_kelm()
    second_env = KelmEnv(tmp_path / "second")
    second = _spawn(second_env)
    time.sleep(2)
    first.kill()
    second.wait_log("SORVEN Kelm on http://127.0.0.1:4780", timeout=10)
    wait_until(lambda: listener_pid() == second.pid, 5, what="the second copy to hold the port")
    assert second.proc.poll() is None


def test_listens_on_loopback_only(start_kelm):
    kelm = start_kelm()
    inodes = set()
    for fd in os.listdir(f"/proc/{kelm.pid}/fd"):
        try:
            target = os.readlink(f"/proc/{kelm.pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    listening = []
    for table in ("tcp", "tcp6", "udp", "udp6"):
        with open(f"/proc/{kelm.pid}/net/{table}") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                is_listener = table.startswith("udp") or cols[3] == "0A"
                if cols[9] in inodes and is_listener:
                    listening.append((table, cols[1]))
    assert listening == [("tcp", "0100007F:12AC")]  # 127.0.0.1:4780



# ---- scan push -----------------------------------------------------------------------------------------

def test_scan_push_reaches_a_healthy_socket_past_broken_ones(kelm_env, devservice, start_kelm):
    kelm = start_kelm()
    control = devservice.control
    code = wait_until(lambda: get_state().get("pairCode"), 20, what="a pairing code")
    control.claim(code, name="Pixel")
    wait_until(lambda: get_state().get("status") == "online", 20, what="online")

    healthy = ExtSocket()
    # A socket whose peer vanished without a close frame.
    gone, _ = raw_ext_socket()
    gone.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    gone.close()
    # A socket that never reads: its buffers fill and the write must give up.
    stuck = socket.socket()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw_ext_socket(stuck)

    big = {"fullName": "Big Scan", "addressLine": "x" * (6 << 20)}
    control.scan(fields=big, id="big", wait=10)
    healthy.wait_messages(1, timeout=30)
    assert '"fullName":"Big Scan"' in healthy.messages[0]

    # The stuck socket is dropped after the write limit, and later pushes are not held up by it.
    control.scan(fields={"fullName": "Second"}, id="second")
    healthy.wait_messages(2, timeout=15)
    assert '"fullName":"Second"' in healthy.messages[1]
    stuck.setblocking(False)
    drained = wait_until(lambda: _drain_until_closed(stuck), 15, what="the stuck socket to be closed")
    assert drained
    healthy.close()
    assert kelm.proc.poll() is None


def _drain_until_closed(s) -> bool:
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True
