#!/usr/bin/env python3
"""A zkp:// mount with allow_other as another user (uid 65534 through
setpriv) uses it, and names and paths as long as the kernel takes.

What the user makes is the user's, as on a local disk, when the server
(the project's zksd test server, run as root) lets it go: then the user
appends to it, truncates, chmods and touches it, creates inside its new
directory, copies with cp -p; a set-group-id directory gives its group; a
link is given away itself, its target stays as it is; what root makes
stays the server's. A server that refuses owner changes (one not run as
root) keeps what it makes, without set-id bits, and the mount says so once.

Every call on a name longer than 255 bytes fails with ENAMETOOLONG; a path
of 4095 bytes below the mount's root works for every call, and a longer one
(reached from a working directory deep inside) is refused with
ENAMETOOLONG.

Every mount and every server is taken down again, also when a check fails.
Needs root, /dev/fuse and setpriv."""
import errno
import os
import stat
import subprocess
import sys
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
from zk_testlib import Zkue  # noqa: E402
from local_security_test import NOBODY, as_user, usable  # noqa: E402
from zksd_mount_test import PASSWORD, ZksdFixture, ZksdProc  # noqa: E402

REFUSED_LINE = "new nodes stay the server's"


class ZksdMountedAsUser(ZksdFixture):
    """A server of served/ (args: its switches) and a mount of served/dir
    with allow_other, for each test."""

    server_args = ()

    def setUp(self):
        super().setUp()
        os.chmod(self.tmp, 0o755)
        os.makedirs(self.mnt)
        os.chmod(self.served, 0o755)
        try:
            self.srv = ZksdProc(self.served, self.server_args)
            url = "zkp://u:%s@127.0.0.1:%d/dir?read_timeout=20&connect_timeout=10" % (PASSWORD, self.srv.port)
            self.z = Zkue(url, self.mnt, options="rw,allow_other", cwd=self.tmp).start()
        except BaseException:
            self.tearDown()
            raise

    def S(self, *p):
        return os.path.join(self.dir, *p)

    def folder(self, name, mode, gid=0):
        """A folder of root's on the server, open as mode says."""
        os.mkdir(self.S(name))
        os.chown(self.S(name), 0, gid)
        os.chmod(self.S(name), mode)

    def owner(self, *p):
        st = os.lstat(self.S(*p))
        return st.st_uid, st.st_gid


# What the user does in a folder open to all: the steps a shell user takes
# with a new file, then the node kinds the kernel has calls for.
USER_STEPS = """
    import os, stat, subprocess, sys
    os.chdir(sys.argv[1])
    os.umask(0o022)
    def sh(cmd):
        r = subprocess.run(["sh", "-c", cmd], capture_output=True, text=True)
        if r.returncode:
            sys.exit("%s: %s" % (cmd, r.stderr))
    sh("echo hi > f && echo more >> f && truncate -s 123 f && chmod 600 f && touch -d 2020-01-01 f")
    sh("mkdir d && touch d/x")
    sh("umask 077 && echo secret > c && cp -p c c2 && cat c2 > /dev/null")
    os.mknod("n", stat.S_IFREG | 0o640)
    os.mkfifo("p", 0o644)
    os.symlink("../rootf", "l")
    os.close(os.open("suid", os.O_CREAT | os.O_WRONLY, 0o4755))
    os.close(os.open("../sgid/g", os.O_CREAT | os.O_WRONLY, 0o2755))
    os.mkdir("../sgid/gd", 0o755)
    os.symlink("g", "../sgid/gl")
    open("../sticky/s", "w").close()
    os.unlink("../sticky/s")
"""


@unittest.skipUnless(usable(), "needs root, /dev/fuse and setpriv")
class ZksdOwnersAsRoot(ZksdMountedAsUser):
    def test_what_a_user_makes_is_its_own(self):
        self.folder("pub", 0o777)
        self.folder("sticky", 0o1777)
        self.folder("sgid", 0o2777, gid=4321)
        with open(self.S("rootf"), "w") as f:
            f.write("root's\n")
        os.chmod(self.S("rootf"), 0o644)
        r = as_user(USER_STEPS, os.path.join(self.mnt, "pub"))
        self.assertEqual(r.returncode, 0, r.stderr + self.z.output()[-3000:])
        for p in ("f", "d", "d/x", "c", "c2", "n", "p", "l", "suid"):
            self.assertEqual(self.owner("pub", p), (NOBODY, NOBODY), p)
        modes = {"f": 0o100600, "d": 0o40755, "d/x": 0o100644, "c2": 0o100600, "n": 0o100640, "p": 0o10644,
                 "suid": 0o104755}
        for p, mode in modes.items():
            self.assertEqual(os.lstat(self.S("pub", p)).st_mode, mode, p)
        st = os.stat(self.S("pub", "f"))
        self.assertEqual((st.st_size, time.strftime("%Y-%m-%d", time.localtime(st.st_mtime))), (123, "2020-01-01"))
        # The link itself was given away, never its target.
        self.assertEqual(os.readlink(self.S("pub", "l")), "../rootf")
        self.assertEqual(self.owner("rootf"), (0, 0))
        self.assertFalse(os.path.exists(self.S("sticky", "s")))
        # A set-group-id folder gives its group, and its bit to folders; the
        # user is not in that group, so its own set-group-id file loses it.
        for p in ("g", "gd", "gl"):
            self.assertEqual(self.owner("sgid", p), (NOBODY, 4321), p)
        self.assertEqual(os.lstat(self.S("sgid", "gd")).st_mode, 0o42755)
        self.assertEqual(os.lstat(self.S("sgid", "g")).st_mode, 0o100755)
        # A member of the group keeps the bit.
        r = as_user("""
            import os, sys
            os.close(os.open(os.path.join(sys.argv[1], "member"), os.O_CREAT | os.O_WRONLY, 0o2755))
        """, os.path.join(self.mnt, "sgid"), groups=[4321])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.lstat(self.S("sgid", "member")).st_mode, 0o102755)
        self.assertEqual(self.owner("sgid", "member"), (NOBODY, 4321))
        # What root makes stays the server's, with the mode asked.
        old = os.umask(0o022)
        try:
            with open(os.path.join(self.mnt, "pub", "rootfile"), "w"):
                pass
            os.mkdir(os.path.join(self.mnt, "pub", "rootdir"))
        finally:
            os.umask(old)
        self.assertEqual(self.owner("pub", "rootfile"), (0, 0))
        self.assertEqual(os.lstat(self.S("pub", "rootdir")).st_mode, 0o40755)
        self.assertNotIn(REFUSED_LINE, self.z.output())

    def test_a_name_found_there_is_never_given_away(self):
        # The mount saw no "shared" when it listed the folder; root's file of
        # that name comes meanwhile. The user's create, which the mount may
        # still take for one of a missing name, opens root's file as it is.
        self.folder("pub", 0o777)
        self.assertEqual(os.listdir(os.path.join(self.mnt, "pub")), [])
        with open(self.S("pub", "shared"), "w") as f:
            f.write("x")
        os.chmod(self.S("pub", "shared"), 0o666)
        r = as_user("""
            import os, sys
            fd = os.open(sys.argv[1], os.O_CREAT | os.O_WRONLY | os.O_APPEND, 0o600)
            os.write(fd, b"y")
            os.close(fd)
        """, os.path.join(self.mnt, "pub", "shared"))
        self.assertEqual(r.returncode, 0, r.stderr)
        st = os.lstat(self.S("pub", "shared"))
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode), (0, 0, 0o100666))
        with open(self.S("pub", "shared")) as f:
            self.assertEqual(f.read(), "xy")


@unittest.skipUnless(usable(), "needs root, /dev/fuse and setpriv")
class ZksdOwnersRefused(ZksdMountedAsUser):
    server_args = ("--refuse-owners",)

    def test_a_server_that_keeps_what_it_makes(self):
        self.folder("pub", 0o777)
        r = as_user("""
            import os, sys
            os.chdir(sys.argv[1])
            os.umask(0o022)
            with open("f", "w") as f:
                f.write("hi")
            os.mkdir("d", 0o777)
            os.mkfifo("p", 0o666)
            os.symlink("f", "l")
            os.close(os.open("suid", os.O_CREAT | os.O_WRONLY, 0o6755))
        """, os.path.join(self.mnt, "pub"))
        self.assertEqual(r.returncode, 0, r.stderr)
        modes = {"f": 0o100644, "d": 0o40755, "p": 0o10644, "suid": 0o100755}
        for p, mode in modes.items():
            self.assertEqual(self.owner("pub", p), (0, 0), p)
            self.assertEqual(os.lstat(self.S("pub", p)).st_mode, mode, p)
        self.assertEqual(self.owner("pub", "l"), (0, 0))
        # The user reads what it wrote: the mode asked is kept.
        r = as_user("import sys; print(open(sys.argv[1]).read())", os.path.join(self.mnt, "pub", "f"))
        self.assertEqual(r.stdout.strip(), "hi")
        lines = [ln for ln in self.z.output().splitlines() if REFUSED_LINE in ln]
        self.assertEqual(len(lines), 1, self.z.output()[-3000:])
        self.assertIn("uid %d gid %d" % (NOBODY, NOBODY), lines[0])


# ---- long names and paths ---------------------------------------------------------------

def deep_names(total):
    """Names of 250 bytes and a last one that make a relative path of total
    bytes: (the directories, the last name)."""
    names = []
    while total - sum(len(n) + 1 for n in names) > 255:
        names.append(("%03d" % len(names)) + "n" * 247)
    last = "f" * (total - sum(len(n) + 1 for n in names))
    return names, last


@unittest.skipUnless(usable(), "needs root, /dev/fuse and setpriv")
class ZksdLongNames(ZksdMountedAsUser):
    def test_a_name_over_255_bytes_is_too_long_for_every_call(self):
        os.mkdir(self.S("d"))
        with open(self.S("f"), "w") as f:
            f.write("x")
        long = "a" * 256
        m = lambda *p: os.path.join(self.mnt, *p)
        calls = {
            "stat": lambda p: os.stat(p),
            "lstat": lambda p: os.lstat(p),
            "create": lambda p: os.open(p, os.O_CREAT | os.O_WRONLY, 0o644),
            "open": lambda p: os.open(p, os.O_RDONLY),
            "mkdir": lambda p: os.mkdir(p),
            "mkfifo": lambda p: os.mkfifo(p),
            "symlink": lambda p: os.symlink("f", p),
            "link": lambda p: os.link(m("f"), p),
            "rename to": lambda p: os.rename(m("f"), p),
            "rename from": lambda p: os.rename(p, m("g")),
            "unlink": lambda p: os.unlink(p),
            "rmdir": lambda p: os.rmdir(p),
            "chmod": lambda p: os.chmod(p, 0o600),
            "chown": lambda p: os.chown(p, 1, 1),
            "utime": lambda p: os.utime(p, (1, 1)),
            "truncate": lambda p: os.truncate(p, 0),
            "access": lambda p: os.access(p, os.R_OK) or os.stat(p),
            "readlink": lambda p: os.readlink(p),
            "listdir": lambda p: os.listdir(p),
            "getxattr": lambda p: os.getxattr(p, "user.a"),
            "setxattr": lambda p: os.setxattr(p, "user.a", b"v"),
            "listxattr": lambda p: os.listxattr(p),
        }
        for where in (m(long), m("d", long), m("d", long, "x")):
            for name, call in calls.items():
                with self.assertRaises(OSError, msg="%s %s" % (name, where[len(self.mnt):][:12])) as cm:
                    call(where)
                self.assertEqual(cm.exception.errno, errno.ENAMETOOLONG, "%s: %s" % (name, cm.exception))
        # 255 bytes is a name like any other.
        ok = m("d", "b" * 255)
        with open(ok, "w") as f:
            f.write("ok")
        self.assertEqual(os.stat(ok).st_size, 2)
        self.assertEqual(os.listdir(m("d")), ["b" * 255])
        self.assertEqual(sorted(os.listdir(self.dir)), ["d", "f"])

    def test_a_path_of_4095_bytes_below_the_mount_root(self):
        names, last = deep_names(4095)
        # As a user would in the mount's root: relative paths of 4095 bytes,
        # then further down from a working directory deep inside, until the
        # path below the mount's root is too long for the mount (8 KiB with
        # the server's root): refused, and the mount serves on.
        r = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            import errno, os, stat, sys
            names, last = sys.argv[1].split("/"), sys.argv[2]
            up = "/".join(names)
            rel = up + "/" + last
            assert len(rel) == 4095
            for i in range(len(names)):
                os.mkdir("/".join(names[:i + 1]))
            with open(rel, "wb") as f:
                f.write(b"deep")
            assert os.listdir(up) == [last], os.listdir(up)
            os.chmod(rel, 0o600)
            os.truncate(rel, 3)
            os.utime(rel, (1000, 2000))
            os.setxattr(rel, "user.deep", b"v")
            assert os.getxattr(rel, "user.deep") == b"v"
            st = os.stat(rel)
            assert (stat.S_IMODE(st.st_mode), st.st_mtime, st.st_size) == (0o600, 2000, 3), st
            moved = up + "/" + last[:-1] + "g"
            os.rename(rel, moved)
            os.symlink("target", rel)
            assert os.readlink(rel) == "target"
            with open(moved, "rb") as f:
                assert f.read() == b"dee"
            os.unlink(rel)
            os.link(moved, rel)
            assert os.stat(rel).st_nlink == 2
            os.unlink(moved)
            print(open(rel).read())
            # Deeper, from a working directory down there.
            os.chdir(up)
            depth = len(up) + 1
            while True:
                name = "%03d" % depth + "m" * 247
                try:
                    os.mkdir(name)
                except OSError as e:
                    print(e.errno, depth)
                    break
                os.chdir(name)
                depth += len(name) + 1
        """), "/".join(names), last], cwd=self.mnt, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr + self.z.output()[-3000:])
        content, refused = r.stdout.split("\n")[:2]
        self.assertEqual(content, "dee")
        eno, depth = map(int, refused.split())
        self.assertEqual(eno, errno.ENAMETOOLONG)
        self.assertGreater(depth, 7900)
        self.assertTrue(self.z.serving())
        # It all happened on the server, below its root.
        d = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for n in names:
                nd = os.open(n, os.O_RDONLY | os.O_DIRECTORY, dir_fd=d)
                os.close(d)
                d = nd
            st = os.stat(last, dir_fd=d)
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_size, st.st_mtime), (0o600, 3, 2000))
        finally:
            os.close(d)
