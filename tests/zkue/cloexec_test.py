#!/usr/bin/env python3
"""Every descriptor zkue holds is close-on-exec, so a child it starts (the
shell, modprobe, blkid) inherits no connection, file or FUSE channel of a
mount. Checked from /proc/<pid>/fdinfo of a serving zkue with files open
on the mount: a local directory, a pure-ftpd source (control and data
connections) and a zkps:// source of the project's zksd test server (TLS).

Every mount and server is taken down again, also when a check fails. Needs
root and /dev/fuse."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "ftp"))
sys.path.insert(0, HERE)
from zk_testlib import Zkue, force_unmount, fuse_usable  # noqa: E402
from ftp_peer import PURE_ID, Peer  # noqa: E402
from zksd_mount_test import PASSWORD, ZksdProc  # noqa: E402


def inherited_fds(pid):
    """{fd: target} of pid's descriptors above 2 without close-on-exec."""
    out = {}
    base = "/proc/%d/fdinfo" % pid
    for name in os.listdir(base):
        fd = int(name)
        if fd <= 2:
            continue
        try:
            with open(os.path.join(base, name)) as f:
                flags = next(int(ln.split()[1], 8) for ln in f if ln.startswith("flags:"))
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except (OSError, StopIteration):
            continue  # closed meanwhile
        if not flags & os.O_CLOEXEC:
            out[fd] = target
    return out


def socket_count(pid):
    n = 0
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            n += os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:")
        except OSError:
            pass
    return n


@unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")
class CloseOnExec(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zkue_cloexec_")
        self.mnt = os.path.join(self.tmp, "mnt")
        self.z = None

    def tearDown(self):
        try:
            if self.z:
                self.z.close()
        finally:
            force_unmount(self.mnt)
            shutil.rmtree(self.tmp, ignore_errors=True)

    def check_with_files_open(self, src, names, sockets=0):
        self.z = Zkue(src, self.mnt, cwd=self.tmp)
        self.z.start()
        files = [open(os.path.join(self.mnt, n), "rb") for n in names]
        try:
            for f in files:
                self.assertTrue(f.read(1))
            pid = self.z.proc.pid
            self.assertGreaterEqual(socket_count(pid), sockets)
            self.assertEqual(inherited_fds(pid), {})
        finally:
            for f in files:
                f.close()

    def test_local_source(self):
        src = os.path.join(self.tmp, "src")
        os.mkdir(src)
        for n in ("a", "b"):
            with open(os.path.join(src, n), "wb") as f:
                f.write(b"data\n")
        self.check_with_files_open(src, ["a", "b"])

    def test_ftp_source(self):
        srv = os.path.join(self.tmp, "srv")
        os.makedirs(os.path.join(srv, "pub"))
        with open(os.path.join(srv, "pub", "a"), "wb") as f:
            f.write(b"x" * (1 << 20))
        with Peer("pure", srv) as peer:
            shutil.chown(os.path.join(srv, "pub"), PURE_ID, PURE_ID)
            # The open download keeps its data connection beside the control one.
            self.check_with_files_open("ftp://alice:secret@127.0.0.1:%d/pub" % peer.port, ["a"], sockets=2)
            self.z.close()
            self.z = None

    def test_zkps_source(self):
        served = os.path.join(self.tmp, "served")
        os.makedirs(served)
        with open(os.path.join(served, "a"), "wb") as f:
            f.write(b"data\n")
        key, crt = os.path.join(self.tmp, "k.pem"), os.path.join(self.tmp, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        srv = ZksdProc(served, ["--cert", crt, "--key", key])
        try:
            self.check_with_files_open("zkps://u:%s@127.0.0.1:%d/" % (PASSWORD, srv.port), ["a"], sockets=1)
            self.z.close()
            self.z = None
        finally:
            srv.stop()


if __name__ == "__main__":
    unittest.main()
