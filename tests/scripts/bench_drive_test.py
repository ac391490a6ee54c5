# The output reader that the benchmark scripts' Python drivers share (scripts/bench_drive.py), against
# small shell children: the end of the output, the time limit, the echo probe and the keys' round trips.
import os
import signal
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from bench_drive import Output, TimedOut, round_trips, wait_echo  # noqa: E402


class Stuck(Exception):
    pass


def on_alarm(signum, frame):
    raise Stuck("no return within 10 s")


class OutputTest(unittest.TestCase):
    def setUp(self):
        self.procs = []
        signal.signal(signal.SIGALRM, on_alarm)
        signal.alarm(10)  # a loop that never ends fails the test instead of hanging it

    def tearDown(self):
        signal.alarm(0)
        for p in self.procs:
            p.kill()
            p.wait()
            p.stdin.close()
            p.stdout.close()

    def child(self, script):
        p = subprocess.Popen(["sh", "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.procs.append(p)
        return p

    def test_wait_for_reads_across_chunks_until_the_predicate_holds(self):
        out = Output(self.child("printf ab; sleep 0.2; printf cd; exec sleep 5"), 5.0)
        out.wait_for(lambda s: b"bc" in s)
        self.assertEqual(out.seen, b"abcd")

    def test_the_end_of_the_output_is_reported_with_the_callers_text_not_as_a_time_out(self):
        for args, text in (((), "the client ended early"), (("nurv ended",), "nurv ended")):
            with self.subTest(text=text):
                out = Output(self.child("printf partial"), 5.0, *args)
                with self.assertRaises(SystemExit) as caught:
                    out.wait_for(lambda s: b"never" in s)
                self.assertNotIsInstance(caught.exception, TimedOut)
                self.assertEqual(str(caught.exception), text)
                self.assertEqual(out.seen, b"partial")

    def test_the_time_limit_ends_the_wait_as_a_system_exit(self):
        for limit, given in ((0.2, None), (30.0, 0.2)):  # the reader's own limit, and one given per call
            with self.subTest(limit=limit, given=given):
                out = Output(self.child("printf x; exec sleep 5"), limit)
                with self.assertRaises(TimedOut) as caught:
                    out.wait_for(lambda s: b"y" in s, given)
                self.assertIsInstance(caught.exception, SystemExit)
                self.assertEqual(str(caught.exception), "timed out waiting for output")

    def test_drain_takes_what_is_there_and_returns_at_the_end_of_the_output(self):
        out = Output(self.child("printf abc"), 5.0)
        out.drain(0.3)
        self.assertEqual(out.seen, b"abc")
        out.drain(0)
        with self.assertRaises(SystemExit):
            out.wait_for(lambda s: b"more" in s)

    def test_wait_echo_returns_once_probes_come_back(self):
        p = self.child("exec cat")
        out = Output(p, 5.0)
        wait_echo(p, out)
        self.assertIn(b"R", out.seen)
        mark = len(out.seen)
        p.stdin.write(b"k")
        out.wait_for(lambda s: b"k" in s[mark:])

    def test_wait_echo_ends_the_driver_when_the_client_ends(self):
        p = self.child("exec >&-; exec sleep 5")  # input still taken, output closed
        out = Output(p, 5.0)
        with self.assertRaises(SystemExit) as caught:
            wait_echo(p, out)
        self.assertNotIsInstance(caught.exception, TimedOut)
        self.assertEqual(str(caught.exception), "the client ended early")

    def test_round_trips_time_every_key_across_line_ends(self):
        p = self.child("exec cat")
        out = Output(p, 5.0)
        times = list(round_trips(p, out, 120))  # two line ends on the way
        self.assertEqual(len(times), 120)
        self.assertTrue(all(t >= 0 for t in times))
        self.assertEqual(out.seen.count(b"\n"), 2)


if __name__ == "__main__":
    unittest.main()
