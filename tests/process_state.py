"""What /proc says about this process: open file descriptors, threads, resident size."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time


def mapped_library(name: str) -> str:
    """Path of the FFmpeg library `name` (e.g. "libavutil") that importing morvane mapped."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            # A repaired wheel carries the library renamed, e.g. libavutil-d68aa65a.so.60.
            if re.match(re.escape(name) + r"(-[0-9a-f]+)?\.so", os.path.basename(path)):
                return path
    raise LookupError(f"{name} is not mapped")


def descriptors_on(path) -> list[str]:
    """File descriptors of this process that are open on `path`."""
    target = os.path.realpath(path)
    fds = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.path.realpath(f"/proc/self/fd/{fd}") == target:
                fds.append(fd)
        except OSError:
            pass
    return fds


def thread_count() -> int:
    """The threads of this process once the count holds still. A thread that has been joined
    may still be listed for a moment: Python's join() returns when the thread releases its
    state, before the kernel has ended it, and so may pthread_join, before /proc drops it."""
    count = len(os.listdir("/proc/self/task"))
    for _ in range(200):
        time.sleep(0.005)
        again = len(os.listdir("/proc/self/task"))
        if again == count:
            break
        count = again
    return count


def interrupted_after(delay: float, call) -> float | None:
    """Runs call() while another thread sends this process SIGINT `delay` seconds in: the
    seconds from the signal to the KeyboardInterrupt, or None when the call ended first.
    For the fresh interpreters of run_python, which install Python's own SIGINT handler."""
    import signal
    import threading
    import time

    sent = []

    def interrupt():
        time.sleep(delay)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt).start()
    try:
        call()
        raised = None
    except KeyboardInterrupt:
        raised = time.perf_counter() - sent[0]
    time.sleep(0.05)  # a signal that came after the call would raise here, outside the try
    return raised


def interrupted_at(session, packets: int, call, signum=None) -> dict | None:
    """Runs call() while another thread watches `session`'s own decoder and sends this
    process `signum` (SIGINT unless given) once it has been given `packets` packets: a
    signal at a known point of the work, not at a guessed time. Returns the packets given
    when the signal went ("sent") and when the call ended ("ended"), and whether it raised
    KeyboardInterrupt ("raised"); None when the call ended before the signal went, a premise
    the caller skips on. A SIGINT sent during the call raises inside the try, in the call or
    at the first bytecode after it. For the fresh interpreters of run_python."""
    import signal
    import threading

    signum = signal.SIGINT if signum is None else signum
    start = session._counters["packets_sent"]
    sent, done = [], threading.Event()

    def watch():
        while not done.is_set():
            given = session._counters["packets_sent"] - start
            if given >= packets:
                sent.append(given)
                os.kill(os.getpid(), signum)
                return
            time.sleep(0.0005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        call()
        raised = False
    except KeyboardInterrupt:
        raised = True
    finally:
        done.set()
        watcher.join()
    ended = session._counters["packets_sent"] - start
    if not sent:
        return None
    return {"sent": sent[0], "ended": ended, "raised": raised}


def run_python(code: str, *args, timeout: float = 120, env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with the tests' folder on its path; a hang fails
    the test by its timeout instead of stalling the run."""
    search = os.pathsep.join(filter(None, [os.path.dirname(__file__), os.environ.get("PYTHONPATH")]))
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "PYTHONPATH": search, **(env or {})}
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env, stdin=subprocess.DEVNULL)


def stress_scale() -> int:
    """How many times over the stress tests repeat: MORVANE_STRESS, 1 unless set (the CI's
    stress run, `make stress`, sets more)."""
    return max(1, int(os.environ.get("MORVANE_STRESS", "1")))


def under_asan() -> bool:
    """Whether AddressSanitizer's runtime is loaded (scripts/sanitize.sh preloads it)."""
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)


def kernel_wait(pid: int) -> str | None:
    """Where the main thread of process `pid` sleeps in the kernel: the function its wchan
    names, or else the number of the system call it is in ("running" when it runs); None
    when the kernel shows neither."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            name = f.read().strip()
        if name and name != "0":
            return name
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[0]
    except (OSError, IndexError):
        return None
