# What the Python drivers of scripts/bench-*.sh share (bench_python in bench-lib.sh puts this directory
# on their path): a client's output read as it comes until a predicate holds, within a time limit; what
# is readable now drained; and the wait until a remote terminal echoes what it is sent.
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
