#!/usr/bin/env python3
"""No password in any log line, at the most talkative level: marker
passwords in the mount URL, in a "proxy_url" query value (plain, percent-
encoded, SOCKS5 and HTTP), in a sessions-file entry and in a named proxy of
the proxy file, over mounts that work and mounts that fail, looked for in
everything zkue prints and in its log file.

The zksd test server serves the files; the SOCKS5 test proxy (user name and
password) carries the connections. Needs root and /dev/fuse."""
import binascii
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
from zk_testlib import ZKUE, Zkue, clean_env, fuse_usable, release_mount  # noqa: E402
import zksd_mount_test as zm  # noqa: E402  (the server fixture only)

SOCKS = os.path.join(HERE, "..", "net", "socks_peer.py")
# The server account's password, in the URL and in the sessions file.
M_SERVER = "Mk1srvS3cr3t"
# The proxy's password, in proxy_url and in the proxy file.
M_PROXY = "Mk2pxyS3cr3t"
# Passwords that are refused: they must not show in the failure either.
M_WRONG = "Mk3badS3cr3t"
M_HTTP = "Mk4httpS3cr3t"
MARKERS = (M_SERVER, M_PROXY, M_WRONG, M_HTTP)


class SocksProc:
    """socks_peer.py with user "bob" and M_PROXY, relaying to target."""

    def __init__(self, target):
        self.proc = subprocess.Popen([sys.executable, SOCKS, "socks5auth", "bob", M_PROXY, str(target)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            self.stop()
            raise AssertionError("socks proxy did not start: %r" % line)
        self.port = int(line.split()[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


@unittest.skipUnless(fuse_usable(), "needs root and /dev/fuse")
class NoSecretInLogs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zkue_secret_")
        cls.served = os.path.join(cls.tmp, "served")
        os.makedirs(os.path.join(cls.served, "dir"))
        with open(os.path.join(cls.served, "dir", "seen.txt"), "w") as f:
            f.write("hello\n")
        zm.PASSWORD = M_SERVER  # the server fixture takes the account's password from there
        cls.srv = zm.ZksdProc(cls.served)
        cls.socks = SocksProc(cls.srv.port)
        # The sessions file and the proxy file, found in the working directory.
        with open(os.path.join(cls.tmp, "zk_client.ini"), "w") as f:
            f.write("[session/sec]\nprot=zkp\nip=127.0.0.1\nport=%d\nuser=u\npwd=%s\nproxy=px\n"
                    "[session/bad]\nprot=zkp\nip=127.0.0.1\nport=%d\nuser=u\npwd=%s\n"
                    % (cls.srv.port, M_SERVER, cls.srv.port, M_WRONG))
        with open(os.path.join(cls.tmp, "zk_proxy.ini"), "w") as f:
            f.write("[px]\nproto=socks5\nip=127.0.0.1\nport=%d\nuser=bob\npwd=%s\n"
                    % (cls.socks.port, binascii.hexlify(M_PROXY.encode()).decode()))

    @classmethod
    def tearDownClass(cls):
        cls.socks.stop()
        cls.srv.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.mnt = os.path.join(self.tmp, "mnt")
        os.makedirs(self.mnt, exist_ok=True)
        self.logfile = os.path.join(self.tmp, "zkue.log")
        if os.path.exists(self.logfile):
            os.unlink(self.logfile)

    def tearDown(self):
        release_mount(self.mnt)

    def assert_no_secret(self, text, what):
        for m in MARKERS:
            for form in (m, binascii.hexlify(m.encode()).decode()):
                self.assertNotIn(form, text, "%s shows %s:\n%s" % (what, form, text[-3000:]))

    def check_logs(self, output):
        with open(self.logfile, errors="replace") as f:
            logged = f.read()
        # Not vacuous: the lines that used to show the URLs are there.
        for line in ("myfuse_mount(): url=", "vfs_mount2(): url=["):
            self.assertIn(line, logged)
        self.assert_no_secret(output, "the output")
        self.assert_no_secret(logged, "the log file")

    def proxy_url(self, pwd=M_PROXY, scheme="socks5"):
        return "%s://bob:%s@127.0.0.1:%d" % (scheme, pwd, self.socks.port)

    def mount(self, src, query):
        return Zkue(src, self.mnt, query=query + "&read_timeout=5&connect_timeout=5", cwd=self.tmp,
                    args=("-l", "verb", "-o", self.logfile))

    def test_mounts_that_work(self):
        direct = "zkp://u:%s@127.0.0.1:%d/dir" % (M_SERVER, self.srv.port)
        cases = [
            ("url and proxy_url", direct, "proxy_url=" + self.proxy_url()),
            ("encoded proxy_url", direct, "proxy_url=" + urllib.parse.quote(self.proxy_url(), safe="")),
            ("session and proxy file", "///sec/dir", "debug=1"),
        ]
        for what, src, query in cases:
            with self.subTest(what):
                z = self.mount(src, query)
                try:
                    z.start()
                    self.assertEqual(os.listdir(self.mnt), ["seen.txt"])
                    self.assertEqual(z.unmount(), 0)
                    self.check_logs(z.output())
                finally:
                    z.close()
                    os.unlink(self.logfile)

    def test_mounts_that_fail(self):
        direct = "zkp://u:%s@127.0.0.1:%d/dir" % (M_SERVER, self.srv.port)
        cases = [
            ("proxy refuses the password", direct, "proxy_url=" + self.proxy_url(M_WRONG)),
            ("http proxy_url to a socks proxy", direct, "proxy_url=" + self.proxy_url(M_HTTP, "http")),
            ("server refuses the session's password", "///bad/dir", "proxy_url=" + self.proxy_url()),
        ]
        for what, src, query in cases:
            with self.subTest(what):
                z = self.mount(src, query)
                try:
                    z.start(wait=False)
                    self.assertEqual(z.wait_exit(60), 255, z.output())
                    self.check_logs(z.output())
                finally:
                    z.close()
                    os.unlink(self.logfile)

    def test_option_lines(self):
        env = dict(clean_env(), ZK_LOG_LEVEL="verb")
        # The URL the options built, shown while they are read.
        r = subprocess.run([ZKUE, "-u", "zkp://u:%s@127.0.0.1/dir" % M_SERVER, "-m", self.mnt,
                            "-r", "proxy_url=" + self.proxy_url(), "-q", "-p"],
                           cwd=self.tmp, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("cmd=[zkp://u:***@127.0.0.1/dir?", r.stderr)
        self.assert_no_secret(r.stdout + r.stderr, "the output")
        # A session reference refused while reading the options.
        r = subprocess.run([ZKUE, "-l", "verb", "-o", self.logfile, "-u",
                            "///nosuch/dir?proxy_url=" + self.proxy_url(), "-m", self.mnt],
                           cwd=self.tmp, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("'nosuch' does not exist", r.stderr)
        self.assert_no_secret(r.stdout + r.stderr, "the output")
        # The log file is opened after the options are read: it may not exist.
        if os.path.exists(self.logfile):
            with open(self.logfile, errors="replace") as f:
                self.assert_no_secret(f.read(), "the log file")


if __name__ == "__main__":
    unittest.main()
