# What the Python drivers of scripts/bench-*.sh share (bench_python in bench-lib.sh puts this directory
# on their path): a client's output read as it comes until a predicate holds, within a time limit; what
# is readable now drained; the wait until a remote terminal echoes what it is sent; and the round trips
# of single keys through it.
import os
import select
import time


class TimedOut(SystemExit):
    """The awaited output did not come in time. Uncaught, it ends the driver with its text, as SystemExit."""


class Output:
    """The standard output of process `proc` (a pipe): `seen` holds every byte read so far."""

    def __init__(self, proc, limit, ended="the client ended early"):
        self.fd, self.seen = proc.stdout.fileno(), b""
        self.limit, self.ended = limit, ended

    def wait_for(self, pred, limit=None):
        """Reads until pred(seen) holds; SystemExit(ended) at the end of the output, TimedOut after limit
        seconds (the default limit unless given)."""
        end = time.monotonic() + (self.limit if limit is None else limit)
        while not pred(self.seen):
            left = end - time.monotonic()
            if left <= 0:
                raise TimedOut("timed out waiting for output")
            if select.select([self.fd], [], [], left)[0]:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    raise SystemExit(self.ended)
                self.seen += chunk

    def drain(self, pause):
        """After `pause` seconds, reads what is readable without waiting. At the end of the output it
        returns (the next wait_for reports it)."""
        time.sleep(pause)
        while select.select([self.fd], [], [], 0)[0]:
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return
            self.seen += chunk


def wait_echo(proc, out):
    """Ready once a probe byte written to proc comes back on out (up to 200 tries of 0.2 s each); what
    came before is drained then. A client that ends meanwhile ends the driver."""
    for _ in range(200):
        mark = len(out.seen)
        proc.stdin.write(b"R")
        try:
            out.wait_for(lambda s: b"R" in s[mark:], 0.2)
            break
        except TimedOut:
            pass
    out.drain(0.3)


def round_trips(proc, out, keys):
    """Writes `keys` single keys to proc, a remote terminal that `cat` holds, each once the one before it
    came back, and yields each round trip in milliseconds. Every 50th key is a line end (drained), so that
    the terminal's line buffer never fills."""
    for i in range(keys):
        if i % 50 == 49:
            proc.stdin.write(b"\n")
            out.drain(0.05)
        key = b"abcdefghijklmnopqstuvwxyz"[i % 25:i % 25 + 1]
        mark = len(out.seen)
        t0 = time.perf_counter()
        proc.stdin.write(key)
        out.wait_for(lambda s: key in s[mark:])
        yield (time.perf_counter() - t0) * 1000
