#!/usr/bin/python3
"""A tiny HTTP CONNECT proxy that records every tunnel it is asked for.

As a program:  proxy.py [--port 0] [--record FILE]   (prints {"event":"ready","port":N}; FILE gets one JSON
line per CONNECT).  In tests:  p = ConnectProxy(); p.start(); ... p.targets; p.stop().
Anything other than CONNECT is answered 405.
"""
import argparse
import asyncio
import json
import sys
import threading
import time


class ConnectProxy:
    def __init__(self, port: int = 0, record_file: str = None, hosts: dict = None):
        self.port = port
        self.record_file = record_file
        self.hosts = dict(hosts or {})  # host name -> address to connect to instead
        self.records: list[dict] = []  # {"at", "target", "ok"}
        self._loop = None
        self._server = None
        self._thread = None
        self._ready = threading.Event()
        self._writers = set()  # every open client and upstream connection, so stop() can drop them

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def targets(self) -> list[str]:
        return [r["target"] for r in list(self.records)]

    def _record(self, target: str, ok: bool) -> None:
        item = {"at": time.time(), "target": target, "ok": ok}
        self.records.append(item)
        if self.record_file:
            with open(self.record_file, "a") as f:
                f.write(json.dumps(item) + "\n")

    async def _pipe(self, reader, writer) -> None:
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            try:
                writer.close()
            except Exception:  # noqa: BLE001 - already gone
                pass

    async def _client(self, reader, writer) -> None:
        self._writers.add(writer)
        try:
            await self._tunnel(reader, writer)
        finally:
            self._writers.discard(writer)

    async def _tunnel(self, reader, writer) -> None:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = request_line.split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            writer.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        target = parts[1]
        host, _, port = target.rpartition(":")
        try:
            host = self.hosts.get(host.lower(), host.strip("[]"))
            up_reader, up_writer = await asyncio.open_connection(host, int(port))
        except (OSError, ValueError):
            self._record(target, False)
            writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        self._writers.add(up_writer)
        self._record(target, True)
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        try:
            await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer))
        finally:
            self._writers.discard(up_writer)

    async def serve(self) -> None:
        self._server = await asyncio.start_server(self._client, "127.0.0.1", self.port)
        self.port = self._server.sockets[0].getsockname()[1]
        self._ready.set()
        async with self._server:
            await self._server.serve_forever()

    def start(self) -> "ConnectProxy":
        """Runs the proxy on a thread of its own; returns once it listens."""
        def run():
            self._loop = asyncio.new_event_loop()
            try:
                self._loop.run_until_complete(self.serve())
            except asyncio.CancelledError:
                pass
            finally:
                self._loop.close()
        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10):
            raise RuntimeError("proxy did not start")
        return self

    def stop(self) -> None:
        """Stops listening and drops every open tunnel."""
        if self._loop and self._server:
            def shutdown():
                self._server.close()
                for w in list(self._writers):
                    w.transport.abort()
                for task in asyncio.all_tasks(self._loop):
                    task.cancel()
            self._loop.call_soon_threadsafe(shutdown)
        if self._thread:
            self._thread.join(5)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record", default=None, help="append one JSON line per CONNECT to this file")
    parser.add_argument("--map", action="append", default=[], metavar="NAME=ADDRESS",
                        help="connect to ADDRESS when asked for NAME (repeatable)")
    args = parser.parse_args()
    hosts = dict(m.split("=", 1) for m in args.map)
    proxy = ConnectProxy(args.port, args.record, hosts)

    async def run():
        task = asyncio.create_task(proxy.serve())
        await asyncio.get_running_loop().run_in_executor(None, proxy._ready.wait)
        print(json.dumps({"event": "ready", "port": proxy.port}), flush=True)
        await task

    try:
        asyncio.run(run())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
