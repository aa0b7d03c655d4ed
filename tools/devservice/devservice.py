#!/usr/bin/python3
"""Development pairing service for Kelm.

Serves the listener's side over TLS (hello, mine, the relay socket, the version feed and file hosting) and a
plain-HTTP control API on loopback that plays the phone and steers the service for tests and demos.
See README.md in this folder.
"""
import argparse
import asyncio
import json
import os
import re
import secrets
import signal
import socket
import ssl
import sys
import time
import urllib.parse
from pathlib import Path

from aiohttp import WSMsgType, web

sys.path.insert(0, str(Path(__file__).resolve().parent))
import certs  # noqa: E402
import sealing  # noqa: E402
from sample import SAMPLE_DOCUMENT  # noqa: E402

PAIR_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"  # no 0/O or 1/I: people type these
PAIR_LENGTH = 6
DEFAULT_PHONE_NAME = "Dev phone"
FILE_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._ -]{0,127}$")
SCAN_MODES = ("good", "stale", "badtag", "number")
RECORD_KINDS = ("hello", "mine", "feed", "downloads", "requests", "connections", "refused",
                "pings", "acks", "inbound", "outbound")


def log(text: str) -> None:
    print(time.strftime("%H:%M:%S ") + text, file=sys.stderr, flush=True)


class ControlError(Exception):
    def __init__(self, status: int, text: str):
        super().__init__(text)
        self.status = status


class Conn:
    """One open relay socket."""

    def __init__(self, ws: web.WebSocketResponse, request: web.Request, listener_id: str, record: dict):
        self.ws = ws
        self.request = request
        self.listener_id = listener_id
        self.record = record
        self.lock = asyncio.Lock()  # one writer at a time: pongs, scans, renames

    async def send(self, text: str) -> None:
        async with self.lock:
            await self.ws.send_str(text)


class Service:
    def __init__(self, state_dir: Path, feed_version: str):
        self.dir = state_dir
        self.files_dir = state_dir / "files"
        self.files_dir.mkdir(parents=True, exist_ok=True)
        self.data = {
            "listeners": [],
            "feed": {"status": 200, "contentType": "application/json", "body": json.dumps({
                "Version": feed_version, "Mac": "", "Windows": "", "MacSHA256": "", "WindowsSHA256": ""})},
            "records": {k: [] for k in RECORD_KINDS},
        }
        state_file = self.dir / "state.json"
        if state_file.exists():
            saved = json.loads(state_file.read_text())
            self.data["listeners"] = saved.get("listeners", [])
            self.data["feed"] = saved.get("feed", self.data["feed"])
            for k in RECORD_KINDS:
                self.data["records"][k] = saved.get("records", {}).get(k, [])
            for c in self.data["records"]["connections"]:
                if c.get("closedAt") is None:  # the process ended under it
                    c["closedAt"] = c["openedAt"]
                    c["how"] = "service stopped"
        # Behaviour switches live only as long as the process.
        self.conns: dict[str, list[Conn]] = {}
        self.silenced: set[str] = set()
        self.overrides: dict[str, dict] = {}
        self.hanging = False
        self.hang_prefix = "/"
        self.resume = asyncio.Event()
        self.resume.set()

    # ---- data -----------------------------------------------------------------------------------
    @property
    def listeners(self) -> list:
        return self.data["listeners"]

    @property
    def records(self) -> dict:
        return self.data["records"]

    def save(self) -> None:
        tmp = self.dir / "state.json.tmp"
        tmp.write_text(json.dumps(self.data, indent=1))
        os.replace(tmp, self.dir / "state.json")

    def by_token(self, token):
        if not token:
            return None
        for entry in self.listeners:
            if secrets.compare_digest(entry["token"], token):
                return entry
        return None

    def by_id(self, listener_id):
        for entry in self.listeners:
            if entry["id"] == listener_id:
                return entry
        return None

    def pick(self, params: dict) -> dict:
        """The listener named by params["listener"], else the newest one that is not dropped."""
        wanted = params.get("listener")
        if wanted:
            entry = self.by_id(wanted)
            if entry is None:
                raise ControlError(404, f"no listener {wanted}")
            return entry
        for entry in reversed(self.listeners):
            if not entry["dropped"]:
                return entry
        raise ControlError(404, "no listener")

    def new_pair_code(self) -> str:
        taken = {e["pairCode"] for e in self.listeners if not e["claimed"] and not e["dropped"]}
        while True:
            code = "".join(secrets.choice(PAIR_ALPHABET) for _ in range(PAIR_LENGTH))
            if code not in taken:
                return code

    def public_view(self, entry: dict) -> dict:
        view = dict(entry)
        view["connected"] = bool(self.conns.get(entry["id"]))
        view["openSockets"] = len(self.conns.get(entry["id"], []))
        view["silenced"] = entry["id"] in self.silenced
        return view

    def take_override(self, route: str):
        ov = self.overrides.get(route)
        if ov is None:
            return None
        if ov.get("times") is not None:
            ov["times"] -= 1
            if ov["times"] <= 0:
                del self.overrides[route]
        return web.Response(status=ov["status"], body=ov["body"].encode(), content_type=None,
                            headers={"Content-Type": ov["contentType"]})

    # ---- the service (TLS) ----------------------------------------------------------------------
    @web.middleware
    async def service_middleware(self, request: web.Request, handler):
        self.records["requests"].append({"at": time.time(), "method": request.method, "path": request.path})
        if self.hanging and request.path.startswith(self.hang_prefix):
            log(f"{request.method} {request.path} held (hanging)")
            while self.hanging:
                await self.resume.wait()
        response = await handler(request)
        log(f"{request.method} {request.path} -> {response.status}")
        return response

    async def hello(self, request: web.Request) -> web.Response:
        raw = await request.read()
        rec = {"at": time.time(), "body": raw.decode("utf-8", "replace"),
               "contentType": request.headers.get("Content-Type", "")}
        self.records["hello"].append(rec)
        forced = self.take_override("hello")
        if forced is not None:
            rec["status"] = forced.status
            self.save()
            return forced
        try:
            body = json.loads(raw)
            pubkey = body["pubkey"]
            sealing.parse_public_key(pubkey)
        except Exception:  # noqa: BLE001 - any malformed hello gets the same refusal
            rec["status"] = 400
            self.save()
            return web.json_response({"error": "hello needs a valid P-256 pubkey"}, status=400)
        entry = {
            "id": "kelm_" + secrets.token_hex(8),
            "token": secrets.token_urlsafe(32),
            "pubkey": pubkey,
            "pubkeys": [pubkey],
            "pairCode": self.new_pair_code(),
            "claimed": False,
            "name": "",
            "dropped": False,
            "previous": None,
            "platform": body.get("platform"),
            "version": body.get("version"),
            "createdAt": time.time(),
        }
        # A hello after a drop is taken as that device registering again: its earlier keys stay known
        # so that a scan can be sealed to a stale one.
        for old in reversed(self.listeners):
            if old["dropped"] and not old.get("successor"):
                old["successor"] = entry["id"]
                entry["previous"] = old["id"]
                entry["pubkeys"] = old["pubkeys"] + [pubkey]
                break
        self.listeners.append(entry)
        rec["status"] = 200
        rec["listener"] = entry["id"]
        self.save()
        return web.json_response({"kelmId": entry["id"], "token": entry["token"], "pairCode": entry["pairCode"]})

    async def mine(self, request: web.Request) -> web.Response:
        auth = request.headers.get("Authorization", "")
        entry = self.by_token(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
        rec = {"at": time.time(), "listener": entry["id"] if entry else None}
        self.records["mine"].append(rec)
        forced = self.take_override("mine")
        if forced is not None:
            rec["status"] = forced.status
            self.save()
            return forced
        if entry is None or entry["dropped"]:
            rec["status"] = 401
            self.save()
            return web.json_response({"error": "unknown token"}, status=401)
        rec["status"] = 200
        self.save()
        if entry["claimed"]:
            return web.json_response({"status": "claimed", "name": entry["name"]})
        return web.json_response({"status": "unclaimed", "pairCode": entry["pairCode"]})

    async def relay(self, request: web.Request):
        entry = self.by_token(request.query.get("token", ""))
        if entry is None or entry["dropped"]:
            self.records["refused"].append({"at": time.time()})
            self.save()
            return web.json_response({"error": "unknown token"}, status=401)
        # autoping off: pings are answered by hand so that a silenced socket answers nothing at all.
        ws = web.WebSocketResponse(autoping=False, compress=False, timeout=2.0, max_msg_size=16 << 20)
        await ws.prepare(request)
        rec = {"listener": entry["id"], "openedAt": time.time(), "closedAt": None,
               "version": request.query.get("v")}
        self.records["connections"].append(rec)
        conn = Conn(ws, request, entry["id"], rec)
        self.conns.setdefault(entry["id"], []).append(conn)
        self.save()
        log(f"relay socket open for {entry['id']}")
        try:
            async for msg in ws:
                now = time.time()
                silenced = entry["id"] in self.silenced
                if msg.type == WSMsgType.TEXT:
                    self.on_text(entry, msg.data, now)
                    if msg.data == "ping" and not silenced:
                        await conn.send("pong")
                elif msg.type == WSMsgType.BINARY:
                    self.records["inbound"].append({"at": now, "listener": entry["id"], "binary": msg.data.hex()})
                elif msg.type == WSMsgType.PING and not silenced:
                    async with conn.lock:
                        await ws.pong(msg.data)
                self.save()
        finally:
            self.conns[entry["id"]].remove(conn)
            rec["closedAt"] = time.time()
            rec.setdefault("how", "ended")
            self.save()
            log(f"relay socket closed for {entry['id']}")
        return ws

    def on_text(self, entry: dict, text: str, now: float) -> None:
        item = {"at": now, "listener": entry["id"], "text": text}
        self.records["inbound"].append(item)
        if text == "ping":
            self.records["pings"].append(item)
            return
        try:
            is_ack = json.loads(text).get("type") == "ack"
        except Exception:  # noqa: BLE001 - anything else is just kept as inbound text
            is_ack = False
        if is_ack:
            self.records["acks"].append(item)

    async def feed(self, request: web.Request) -> web.Response:
        feed = self.data["feed"]
        self.records["feed"].append({"at": time.time(), "status": feed["status"]})
        self.save()
        return web.Response(status=feed["status"], body=feed["body"].encode(),
                            headers={"Content-Type": feed["contentType"]})

    async def file(self, request: web.Request) -> web.StreamResponse:
        name = request.match_info["name"]
        path = self.files_dir / name
        found = FILE_NAME.match(name) is not None and path.is_file()
        self.records["downloads"].append({"at": time.time(), "name": name, "status": 200 if found else 404})
        self.save()
        if not found:
            return web.Response(status=404, text="not found\n")
        return web.Response(body=path.read_bytes(), headers={"Content-Type": "application/octet-stream"})

    async def redirect(self, request: web.Request) -> web.Response:
        name = request.match_info["name"]
        location = f"https://{request.host}/files/{urllib.parse.quote(name)}"
        return web.Response(status=302, headers={"Location": location})

    def service_app(self) -> web.Application:
        app = web.Application(middlewares=[self.service_middleware], client_max_size=1 << 20)
        app.router.add_post("/api/kelms/hello", self.hello)
        app.router.add_get("/api/kelms/mine", self.mine)
        app.router.add_get("/api/kelms/ws", self.relay)
        app.router.add_get("/api/kelm/version", self.feed)
        app.router.add_get("/files/{name}", self.file)
        app.router.add_get("/redirect/{name}", self.redirect)
        return app

    # ---- the control API (plain HTTP, loopback) -------------------------------------------------
    @web.middleware
    async def control_middleware(self, request: web.Request, handler):
        try:
            return await handler(request)
        except ControlError as e:
            return web.json_response({"error": str(e)}, status=e.status)

    @staticmethod
    async def params(request: web.Request) -> dict:
        if not request.body_exists:
            return {}
        try:
            value = json.loads(await request.read())
        except ValueError as e:
            raise ControlError(400, f"body is not JSON: {e}") from e
        if not isinstance(value, dict):
            raise ControlError(400, "body must be a JSON object")
        return value

    async def c_records(self, request: web.Request) -> web.Response:
        out = dict(self.records)
        out["listeners"] = [self.public_view(e) for e in self.listeners]
        out["wsConnections"] = len(self.records["connections"])
        out["feedSetting"] = self.data["feed"]
        out["files"] = sorted(p.name for p in self.files_dir.iterdir() if p.is_file())
        out["hanging"] = self.hanging
        out["overrides"] = self.overrides
        return web.json_response(out)

    async def c_listeners(self, request: web.Request) -> web.Response:
        return web.json_response([self.public_view(e) for e in self.listeners])

    async def c_claim(self, request: web.Request) -> web.Response:
        p = await self.params(request)
        code = re.sub(r"[\s-]", "", str(p.get("code", ""))).upper()
        for entry in self.listeners:
            if entry["pairCode"] == code and not entry["dropped"]:
                if entry["claimed"]:
                    raise ControlError(409, "already claimed")
                entry["claimed"] = True
                entry["name"] = p.get("name") or DEFAULT_PHONE_NAME
                self.save()
                return web.json_response(self.public_view(entry))
        raise ControlError(404, f"no unclaimed listener with code {code!r}")

    def plaintext_for(self, p: dict) -> bytes:
        if "plaintext" in p:
            return str(p["plaintext"]).encode()
        fields = p["fields"] if p.get("fields") is not None else SAMPLE_DOCUMENT
        if not isinstance(fields, dict):
            raise ControlError(400, "fields must be an object")
        if p.get("mode") == "number":
            fields = dict(fields, age=42)  # a value that is no string
        return json.dumps(fields, ensure_ascii=False).encode()

    def envelope_for(self, entry: dict, p: dict) -> dict:
        mode = p.get("mode", "good")
        if mode not in SCAN_MODES:
            raise ControlError(400, f"mode must be one of {', '.join(SCAN_MODES)}")
        pubkey = p.get("pubkey") or entry["pubkey"]
        if mode == "stale":
            if len(entry["pubkeys"]) < 2:
                raise ControlError(409, "listener has no earlier key")
            pubkey = entry["pubkeys"][-2]
        try:
            return sealing.seal(pubkey, self.plaintext_for(p), tamper_tag=(mode == "badtag"))
        except ValueError as e:
            raise ControlError(400, f"cannot seal: {e}") from e

    async def deliver(self, entry: dict, text: str, wait: float) -> int:
        if entry["id"] in self.silenced:
            raise ControlError(409, "socket silenced")
        deadline = time.monotonic() + wait
        while not self.conns.get(entry["id"]) and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        conns = list(self.conns.get(entry["id"], []))
        if not conns:
            raise ControlError(409, "listener not connected")
        for conn in conns:
            await conn.send(text)
        self.records["outbound"].append({"at": time.time(), "listener": entry["id"], "text": text})
        self.save()
        return len(conns)

    async def c_scan(self, request: web.Request) -> web.Response:
        p = await self.params(request)
        entry = self.pick(p)
        msg = {"type": p.get("type", "scan")}
        if p.get("id") is not None:
            msg["id"] = p["id"]
        msg.update(self.envelope_for(entry, p))
        msg.update(p.get("extra") or {})
        if p.get("upperNames"):
            msg = {k.upper(): v for k, v in msg.items()}
        text = json.dumps(msg)
        sent = await self.deliver(entry, text, float(p.get("wait", 5)))
        return web.json_response({"listener": entry["id"], "sent": sent, "message": text})

    async def c_seal(self, request: web.Request) -> web.Response:
        p = await self.params(request)
        entry = self.pick(p)
        env = self.envelope_for(entry, p)
        env["plaintext"] = self.plaintext_for(p).decode()
        return web.json_response(env)

    async def c_send(self, request: web.Request) -> web.Response:
        p = await self.params(request)
        entry = self.pick(p)
        sent = await self.deliver(entry, str(p.get("text", "")), float(p.get("wait", 5)))
        return web.json_response({"listener": entry["id"], "sent": sent})

    async def c_rename(self, request: web.Request) -> web.Response:
        p = await self.params(request)
        entry = self.pick(p)
        name = str(p.get("name", ""))
        if name:  # as the listener does: an empty name changes nothing
            entry["name"] = name
        self.save()
        text = json.dumps({"type": "rename", "name": name})
        sent = 0
        if self.conns.get(entry["id"]):
            sent = await self.deliver(entry, text, 0)
        return web.json_response({"listener": entry["id"], "sent": sent, "message": text})

    async def close_conns(self, entry: dict, abort: bool, how: str) -> int:
        conns = list(self.conns.get(entry["id"], []))
        for conn in conns:
            conn.record["how"] = how
            if abort:
                if conn.request.transport is not None:
                    conn.request.transport.abort()
            else:
                # close() waits for the peer's answer; the control call need not.
                asyncio.get_running_loop().create_task(conn.ws.close())
        return len(conns)

    async def c_drop(self, request: web.Request) -> web.Response:
        p = await self.params(request)
        entry = self.pick(p)
        entry["dropped"] = True
        entry["droppedAt"] = time.time()
        self.save()
        closed = await self.close_conns(entry, False, "dropped") if p.get("close", True) else 0
        return web.json_response({"listener": entry["id"], "closed": closed})

    async def c_close(self, request: web.Request) -> web.Response:
        p = await self.params(request)
        entry = self.pick(p)
        abort = bool(p.get("abort", False))
        closed = await self.close_conns(entry, abort, "aborted" if abort else "closed")
        return web.json_response({"listener": entry["id"], "closed": closed})

    async def c_silence(self, request: web.Request) -> web.Response:
        p = await self.params(request)
        entry = self.pick(p)
        if p.get("on", True):
            self.silenced.add(entry["id"])
        else:
            self.silenced.discard(entry["id"])
        return web.json_response(self.public_view(entry))

    async def c_override(self, request: web.Request) -> web.Response:
        p = await self.params(request)
        route = p.get("route")
        if route not in ("hello", "mine"):
            raise ControlError(400, "route must be hello or mine")
        if p.get("clear"):
            self.overrides.pop(route, None)
        else:
            self.overrides[route] = {"status": int(p.get("status", 200)), "body": str(p.get("body", "")),
                                     "contentType": p.get("contentType", "application/json"),
                                     "times": p.get("times")}
        return web.json_response({"overrides": self.overrides})

    async def c_hello_error(self, request: web.Request) -> web.Response:
        p = await self.params(request)
        if not p.get("error"):
            self.overrides.pop("hello", None)
        else:
            self.overrides["hello"] = {"status": int(p.get("status", 500)),
                                       "body": json.dumps({"error": p["error"]}),
                                       "contentType": "application/json", "times": p.get("times")}
        return web.json_response({"overrides": self.overrides})

    async def c_hang(self, request: web.Request) -> web.Response:
        p = await self.params(request)
        self.hanging = bool(p.get("on", True))
        self.hang_prefix = str(p.get("only") or "/")
        if self.hanging:
            self.resume.clear()
        else:
            self.resume.set()
        return web.json_response({"hanging": self.hanging, "only": self.hang_prefix})

    async def c_feed(self, request: web.Request) -> web.Response:
        p = await self.params(request)
        self.data["feed"] = {"status": int(p.get("status", 200)), "body": str(p.get("body", "")),
                             "contentType": p.get("contentType", "application/json")}
        self.save()
        return web.json_response(self.data["feed"])

    async def c_put_file(self, request: web.Request) -> web.Response:
        name = request.match_info["name"]
        if not FILE_NAME.match(name):
            raise ControlError(400, "bad file name")
        data = await request.read()
        (self.files_dir / name).write_bytes(data)
        return web.json_response({"name": name, "size": len(data), "path": f"/files/{name}"})

    async def c_delete_file(self, request: web.Request) -> web.Response:
        name = request.match_info["name"]
        if not FILE_NAME.match(name):
            raise ControlError(400, "bad file name")
        (self.files_dir / name).unlink(missing_ok=True)
        return web.json_response({"name": name})

    async def c_clear_records(self, request: web.Request) -> web.Response:
        for k in RECORD_KINDS:
            if k != "connections":  # kept: open sockets still point at theirs
                self.records[k] = []
        self.save()
        return web.json_response({})

    def control_app(self) -> web.Application:
        app = web.Application(middlewares=[self.control_middleware], client_max_size=512 << 20)
        r = app.router
        r.add_get("/control/records", self.c_records)
        r.add_get("/control/listeners", self.c_listeners)
        r.add_post("/control/claim", self.c_claim)
        r.add_post("/control/scan", self.c_scan)
        r.add_post("/control/seal", self.c_seal)
        r.add_post("/control/send", self.c_send)
        r.add_post("/control/rename", self.c_rename)
        r.add_post("/control/drop", self.c_drop)
        r.add_post("/control/close", self.c_close)
        r.add_post("/control/silence", self.c_silence)
        r.add_post("/control/override", self.c_override)
        r.add_post("/control/hello-error", self.c_hello_error)
        r.add_post("/control/hang", self.c_hang)
        r.add_post("/control/feed", self.c_feed)
        r.add_put("/control/files/{name}", self.c_put_file)
        r.add_delete("/control/files/{name}", self.c_delete_file)
        r.add_post("/control/clear-records", self.c_clear_records)
        return app


def bind_loopback(port: int) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(128)
    sock.setblocking(False)
    return sock


async def serve(args) -> None:
    state_dir = Path(args.state_dir).resolve()
    state_dir.mkdir(parents=True, exist_ok=True)
    trusted = certs.ensure(state_dir, "", "Kelm Dev CA")
    served = certs.ensure(state_dir, "other-", "Unknown Dev CA") if args.untrusted_cert else trusted
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(served["cert"], served["key"])

    service = Service(state_dir, args.feed_version)
    service_sock = bind_loopback(args.port)
    control_sock = bind_loopback(args.control_port)
    runners = []
    for app, sock, ctx in ((service.service_app(), service_sock, tls), (service.control_app(), control_sock, None)):
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        await web.SockSite(runner, sock, ssl_context=ctx).start()
        runners.append(runner)

    port = service_sock.getsockname()[1]
    control_port = control_sock.getsockname()[1]
    ready = {"event": "ready", "pid": os.getpid(), "port": port, "controlPort": control_port,
             "base": f"https://127.0.0.1:{port}", "control": f"http://127.0.0.1:{control_port}",
             "caFile": str(trusted["ca"]), "untrusted": bool(args.untrusted_cert)}
    (state_dir / "service.json").write_text(json.dumps(ready))
    print(json.dumps(ready), flush=True)
    log(f"serving {ready['base']} (control {ready['control']}); CA file {trusted['ca']}")

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    # Everything worth keeping is already on disk; ending here drops every connection at once, as a
    # service that goes away does.
    service.save()
    os._exit(0)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("serve", help="run the service")
    s.add_argument("--port", type=int, default=8443, help="TLS port (0 picks a free one)")
    s.add_argument("--control-port", type=int, default=8444, help="control API port (0 picks a free one)")
    s.add_argument("--state-dir", default=os.path.expanduser("~/.cache/kelm-devservice"),
                   help="keeps the CA, certificates, listeners, records and hosted files")
    s.add_argument("--untrusted-cert", action="store_true",
                   help="serve a certificate from a second CA that clients are never given")
    s.add_argument("--feed-version", default="0.1.9", help="Version announced by the default feed")
    args = parser.parse_args()
    if args.command == "serve":
        asyncio.run(serve(args))


if __name__ == "__main__":
    main()
