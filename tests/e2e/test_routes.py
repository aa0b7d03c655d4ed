"""Every route of the local server and its refusals, the QR code, the event stream and the extension
socket's handshake and framing, spoken to as a browser page and an extension do. One program serves the
whole module."""
import base64
import hashlib
import os
import socket
import struct
import subprocess
import time

import pytest

from _kelm import (EXT_ORIGIN, PAGE, WS_KEY, EventStream, KelmEnv, KelmProcess, http_request, raw_ext_socket, read_head,
                   wait_port_free, wait_until)

TYPED = {"Sec-Fetch-Site": "none"}  # the address typed into the browser's address bar
PAGE_FETCH = {"Sec-Fetch-Site": "same-origin", "Referer": PAGE + "/"}
EVIL = "https://evil.example"


@pytest.fixture(scope="module")
def kelm_once(tmp_path_factory):
    wait_port_free(30)
    proc = KelmProcess(KelmEnv(tmp_path_factory.mktemp("kelm-once")))
    proc.wait_listening(20)
    yield proc
    proc.cleanup()


# ---- routes --------------------------------------------------------------------------------------------

ROUTES = [
    # what, method, path, headers, status, body (None: not compared)
    ("page to anyone", "GET", "/", {}, 200, None),
    ("page with a foreign origin", "GET", "/", {"Origin": EVIL}, 200, None),
    ("page with a query", "GET", "/?from=tray", {}, 200, None),
    ("index file", "GET", "/index.html", TYPED, 404, "404 page not found\n"),
    ("site icon", "GET", "/favicon.ico", TYPED, 404, "404 page not found\n"),
    ("state with a slash behind", "GET", "/state/", TYPED, 404, "404 page not found\n"),
    ("state, no caller headers", "GET", "/state", {}, 403, "forbidden\n"),
    ("state, typed address", "GET", "/state", TYPED, 200, None),
    ("state, typed with a foreign referer", "GET", "/state", {**TYPED, "Referer": EVIL + "/"}, 403, "forbidden\n"),
    ("state, same-origin beats origin", "GET", "/state", {"Sec-Fetch-Site": "same-origin", "Origin": EVIL}, 200, None),
    ("state, local origin alone", "GET", "/state", {"Origin": PAGE}, 403, "forbidden\n"),
    ("state, local origin and referer", "GET", "/state", {"Origin": PAGE, "Referer": PAGE + "/"}, 200, None),
    ("state, referer without slash", "GET", "/state", {"Referer": PAGE}, 403, "forbidden\n"),
    ("state, localhost referer path", "GET", "/state", {"Referer": "http://localhost:4780/a/b"}, 200, None),
    ("state, foreign origin local referer", "GET", "/state", {"Origin": EVIL, "Referer": PAGE + "/"}, 403,
     "forbidden\n"),
    ("state, bare extension prefix", "GET", "/state", {"Origin": "chrome-extension://"}, 200, None),
    ("state, prefix in capitals", "GET", "/state", {"Origin": "CHROME-EXTENSION://x"}, 403, "forbidden\n"),
    ("state, any method", "POST", "/state", PAGE_FETCH, 200, None),
    ("state, rebound host name", "GET", "/state", {**PAGE_FETCH, "Host": "evil.example:4780"}, 403, "forbidden\n"),
    ("state, localhost host", "GET", "/state", {**PAGE_FETCH, "Host": "localhost:4780"}, 200, None),
    ("qr, untrusted", "GET", "/qr.png", {"Origin": EVIL}, 403, "forbidden\n"),
    ("qr, rebound host name", "GET", "/qr.png", {**TYPED, "Host": "attacker.test:4780"}, 403, "forbidden\n"),
    ("events, untrusted", "GET", "/events", {"Origin": EVIL, "Referer": EVIL + "/"}, 403, "forbidden\n"),
    ("events, rebound host name", "GET", "/events", {**PAGE_FETCH, "Host": "evil.example:4780"}, 403,
     "forbidden\n"),
]


@pytest.mark.parametrize("what,method,path,headers,status,body", ROUTES, ids=[r[0] for r in ROUTES])
def test_route_answers(kelm_once, what, method, path, headers, status, body):
    reply = http_request(method, path, headers)
    assert reply.status == status, reply.text
    if status == 200 and path.startswith("/state"):
        assert reply.headers["Content-Type"] == "application/json"
    if status == 200 and path.split("?")[0] == "/":
        assert reply.headers["Content-Type"] == "text/html; charset=utf-8"
        assert "<title>SORVEN Kelm</title>" in reply.text
    if status != 200:
        assert reply.headers["Content-Type"] == "text/plain; charset=utf-8"
        assert reply.headers["X-Content-Type-Options"] == "nosniff"
        assert reply.text == body
    for header in ("Access-Control-Allow-Origin", "Cache-Control"):
        assert header not in reply.headers


def test_two_host_headers_are_refused(kelm_once):
    with socket.create_connection(("127.0.0.1", 4780), timeout=5) as s:
        s.sendall(b"GET /state HTTP/1.1\r\nHost: 127.0.0.1:4780\r\nHost: evil.example:4780\r\n"
                  b"Sec-Fetch-Site: same-origin\r\nConnection: close\r\n\r\n")
        answer = _read_all(s)
    assert answer.startswith(b"HTTP/1.1 403 ")
    assert answer.endswith(b"\r\n\r\nforbidden\n")


def test_fresh_state_body(kelm_once):
    reply = http_request("GET", "/state", PAGE_FETCH)
    assert reply.body == (b'{"name":"","pairCode":"","platform":"windows","scans":null,"status":"registering",'
                          b'"updateUrl":"","updateVer":"","version":"0.1.9"}\n')


def test_qr_code_shows_the_current_code_never_the_query(kelm_once, tmp_path):
    reply = http_request("GET", "/qr.png?c=STOLEN", PAGE_FETCH)
    assert reply.status == 200
    assert reply.headers["Content-Type"] == "image/png"
    image = tmp_path / "qr.png"
    image.write_bytes(reply.body)
    decoded = subprocess.run(["zbarimg", "--raw", "-q", str(image)], capture_output=True, text=True, check=True)
    assert decoded.stdout.strip() == "SORVENKELM1:"
    assert reply.body[16:24] == struct.pack(">II", 512, 512)  # IHDR width and height


# ---- event stream --------------------------------------------------------------------------------------

def test_event_stream_speaks_at_once_and_keeps_serving(kelm_once):
    opened = time.time()
    stream = EventStream()
    assert stream.status == 200
    assert stream.headers["Content-Type"] == "text/event-stream"
    assert stream.headers["Cache-Control"] == "no-cache"
    stream.wait_events(1, timeout=2)
    assert stream.events[0] - opened < 1
    assert stream.raw[:2] == [b"data: update\n", b"\n"]
    # Nothing has changed yet: no second message before the first prune.
    time.sleep(1)
    assert len(stream.events) == 1
    stream.conn.close()
    # A closed stream leaves the server as it was.
    assert http_request("GET", "/state", PAGE_FETCH).status == 200


def test_event_stream_refusal_sends_no_stream_headers(kelm_once):
    stream = EventStream(headers={"Origin": EVIL})
    assert stream.status == 403
    assert stream.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert stream.response.read() == b"forbidden\n"


# ---- extension socket ----------------------------------------------------------------------------------

KEY = WS_KEY
UPGRADE = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": KEY}

HANDSHAKES = [
    # what, method, headers, status, body
    ("chrome extension", "GET", {**UPGRADE, "Origin": EXT_ORIGIN}, 101, None),
    ("firefox extension", "GET", {**UPGRADE, "Origin": "moz-extension://0f1e2d3c"}, 101, None),
    ("typed, no origin or referer", "GET", {**UPGRADE, **TYPED}, 101, None),
    ("token lists in any case", "GET", {**UPGRADE, "Connection": "keep-alive, UPGRADE", "Upgrade": "WebSocket",
                                        "Origin": EXT_ORIGIN}, 101, None),
    ("sub-protocol offered", "GET", {**UPGRADE, "Origin": EXT_ORIGIN, "Sec-WebSocket-Protocol": "chat, v2"}, 101,
     None),
    ("compression offered", "GET", {**UPGRADE, "Origin": EXT_ORIGIN,
                                    "Sec-WebSocket-Extensions": "permessage-deflate"}, 101, None),
    ("no connection upgrade", "GET", {**UPGRADE, "Connection": "keep-alive", "Origin": EXT_ORIGIN}, 400,
     "Bad Request\n"),
    ("no upgrade header", "GET", {k: v for k, v in UPGRADE.items() if k != "Upgrade"} | {"Origin": EXT_ORIGIN},
     400, "Bad Request\n"),
    ("POST", "POST", {**UPGRADE, "Origin": EXT_ORIGIN}, 405, "Method Not Allowed\n"),
    ("version 8", "GET", {**UPGRADE, "Sec-WebSocket-Version": "8", "Origin": EXT_ORIGIN}, 400, "Bad Request\n"),
    ("the page's own origin", "GET", {**UPGRADE, "Origin": PAGE, "Referer": PAGE + "/",
                                      "Sec-Fetch-Site": "same-origin"}, 403, "Forbidden\n"),
    ("foreign origin", "GET", {**UPGRADE, "Origin": EVIL}, 403, "Forbidden\n"),
    ("typed with a referer", "GET", {**UPGRADE, **TYPED, "Referer": EVIL + "/"}, 403, "Forbidden\n"),
    ("no caller headers", "GET", UPGRADE, 403, "Forbidden\n"),
    ("rebound host name", "GET", {**UPGRADE, "Origin": EXT_ORIGIN, "Host": "evil.example:4780"}, 403,
     "Forbidden\n"),
    ("key of 15 bytes", "GET", {**UPGRADE, "Origin": EXT_ORIGIN,
                                "Sec-WebSocket-Key": base64.b64encode(b"0123456789abcde").decode()}, 400,
     "Bad Request\n"),
    ("key not base64", "GET", {**UPGRADE, "Origin": EXT_ORIGIN, "Sec-WebSocket-Key": "not a key at all!!!!!!=="},
     400, "Bad Request\n"),
]


def _read_all(s) -> bytes:
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    return data


def _open(method: str, headers: dict, timeout: float = 5.0):
    s = socket.create_connection(("127.0.0.1", 4780), timeout=timeout)
    lines = [f"{method} /ext HTTP/1.1", "Host: " + headers.pop("Host", "127.0.0.1:4780")]
    lines += [f"{k}: {v}" for k, v in headers.items()]
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    return s


@pytest.mark.parametrize("what,method,headers,status,body", HANDSHAKES, ids=[h[0] for h in HANDSHAKES])
def test_extension_handshake(kelm_once, what, method, headers, status, body):
    with _open(method, dict(headers)) as s:
        if status == 101:
            head, _ = read_head(s)
            lines = head.decode().split("\r\n")
            assert lines[0] == "HTTP/1.1 101 Switching Protocols"
            accept = base64.b64encode(hashlib.sha1((KEY + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode())
                                      .digest()).decode()
            assert sorted(lines[1:]) == sorted(["Upgrade: websocket", "Connection: Upgrade",
                                                f"Sec-WebSocket-Accept: {accept}"])
        else:
            answer = _read_all(s)
            head, _, got = answer.partition(b"\r\n\r\n")
            assert head.split(b"\r\n")[0].startswith(f"HTTP/1.1 {status} ".encode())
            fields = {k.lower(): v for k, _, v in (line.decode().partition(": ") for line in head.split(b"\r\n")[1:])}
            assert fields["sec-websocket-version"] == "13"
            assert fields["content-type"] == "text/plain; charset=utf-8"
            assert fields["x-content-type-options"] == "nosniff"
            assert got.decode() == body


def _frame(opcode: int, payload: bytes, fin: bool = True) -> bytes:
    mask = os.urandom(4)
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def _read_frame(s, pending: bytes) -> tuple[int, bytes, bytes]:
    data = pending
    while len(data) < 2:
        data += s.recv(4096)
    opcode, n = data[0] & 0x0F, data[1] & 0x7F
    assert not data[1] & 0x80, "a server frame must not be masked"
    start = 2
    if n == 126:
        while len(data) < 4:
            data += s.recv(4096)
        n, start = struct.unpack(">H", data[2:4])[0], 4
    while len(data) < start + n:
        data += s.recv(4096)
    return opcode, data[start:start + n], data[start + n:]


def test_extension_socket_answers_control_frames_and_drops_data(kelm_once):
    s, rest = raw_ext_socket()
    with s:
        s.sendall(_frame(0x1, b"hello from an extension"))
        s.sendall(_frame(0x2, b"\x00\x01", fin=False) + _frame(0x0, b"more"))  # a fragmented message
        s.sendall(_frame(0x9, b"are you there"))
        opcode, payload, rest = _read_frame(s, rest)
        assert (opcode, payload) == (0xA, b"are you there")
        s.sendall(_frame(0x8, struct.pack(">H", 4001) + b"going away"))
        opcode, payload, rest = _read_frame(s, rest)
        assert (opcode, payload) == (0x8, struct.pack(">H", 4001))
        assert s.recv(10) == b""


def test_extension_message_over_the_limit_closes_the_socket(kelm_once):
    s, rest = raw_ext_socket()
    with s:
        s.sendall(_frame(0x1, b"x" * 1000))
        s.sendall(_frame(0x9, b"still open"))
        assert _read_frame(s, rest)[:2] == (0xA, b"still open")
        try:
            s.sendall(_frame(0x2, b"\0" * (1 << 20)))
        except OSError:
            pass
        wait_until(lambda: _closed(s), 5, what="the oversized socket to be closed")


def _closed(s) -> bool:
    try:
        s.settimeout(0.2)
        return s.recv(65536) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


