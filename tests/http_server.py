"""Debian's nginx on 127.0.0.1, serving one folder with range requests: the remote source of
the tests, started on a free port and stopped by whoever started it."""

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
