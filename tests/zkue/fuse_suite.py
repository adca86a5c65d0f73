"""Every FUSE operation of zkue, one suite over every kind of source: a
local directory, the project's zksd test server (zkp://, and zkps:// with
TLS), pure-ftpd (ftp://) and a zip archive, each mounted with the default
handle caches and with none (rcache_size=0&wcache_size=0). Checked with
ordinary tools and system calls against the directory the source serves.

What a source cannot do is a row of its table (Source.refuses): the call
must fail with that errno and change nothing, never a missing test. What it
shows differently (stat fields, node types) is a row too, and so is a test
it fails for a known fault of the program (Source.faults: an expected
failure with its reason). Besides the operations: two names of one file, a
writer and a reader in two processes, and a change made on the server
side, which may stay unseen within the source's metadata window and must
be seen after it. Each mount ends with umount, status 0 and a log (at the
verbose level) without the source's password.

A test's files are laid out by its prep_<name>, before the mount, in a
directory of its own. Not a test itself: the fuse_ops*_test.py files
beside it run it on their sources."""
import ctypes
import ctypes.util
import errno
import hashlib
import json
import os
import re
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "ftp"))
from zk_testlib import Zkue, fuse_usable, release_mount, run, sh  # noqa: E402

MIB = 1 << 20
NO_CACHES = "rcache_size=0&wcache_size=0"
TREE = os.path.join(os.environ.get("ZK_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE))), "tests")

# Calls that change something: all refused with EROFS on a read-only source.
WRITES = {"create", "write", "overwrite", "open_rw", "mkdir", "rmdir", "unlink", "rename", "symlink", "link", "mknod",
          "chmod", "chown", "utime", "truncate", "ftruncate", "setxattr", "removexattr"}

ALL_STAT = ("st_mode", "st_uid", "st_gid", "st_size", "st_ino", "st_nlink", "st_mtime_ns", "st_atime_ns")


# ---- sources ------------------------------------------------------------------------------

class Source:
    """One kind of source: how to serve a directory and mount it, and how
    the mount may differ from the directory it shows."""

    name = "?"
    read_only = False
    # Node types the source shows: f(ile), d(irectory), l(ink), p(ipe).
    kinds = "fdlp"
    # stat fields the mount shows as the served directory has them; "mtime"
    # is the modification time in whole seconds.
    same_stat = ALL_STAT
    # Calls the source does not have: the errno each fails with.
    refuses = {}
    # Whether a file's modes are kept as made (umask honoured, chmod).
    modes = True
    # Whether a directory's size is the served directory's.
    dir_size = True
    # Whether access(2) asks the source.
    checks_access = True
    # Tests that fail on this source for a fault of the program: the reason.
    faults = {}
    # The password of the mount's URL: no log line may show it.
    secret = None
    # Changes on the server may go unseen this long (seconds); None: the
    # source cannot change under the mount.
    window = 1.0
    level = "verb"

    def start(self, tmp):
        """Serves tmp/served; returns (url, the directory the mount's root shows)."""
        raise NotImplementedError

    def stop(self):
        pass

    def own(self, path):
        """Hands what a test laid out below path to the server's account."""

    def refused(self, op):
        if self.read_only and op in WRITES:
            return errno.EROFS
        return self.refuses.get(op)


class LocalSource(Source):
    name = "local"
    window = 0

    def start(self, tmp):
        d = os.path.join(tmp, "served")
        os.makedirs(d)
        return d, d


class ZksdSource(Source):
    name = "zkp"
    # The server's inode numbers and link counts are its own.
    same_stat = ("st_mode", "st_uid", "st_gid", "st_size", "mtime")
    tls = False

    def start(self, tmp):
        from zksd_mount_test import PASSWORD, ZksdProc
        self.secret = PASSWORD
        served = os.path.join(tmp, "served")
        os.makedirs(os.path.join(served, "dir"))
        args = []
        if self.tls:
            key, crt = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=127.0.0.1"],
                           check=True, capture_output=True, timeout=60)
            args = ["--cert", crt, "--key", key]
        self.srv = ZksdProc(served, args)
        scheme = "zkps" if self.tls else "zkp"
        url = "%s://u:%s@127.0.0.1:%d/dir?read_timeout=20&connect_timeout=10" % (scheme, self.secret, self.srv.port)
        return url, os.path.join(served, "dir")

    def stop(self):
        if getattr(self, "srv", None):
            self.srv.stop()


class ZksdTlsSource(ZksdSource):
    name = "zkps"
    tls = True


class FtpSource(Source):
    """pure-ftpd: FTP has files, directories, uploads from the start or at
    the end of a file, and nothing else."""
    name = "ftp"
    kinds = "fd"
    same_stat = ("st_size", "mtime")
    modes = False
    dir_size = False
    # The calls it has no command for; a read-write open and a truncation
    # other than to 0 cannot be done on a stream.
    refuses = {op: errno.ENOSYS for op in ("rmdir", "unlink", "rename", "symlink", "mknod", "chmod", "chown",
                                           "utime", "statfs")}
    refuses.update({op: errno.EOPNOTSUPP for op in ("open_rw", "truncate", "ftruncate", "setxattr",
                                                    "removexattr", "getxattr", "listxattr", "overwrite")})
    refuses["link"] = errno.EPERM
    # No access check: the kernel then grants every access(2).
    checks_access = False
    secret = "secret"

    def start(self, tmp):
        from ftp_peer import PURE_ID, Peer
        self.uid = PURE_ID
        served = os.path.join(tmp, "served")
        os.makedirs(os.path.join(served, "pub"))
        self.peer = Peer("pure", served)
        self.peer.start()
        self.own(os.path.join(served, "pub"))
        return "ftp://alice:secret@127.0.0.1:%d/pub" % self.peer.port, os.path.join(served, "pub")

    def own(self, path):
        for d, dirs, files in os.walk(path):
            for n in [d] + [os.path.join(d, x) for x in dirs + files]:
                os.lchown(n, self.uid, self.uid)

    def stop(self):
        if getattr(self, "peer", None):
            self.peer.stop()


class ZipSource(Source):
    """A zip archive of a tree: read-only, files and directories."""
    name = "zip"
    read_only = True
    kinds = "fd"
    same_stat = ("st_size",)
    dir_size = False
    refuses = {"getxattr": errno.EOPNOTSUPP}
    window = None

    def start(self, tmp):
        self.tree = os.path.join(tmp, "tree")
        os.makedirs(self.tree)
        return os.path.join(tmp, "t.zip"), self.tree

    def seal(self, url):
        """Makes the archive once every test has laid out its files."""
        subprocess.run(["zip", "-qr", "-1", url, "."], cwd=self.tree, check=True, capture_output=True,
                       timeout=300)


# ---- a second process --------------------------------------------------------------------

AGENT = r"""
import json, os, sys
fds = {}
for line in sys.stdin:
    op, a = json.loads(line)
    try:
        if op == "open":
            r = os.open(a[0], a[1], 0o644)
        elif op == "write":
            r = os.write(a[0], bytes.fromhex(a[1]))
        elif op == "pread":
            r = os.pread(a[0], a[1], a[2]).hex()
        elif op == "fsync":
            r = os.fsync(a[0])
        elif op == "close":
            r = os.close(a[0])
        elif op == "slurp":
            with open(a[0], "rb") as f:
                r = f.read().hex()
        elif op == "size":
            r = os.stat(a[0]).st_size
        out = [0, r]
    except OSError as e:
        out = [e.errno, None]
    sys.stdout.write(json.dumps(out) + "\n")
    sys.stdout.flush()
"""


class Agent:
    """A process of its own that makes the system calls it is told, one at
    a time, so that a test can interleave two processes exactly."""

    def __init__(self):
        self.p = subprocess.Popen([sys.executable, "-c", AGENT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)

    def call(self, op, *a):
        self.p.stdin.write(json.dumps([op, a]) + "\n")
        self.p.stdin.flush()
        ready, _, _ = select.select([self.p.stdout], [], [], 60)
        if not ready:
            raise AssertionError("the second process hangs in %s%r" % (op, a))
        err, r = json.loads(self.p.stdout.readline())
        if err:
            raise OSError(err, os.strerror(err), op)
        return bytes.fromhex(r) if op in ("pread", "slurp") else r

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)
        self.p.stdout.close()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


# ---- the suite ------------------------------------------------------------------------------

class SyscallSuite(unittest.TestCase):
    """The suite: a subclass names the source (an instance of a Source
    class) and the query the mount gets (None or NO_CACHES)."""

    source = None
    query = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zkue_suite_%s_" % cls.source.name)
        cls.mnt = os.path.join(cls.tmp, "mnt")
        os.makedirs(cls.mnt)
        cls.z = None
        try:
            url, cls.served = cls.source.start(cls.tmp)
            # Laid out before the mount: no test waits for its files to
            # pass a remote source's window.
            for name in cls.all_tests():
                cls.prep(name)
            if cls.source.window is None:
                cls.source.seal(url)
            cls.z = Zkue(url, cls.mnt, options="rw", query=cls.query, level=cls.source.level, cwd=cls.tmp)
            cls.z.start()
            # The caches asked for reach the file system's own options.
            if cls.query:
                assert re.search(r"vfs_mount2\(\): url=\[[^]]*[?&]%s&" % re.escape(cls.query), cls.z.output())
        except BaseException:
            cls.release()
            raise

    @classmethod
    def tearDownClass(cls):
        # The mount ends cleanly, and its log, kept at the verbose level,
        # never showed the password.
        status = out = None
        try:
            if cls.z and cls.z.serving():
                status = cls.z.unmount()
                out = cls.z.output()
        finally:
            cls.release()
        if out is not None:
            assert status == 0, "zkue ended with %r:\n%s" % (status, out[-3000:])
            assert not cls.source.secret or cls.source.secret not in out, "the password is in the log"

    @classmethod
    def release(cls):
        try:
            if cls.z:
                cls.z.close()
            release_mount(cls.mnt)
        finally:
            try:
                cls.source.stop()
            finally:
                shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def all_tests(cls):
        return [n for n in dir(cls) if n.startswith("test_") and callable(getattr(cls, n))]

    @classmethod
    def prep(cls, name):
        d = os.path.join(cls.served, name)
        os.mkdir(d)
        fill = getattr(cls, "prep_" + name[len("test_"):], None)
        if fill:
            fill(lambda *p: os.path.join(d, *p), cls.source)
        cls.source.own(d)

    def setUp(self):
        # Each test works in a directory of its own.
        self.name = self.id().split(".")[-1]
        self.s = os.path.join(self.served, self.name)
        self.m = os.path.join(self.mnt, self.name)

    def S(self, *p):
        return os.path.join(self.s, *p)

    def M(self, *p):
        return os.path.join(self.m, *p)

    # ---- helpers ----------------------------------------------------------------------

    def op(self, name, fn, *a):
        """fn(*a), or, where the source refuses `name`, a check that it
        fails with the source's errno; then None is returned."""
        want = self.source.refused(name)
        if want is None:
            r = fn(*a)
            return True if r is None else r
        with self.assertRaises(OSError, msg=name) as cm:
            fn(*a)
        self.assertEqual(cm.exception.errno, want, "%s: %s" % (name, cm.exception))
        return None

    def can(self, name):
        return self.source.refused(name) is None

    def assertSameStat(self, mpath, spath, fields=None):
        a, b = os.lstat(mpath), os.lstat(spath)
        self.assertEqual(stat.S_IFMT(a.st_mode), stat.S_IFMT(b.st_mode), mpath)
        for f in fields or self.source.same_stat:
            if f == "st_size" and stat.S_ISDIR(b.st_mode) and not self.source.dir_size:
                continue
            if f == "mtime":
                self.assertEqual(int(a.st_mtime), int(b.st_mtime), "mtime of %s" % mpath)
            else:
                self.assertEqual(getattr(a, f), getattr(b, f), "%s of %s" % (f, mpath))

    def create(self, path, data=b""):
        """A new file made through the mount (None where the source refuses)."""
        def make():
            with open(path, "wb") as f:
                f.write(data)
        return self.op("create", make)

    # ---- listing and stat ---------------------------------------------------------

    @staticmethod
    def prep_listing_and_stat_match_the_source(S, src):
        write_file(S("file"), b"x" * 1000)
        os.mkdir(S("dir"))
        if "l" in src.kinds:
            os.symlink("file", S("link"))
        if "p" in src.kinds:
            os.mkfifo(S("fifo"))
        os.chmod(S("file"), 0o640)
        if "st_uid" in src.same_stat:
            os.chown(S("dir"), 1234, 5678)
        os.utime(S("file"), ns=(1_000_000_123, 2_000_000_456))

    def test_listing_and_stat_match_the_source(self):
        names = sorted(os.listdir(self.s))
        self.assertEqual(sorted(os.listdir(self.m)), names)
        for n in names:
            self.assertSameStat(self.M(n), self.S(n))
        if self.source.same_stat == ALL_STAT:
            ls = "ls -la --time-style=full-iso %s | grep -v ' \\.\\.$'"
            self.assertEqual(sh(ls % self.m).stdout, sh(ls % self.s).stdout)
            fmt = "stat -c '%n %a %u %g %s %Y %y %i %h %F' "
            for n in names:
                got = sh("cd %s && " % self.m + fmt + n).stdout
                self.assertEqual(got, sh("cd %s && " % self.s + fmt + n).stdout)
        if "l" in self.source.kinds:
            self.assertEqual(os.readlink(self.M("link")), "file")
        self.assertEqual(read_file(self.M("file")), b"x" * 1000)

    @staticmethod
    def prep_trees_compare_equal_with_diff(S, src):
        # The project's tests, but for names holding an FTP password (the
        # log is searched for it).
        shutil.copytree(TREE, S("a"), symlinks=True, ignore=shutil.ignore_patterns("*secret*"))
        if "l" in src.kinds:
            os.symlink("fuse2", S("a", "link"))
        write_file(S("a", "big"), os.urandom(3 * MIB + 7))

    def test_trees_compare_equal_with_diff(self):
        # A tree made on the source, seen through the mount; and one copied
        # in through the mount (cp -a where the source keeps modes, owners,
        # times and links).
        r = run(["diff", "-r", "--no-dereference", self.M("a"), self.S("a")])
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
        if self.source.refused("create"):
            r = run(["cp", "-r", self.S("a"), self.M("b")])
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(os.strerror(self.source.refused("create")), r.stderr)
            return
        full = self.source.same_stat == ALL_STAT
        r = run(["cp", "-a" if full else "-r", self.S("a"), self.M("b")])
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run(["diff", "-r", "--no-dereference", self.S("b"), self.S("a")])
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
        if full:
            ls = "cd %s && ls -lRan --time-style=full-iso | grep -v ' \\.\\.$'"
            self.assertEqual(sh(ls % self.S("b")).stdout, sh(ls % self.S("a")).stdout)

    def test_missing_name_is_enoent_and_not_an_error_line(self):
        with self.assertRaises(FileNotFoundError):
            os.stat(self.M("missing"))
        r = run(["stat", self.M("missing")])
        self.assertIn("No such file or directory", r.stderr)
        out = self.z.output()
        line = [ln for ln in out.splitlines() if "xmp_getattr" in ln and "/missing]" in ln]
        self.assertTrue(line, "a line for the lookup")
        self.assertTrue(all("\x1b[01;31m" not in ln for ln in line), line)

    BIG_NAMES = sorted("entry-%05d-%s" % (i, "n" * 40) for i in range(3000))

    @classmethod
    def prep_big_listing_spans_several_kernel_buffers(cls, S, src):
        for n in cls.BIG_NAMES:
            open(S(n), "w").close()

    def test_big_listing_spans_several_kernel_buffers(self):
        self.assertEqual(sorted(os.listdir(self.m)), self.BIG_NAMES)
        self.assertEqual(sh("ls -1 %s | wc -l" % self.m).stdout.strip(), "3000")
        # A rewind part-way restarts the listing from the first entry.
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        libc.opendir.restype = ctypes.c_void_p
        libc.readdir.restype = ctypes.c_void_p
        libc.readdir.argtypes = [ctypes.c_void_p]
        libc.rewinddir.argtypes = [ctypes.c_void_p]
        libc.closedir.argtypes = [ctypes.c_void_p]
        d = libc.opendir(self.m.encode())
        self.assertTrue(d)
        try:
            first = [libc.readdir(d) for _ in range(1500)]
            self.assertTrue(all(first))
            libc.rewinddir(d)
            count = 0
            while libc.readdir(d):
                count += 1
            self.assertEqual(count, 3002)  # with "." and ".."
        finally:
            libc.closedir(d)

    # ---- data ------------------------------------------------------------------------

    BIG_DATA = os.urandom(5 * MIB + 123)

    @classmethod
    def prep_multi_mebibyte_files_read_and_write(cls, S, src):
        write_file(S("in"), cls.BIG_DATA)

    def test_multi_mebibyte_files_read_and_write(self):
        data = self.BIG_DATA
        self.assertEqual(run(["cmp", self.M("in"), self.S("in")]).returncode, 0)
        with open(self.M("in"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())
        # Backwards: a later piece, then an earlier one, in one open.
        with open(self.M("in"), "rb") as f:
            f.seek(4 * MIB)
            self.assertEqual(f.read(70000), data[4 * MIB:4 * MIB + 70000])
            f.seek(1000)
            self.assertEqual(f.read(5000), data[1000:6000])
        r = run(["dd", "if=" + self.S("in"), "of=" + self.M("out"), "bs=1M", "conv=fsync"])
        if self.source.refused("create"):
            self.assertIn(os.strerror(self.source.refused("create")), r.stderr)
        else:
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(run(["cmp", self.M("out"), self.S("in")]).returncode, 0)
            self.assertEqual(run(["cmp", self.S("out"), self.S("in")]).returncode, 0)
        # Positioned writes out of order through a read-write handle.
        f = self.op("open_rw", open, self.M("rw"), "wb+")
        if f is None:
            return
        with f:
            f.write(b"\0" * 10000)
            f.seek(5000)
            f.write(b"middle")
            f.seek(0)
            f.write(b"head")
            f.seek(4998)
            self.assertEqual(f.read(10), b"\0\0middle\0\0")
        got = read_file(self.S("rw"))
        self.assertEqual(len(got), 10000)
        self.assertEqual(got[:4], b"head")
        self.assertEqual(got[5000:5006], b"middle")

    def test_large_writes_arrive_in_128_kib_requests(self):
        def write():
            fd = os.open(self.M("big"), os.O_WRONLY | os.O_CREAT, 0o644)
            try:
                self.assertEqual(os.write(fd, os.urandom(MIB)), MIB)
            finally:
                os.close(fd)
        if self.op("create", write) is None:
            return
        self.assertEqual(os.stat(self.S("big")).st_size, MIB)
        lens = re.findall(r"path=/%s/big off=\d+ len=(\d+)x ret=" % self.name, self.z.output())
        self.assertEqual(lens, ["131072"] * 8)

    @staticmethod
    def prep_append_and_truncate(S, src):
        write_file(S("t"), b"0123456789")

    def test_append_and_truncate(self):
        if self.create(self.M("a"), b"one\n"):
            with open(self.M("a"), "ab") as f:
                f.write(b"two\n")
            self.assertEqual(read_file(self.S("a")), b"one\ntwo\n")
            self.assertEqual(read_file(self.M("a")), b"one\ntwo\n")
        if self.op("truncate", os.truncate, self.M("t"), 3):
            self.assertEqual(read_file(self.S("t")), b"012")
            os.truncate(self.M("t"), MIB)
            self.assertEqual(os.stat(self.S("t")).st_size, MIB)
            self.assertEqual(os.stat(self.M("t")).st_size, MIB)
        else:
            self.assertEqual(read_file(self.S("t")), b"0123456789")
        # ftruncate of a write-only handle whose writes are still held: the
        # writes land first, then the truncation.
        fd = self.op("create", os.open, self.M("held"), os.O_WRONLY | os.O_CREAT, 0o644)
        if fd is None:
            return
        try:
            os.write(fd, b"0123456789")
            if self.op("ftruncate", os.ftruncate, fd, 4):
                self.assertEqual(os.fstat(fd).st_size, 4)
        finally:
            os.close(fd)
        self.assertEqual(read_file(self.S("held")), b"0123" if self.can("ftruncate") else b"0123456789")

    def test_open_flags_reach_the_source_in_portable_form(self):
        if not self.create(self.M("f"), b"hi\n"):
            return
        read_file(self.M("f"))
        p = "/%s/f" % self.name
        want = ["0x15", "0x0"]  # create, read-only
        f = self.op("open_rw", open, self.M("f"), "r+b")
        if f:
            f.read()
            f.close()
            want.append("0x2")
        fd = os.open(self.M("f"), os.O_WRONLY | os.O_APPEND)
        os.write(fd, b"more\n")
        os.close(fd)
        want.append("0x9")  # write-only|append
        self.assertEqual(read_file(self.S("f")), b"hi\nmore\n")
        out = self.z.output()
        for pflag in want:
            self.assertRegex(out, r"path=%s flag=0x[0-9a-f]+ pflag=%s time=\[N/A\] eno=0 \[ok\]" % (p, pflag))
        # The kernel's large-file bit never reaches the portable flags.
        self.assertNotIn("pflag=0x80", out)

    # ---- names -----------------------------------------------------------------------

    @staticmethod
    def prep_directories_renames_and_links(S, src):
        os.mkdir(S("full"))
        write_file(S("full", "f"), b"x")
        write_file(S("h"), b"old")
        write_file(S("g"), b"x")

    def test_directories_renames_and_links(self):
        if self.op("mkdir", os.mkdir, self.M("d")):
            self.assertTrue(os.path.isdir(self.S("d")))
            self.assertTrue(os.path.isdir(self.M("d")))
        with self.assertRaises(OSError) as cm:
            os.rmdir(self.M("full"))
        self.assertEqual(cm.exception.errno, self.source.refused("rmdir") or errno.ENOTEMPTY)
        self.assertTrue(os.path.exists(self.S("full", "f")))
        if self.op("rename", os.rename, self.M("full", "f"), self.M("moved")):
            self.assertTrue(os.path.exists(self.S("moved")))
            self.assertFalse(os.path.exists(self.S("full", "f")))
            self.assertFalse(os.path.exists(self.M("full", "f")))
            # rename over an existing file replaces it
            os.rename(self.M("moved"), self.M("h"))
            self.assertEqual(read_file(self.S("h")), b"x")
            self.assertEqual(read_file(self.M("h")), b"x")
        if self.op("rmdir", os.rmdir, self.M("d") if self.can("mkdir") else self.M("full")):
            self.assertFalse(os.path.exists(self.S("d")))
        if self.op("symlink", os.symlink, "t", self.M("l")):
            self.assertEqual(os.readlink(self.M("l")), "t")
            self.assertEqual(os.readlink(self.S("l")), "t")
        if self.op("link", os.link, self.M("g"), self.M("hard")):
            self.assertEqual(os.stat(self.S("hard")).st_ino, os.stat(self.S("g")).st_ino)
            self.assertEqual(os.stat(self.M("hard")).st_nlink, 2)
            self.assertEqual(os.stat(self.M("g")).st_ino, os.stat(self.M("hard")).st_ino)
        if self.op("unlink", os.unlink, self.M("hard") if self.can("link") else self.M("g")):
            self.assertFalse(os.path.exists(self.S("hard")))
            self.assertFalse(os.path.exists(self.M("hard")))
            self.assertEqual(os.stat(self.M("g")).st_nlink, 1)
        # What was refused changed nothing.
        self.assertTrue(os.path.exists(self.S("g")))

    @staticmethod
    def prep_attributes_modes_owners_times(S, src):
        write_file(S("f"), b"x")
        if "l" in src.kinds:
            os.symlink("f", S("l"))

    def test_attributes_modes_owners_times(self):
        before = os.stat(self.S("f"))
        if self.op("chmod", os.chmod, self.M("f"), 0o751):
            self.assertEqual(stat.S_IMODE(os.stat(self.S("f")).st_mode), 0o751)
            self.assertEqual(stat.S_IMODE(os.stat(self.M("f")).st_mode), 0o751)
        if self.op("chown", os.chown, self.M("f"), 1234, 4321):
            st = os.stat(self.S("f"))
            self.assertEqual((st.st_uid, st.st_gid), (1234, 4321))
            # chown of a link changes the link, not its target
            if "l" in self.source.kinds:
                os.lchown(self.M("l"), 77, 88)
                self.assertEqual((os.lstat(self.S("l")).st_uid, os.stat(self.S("f")).st_uid), (77, 1234))
        if self.op("utime", os.utime, self.M("f"), (981173106, 981173106)):
            self.assertEqual(os.stat(self.S("f")).st_mtime, 981173106)
            self.assertEqual(os.stat(self.M("f")).st_mtime, 981173106)
            # One time alone: the other stays as it is.
            self.assertEqual(run(["touch", "-m", "-d", "@1049522828", self.M("f")]).returncode, 0)
            self.assertEqual(run(["stat", "-c", "%Y %X", self.S("f")]).stdout.split(), ["1049522828", "981173106"])
            self.assertEqual(run(["touch", "-a", "-d", "@1083827289", self.M("f")]).returncode, 0)
            self.assertEqual(run(["stat", "-c", "%Y %X", self.S("f")]).stdout.split(), ["1049522828", "1083827289"])
            # touch without a date moves the times to now
            self.assertEqual(run(["touch", self.M("f")]).returncode, 0)
            self.assertGreater(os.stat(self.S("f")).st_mtime, 1e9 + 1e8)
        after = os.stat(self.S("f"))
        if not self.can("chmod"):
            self.assertEqual(after.st_mode, before.st_mode)
        if not self.can("utime"):
            self.assertEqual(after.st_mtime_ns, before.st_mtime_ns)
        self.assertSameStat(self.M("f"), self.S("f"))

    def test_creation_modes_are_the_requested_ones(self):
        for mask, fmode, dmode in ((0o002, 0o664, 0o775), (0o022, 0o644, 0o755), (0o077, 0o600, 0o700),
                                   (0o000, 0o666, 0o777)):
            old = os.umask(mask)
            try:
                made = {"f": self.create(self.M("f%o" % mask)), "d": self.op("mkdir", os.mkdir, self.M("d%o" % mask)),
                        "p": self.op("mknod", os.mkfifo, self.M("p%o" % mask))}
            finally:
                os.umask(old)
            for kind, want in (("f", fmode), ("d", dmode), ("p", fmode)):
                if made[kind] and self.source.modes:
                    st = os.stat(self.S("%s%o" % (kind, mask)))
                    self.assertEqual(stat.S_IMODE(st.st_mode), want, "%s %o" % (kind, mask))
                    self.assertEqual(os.stat(self.M("%s%o" % (kind, mask))).st_mode, st.st_mode)
            if made["p"]:
                self.assertTrue(stat.S_ISFIFO(os.stat(self.S("p%o" % mask)).st_mode))
        # A set-group-id parent still passes its bit on to new directories.
        if self.op("chmod", os.chmod, self.M(), 0o2775):
            old = os.umask(0o002)
            try:
                os.mkdir(self.M("sg"))
            finally:
                os.umask(old)
            self.assertEqual(stat.S_IMODE(os.stat(self.S("sg")).st_mode), 0o2775)

    @staticmethod
    def prep_extended_attributes(S, src):
        write_file(S("f"), b"x")

    def test_extended_attributes(self):
        f = self.M("f")
        if self.op("setxattr", os.setxattr, f, "user.color", b"blue"):
            self.assertEqual(os.getxattr(self.S("f"), "user.color"), b"blue")
            r = run(["getfattr", "--only-values", "-n", "user.color", f])
            self.assertEqual(r.stdout, "blue")
            self.assertIn("user.color", os.listxattr(f))
            # Too small a buffer is ERANGE, as on the source.
            libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
            buf = ctypes.create_string_buffer(2)
            n = libc.getxattr(f.encode(), b"user.color", buf, ctypes.c_size_t(2))
            self.assertEqual((n, ctypes.get_errno()), (-1, errno.ERANGE))
            # Flags: create refuses an existing name, replace a missing one.
            with self.assertRaises(OSError) as cm:
                os.setxattr(f, "user.color", b"red", os.XATTR_CREATE)
            self.assertEqual(cm.exception.errno, errno.EEXIST)
            with self.assertRaises(OSError) as cm:
                os.setxattr(f, "user.none", b"red", os.XATTR_REPLACE)
            self.assertEqual(cm.exception.errno, errno.ENODATA)
        # A missing attribute is "No data available", never an empty value.
        with self.assertRaises(OSError) as cm:
            os.getxattr(f, "user.missing")
        self.assertEqual(cm.exception.errno, self.source.refused("getxattr") or errno.ENODATA)
        if self.op("removexattr", os.removexattr, f, "user.color"):
            self.assertEqual(os.listxattr(self.S("f")), [])
        self.assertEqual(self.op("listxattr", os.listxattr, f) or [], [])
        with self.assertRaises(FileNotFoundError):
            os.listxattr(self.M("nothing"))

    def test_statfs_matches_the_source(self):
        a = self.op("statfs", os.statvfs, self.m)
        self.assertEqual(run(["df", self.m]).returncode, 0 if a else 1)
        if not a:
            return
        if self.source.same_stat != ALL_STAT:
            self.assertGreater(a.f_bsize, 0)
            return
        b = os.statvfs(self.s)
        for f in ("f_bsize", "f_blocks", "f_files", "f_namemax"):
            self.assertEqual(getattr(a, f), getattr(b, f), f)
        r = run(["stat", "-f", "-c", "%S %b", self.m])
        self.assertEqual(r.stdout, run(["stat", "-f", "-c", "%S %b", self.s]).stdout)

    @staticmethod
    def prep_access_follows_the_source_modes(S, src):
        write_file(S("f"), b"x")
        os.chmod(S("f"), 0o644)

    def test_access_follows_the_source_modes(self):
        self.assertTrue(os.access(self.M("f"), os.R_OK))
        self.assertEqual(os.access(self.M("f"), os.W_OK), not self.source.read_only)
        self.assertEqual(os.access(self.M("f"), os.X_OK), not self.source.checks_access)
        self.assertFalse(os.access(self.M("nothing"), os.F_OK))

    # ---- coherence -----------------------------------------------------------------------

    @staticmethod
    def prep_two_names_of_one_file(S, src):
        write_file(S("a"), b"x\n")
        os.mkdir(S("d"))

    def test_two_names_of_one_file(self):
        # A change through one name is seen at once through the other, by
        # this process and by a second one.
        if not self.op("link", os.link, self.M("a"), self.M("b")):
            self.assertFalse(os.path.exists(self.S("b")))
            return
        other = Agent()
        try:
            self.assertEqual(os.stat(self.M("a")).st_nlink, 2)
            with open(self.M("b"), "ab") as f:
                f.write(b"y\n")
            for check in (lambda p: os.stat(p).st_size, lambda p: other.call("size", p)):
                self.assertEqual(check(self.M("a")), 4)
            self.assertEqual(read_file(self.M("a")), b"x\ny\n")
            self.assertEqual(other.call("slurp", self.M("a")), b"x\ny\n")
            os.chmod(self.M("b"), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(self.M("a")).st_mode), 0o600)
            os.truncate(self.M("a"), 1)
            self.assertEqual(other.call("size", self.M("b")), 1)
            os.utime(self.M("a"), (1000000000, 1000000000))
            self.assertEqual(os.stat(self.M("b")).st_mtime, 1000000000)
            # A third name in another directory; the first one goes.
            os.link(self.M("a"), self.M("d", "c"))
            os.unlink(self.M("b"))
            self.assertEqual(os.stat(self.M("a")).st_nlink, 2)
            self.assertEqual(other.call("size", self.M("d", "c")), 1)
            with open(self.M("d", "c"), "ab") as f:
                f.write(b"z")
            self.assertEqual(other.call("slurp", self.M("a")), b"xz")
            self.assertEqual(read_file(self.M("a")), b"xz")
            self.assertEqual(read_file(self.S("a")), b"xz")
        finally:
            other.close()

    def test_writer_and_reader_in_two_processes(self):
        # What a writer has written, synced or not, is what a reader in
        # another process opening the file afterwards reads.
        w, r = Agent(), Agent()
        try:
            try:
                fd = w.call("open", self.M("f"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            except OSError as e:
                self.assertEqual(e.errno, self.source.refused("create"))
                return
            w.call("write", fd, b"one\n".hex())
            self.assertEqual(r.call("size", self.M("f")), 4)
            self.assertEqual(r.call("slurp", self.M("f")), b"one\n")
            want = b"one\n" + b"two\n" * 100000
            w.call("write", fd, want[4:].hex())
            w.call("fsync", fd)
            self.assertEqual(r.call("size", self.M("f")), len(want))
            self.assertEqual(r.call("slurp", self.M("f")), want)
            w.call("close", fd)
            self.assertEqual(read_file(self.S("f")), want)
            # A second writer appends to what the first one wrote.
            fd = w.call("open", self.M("f"), os.O_WRONLY | os.O_APPEND)
            w.call("write", fd, b"three\n".hex())
            w.call("close", fd)
            self.assertEqual(r.call("slurp", self.M("f")), want + b"three\n")
        finally:
            w.close()
            r.close()

    def test_a_reader_holding_its_file_sees_it_grow(self):
        w, r = Agent(), Agent()
        try:
            try:
                fd = w.call("open", self.M("f"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            except OSError as e:
                self.assertEqual(e.errno, self.source.refused("create"))
                return
            w.call("write", fd, b"one\n".hex())
            w.call("fsync", fd)
            rfd = r.call("open", self.M("f"), os.O_RDONLY)
            self.assertEqual(r.call("pread", rfd, 100, 0), b"one\n")
            want = b"one\n" + b"two\n" * 1000
            w.call("write", fd, want[4:].hex())
            self.assertEqual(r.call("pread", rfd, 100, 4), want[4:104])
            w.call("write", fd, b"end\n".hex())
            self.assertEqual(r.call("size", self.M("f")), len(want) + 4)
            self.assertEqual(r.call("pread", rfd, 100, len(want)), b"end\n")
            r.call("close", rfd)
            w.call("close", fd)
        finally:
            w.close()
            r.close()

    @staticmethod
    def prep_server_side_change_within_and_after_the_window(S, src):
        write_file(S("same"), b"old content\n")
        write_file(S("grows"), b"old\n")
        write_file(S("gone"), b"x")
        os.mkdir(S("d"))

    def test_server_side_change_within_and_after_the_window(self):
        win = self.source.window
        old = {"same": b"old content\n", "grows": b"old\n"}
        new = {"same": b"new content\n", "grows": b"new and longer\n"}
        # Everything is looked at (and cached) first.
        for n in old:
            self.assertEqual(read_file(self.M(n)), old[n])
        self.assertEqual(sorted(os.listdir(self.m)), ["d", "gone", "grows", "same"])
        self.assertEqual(os.listdir(self.M("d")), [])
        self.assertTrue(os.path.exists(self.M("gone")))
        # The server's files change: the same size, with a later time; a
        # longer file; a name made, one removed.
        st = os.stat(self.S("same"))
        for n in new:
            write_file(self.S(n), new[n])
        os.utime(self.S("same"), ns=(st.st_atime_ns, st.st_mtime_ns + 10 ** 9))
        write_file(self.S("d", "made"), b"m")
        os.unlink(self.S("gone"))
        self.source.own(self.s)
        changed = time.monotonic()

        def seen():
            got = {n: read_file(self.M(n)) for n in new}
            got["listing"] = sorted(os.listdir(self.m))
            got["d"] = os.listdir(self.M("d"))
            return got
        want = {"listing": ["d", "grows", "same"], "d": ["made"]}
        want.update(new)
        if win == 0:
            self.assertEqual(seen(), want)
            return
        # Within the window: the old answer or the new one, never another.
        got = seen()
        if time.monotonic() - changed < win:
            for n in new:
                self.assertIn(got[n], (old[n], new[n], new[n][:len(old[n])]), n)
            self.assertIn(got["listing"], (["d", "gone", "grows", "same"], want["listing"]))
            self.assertIn(got["d"], ([], ["made"]))
        # After it: the new one.
        time.sleep(max(0.0, changed + win + 0.2 - time.monotonic()))
        self.assertEqual(seen(), want)
        self.assertFalse(os.path.exists(self.M("gone")))
        self.assertEqual(os.stat(self.M("grows")).st_size, len(new["grows"]))


    @staticmethod
    def prep_a_held_descriptor_reads_what_the_server_now_holds(S, src):
        write_file(S("small"), b"abcd")
        write_file(S("big"), bytes(range(256)) * (3 * MIB // 256))

    def test_a_held_descriptor_reads_what_the_server_now_holds(self):
        # Descriptors held open while the server's copy grows, is rewritten
        # in place and is cut read what it holds once the window passed.
        win = self.source.window
        small, big = os.open(self.M("small"), os.O_RDONLY), os.open(self.M("big"), os.O_RDONLY)
        try:
            old = bytes(range(256)) * (3 * MIB // 256)
            self.assertEqual(os.pread(small, 8192, 0), b"abcd")
            got = b"".join(os.pread(big, MIB, off) for off in range(0, 3 * MIB, MIB))
            self.assertEqual(got, old)
            more, middle, tail = b"e" * 4000, b"M" * MIB, b"T" * MIB
            with open(self.S("small"), "ab") as f:
                f.write(more)
            with open(self.S("big"), "r+b") as f:
                f.seek(MIB)
                f.write(middle)
                f.seek(3 * MIB)
                f.write(tail)
            self.source.own(self.s)
            time.sleep(win + 0.2)
            self.assertEqual(os.fstat(small).st_size, 4004)
            self.assertEqual(os.pread(small, 100, 4), more[:100])
            self.assertEqual(os.pread(small, 8192, 0), b"abcd" + more)
            self.assertEqual(os.fstat(big).st_size, 4 * MIB)
            got = b"".join(os.pread(big, MIB, off) for off in range(0, 4 * MIB, MIB))
            self.assertEqual(got, old[:MIB] + middle + old[2 * MIB:] + tail)
            os.truncate(self.S("big"), MIB // 2)
            time.sleep(win + 0.2)
            self.assertEqual(os.fstat(big).st_size, MIB // 2)
            self.assertEqual(os.pread(big, MIB, MIB // 2 - 10), old[MIB // 2 - 10:MIB // 2])
            self.assertEqual(os.pread(big, 4096, 2 * MIB), b"")
        finally:
            os.close(small)
            os.close(big)

    @staticmethod
    def prep_a_descriptor_reads_what_another_wrote(S, src):
        write_file(S("f"), b"A" * (4 * MIB))

    def test_a_descriptor_reads_what_another_wrote(self):
        # One descriptor has read the start of a file; another writes into
        # it further on, cuts it and makes it long again: the first reads
        # each change (buffered and direct).
        for direct in (0, os.O_DIRECT):
            reader = os.open(self.M("f"), os.O_RDONLY | direct)
            try:
                self.assertEqual(os.pread(reader, 256 * 1024, 0), b"A" * (256 * 1024))
                try:
                    writer = os.open(self.M("f"), os.O_WRONLY)
                except OSError as e:
                    self.assertEqual(e.errno, self.source.refused("open_rw") or self.source.refused("write"))
                    return
                try:
                    # A write into the middle of what is there.
                    if self.op("overwrite", os.pwrite, writer, b"B" * 100, MIB) is None:
                        return
                    self.assertEqual(os.pread(reader, 100, MIB), b"B" * 100)
                    if self.op("ftruncate", os.ftruncate, writer, MIB) is None:
                        return
                    os.ftruncate(writer, 4 * MIB)
                    self.assertEqual(os.pread(reader, 100, 2 * MIB), bytes(100))
                    os.pwrite(writer, b"A" * (3 * MIB), MIB)
                finally:
                    os.close(writer)
                self.assertEqual(os.pread(reader, 100, MIB), b"A" * 100)
            finally:
                os.close(reader)


    @staticmethod
    def prep_random_operations_through_three_descriptors(S, src):
        write_file(S("f"), bytes(range(251)) * (3 * MIB // 251))

    def test_random_operations_through_three_descriptors(self):
        # fsx in small: writes, truncations and reads at random places
        # through a read-only, a write-only and a read-write descriptor of
        # one file (each with the caches its kind gets) read what the file
        # must hold, and the source holds it in the end.
        import random
        rnd = random.Random(4321)
        model = bytearray(bytes(range(251)) * (3 * MIB // 251))
        rw = self.op("open_rw", os.open, self.M("f"), os.O_RDWR)
        if rw is None:
            return
        ro, wo = os.open(self.M("f"), os.O_RDONLY), os.open(self.M("f"), os.O_WRONLY)
        try:
            for step in range(1500):
                op, off = rnd.random(), rnd.randrange(0, 6 * MIB)
                n = rnd.choice((1, 100, 4096, 70000, 300000, MIB + 3))
                what = "step %d at %d, %d bytes" % (step, off, n)
                if op < 0.55:
                    self.assertEqual(os.pread(rnd.choice((ro, rw)), n, off), bytes(model[off:off + n]), what)
                elif op < 0.9:
                    data = bytes([step & 0xFF]) * n
                    self.assertEqual(os.pwrite(rnd.choice((wo, rw)), data, off), n, what)
                    model.extend(bytes(max(0, off - len(model))))
                    model[off:off + n] = data
                else:
                    size = rnd.randrange(0, 5 * MIB)
                    os.ftruncate(rnd.choice((wo, rw)), size)
                    del model[size:]
                    model.extend(bytes(size - len(model)))
        finally:
            for fd in (ro, wo, rw):
                os.close(fd)
        self.assertTrue(read_file(self.S("f")) == bytes(model), "the source does not hold what was written")


def known_fault(test):
    """The test as an expected failure, for this source only."""
    def run_it(self):
        return test(self)
    run_it.__name__, run_it.__doc__ = test.__name__, test.__doc__
    return unittest.expectedFailure(run_it)


def suite_classes(source_cls, module_globals):
    """The suite on source_cls with the default caches and without caches,
    as classes of the calling test module."""
    for tag, query in (("Cached", None), ("Uncached", NO_CACHES)):
        name = "%s%s" % (source_cls.__name__.replace("Source", ""), tag)
        attrs = {"source": source_cls(), "query": query}
        for test in source_cls.faults:
            attrs[test] = known_fault(getattr(SyscallSuite, test))
        if source_cls.window is None:
            # Nothing changes under an archive.
            attrs["test_server_side_change_within_and_after_the_window"] = None
            attrs["test_a_held_descriptor_reads_what_the_server_now_holds"] = None
        cls = type(name, (SyscallSuite,), attrs)
        module_globals[name] = unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")(cls)
