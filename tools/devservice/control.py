"""Client of the development pairing service's control API (plain HTTP on loopback).

    c = Control("http://127.0.0.1:8444")
    c.claim("K7M2QX", name="Pixel")
    c.scan(id="s1")                      # sealed to the listener's current key, sample document
    c.scan(mode="badtag", id="s2")
    c.acks()

Every call raises ControlFailed with the service's error text when the service refuses it.
"""
import json
import time
import urllib.error
import urllib.request

_OMIT = object()


class ControlFailed(Exception):
    def __init__(self, status: int, text: str):
        super().__init__(f"{status}: {text}")
        self.status = status
        self.text = text


class Control:
    def __init__(self, base: str, timeout: float = 30.0):
        self.base = base.rstrip("/")
        self.timeout = timeout

    def _call(self, method: str, path: str, body=None, raw: bytes = None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if raw is None and body is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=self.timeout) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            text = e.read().decode("utf-8", "replace")
            try:
                text = json.loads(text).get("error", text)
            except (ValueError, AttributeError):
                pass
            raise ControlFailed(e.code, text) from None

    @staticmethod
    def _params(**kw) -> dict:
        return {k: v for k, v in kw.items() if v is not _OMIT and v is not None}

    # ---- records ----------------------------------------------------------------------------------
    def records(self) -> dict:
        return self._call("GET", "/control/records")

    def listeners(self) -> list:
        return self._call("GET", "/control/listeners")

    def listener(self, listener_id: str = None) -> dict:
        """The named listener, else the newest one that is not dropped (None when there is none)."""
        found = [e for e in self.listeners() if (e["id"] == listener_id if listener_id else not e["dropped"])]
        return found[-1] if found else None

    def acks(self) -> list:
        return self.records()["acks"]

    def pings(self) -> list:
        return self.records()["pings"]

    def hellos(self) -> list:
        return self.records()["hello"]

    def mines(self) -> list:
        return self.records()["mine"]

    def connections(self) -> list:
        return self.records()["connections"]

    def clear_records(self) -> None:
        self._call("POST", "/control/clear-records", {})

    def wait_for(self, predicate, timeout: float = 10.0, interval: float = 0.05):
        """Polls records() until predicate(records) is truthy; returns that value."""
        deadline = time.monotonic() + timeout
        while True:
            recs = self.records()
            value = predicate(recs)
            if value:
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError(f"devservice records never matched within {timeout} s")
            time.sleep(interval)

    # ---- the phone --------------------------------------------------------------------------------
    def claim(self, code: str, name: str = None) -> dict:
        return self._call("POST", "/control/claim", self._params(code=code, name=name))

    def scan(self, listener: str = None, mode: str = "good", id=_OMIT, fields: dict = None,
             plaintext: str = None, type: str = None, upper_names: bool = False, extra: dict = None,
             pubkey: str = None, wait: float = 5.0) -> dict:
        """Seals and sends one scan message. `id` left out sends no id member; id="" sends an empty one.
        mode: good | stale (sealed to the listener's previous key) | badtag | number (a number value)."""
        body = self._params(listener=listener, mode=mode, fields=fields, plaintext=plaintext, type=type,
                            extra=extra, pubkey=pubkey, wait=wait)
        if id is not _OMIT:
            body["id"] = id
        if upper_names:
            body["upperNames"] = True
        return self._call("POST", "/control/scan", body)

    def seal(self, listener: str = None, mode: str = "good", fields: dict = None, plaintext: str = None,
             pubkey: str = None) -> dict:
        """Returns an envelope (epk, iv, ct, plaintext) without sending it."""
        return self._call("POST", "/control/seal", self._params(listener=listener, mode=mode, fields=fields,
                                                                 plaintext=plaintext, pubkey=pubkey))

    def send(self, text: str, listener: str = None, wait: float = 5.0) -> dict:
        """Sends raw message text on the listener's relay socket."""
        return self._call("POST", "/control/send", self._params(text=text, listener=listener, wait=wait))

    def rename(self, name: str, listener: str = None) -> dict:
        return self._call("POST", "/control/rename", self._params(name=name, listener=listener))

    # ---- steering the service ---------------------------------------------------------------------
    def drop(self, listener: str = None, close: bool = True) -> dict:
        """Forgets the identity: mine answers 401 and the relay socket is refused from now on."""
        return self._call("POST", "/control/drop", self._params(listener=listener, close=close))

    def close(self, listener: str = None, abort: bool = False) -> dict:
        return self._call("POST", "/control/close", self._params(listener=listener, abort=abort))

    def silence(self, on: bool = True, listener: str = None) -> dict:
        return self._call("POST", "/control/silence", self._params(on=on, listener=listener))

    def hello_error(self, error: str, status: int = 500, times: int = None) -> dict:
        """hello answers {"error": error} with this status (times: that many hellos, else until cleared)."""
        return self._call("POST", "/control/hello-error", self._params(error=error, status=status, times=times))

    def clear_hello_error(self) -> dict:
        return self._call("POST", "/control/hello-error", {})

    def override(self, route: str, status: int, body: str, content_type: str = "application/json",
                 times: int = None) -> dict:
        """hello or mine answers this status and raw body."""
        return self._call("POST", "/control/override", self._params(route=route, status=status, body=body,
                                                                     contentType=content_type, times=times))

    def clear_override(self, route: str) -> dict:
        return self._call("POST", "/control/override", {"route": route, "clear": True})

    def hang(self, on: bool = True, only: str = None) -> dict:
        """Holds every request to the service (or those whose path starts with `only`) unanswered until
        hang(False); open relay sockets are not touched."""
        return self._call("POST", "/control/hang", self._params(on=on, only=only))

    def set_feed(self, body, status: int = 200, content_type: str = "application/json") -> dict:
        """body: raw text, or a dict written as JSON."""
        text = body if isinstance(body, str) else json.dumps(body)
        return self._call("POST", "/control/feed", {"status": status, "body": text, "contentType": content_type})

    def put_file(self, name: str, data: bytes) -> dict:
        return self._call("PUT", "/control/files/" + urllib.request.quote(name), raw=data)

    def delete_file(self, name: str) -> dict:
        return self._call("DELETE", "/control/files/" + urllib.request.quote(name))
