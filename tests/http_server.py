"""The remote sources of the tests, on 127.0.0.1, started on a free port and stopped by
whoever started them: Debian's nginx serving one folder with range requests, and the tests'
own CountingServer, which counts requests and bytes, can wait before each answer, and
misbehaves on request."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)

CONFIG = """\
{user}
worker_processes 1;
daemon off;
master_process on;
pid {state}/nginx.pid;
error_log {state}/error.log warn;
events {{ worker_connections 256; }}
http {{
    log_format sent '$bytes_sent';
    {access_log}
    sendfile on;
    client_body_temp_path {state}/body;
    proxy_temp_path {state}/proxy;
    fastcgi_temp_path {state}/fastcgi;
    uwsgi_temp_path {state}/uwsgi;
    scgi_temp_path {state}/scgi;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location / {{ }}
    }}
}}
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx serving `root` at `url`; files linked into `root` are served under their names."""

    def __init__(self, root: Path, state: Path, *, access_log: bool = False):
        """With `access_log`, nginx writes the bytes it sent for each request, headers
        included, one line each, to `self.log` (read by sent_bytes())."""
        if NGINX is None:
            raise RuntimeError("nginx is not installed (scripts/setup-debian.sh installs it)")
        self.root, self.state = root, state
        state.mkdir(parents=True, exist_ok=True)
        self.log = state / "access.log"
        log = f"access_log {self.log} sent;" if access_log else "access_log off;"
        root.mkdir(parents=True, exist_ok=True)
        for attempt in range(5):
            self.port = free_port()
            config = state / "nginx.conf"
            # As root nginx would serve as nobody, who may not read the test media.
            user = "user root;" if os.geteuid() == 0 else ""
            config.write_text(CONFIG.format(user=user, state=state, port=self.port, root=root, access_log=log))
            self.process = subprocess.Popen([NGINX, "-c", str(config), "-p", str(state)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if self._wait_ready():
                self.url = f"http://127.0.0.1:{self.port}"
                return
            self.stop()
        raise RuntimeError("nginx did not start: " + (state / "error.log").read_text(errors="replace"))

    def _wait_ready(self, seconds: float = 10) -> bool:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False  # the port was taken meanwhile, or the configuration failed
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def serve(self, path: Path, name: str | None = None) -> str:
        """The URL of `path`, linked into the served folder."""
        target = self.root / (name or path.name)
        if not target.exists():
            target.symlink_to(Path(path).resolve())
        return f"{self.url}/{target.name}"

    def sent_bytes(self) -> int:
        """The bytes sent over every request logged so far (a request is logged when it ends)."""
        return sum(int(line) for line in self.log.read_text().split()) if self.log.exists() else 0

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class CountingServer:
    """The tests' own HTTP server on 127.0.0.1, in a thread: serves files by name with single
    byte ranges, and counts what it is asked and what it sends, so that a test sees a
    session's reads as the wire carries them. It can wait before each answer (at most
    MAX_DELAY seconds, so that a request count shows as time), and misbehave on purpose:

    - "ignore-range": answers a range request with the whole file (200);
    - "short": sends fewer bytes than the range asked, with headers that say so;
    - "cut": promises the range and closes the connection halfway through it;
    - "416": refuses every range as not satisfiable.

    A fault applies to the next `count` GET requests with a Range header (all of them for
    None), then the server behaves again."""

    MAX_DELAY = 0.5

    def __init__(self, *, delay: float = 0.0):
        import http.server
        import threading

        if not 0 <= delay <= self.MAX_DELAY:
            raise ValueError(f"delay must be between 0 and {self.MAX_DELAY} s: {delay}")
        self.delay = delay
        self.files: dict[str, Path] = {}
        self.requests: list[tuple[str, str, int]] = []  # (method, Range header or "", body bytes sent)
        self.fault: str | None = None
        self.fault_count: int | None = None
        self._lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                # Headers and body go in separate writes: without this, each answer waits for
                # the client's delayed ACK.
                self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self._answer(body=False)

            def do_GET(self):
                self._answer(body=True)

            def _answer(self, body: bool):
                if server.delay:
                    time.sleep(server.delay)
                name = self.path.lstrip("/").split("?")[0]
                path = server.files.get(name)
                if path is None:
                    self._send(404, {}, b"", body)
                    return
                size = os.path.getsize(path)
                wanted = self.headers.get("Range", "")
                fault = server._take_fault() if (body and wanted) else None
                if not wanted or fault == "ignore-range":
                    self._send(200, {"Accept-Ranges": "bytes"}, Path(path).read_bytes() if body else b"", body, size)
                    return
                first, _, last = wanted.removeprefix("bytes=").partition("-")
                start = int(first)
                stop = min(int(last) + 1, size) if last else size
                if fault == "416" or start >= size:
                    self._send(416, {"Content-Range": f"bytes */{size}"}, b"", body)
                    return
                with open(path, "rb") as f:
                    f.seek(start)
                    chunk = f.read(stop - start)
                if fault == "short":
                    chunk = chunk[: len(chunk) // 2]
                    stop = start + len(chunk)
                headers = {"Content-Range": f"bytes {start}-{stop - 1}/{size}", "Accept-Ranges": "bytes"}
                if fault == "cut":
                    self.send_response(206)
                    for key, value in headers.items():
                        self.send_header(key, value)
                    self.send_header("Content-Length", str(len(chunk)))
                    self.end_headers()
                    half = chunk[: len(chunk) // 2]
                    server._count(self.command, wanted, len(half))
                    self.wfile.write(half)
                    self.wfile.flush()
                    self.close_connection = True
                    return
                self._send(206, headers, chunk, body)

            def _send(self, status: int, headers: dict, data: bytes, body: bool, length: int | None = None):
                self.send_response(status)
                for key, value in headers.items():
                    self.send_header(key, value)
                self.send_header("Content-Length", str(len(data) if length is None else length))
                self.end_headers()
                # Counted before it is sent: a test reads the counts as soon as its call returns.
                server._count(self.command, self.headers.get("Range", ""), len(data) if body else 0)
                if body:
                    self.wfile.write(data)

        class Server(http.server.ThreadingHTTPServer):
            # A client fetching ranges at once opens a connection for each: a short queue
            # would drop some, to be tried again a second later.
            request_queue_size = 256

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()

    def serve(self, path: Path, name: str | None = None) -> str:
        """The URL of `path`, served under `name` (its file name by default), read anew at
        each request: a file rewritten in place is served as it is now."""
        name = name or Path(path).name
        self.files[name] = Path(path)
        return f"{self.url}/{name}"

    def misbehave(self, fault: str | None, count: int | None = None):
        if fault not in (None, "ignore-range", "short", "cut", "416"):
            raise ValueError(f"unknown fault: {fault}")
        with self._lock:
            self.fault, self.fault_count = fault, count

    def _take_fault(self) -> str | None:
        with self._lock:
            fault = self.fault
            if fault is not None and self.fault_count is not None:
                self.fault_count -= 1
                if self.fault_count <= 0:
                    self.fault, self.fault_count = None, None
            return fault

    def _count(self, method: str, wanted: str, sent: int):
        with self._lock:
            self.requests.append((method, wanted, sent))

    def counts(self) -> tuple[int, int]:
        """(requests, body bytes sent) so far."""
        with self._lock:
            return len(self.requests), sum(sent for _, _, sent in self.requests)

    def reset(self):
        with self._lock:
            self.requests.clear()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self._thread.join(timeout=10)
