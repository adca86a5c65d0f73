#!/usr/bin/env python3
"""zkue serving FTP sources through FUSE: a pure-ftpd directory read and
written with ordinary tools (ls, stat, find, cat, cmp, dd reading
backwards, cp, shell redirections), the operations FTP does not have
failing without touching the server, uploads the server refuses failing at
close, no heartbeat thread; uploads that fail on pure-ftpd and pyftpdlib (a
disk full from the first byte, the server killed while data flows) never
reported as written; vsftpd (no MLSD) refused at mount; a mount without
options=rw refusing writes.

Servers run from tests/ftp/ftp_peer.py on free loopback ports; every mount
and server is taken down again, also when a check fails. Needs root and
/dev/fuse."""
import errno
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "ftp"))
from zk_testlib import Zkue, force_unmount, fuse_usable, pids_serving, release_mount, run, sh, wait_for  # noqa: E402
from ftp_peer import PURE_ID, Peer  # noqa: E402

BIG = 5 << 20


def pattern(n, seed=1):
    block = bytes((i * 131 + seed) & 0xFF for i in range(65536))
    return (block * (n // len(block) + 1))[:n]


def url(peer, user="alice:secret", path="/pub"):
    return "ftp://%s127.0.0.1:%d%s" % (user + "@" if user else "", peer.port, path)


class FtpSetup(unittest.TestCase):
    """A server over tmp/srv and a mount of it at tmp/mnt, both stopped at the end."""

    kind = "pure"
    modes = ()
    quota_mb = 0
    tmpfs_kb = 0
    full = False
    options = "rw"
    user = "alice:secret"
    path = "/pub"
    level = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zkue_ftp_")
        cls.srv = os.path.join(cls.tmp, "srv")
        cls.pub = os.path.join(cls.srv, "pub")
        cls.mnt = os.path.join(cls.tmp, "mnt")
        os.makedirs(cls.pub)
        cls.fill(cls.pub)
        cls.peer = Peer(cls.kind, cls.srv, cls.modes, cls.quota_mb, cls.tmpfs_kb, cls.full)
        cls.z = None
        try:
            cls.peer.start()
            if cls.kind == "pure" and not cls.tmpfs_kb:
                shutil.chown(cls.pub, PURE_ID, PURE_ID)
            cls.z = Zkue(url(cls.peer, cls.user, cls.path), cls.mnt, options=cls.options, level=cls.level,
                         cwd=cls.tmp)
            cls.z.start()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.z:
                cls.z.close()
            force_unmount(cls.mnt)
        finally:
            cls.peer.stop()
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def fill(cls, d):
        pass

    def m(self, name):
        return os.path.join(self.mnt, name)

    def s(self, name):
        return os.path.join(self.pub, name)


@unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")
class PureFtpMount(FtpSetup):
    level = "verb"  # no password in any line, even at this level

    @classmethod
    def fill(cls, d):
        os.makedirs(os.path.join(d, "sub", "deep"))
        with open(os.path.join(d, "big.bin"), "wb") as f:
            f.write(pattern(BIG))
        with open(os.path.join(d, "sub", "a.txt"), "wb") as f:
            f.write(b"hello\n")
        with open(os.path.join(d, "sparse"), "wb") as f:
            f.truncate(5 << 30)
        with open(os.path.join(d, "keep.txt"), "wb") as f:
            f.write(b"keep me\n")

    def test_listing_and_stat(self):
        r = run(["ls", "-la", self.mnt])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = {ln.split()[-1]: ln for ln in r.stdout.splitlines()[1:]}
        self.assertTrue(lines["sub"].startswith("d"))
        self.assertTrue(lines["big.bin"].startswith("-"))
        self.assertEqual(int(lines["big.bin"].split()[4]), BIG)
        self.assertEqual(int(lines["sparse"].split()[4]), 5 << 30)
        self.assertEqual(os.stat(self.m("sparse")).st_size, 5 << 30)
        st = os.stat(self.m("sub/a.txt"))
        self.assertEqual((oct(st.st_mode), st.st_size, st.st_uid), (oct(0o100644), 6, os.geteuid()))
        self.assertEqual(int(st.st_mtime), int(os.stat(self.s("sub/a.txt")).st_mtime))
        self.assertEqual(oct(os.stat(self.m("sub")).st_mode), oct(0o40755))
        r = run(["stat", "-c", "%F %s", self.m("sub/a.txt")])
        self.assertEqual(r.stdout.strip(), "regular file 6")
        r = run(["find", self.mnt])
        self.assertEqual(r.returncode, 0, r.stderr)
        found = sorted(os.path.relpath(p, self.mnt) for p in r.stdout.split("\n") if p)
        for want in [".", "big.bin", "sub", "sub/a.txt", "sub/deep", "sparse", "keep.txt"]:
            self.assertIn(want, found)
        self.assertFalse(any(".." in p.split("/") for p in found))
        r = run(["stat", self.m("no-such-name")])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("No such file or directory", r.stderr)
        r = run(["cat", self.m("sub/missing")])
        self.assertIn("No such file or directory", r.stderr)

    def test_listings_kept_a_second_and_dropped_by_changes(self):
        os.makedirs(self.s("fresh/inner"))
        with open(self.s("fresh/f.txt"), "wb") as f:
            f.write(b"1")
        for p in ("fresh", "fresh/inner", "fresh/f.txt"):
            os.chmod(self.s(p), 0o777)  # the server's own account writes them
        size = lambda p: run(["stat", "-c", "%s", p]).stdout.strip()  # noqa: E731
        # Made on the server: the mount may still answer from its last listing.
        self.assertTrue(wait_for(lambda: os.path.isdir(self.m("fresh")), timeout=20))
        # Listings of two directories, both answering stats.
        self.assertEqual(sorted(os.listdir(self.m("fresh"))), ["f.txt", "inner"])
        self.assertEqual(os.listdir(self.m("fresh/inner")), [])
        self.assertEqual(size(self.m("fresh/f.txt")), "1")
        # Through the mount: seen at once by another process.
        with open(self.m("fresh/f.txt"), "wb") as f:
            f.write(b"12345")
        self.assertEqual(size(self.m("fresh/f.txt")), "5")
        os.mkdir(self.m("fresh/made"))
        self.assertEqual(run(["stat", "-c", "%F", self.m("fresh/made")]).stdout.strip(), "directory")
        # On the server: seen within the window.
        with open(self.s("fresh/inner/new.txt"), "wb") as f:
            f.write(b"xy")
        self.assertTrue(wait_for(lambda: size(self.m("fresh/inner/new.txt")) == "2", timeout=20))

    def test_reads(self):
        self.assertTrue(filecmp.cmp(self.m("big.bin"), self.s("big.bin"), shallow=False))
        r = sh("cat '%s' | cmp - '%s'" % (self.m("big.bin"), self.s("big.bin")))
        self.assertEqual(r.returncode, 0, r.stderr)
        data = pattern(BIG)
        # dd reading backwards: a skip, then an earlier one, in one open.
        with open(self.m("big.bin"), "rb") as f:
            f.seek(4 << 20)
            self.assertEqual(f.read(70000), data[4 << 20:(4 << 20) + 70000])
            f.seek(1000)
            self.assertEqual(f.read(5000), data[1000:6000])
        for skip in (64, 3):
            r = subprocess.run(["dd", "if=" + self.m("big.bin"), "bs=64k", "skip=%d" % skip, "count=2",
                                "status=none"], capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, data[skip * 65536:(skip + 2) * 65536])

    def test_cp_in_and_redirections(self):
        src = os.path.join(self.tmp, "local.bin")
        with open(src, "wb") as f:
            f.write(pattern(3 << 20, seed=9))
        r = run(["cp", src, self.m("copied.bin")])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(filecmp.cmp(src, self.s("copied.bin"), shallow=False))
        self.assertTrue(filecmp.cmp(src, self.m("copied.bin"), shallow=False))
        r = sh("echo x > '%s' && echo y >> '%s'" % (self.m("echo.txt"), self.m("echo.txt")))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.s("echo.txt"), "rb") as f:
            self.assertEqual(f.read(), b"x\ny\n")
        # Over a file that is there: replaced.
        r = sh("echo z > '%s'" % self.m("echo.txt"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.s("echo.txt"), "rb") as f:
            self.assertEqual(f.read(), b"z\n")
        r = run(["cat", self.m("echo.txt")])
        self.assertEqual(r.stdout, "z\n")
        # tar x writes in order too (times, owners and modes are FTP's own).
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(tree, "t", "inner"))
        with open(os.path.join(tree, "t", "inner", "f.bin"), "wb") as f:
            f.write(pattern(1 << 20, seed=3))
        with open(os.path.join(tree, "t", "g.txt"), "wb") as f:
            f.write(b"g\n")
        tarball = os.path.join(self.tmp, "t.tar")
        run(["tar", "-C", tree, "-cf", tarball, "t"])
        r = run(["tar", "-C", self.mnt, "-m", "--no-same-owner", "--no-same-permissions", "-xf", tarball])
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run(["diff", "-r", os.path.join(tree, "t"), self.s("t")])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_unserved_operations_change_nothing(self):
        before = os.listdir(self.pub)
        for cmd in (["rm", self.m("keep.txt")], ["mv", self.m("keep.txt"), self.m("moved.txt")],
                    ["chmod", "600", self.m("keep.txt")], ["truncate", "-s", "3", self.m("keep.txt")],
                    ["rmdir", self.m("sub/deep")]):
            r = run(cmd)
            self.assertNotEqual(r.returncode, 0, cmd)
            self.assertTrue(r.stderr.strip(), cmd)
        self.assertEqual(sorted(os.listdir(self.pub)), sorted(before))
        with open(self.s("keep.txt"), "rb") as f:
            self.assertEqual(f.read(), b"keep me\n")
        self.assertEqual(os.stat(self.s("keep.txt")).st_mode & 0o777, 0o644)
        # Writing elsewhere than where an upload stands is refused.
        r = run(["dd", "if=/dev/zero", "of=" + self.m("keep.txt"), "bs=1", "seek=3", "count=1", "conv=notrunc",
                 "status=none"])
        self.assertNotEqual(r.returncode, 0)
        with open(self.s("keep.txt"), "rb") as f:
            self.assertEqual(f.read(), b"keep me\n")

    def test_no_heartbeat_thread(self):
        pid = self.z.proc.pid
        names = []
        for t in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                names.append(f.read().strip())
        self.assertNotIn("check", names)
        self.assertNotIn("secret", self.z.output())


@unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")
class PureFtpQuota(FtpSetup):
    quota_mb = 1

    def test_refused_upload_fails_at_close(self):
        src = os.path.join(self.tmp, "big")
        with open(src, "wb") as f:
            f.write(pattern(3 << 20))
        r = run(["cp", src, self.m("big")])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no space left on device", r.stderr.lower())
        r = run(["ls", self.mnt])
        self.assertEqual(r.returncode, 0, r.stderr)


@unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")
class DialogueRefusedUpload(FtpSetup):
    kind = "dialogue"
    modes = ("stor552",)
    user = "u:p"

    def test_cp_reports_the_552(self):
        src = os.path.join(self.tmp, "f")
        with open(src, "wb") as f:
            f.write(b"some data\n" * 1000)
        r = run(["cp", src, self.m("f")])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("failed to close", r.stderr)
        self.assertIn("no space left on device", r.stderr.lower())


def checked_writes(path, chunks, chunk=1 << 20, before=None):
    """Writes `chunks` pieces of `chunk` bytes to a new file at path, then
    fsync and close, checking each result: a list of (call, result), the
    result being the count or fsync's and close's 0, or -errno."""
    data = pattern(chunk, seed=5)
    out = []
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    for i in range(chunks):
        if before:
            before(i)
        try:
            out.append(("write", os.write(fd, data)))
        except OSError as e:
            out.append(("write", -e.errno))
    for name, call in (("fsync", os.fsync), ("close", os.close)):
        try:
            call(fd)
            out.append((name, 0))
        except OSError as e:
            out.append((name, -e.errno))
    return out


class FailedUploadChecks:
    """What every failed upload must show, whatever the server."""

    def assert_failed_for_good(self, results, chunk=1 << 20, errnos=(errno.EIO, errno.ENOSPC)):
        # Full counts while all goes well; then at most one write cut short
        # (the kernel reports what the earlier pieces of that write(2)
        # handed over before the failure was known); after it, every call
        # fails, close included.
        i = 0
        while i < len(results) and results[i][0] == "write" and results[i][1] == chunk:
            i += 1
        self.assertLess(i, len(results) - 2, results)
        if results[i][0] == "write" and results[i][1] > 0:
            i += 1
        for call, r in results[i:]:
            self.assertLess(r, 0, (call, results))
            self.assertIn(-r, errnos, (call, results))
        self.assertEqual(results[-1][0], "close")


class DiskFull(FailedUploadChecks):
    """The server's directory is a tmpfs that is full before the first byte."""

    tmpfs_kb = 64
    full = True

    def test_writer_sees_every_failure(self):
        results = checked_writes(self.m("w.bin"), 5)
        self.assert_failed_for_good(results)

    def test_cp_fails(self):
        src = os.path.join(self.tmp, "five")
        with open(src, "wb") as f:
            f.write(pattern(5 << 20))
        r = run(["cp", src, self.m("five")])
        self.assertNotEqual(r.returncode, 0)
        self.assertTrue("Input/output error" in r.stderr or "No space left on device" in r.stderr, r.stderr)
        # The mount goes on serving.
        r = run(["ls", self.mnt])
        self.assertEqual(r.returncode, 0, r.stderr)


@unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")
class PureFtpDiskFull(DiskFull, FtpSetup):
    kind = "pure"


@unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")
class PyftpdDiskFull(DiskFull, FtpSetup):
    kind = "pyftpd"


class ServerKilled(FailedUploadChecks):
    """The server is killed while an upload's data flows. Each test makes
    its own server (the kill takes it away) and mount."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zkue_ftp_")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.tmp)
        self.srv = os.path.join(self.work, "srv")
        self.pub = os.path.join(self.srv, "pub")
        self.mnt = os.path.join(self.work, "mnt")
        os.makedirs(self.pub)
        self.peer = Peer(self.kind, self.srv)
        self.z = None
        try:
            self.peer.start()
            if self.kind == "pure":
                shutil.chown(self.pub, PURE_ID, PURE_ID)
            self.z = Zkue(url(self.peer, self.user, self.path), self.mnt, options="rw", cwd=self.work)
            self.z.start()
        except Exception:
            self.tearDown()
            raise

    def tearDown(self):
        try:
            if self.z:
                self.z.close()
            force_unmount(self.mnt)
        finally:
            self.peer.stop()

    def kill_when_flowing(self, name):
        # Data is flowing once the server's file has grown.
        self.assertTrue(wait_for(lambda: os.path.exists(self.s(name)) and os.path.getsize(self.s(name)) > 0, 30),
                        "no data reached the server")
        self.peer.kill()

    def test_writer_sees_every_failure(self):
        killed = []

        def before(i):
            if i == 2:
                self.kill_when_flowing("w.bin")
                killed.append(i)

        results = checked_writes(self.m("w.bin"), 40, before=before)
        self.assertEqual(killed, [2])
        self.assert_failed_for_good(results)

    def test_cp_fails(self):
        cp = subprocess.Popen(["cp", "/dev/stdin", self.m("c.bin")], stdin=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        try:
            cp.stdin.write(pattern(2 << 20))
            cp.stdin.flush()
            self.kill_when_flowing("c.bin")
            try:
                for _ in range(30):
                    cp.stdin.write(pattern(1 << 20))
                cp.stdin.close()
            except BrokenPipeError:
                pass
            err = cp.stderr.read().decode()
            self.assertNotEqual(cp.wait(60), 0)
            self.assertIn("Input/output error", err)
        finally:
            if cp.poll() is None:
                cp.kill()
                cp.wait()
            for f in (cp.stdin, cp.stderr):
                try:
                    f.close()
                except OSError:
                    pass


@unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")
class PureFtpKilled(ServerKilled, FtpSetup):
    kind = "pure"


@unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")
class PyftpdKilled(ServerKilled, FtpSetup):
    kind = "pyftpd"


@unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")
class VsftpdRefused(unittest.TestCase):
    """vsftpd has no MLSD: the mount is refused, naming it."""

    def test_mount_refused(self):
        tmp = tempfile.mkdtemp(prefix="zkue_ftp_")
        srv, mnt = os.path.join(tmp, "srv"), os.path.join(tmp, "mnt")
        os.makedirs(os.path.join(srv, "pub"))
        try:
            with Peer("vsftpd", srv) as peer:
                z = Zkue(url(peer, "root:any"), mnt, cwd=tmp)
                try:
                    z.start(wait=False)
                    self.assertEqual(z.wait_exit(60), 255, z.output())
                    self.assertIn("MLSD", z.output())
                    self.assertFalse(z.serving())
                finally:
                    z.close()
        finally:
            force_unmount(mnt)
            shutil.rmtree(tmp, ignore_errors=True)


@unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")
class ReadOnlyMount(FtpSetup):
    options = None

    @classmethod
    def fill(cls, d):
        with open(os.path.join(d, "r.txt"), "wb") as f:
            f.write(b"read\n")

    def test_writes_refused(self):
        r = run(["cat", self.m("r.txt")])
        self.assertEqual(r.stdout, "read\n")
        r = sh("echo x > '%s'" % self.m("new.txt"))
        self.assertIn("Read-only file system", r.stderr)
        r = sh("echo x >> '%s'" % self.m("r.txt"))
        self.assertIn("Read-only file system", r.stderr)
        self.assertEqual(sorted(os.listdir(self.pub)), ["r.txt"])


@unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")
class TricklingServer(FtpSetup):
    """A server that sends a listing and then "\r\n" once a second without
    ever ending it: ls fails with EIO within the pace the driver allows,
    and a stat of another file waiting behind it is served after it."""
    kind = "dialogue"
    modes = ("trickle",)
    user = "u:p"

    @classmethod
    def fill(cls, d):
        os.mkdir(os.path.join(d, "trickle"))
        with open(os.path.join(d, "other"), "wb") as f:
            f.write(b"other")

    def test_ls_fails_and_the_mount_goes_on(self):
        ls = subprocess.Popen(["ls", self.m("trickle")], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(1)
            r = run(["stat", "-c", "%s", self.m("other")], timeout=60)
            self.assertEqual((r.returncode, r.stdout), (0, "5\n"), r.stderr)
            _, err = ls.communicate(timeout=60)
        finally:
            if ls.poll() is None:
                ls.kill()
                ls.wait()
        self.assertNotEqual(ls.returncode, 0)
        self.assertIn("Input/output error", err)


@unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")
class PasswordsOutOfProcessList(unittest.TestCase):
    """Every user reads a process's command line (ps, /proc/PID/cmdline):
    the passwords of -u and of a proxy_url in -r (also a percent-encoded
    one) are gone from it in the serving process and in a daemon (-d),
    while the rest of it, the mount point too, stays."""

    NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zkue_ftp_pw_")
        os.chmod(self.tmp, 0o755)
        srv = os.path.join(self.tmp, "srv")
        os.makedirs(srv)
        self.mnt = os.path.join(self.tmp, "mnt")
        self.peer = Peer("dialogue", srv)
        self.peer.start()

    def tearDown(self):
        try:
            release_mount(self.mnt)
        finally:
            self.peer.stop()
            shutil.rmtree(self.tmp, ignore_errors=True)

    def check_seen_by_nobody(self, pid):
        shown = [run(self.NOBODY + ["cat", "/proc/%d/cmdline" % pid]).stdout.replace("\0", " "),
                 run(self.NOBODY + ["ps", "-ww", "-o", "args=", "-p", str(pid)]).stdout]
        for text in shown:
            self.assertIn("ftp://alice:", text)
            self.assertIn(self.mnt, text)
            self.assertIn("proxy_url=http://px:", text)
            self.assertNotIn("S3cret", text)
            self.assertNotIn("%3AEnc", text)  # the encoded one's first letters

    def test_foreground_and_daemon(self):
        u = "ftp://alice:FtpS3cret@127.0.0.1:%d/?proxy_url=socks5%%3A%%2F%%2Fb%%3AEncS3cret%%40q%%3A1" % self.peer.port
        q = "proxy_url=http://px:ProxyS3cret@127.0.0.1:9"
        with Zkue(u, self.mnt, query=q, cwd=self.tmp) as z:
            self.check_seen_by_nobody(z.proc.pid)
            self.assertEqual(z.unmount(), 0, z.output())
        z = Zkue(u, self.mnt, query=q, args=("-d",), cwd=self.tmp)
        try:
            z.start()
            self.assertEqual(z.wait_exit(30), 0, z.output())
            daemons = pids_serving(self.mnt)
            self.assertEqual(len(daemons), 1, z.output())
            self.check_seen_by_nobody(daemons[0])
        finally:
            z.close()
            release_mount(self.mnt)


if __name__ == "__main__":
    unittest.main()
