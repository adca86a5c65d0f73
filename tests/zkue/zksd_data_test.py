#!/usr/bin/env python3
"""What a reader of a zkp:// mount is given while data is in flight: the
file as the server now holds it (grown, rewritten, cut) and as other
descriptors of the mount wrote it, never a reply cut short, swapped or sent
twice taken as data with success; a recovery whose server counter cannot be
explained gives up; written data the connection lost is EIO; a listing
without end is cut off. Each against the project's zksd test server, some
in one of its modes of misbehaving.

Every mount and every server is taken down again, also when a check
fails. Needs root and /dev/fuse."""
import errno
import filecmp
import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
from zk_testlib import Zkue, fuse_usable, release_mount, run, wait_for  # noqa: E402
from zksd_mount_test import PASSWORD, ZksdFixture, ZksdProc, pattern  # noqa: E402

MIB = 1024 * 1024
KIB = 1024
NO_CACHES = "rcache_size=0&wcache_size=0"
# What the mount may answer from what it was told, and a margin.
WINDOW = 1.0


def read_all(fd, size, piece=128 * KIB, start=0):
    """The file from start through fd in pieces, as a reader would."""
    out = bytearray()
    off = start
    while off < size:
        got = os.pread(fd, piece, off)
        if not got:
            break
        out += got
        off += len(got)
    return bytes(out)


@unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")
class ZksdData(ZksdFixture):
    def setUp(self):
        super().setUp()
        self.fds = []

    def tearDown(self):
        for fd in self.fds:
            try:
                os.close(fd)
            except OSError:
                pass
        super().tearDown()

    def serve(self, *args):
        self.srv = ZksdProc(self.served, args, log=os.path.join(self.tmp, "req.log"))
        return self.srv

    def end(self):
        """Takes down the mount and the server of one round of a test."""
        for fd in self.fds:
            os.close(fd)
        self.fds = []
        if self.z:
            self.z.close()
            self.z = None
        release_mount(self.mnt)
        if self.srv:
            self.srv.stop()
            self.srv = None

    def mount(self, query=None, level=None):
        url = "zkp://u:%s@127.0.0.1:%d/dir?read_timeout=5&connect_timeout=5" % (PASSWORD, self.srv.port)
        if query:
            url += "&" + query
        os.makedirs(self.mnt, exist_ok=True)
        self.z = Zkue(url, self.mnt, options="rw", cwd=self.tmp, level=level)
        return self.z.start()

    def unmount(self):
        self.assertEqual(self.z.unmount(), 0, self.z.output()[-3000:])
        self.z = None

    def open(self, path, flags=os.O_RDONLY):
        fd = os.open(path, flags)
        self.fds.append(fd)
        return fd

    def close(self, fd):
        """Closes fd (it is no longer the test's to close, whatever close says)."""
        self.fds.remove(fd)
        os.close(fd)

    def m(self, *p):
        return os.path.join(self.mnt, *p)

    def s(self, *p):
        return os.path.join(self.dir, *p)

    def put(self, name, data):
        with open(self.s(name), "wb") as f:
            f.write(data)

    def events(self, kind):
        import json
        with open(os.path.join(self.tmp, "req.log")) as f:
            return [e for e in map(json.loads, f) if e["event"] == kind]

    def wait_size(self, fd, size):
        """fstat on fd tells size once the window has passed."""
        self.assertTrue(wait_for(lambda: os.fstat(fd).st_size == size, timeout=10),
                        "size %d, not %d" % (os.fstat(fd).st_size, size))

    # ---- the file as the server now holds it ------------------------------------------

    def test_a_held_reader_sees_the_file_grow(self):
        self.serve()
        for query in (None, NO_CACHES):
            with self.subTest(query=query):
                self.put("small", b"abcd")
                big = pattern(3 * MIB, 1)
                self.put("big", big)
                self.mount(query)
                small_fd, big_fd = self.open(self.m("small")), self.open(self.m("big"))
                self.assertEqual(os.pread(small_fd, 8192, 0), b"abcd")
                self.assertEqual(read_all(big_fd, 3 * MIB), big)
                more, tail = pattern(4000, 2), pattern(MIB, 3)
                with open(self.s("small"), "ab") as f:
                    f.write(more)
                with open(self.s("big"), "ab") as f:
                    f.write(tail)
                self.wait_size(small_fd, 4004)
                self.assertEqual(os.pread(small_fd, 100, 4), more[:100])
                self.assertEqual(os.pread(small_fd, 8192, 0), b"abcd" + more)
                self.wait_size(big_fd, 4 * MIB)
                # Inside the block that came back short at the old end.
                self.assertEqual(os.pread(big_fd, MIB, 3 * MIB), tail)
                self.assertEqual(read_all(big_fd, 4 * MIB, piece=MIB), big + tail)
                self.close(small_fd)
                self.close(big_fd)
                self.unmount()

    def test_a_write_through_one_descriptor_is_read_through_another(self):
        self.serve()
        for query in (None, NO_CACHES):
            for direct in (0, os.O_DIRECT):
                with self.subTest(query=query, direct=bool(direct)):
                    self.put("f", b"A" * (4 * MIB))
                    self.mount(query)
                    reader = self.open(self.m("f"), os.O_RDONLY | direct)
                    self.assertEqual(read_all(reader, 256 * KIB), b"A" * (256 * KIB))
                    writer = self.open(self.m("f"), os.O_WRONLY)
                    os.pwrite(writer, b"B" * 100, MIB)
                    os.fsync(writer)
                    self.close(writer)
                    self.assertEqual(os.pread(reader, 100, MIB), b"B" * 100)
                    # Cut and made long again: zeros where the data was.
                    writer = self.open(self.m("f"), os.O_WRONLY)
                    os.ftruncate(writer, MIB)
                    os.ftruncate(writer, 4 * MIB)
                    self.close(writer)
                    self.assertEqual(os.pread(reader, 100, 2 * MIB), bytes(100))
                    # A second writer that keeps its data in its cache: the
                    # reader reads it as written, before any sync.
                    writer = self.open(self.m("f"), os.O_WRONLY)
                    os.pwrite(writer, b"C" * 100, 3 * MIB)
                    self.assertEqual(os.pread(reader, 100, 3 * MIB), b"C" * 100)
                    self.close(writer)
                    self.close(reader)
                    self.unmount()

    def test_a_change_on_the_server_is_read_once_the_window_passed(self):
        self.serve()
        old, new = pattern(48 * MIB, 4), pattern(20 * MIB, 5)
        self.put("f", old)
        for query in (None, NO_CACHES):
            with self.subTest(query=query):
                self.put("f", old)
                self.mount(query)
                # O_DIRECT: what the kernel keeps of a file is not the
                # question here, what zkue read ahead is.
                fd = self.open(self.m("f"), os.O_RDONLY | os.O_DIRECT)
                self.assertEqual(read_all(fd, 16 * MIB), old[:16 * MIB])
                with open(self.s("f"), "r+b") as f:
                    f.seek(16 * MIB)
                    f.write(new)
                time.sleep(WINDOW + 0.3)
                self.assertEqual(read_all(fd, 48 * MIB, start=16 * MIB),
                                 new + old[36 * MIB:], "old bytes served after the server rewrote them")
                # Cut on the server: reads stop at the new end.
                os.truncate(self.s("f"), 20 * MIB)
                time.sleep(WINDOW + 0.3)
                self.assertEqual(os.pread(fd, 128 * KIB, 30 * MIB), b"")
                self.assertEqual(os.pread(fd, 128 * KIB, 20 * MIB - 1000), new[-1000:])
                self.close(fd)
                self.unmount()

    # ---- replies that do not answer their request --------------------------------------

    def test_a_reply_cut_short_in_the_middle_is_asked_again(self):
        self.serve("--short-reply", "3:29", "--short-reply", "9:29")
        data = pattern(24 * MIB + 5, 6)
        self.put("f", data)
        self.mount()
        out = os.path.join(self.tmp, "copy")
        r = run(["cp", self.m("f"), out])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(filecmp.cmp(out, self.s("f"), shallow=False), "the copy is not the file")
        self.assertEqual(len(self.events("short")), 2)
        self.unmount()

    def test_replies_swapped_or_sent_twice_never_reach_a_reader(self):
        data = pattern(8 * MIB, 7)
        # Requests of a train alternate in length: a reply in the place of its
        # neighbour's is either too long for it (2:29) or fits it short
        # (3:29); with every reply sent twice, both happen in turn.
        for args in (["--swap-reply", "2:29"], ["--swap-reply", "3:29"], ["--dup-every", "29"]):
            with self.subTest(args=args):
                self.serve(*args)
                self.put("f", data)
                self.mount()
                wrong = failed = 0
                for _ in range(6 if "--dup-every" in args else 2):
                    fd = self.open(self.m("f"), os.O_RDONLY | os.O_DIRECT)
                    for off in range(0, len(data), 128 * KIB):
                        try:
                            got = os.pread(fd, 128 * KIB, off)
                        except OSError as e:
                            self.assertEqual(e.errno, errno.EIO)
                            failed += 1
                            break
                        wrong += got != data[off:off + 128 * KIB]
                    try:
                        self.close(fd)
                    except OSError as e:
                        # The file that failed says so once more.
                        self.assertEqual(e.errno, errno.EIO)
                out = self.z.output()
                self.end()
                self.assertEqual(wrong, 0, "reads that returned another block's bytes with success")
                self.assertGreater(failed, 0, "the misplaced reply went unseen")
                self.assertIn("out of step", out)

    # ---- recovery ------------------------------------------------------------------------

    def test_a_recovery_gives_up_on_a_counter_it_cannot_explain(self):
        # The connection drops in the middle of a train of reads, then of
        # writes, and the server's counter answer is 1000 past what was
        # sent: nothing may end with success.
        data = pattern(8 * MIB + 3, 8)
        for args, write in ((["--drop-before", "5:29"], False), (["--drop-before", "5:30"], True)):
            with self.subTest(write=write):
                self.serve("--index-skew", "1000", *args)
                self.put("f", data)
                local = os.path.join(self.tmp, "local")
                with open(local, "wb") as f:
                    f.write(data)
                self.mount()
                r = run(["cp", local, self.m("up")] if write else ["cp", self.m("f"), local + ".out"])
                out = self.z.output()
                self.end()
                self.assertNotEqual(r.returncode, 0, "cp ended with success")
                self.assertIn("cmd_send_count=", out)

    def test_a_recovery_asks_the_old_count_before_it_attaches(self):
        # The connection drops before the second write: stop, status and
        # count of the old context, then the attach, then the lost request
        # again; the copy is whole.
        self.serve("--drop-before", "2:30")
        data = pattern(3 * MIB, 9)
        local = os.path.join(self.tmp, "local")
        with open(local, "wb") as f:
            f.write(data)
        self.mount()
        self.assertEqual(run(["cp", local, self.m("up")]).returncode, 0)
        self.assertTrue(filecmp.cmp(local, self.s("up"), shallow=False))
        import json
        with open(os.path.join(self.tmp, "req.log")) as f:
            log = [json.loads(line) for line in f]
        drop = next(i for i, e in enumerate(log) if e["event"] == "drop")
        dropped = log[drop]["seq"]
        after = [e for e in log[drop:] if e["event"] == "request"]
        codes = [e.get("code") for e in after if e["cmd"] == 8 and e.get("code") in (103, 104, 105, 106, 107)]
        self.assertEqual(codes[:4], [107, 106, 103, 104])
        first_write = next(e for e in after if e["cmd"] == 30)
        writes_before = [e for e in log[:drop] if e["event"] == "request" and e["cmd"] == 30]
        # The lost request is the first to go again, at its own offset.
        self.assertEqual(len(writes_before), 1)
        self.assertEqual(first_write["offset"], writes_before[0]["offset"] + writes_before[0]["len"])
        self.assertGreater(first_write["seq"], dropped)
        self.unmount()

    # ---- lost writes ---------------------------------------------------------------------

    def test_written_data_the_connection_lost_is_an_io_error(self):
        # A server context gone with its connection: the recovery cannot
        # attach, and cp hears EIO, not the server's "no server context".
        self.serve("--ctx-keep", "0", "--drop-before", "5:30")
        local = os.path.join(self.tmp, "local")
        with open(local, "wb") as f:
            f.write(pattern(8 * MIB, 10))
        self.mount()
        r = run(["cp", local, self.m("up")])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Input/output error", r.stderr)
        self.assertNotIn("Invalid argument", r.stderr)

    def test_a_write_cut_off_by_a_stop_while_the_server_stalls_is_an_io_error(self):
        self.serve()
        self.mount()
        writer = subprocess.Popen([sys.executable, "-c", WRITER, self.m("big")], stdout=subprocess.PIPE, text=True)
        try:
            # Some data through, then the server stops answering.
            self.assertTrue(wait_for(lambda: os.path.exists(self.s("big")) and
                                     os.path.getsize(self.s("big")) > 8 * MIB, timeout=60))
            os.killpg(self.srv.proc.pid, signal.SIGSTOP)
            self.z.proc.send_signal(signal.SIGTERM)
            out, _ = writer.communicate(timeout=60)
        finally:
            if writer.poll() is None:
                writer.kill()
                writer.wait()
            os.killpg(self.srv.proc.pid, signal.SIGCONT)
        eno = int(out.split()[0])
        self.assertIn(eno, (errno.EIO, errno.ENOTCONN), "write failed with %s" % errno.errorcode.get(eno, eno))
        self.assertEqual(self.z.wait_exit(timeout=60), 0, self.z.output()[-3000:])
        self.z = None

    # ---- listings ------------------------------------------------------------------------

    def test_a_listing_without_end_is_cut_off(self):
        self.serve("--endless-listing")
        self.put("real", b"x")
        self.mount()
        n = 0
        start = time.monotonic()
        with self.assertRaises(OSError) as cm:
            with os.scandir(self.mnt) as it:
                for _ in it:
                    n += 1
        self.assertEqual(cm.exception.errno, errno.EIO)
        self.assertGreater(n, 100000)
        self.assertLess(time.monotonic() - start, 120)
        self.assertIn("larger than 256 MiB", self.z.output())
        # The mount goes on.
        with open(self.m("real"), "rb") as f:
            self.assertEqual(f.read(), b"x")
        self.unmount()


# Writes 1 MiB pieces to argv[1] until a write fails; prints the errno (0
# when 1 GiB went through).
WRITER = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
piece = os.urandom(1 << 20)
eno = 0
try:
    for _ in range(1024):
        os.write(fd, piece)
    os.close(fd)
except OSError as e:
    eno = e.errno
print(eno, flush=True)
"""


if __name__ == "__main__":
    unittest.main()
