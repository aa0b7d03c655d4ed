"""The development pairing service on its own, driven by a stand-in listener written here (its own key, its
own opening of envelopes), so that the service can be trusted by the tests that run the real binary."""
import asyncio
import base64
import hashlib
import http.client
import json
import ssl
import subprocess
import time

import pytest
import websockets
import websockets.exceptions
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from _kelm import DEVSERVICE_DIR, PYTHON, wait_until
from control import ControlFailed
from sample import SAMPLE_DOCUMENT


def unb64(text: str) -> bytes:
    assert "=" not in text and "+" not in text and "/" not in text
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def open_envelope(key: ec.EllipticCurvePrivateKey, msg: dict) -> bytes:
    epk = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), unb64(msg["epk"]))
    secret = hashlib.sha256(key.exchange(ec.ECDH(), epk)).digest()
    return AESGCM(secret).decrypt(unb64(msg["iv"]), unb64(msg["ct"]), None)


class FakeListener:
    def __init__(self, service):
        self.service = service
        self.ctx = ssl.create_default_context(cafile=str(service.ca_file))
        self.new_key()
        self.token = None

    def new_key(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        point = self.key.public_key().public_bytes(serialization.Encoding.X962,
                                                   serialization.PublicFormat.UncompressedPoint)
        self.pubkey = base64.urlsafe_b64encode(point).rstrip(b"=").decode()

    def request(self, method, path, body=None, headers=None, timeout=5.0):
        conn = http.client.HTTPSConnection("127.0.0.1", self.service.port, context=self.ctx, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read(), resp.headers
        finally:
            conn.close()

    def hello(self):
        status, body, _ = self.request("POST", "/api/kelms/hello", json.dumps(
            {"platform": "windows", "pubkey": self.pubkey, "version": "0.1.9"}),
            {"Content-Type": "application/json"})
        reply = json.loads(body)
        self.token = reply.get("token")
        return status, reply

    def mine(self):
        status, body, _ = self.request("GET", "/api/kelms/mine", headers={"Authorization": f"Bearer {self.token}"})
        return status, json.loads(body)

    def ws_url(self, token=None):
        return f"wss://127.0.0.1:{self.service.port}/api/kelms/ws?token={token or self.token}&v=0.1.9"


def relay(listener, body, token=None):
    """Runs body(ws) against an open relay socket."""
    async def run():
        async with websockets.connect(listener.ws_url(token), ssl=listener.ctx, compression=None,
                                      ping_interval=None, open_timeout=5) as ws:
            return await body(ws)
    return asyncio.run(run())


async def in_thread(fn, *args, **kw):
    return await asyncio.get_running_loop().run_in_executor(None, lambda: fn(*args, **kw))


@pytest.fixture
def listener(devservice):
    fake = FakeListener(devservice)
    status, reply = fake.hello()
    assert status == 200
    return fake


def test_hello_mine_claim(devservice, listener):
    hello = devservice.control.hellos()[-1]
    assert json.loads(hello["body"]) == {"platform": "windows", "pubkey": listener.pubkey, "version": "0.1.9"}
    status, reply = listener.mine()
    code = devservice.control.listener()["pairCode"]
    assert (status, reply) == (200, {"status": "unclaimed", "pairCode": code})
    assert len(code) == 6 and code.isalnum() and code.upper() == code

    devservice.control.claim(code.lower(), name="Pixel 8")
    assert listener.mine() == (200, {"status": "claimed", "name": "Pixel 8"})
    with pytest.raises(ControlFailed) as e:
        devservice.control.claim(code)
    assert e.value.status == 409


@pytest.mark.parametrize("body", [b"", b"{}", b'{"pubkey":"abc"}', b'{"pubkey":"' + b"A" * 87 + b'"}', b"[1]"])
def test_hello_refuses_bad_keys(devservice, body):
    status, reply, _ = FakeListener(devservice).request("POST", "/api/kelms/hello", body)
    assert status == 400 and json.loads(reply)["error"]


@pytest.mark.parametrize("auth", ["", "Bearer ", "Bearer nope", "Basic abc"])
def test_unknown_tokens_are_refused(devservice, listener, auth):
    status, _, _ = listener.request("GET", "/api/kelms/mine", headers={"Authorization": auth} if auth else {})
    assert status == 401
    with pytest.raises(websockets.exceptions.InvalidStatusCode) as e:
        relay(listener, lambda ws: None, token="nope")
    assert e.value.status_code == 401


def test_relay_socket_round_trip(devservice, listener):
    c = devservice.control
    c.claim(c.listener()["pairCode"])

    async def body(ws):
        await ws.send("ping")
        assert await asyncio.wait_for(ws.recv(), 5) == "pong"
        cases = [  # (control call, what the listener must find)
            (dict(id="s1"), "good"),
            (dict(id="s2", mode="badtag"), "badtag"),
            (dict(id="s3", mode="number"), "number"),
            (dict(fields={"a": "<&>"}), "fields"),
            (dict(id="", type="Scan", upper_names=True), "odd"),
        ]
        for kw, kind in cases:
            sent = await in_thread(c.scan, **kw)
            msg = json.loads(await asyncio.wait_for(ws.recv(), 5))
            assert json.loads(sent["message"]) == msg
            if kind == "odd":
                assert msg["TYPE"] == "Scan" and msg["ID"] == "" and set(msg) == {"TYPE", "ID", "EPK", "IV", "CT"}
                continue
            assert msg["type"] == "scan" and msg.get("id") == kw.get("id")
            assert len(msg["epk"]) == 87 and len(unb64(msg["iv"])) == 12
            if kind == "badtag":
                with pytest.raises(InvalidTag):
                    open_envelope(listener.key, msg)
                continue
            plain = json.loads(open_envelope(listener.key, msg))
            expected = {"good": SAMPLE_DOCUMENT, "number": dict(SAMPLE_DOCUMENT, age=42),
                        "fields": {"a": "<&>"}}[kind]
            assert plain == expected
        await ws.send('{"id":"s1","ok":true,"type":"ack"}\n')
        await in_thread(c.rename, "Work phone")
        assert json.loads(await asyncio.wait_for(ws.recv(), 5)) == {"type": "rename", "name": "Work phone"}
    relay(listener, body)

    recs = wait_until(lambda: c.records()["acks"] and c.records(), 5)
    assert [a["text"] for a in recs["acks"]] == ['{"id":"s1","ok":true,"type":"ack"}\n']
    assert [p["text"] for p in recs["pings"]] == ["ping"]
    assert recs["wsConnections"] == 1 and recs["connections"][0]["version"] == "0.1.9"
    assert c.listener()["name"] == "Work phone"


def test_drop_and_stale_key(devservice, listener):
    c = devservice.control
    first_key = listener.key
    c.claim(c.listener()["pairCode"])

    async def until_closed(ws):
        await in_thread(c.drop)
        with pytest.raises(websockets.exceptions.ConnectionClosed):
            await asyncio.wait_for(ws.recv(), 5)
    relay(listener, until_closed)
    assert listener.mine()[0] == 401
    with pytest.raises(websockets.exceptions.InvalidStatusCode):
        relay(listener, lambda ws: None)

    listener.new_key()
    assert listener.hello()[0] == 200
    entry = c.listener()
    assert entry["pubkeys"][-1] == listener.pubkey and len(entry["pubkeys"]) == 2
    c.claim(entry["pairCode"])

    async def stale(ws):
        await in_thread(c.scan, id="old", mode="stale")
        msg = json.loads(await asyncio.wait_for(ws.recv(), 5))
        assert json.loads(open_envelope(first_key, msg)) == SAMPLE_DOCUMENT
        with pytest.raises(InvalidTag):
            open_envelope(listener.key, msg)
    relay(listener, stale)


def test_silence_and_close(devservice, listener):
    c = devservice.control
    c.claim(c.listener()["pairCode"])

    async def body(ws):
        await in_thread(c.silence, True)
        await ws.send("ping")
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(ws.recv(), 0.5)
        with pytest.raises(ControlFailed):
            await in_thread(c.scan, id="x")
        await in_thread(c.silence, False)
        await ws.send("ping")
        assert await asyncio.wait_for(ws.recv(), 5) == "pong"
        await in_thread(c.close)
        with pytest.raises(websockets.exceptions.ConnectionClosed):
            await asyncio.wait_for(ws.recv(), 5)
    relay(listener, body)
    wait_until(lambda: not c.listener()["connected"], 5)


def test_hello_error_hang_and_overrides(devservice):
    c = devservice.control
    fake = FakeListener(devservice)
    c.hello_error("maintenance", status=503, times=1)
    status, reply = fake.hello()
    assert (status, reply) == (503, {"error": "maintenance"})
    assert fake.hello()[0] == 200

    c.override("mine", 503, "<html>down</html>", content_type="text/html")
    status, body, headers = fake.request("GET", "/api/kelms/mine", headers={"Authorization": f"Bearer {fake.token}"})
    assert (status, body, headers["Content-Type"]) == (503, b"<html>down</html>", "text/html")
    c.clear_override("mine")

    c.hang(True)
    with pytest.raises(TimeoutError):
        fake.request("GET", "/api/kelm/version", timeout=0.5)
    c.hang(True, only="/api/kelms/ws")  # everything else is answered
    assert fake.request("GET", "/api/kelm/version")[0] == 200

    async def dial():
        async with websockets.connect(fake.ws_url(), ssl=fake.ctx, open_timeout=None):
            pass
    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(asyncio.wait_for(dial(), 0.5))
    c.hang(False)
    assert fake.request("GET", "/api/kelm/version")[0] == 200


def test_feed_and_files(devservice):
    c = devservice.control
    fake = FakeListener(devservice)
    c.set_feed('{"Version":"0.2.0"} trailing', status=404)
    assert fake.request("GET", "/api/kelm/version")[:2] == (404, b'{"Version":"0.2.0"} trailing')

    data = bytes(range(256)) * 10
    c.put_file("SORVEN Kelm.zip", data)
    assert fake.request("GET", "/files/SORVEN%20Kelm.zip")[:2] == (200, data)
    status, _, headers = fake.request("GET", "/redirect/SORVEN%20Kelm.zip")
    assert status == 302 and headers["Location"] == f"{devservice.base}/files/SORVEN%20Kelm.zip"
    assert fake.request("GET", "/files/absent.zip")[0] == 404
    assert fake.request("GET", "/files/..%2Fstate.json")[0] == 404
    assert [d["status"] for d in c.records()["downloads"]] == [200, 404, 404]


def test_restart_keeps_data_ports_and_ca(devservice, listener):
    before = (devservice.port, devservice.control_port, devservice.ca_file.read_bytes())
    code = devservice.control.listener()["pairCode"]
    devservice.stop()
    with pytest.raises(OSError):
        listener.mine()
    devservice.start()
    assert (devservice.port, devservice.control_port, devservice.ca_file.read_bytes()) == before
    assert listener.mine() == (200, {"status": "unclaimed", "pairCode": code})


def test_untrusted_certificate(make_devservice):
    service = make_devservice(untrusted=True)
    with pytest.raises(ssl.SSLCertVerificationError):
        FakeListener(service).request("GET", "/api/kelm/version")


def test_proxy_tunnels_the_proxied_name(devservice, proxy):
    fake = FakeListener(devservice)
    host = devservice.proxied_base.split("//")[1].split(":")[0]
    conn = http.client.HTTPSConnection("127.0.0.1", proxy.port, context=fake.ctx, timeout=5)
    conn.set_tunnel(host, devservice.port)  # the certificate is checked against this name
    conn.request("GET", "/api/kelm/version")
    assert conn.getresponse().status == 200
    conn.close()
    assert proxy.targets == [f"{host}:{devservice.port}"]


def test_phone_command_line(devservice, listener):
    def phone(*args):
        return subprocess.run([PYTHON, str(DEVSERVICE_DIR / "phone.py"), "--control", devservice.control_url, *args],
                              capture_output=True, text=True, timeout=20)
    code = devservice.control.listener()["pairCode"]
    assert phone("pair", code, "--name", "Hand phone").returncode == 0
    assert listener.mine() == (200, {"status": "claimed", "name": "Hand phone"})

    async def body(ws):
        out = await in_thread(phone, "scan", "--field", "firstName=Ann", "--field", "extra=x y")
        assert out.returncode == 0, out.stderr
        msg = json.loads(await asyncio.wait_for(ws.recv(), 5))
        assert msg["id"]
        assert json.loads(open_envelope(listener.key, msg)) == dict(SAMPLE_DOCUMENT, firstName="Ann", extra="x y")
    relay(listener, body)
    bad = phone("pair", "ZZZZZZ")
    assert bad.returncode == 1 and "no unclaimed listener" in bad.stderr
    started = time.monotonic()
    assert "cannot reach" in subprocess.run([PYTHON, str(DEVSERVICE_DIR / "phone.py"), "--control",
                                            "http://127.0.0.1:9", "scan"], capture_output=True, text=True).stderr
    assert time.monotonic() - started < 10
