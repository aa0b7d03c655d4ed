"""Helpers for the end-to-end tests: a sandboxed environment for the real binary, the process wrapper, the
development pairing service, and clients that speak to Kelm as its peers do (browser page, extension).

The fixtures in conftest.py hand these out; tests may also import the plain helpers directly:
    from _kelm import http_get, get_state, wait_state, ExtSocket, EventStream
"""
import asyncio
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DEVSERVICE_DIR = REPO / "tools" / "devservice"
sys.path.insert(0, str(DEVSERVICE_DIR))
from control import Control  # noqa: E402
from certs import PROXIED_NAME  # noqa: E402
from proxy import ConnectProxy  # noqa: E402,F401 - re-exported for conftest

PYTHON = "/usr/bin/python3"
KELM_PORT = 4780
KELM_HOST = "127.0.0.1"
PAGE = f"http://{KELM_HOST}:{KELM_PORT}"
EXT_ORIGIN = "chrome-extension://abcdefghijklmnop"
UNREACHABLE_SERVICE = "https://127.0.0.1:9"  # the discard port: nothing listens there
SYSTEM_CA_FILE = "/etc/ssl/certs/ca-certificates.crt"
PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
              "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


def kelm_binary() -> Path:
    return Path(os.environ.get("KELM_BINARY") or REPO / "build" / "dev" / "kelm")


def wait_until(predicate, timeout: float, interval: float = 0.05, what: str = "condition"):
    """Polls predicate() until it returns something truthy; returns that, or raises AssertionError."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


# ---- port 4780 ----------------------------------------------------------------------------------------

def port_is_free(port: int = KELM_PORT) -> bool:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((KELM_HOST, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def wait_port_free(timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while not port_is_free():
        if time.monotonic() >= deadline:
            holder = listener_pid()
            raise AssertionError(f"port {KELM_PORT} is still taken after {timeout:.0f} s (pid {holder}); "
                                 "another Kelm is running")
        time.sleep(0.1)


def listener_pid(port: int = KELM_PORT):
    """The pid of the process that listens on 127.0.0.1:port, or None (Linux /proc)."""
    want = f"0100007F:{port:04X}"
    inodes = set()
    try:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[1] == want and cols[3] == "0A":  # 0A: LISTEN
                    inodes.add(cols[9])
    except OSError:
        return None
    if not inodes:
        return None
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:[") and target[8:-1] in inodes:
                    return int(pid)
        except OSError:
            continue
    return None


def pids_with_marker(marker: str) -> list[int]:
    """Processes whose environment carries this test's marker: the ones it started, and their offspring
    (a hand-over to an installed copy or a restart leaves the process group but keeps the environment)."""
    needle = f"KELM_E2E_MARKER={marker}".encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            continue
    return found


# ---- the environment --------------------------------------------------------------------------------

_STAND_IN = """#!/usr/bin/python3
import json, os, sys, time
with open({record!r}, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
with open({record!r} + ".times", "a") as f:
    f.write(repr(time.time()) + "\\n")
{extra}
"""

_REG_EXTRA = """
out = {output!r}
if os.path.exists(out):
    sys.stdout.write(open(out).read())
code = {code!r}
sys.exit(int(open(code).read().strip() or 0) if os.path.exists(code) else 0)
"""


class KelmEnv:
    """Temporary folders for one Kelm run and the environment that points it at them. Dict-like over the
    environment: env["X"] = "1", del env["SORVEN_KELM_NO_INSTALL"], "PATH" in env."""

    def __init__(self, root: Path):
        self.root = Path(root)
        self.appdata = self.root / "appdata"
        self.localappdata = self.root / "localappdata"
        self.home = self.root / "home"
        self.xdg_config = self.root / "xdg-config"
        self.tmpdir = self.root / "tmp"
        self.bindir = self.root / "bin"
        self.records = self.root / "records"
        for d in (self.appdata, self.localappdata, self.home, self.xdg_config, self.tmpdir, self.bindir,
                  self.records):
            d.mkdir(parents=True, exist_ok=True)
        self.xdg_open_record = self.records / "xdg-open.jsonl"
        self.reg_record = self.records / "reg.jsonl"
        self._write_stand_in("xdg-open", self.xdg_open_record, "")
        self._write_stand_in("reg", self.reg_record, _REG_EXTRA.format(
            output=str(self.records / "reg-output"), code=str(self.records / "reg-exit")))
        self.marker = uuid.uuid4().hex

        env = {k: v for k, v in os.environ.items()
               if k not in PROXY_VARS and not k.startswith("SORVEN_") and k not in ("USERPROFILE", "KELM_BINARY")}
        env.update({
            "AppData": str(self.appdata),
            "LOCALAPPDATA": str(self.localappdata),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.xdg_config),
            "TMPDIR": str(self.tmpdir),
            "PATH": f"{self.bindir}{os.pathsep}{os.environ.get('PATH', '/usr/bin:/bin')}",
            "SORVEN_KELM_NO_INSTALL": "1",
            "SORVEN_KELM_SERVICE": UNREACHABLE_SERVICE,
            "SSL_CERT_FILE": SYSTEM_CA_FILE,
            "KELM_E2E_MARKER": self.marker,
        })
        self.env = env

    def _write_stand_in(self, name: str, record: Path, extra: str) -> None:
        path = self.bindir / name
        path.write_text(_STAND_IN.format(record=str(record), extra=extra))
        path.chmod(0o755)

    # dict-like access to the environment
    def __getitem__(self, key):
        return self.env[key]

    def __setitem__(self, key, value):
        self.env[key] = str(value)

    def __delitem__(self, key):
        del self.env[key]

    def __contains__(self, key):
        return key in self.env

    def get(self, key, default=None):
        return self.env.get(key, default)

    def pop(self, key, default=None):
        return self.env.pop(key, default)

    def update(self, *args, **kw):
        self.env.update(*args, **kw)

    @property
    def config_dir(self) -> Path:
        return self.appdata / "sorven-kelm"

    @property
    def config_path(self) -> Path:
        return self.config_dir / "config.json"

    def config(self):
        """The stored identity as a dict, or None when there is no readable file."""
        try:
            return json.loads(self.config_path.read_text())
        except (OSError, ValueError):
            return None

    def use_service(self, service) -> None:
        self.env["SORVEN_KELM_SERVICE"] = service.base
        self.env["SSL_CERT_FILE"] = str(service.ca_file)

    def use_proxy(self, url: str, var: str = "https_proxy") -> None:
        self.env[var] = url

    def set_reg_exit(self, code: int) -> None:
        (self.records / "reg-exit").write_text(str(code))

    def set_reg_output(self, text: str) -> None:
        (self.records / "reg-output").write_text(text)

    @staticmethod
    def _lines(path: Path) -> list:
        try:
            return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
        except FileNotFoundError:
            return []

    @staticmethod
    def _times(path: Path) -> list:
        try:
            return [float(t) for t in Path(str(path) + ".times").read_text().split()]
        except FileNotFoundError:
            return []

    def browser_opens(self) -> list:
        """URLs handed to the browser opener, in order."""
        return [args[-1] if args else "" for args in self._lines(self.xdg_open_record)]

    def browser_open_times(self) -> list:
        return self._times(self.xdg_open_record)

    def reg_calls(self) -> list:
        """Argument lists of every run of the registry tool, in order."""
        return self._lines(self.reg_record)


# ---- the process ------------------------------------------------------------------------------------

class KelmProcess:
    def __init__(self, kelm_env: KelmEnv, binary=None, cwd=None, args=()):
        self.kelm_env = kelm_env
        self.binary = Path(binary or kelm_binary())
        if not self.binary.exists():
            raise AssertionError(f"Kelm binary not found at {self.binary}; build it or set KELM_BINARY")
        self._lines: list[tuple[float, str]] = []
        self._stdout: list[str] = []
        self._lock = threading.Lock()
        self.started_at = time.time()
        self.proc = subprocess.Popen([str(self.binary), *args], env=dict(kelm_env.env),
                                     cwd=str(cwd or kelm_env.root), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stderr, True), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stdout, False), daemon=True)]
        for t in self._readers:
            t.start()

    def _read(self, stream, is_err: bool) -> None:
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._lock:
                (self._lines.append((time.time(), line)) if is_err else self._stdout.append(line))
        stream.close()

    @property
    def pid(self) -> int:
        return self.proc.pid

    def log(self) -> str:
        """Standard error so far."""
        with self._lock:
            return "".join(line + "\n" for _, line in self._lines)

    def log_lines(self) -> list:
        """(arrival time, line) pairs of standard error so far."""
        with self._lock:
            return list(self._lines)

    def stdout(self) -> str:
        with self._lock:
            return "".join(line + "\n" for line in self._stdout)

    def wait_log(self, substring: str, timeout: float = 10.0, after: int = 0) -> str:
        """Waits for a log line holding substring (among lines from index `after`); returns the line."""
        def find():
            for _, line in self.log_lines()[after:]:
                if substring in line:
                    return line
            if self.proc.poll() is not None:
                time.sleep(0.1)  # let the reader thread catch the last lines
                for _, line in self.log_lines()[after:]:
                    if substring in line:
                        return line
                raise AssertionError(f"Kelm exited ({self.proc.returncode}) without logging {substring!r}:\n"
                                     + self.log())
            return None
        try:
            return wait_until(find, timeout, what=f"log line {substring!r}")
        except AssertionError as e:
            if "exited" in str(e):
                raise
            raise AssertionError(f"no log line {substring!r} within {timeout} s; log so far:\n{self.log()}") from None

    def count_log(self, substring: str) -> int:
        return sum(substring in line for _, line in self.log_lines())

    def wait_exit(self, timeout: float = 10.0) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"Kelm still running after {timeout} s; log:\n{self.log()}") from None

    def wait_listening(self, timeout: float = 20.0) -> None:
        """Waits until this process (or one it started) holds 127.0.0.1:4780."""
        def ours():
            if self.proc.poll() is not None:
                raise AssertionError(f"Kelm exited ({self.proc.returncode}) before listening:\n{self.log()}")
            pid = listener_pid()
            return pid is not None and (pid == self.proc.pid or pid in pids_with_marker(self.kelm_env.marker))
        try:
            wait_until(ours, timeout, what="Kelm to listen")
        except AssertionError as e:
            if "exited" in str(e):
                raise
            raise AssertionError(f"Kelm did not listen on {KELM_PORT} within {timeout} s; log:\n{self.log()}") from None

    def stop(self, timeout: float = 5.0):
        """SIGTERM (the stand-in for Quit), then SIGKILL if needed; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        return self.proc.returncode

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)

    def cleanup(self) -> None:
        """Ends this process, its group and everything that carries the test's marker."""
        self.stop()
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        for pid in pids_with_marker(self.kelm_env.marker):
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def browser_opens(self) -> list:
        return self.kelm_env.browser_opens()

    def reg_calls(self) -> list:
        return self.kelm_env.reg_calls()


# ---- the development pairing service ----------------------------------------------------------------

class DevService:
    """tools/devservice in a process of its own. stop()/start() keep the ports, the CA and the data."""

    def __init__(self, state_dir: Path, untrusted: bool = False, feed_version: str = None):
        self.state_dir = Path(state_dir)
        self.state_dir.mkdir(parents=True, exist_ok=True)
        self.untrusted = untrusted
        self.feed_version = feed_version
        self.port = 0
        self.control_port = 0
        self.proc = None
        self._log = None

    @property
    def base(self) -> str:
        return f"https://127.0.0.1:{self.port}"

    @property
    def proxied_base(self) -> str:
        """The address to give Kelm when it must go through the test proxy (see the proxy fixture)."""
        return f"https://{PROXIED_NAME}:{self.port}"

    @property
    def control_url(self) -> str:
        return f"http://127.0.0.1:{self.control_port}"

    @property
    def ca_file(self) -> Path:
        return self.state_dir / "ca.pem"

    @property
    def control(self) -> Control:
        return Control(self.control_url)

    def start(self, timeout: float = 20.0) -> "DevService":
        ready_file = self.state_dir / "service.json"
        ready_file.unlink(missing_ok=True)
        cmd = [PYTHON, str(DEVSERVICE_DIR / "devservice.py"), "serve", "--port", str(self.port),
               "--control-port", str(self.control_port), "--state-dir", str(self.state_dir)]
        if self.untrusted:
            cmd.append("--untrusted-cert")
        if self.feed_version:
            cmd += ["--feed-version", self.feed_version]
        self._log = open(self.state_dir / "devservice.log", "ab")
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log, env=env)

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"devservice exited ({self.proc.returncode}):\n{self.log()}")
            try:
                info = json.loads(ready_file.read_text())
            except (OSError, ValueError):
                return None
            return info if info.get("pid") == self.proc.pid else None
        info = wait_until(ready, timeout, what="devservice to start")
        self.port, self.control_port = info["port"], info["controlPort"]
        return self

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if self._log:
            self._log.close()
            self._log = None

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def log(self) -> str:
        try:
            return (self.state_dir / "devservice.log").read_text(errors="replace")
        except OSError:
            return ""


# ---- talking to Kelm as its peers do ----------------------------------------------------------------

BROWSER_HEADERS = {
    "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
    "Accept": "*/*",
    "Sec-Fetch-Site": "same-origin",
    "Sec-Fetch-Mode": "cors",
    "Sec-Fetch-Dest": "empty",
    "Referer": PAGE + "/",
}


class Reply:
    """status, headers (case-insensitive), body (bytes); unpacks as (status, headers, body)."""

    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def __iter__(self):
        return iter((self.status, self.headers, self.body))

    @property
    def text(self) -> str:
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)


def http_request(method: str, path: str, headers=None, body: bytes = None, timeout: float = 5.0) -> Reply:
    """One request to Kelm's local server with exactly these headers (browser-like ones when None)."""
    conn = http.client.HTTPConnection(KELM_HOST, KELM_PORT, timeout=timeout)
    try:
        headers = BROWSER_HEADERS if headers is None else headers
        own_host = any(k.lower() == "host" for k in headers)  # a test's Host replaces the default one
        conn.putrequest(method, path, skip_host=own_host, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        return Reply(resp.status, resp.headers, resp.read())
    finally:
        conn.close()


def http_get(path: str, headers=None, timeout: float = 5.0) -> Reply:
    return http_request("GET", path, headers, timeout=timeout)


def get_state() -> dict:
    reply = http_get("/state")
    assert reply.status == 200, f"/state answered {reply.status}: {reply.text}"
    return reply.json()


def wait_state(pred, timeout: float = 10.0, interval: float = 0.05) -> dict:
    """Polls /state until pred(state) holds; returns that state. On timeout the last state is shown."""
    last = [None]

    def check():
        try:
            last[0] = get_state()
        except (OSError, http.client.HTTPException) as e:
            last[0] = f"unreachable: {e}"
            return None
        return last[0] if pred(last[0]) else None
    try:
        return wait_until(check, timeout, interval, what="state")
    except AssertionError:
        raise AssertionError(f"state never matched within {timeout} s; last state: {last[0]}") from None


def wait_status(status: str, timeout: float = 10.0) -> dict:
    return wait_state(lambda s: s.get("status") == status, timeout)


class _LoopThread:
    """An asyncio loop on a daemon thread, for clients that must keep reading in the background."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, coro, timeout=None):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


class ExtSocket:
    """A browser extension's socket to /ext; every message it receives is kept with its arrival time."""

    def __init__(self, origin: str = EXT_ORIGIN, path: str = "/ext", timeout: float = 5.0, extra_headers=None):
        import websockets
        self.messages: list[str] = []
        self.times: list[float] = []
        self.closed = threading.Event()
        self._lt = _LoopThread()
        kw = {"origin": origin} if origin else {}

        async def connect():
            return await websockets.connect(f"ws://{KELM_HOST}:{KELM_PORT}{path}", compression=None,
                                            max_size=None, ping_interval=None, open_timeout=timeout,
                                            extra_headers=extra_headers, **kw)
        try:
            self.ws = self._lt.run(connect(), timeout + 1)
        except BaseException:
            self._lt.stop()
            raise
        asyncio.run_coroutine_threadsafe(self._reader(), self._lt.loop)

    async def _reader(self):
        try:
            async for msg in self.ws:
                self.times.append(time.time())
                self.messages.append(msg if isinstance(msg, str) else msg.decode("utf-8", "replace"))
        except Exception:  # noqa: BLE001 - any end of the socket just ends the record
            pass
        finally:
            self.closed.set()

    def wait_messages(self, count: int = 1, timeout: float = 10.0) -> list:
        wait_until(lambda: len(self.messages) >= count, timeout, what=f"{count} extension message(s)")
        return list(self.messages)

    def send(self, text: str) -> None:
        self._lt.run(self.ws.send(text), 5)

    def close(self) -> None:
        try:
            self._lt.run(self.ws.close(), 5)
        except Exception:  # noqa: BLE001
            pass
        self._lt.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class EventStream:
    """The page's event stream (/events): counts the "data: update" messages as they arrive."""

    def __init__(self, headers=None, timeout: float = 5.0):
        self.conn = http.client.HTTPConnection(KELM_HOST, KELM_PORT, timeout=timeout)
        headers = BROWSER_HEADERS if headers is None else headers
        own_host = any(k.lower() == "host" for k in headers)
        self.conn.putrequest("GET", "/events", skip_host=own_host, skip_accept_encoding=True)
        for k, v in headers.items():
            self.conn.putheader(k, v)
        self.conn.endheaders()
        self.response = self.conn.getresponse()
        self.status = self.response.status
        self.headers = self.response.headers
        self.events: list[float] = []
        self.raw = []
        if self.status == 200:
            self.conn.sock.settimeout(None)
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            while line := self.response.readline():
                self.raw.append(line)
                if line == b"data: update\n":
                    self.events.append(time.time())
        except Exception:  # noqa: BLE001 - closing the stream under the reader ends it any which way
            pass

    def wait_events(self, count: int = 1, timeout: float = 10.0) -> int:
        wait_until(lambda: len(self.events) >= count, timeout, what=f"{count} event(s)")
        return len(self.events)

    def close(self) -> None:
        try:
            self.conn.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---- raw extension sockets ------------------------------------------------------------------------------

WS_KEY = "MDEyMzQ1Njc4OWFiY2RlZg=="  # base64 of the 16 bytes "0123456789abcdef"


def read_head(s) -> tuple:
    """Reads an HTTP answer's head from a raw socket: (head bytes, whatever came after it)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def raw_ext_socket(sock=None, origin: str = EXT_ORIGIN):
    """An extension socket over a raw TCP socket (handshake done, nothing read since): (socket, bytes after
    the 101 answer). Pass `sock` to use a socket set up beforehand (for example with a tiny receive buffer)."""
    s = sock or socket.socket()
    s.settimeout(5)
    s.connect((KELM_HOST, KELM_PORT))
    s.sendall(("GET /ext HTTP/1.1\r\nHost: 127.0.0.1:4780\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {WS_KEY}\r\nOrigin: {origin}\r\n\r\n").encode())
    head, rest = read_head(s)
    assert head.startswith(b"HTTP/1.1 101 "), head
    return s, rest
