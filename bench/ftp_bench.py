#!/usr/bin/env python3
"""Times whole commands (open included) on the same pure-ftpd directory
through a zkue FTP mount and through an rclone FTP mount (`:ftp:` backend,
--vfs-cache-mode off), in one run on one machine, the two taking turns in
each round, and prints the median of each figure with the ratio zkue/rclone
(above 1: zkue is slower):

  - sequential read of a 1 GiB file (`cat FILE > /dev/null`);
  - writing a 1 GiB file in with `cp`;
  - `ls -l` of a directory of 1,000 files, a `find` of it and os.stat of
    each of its files right after;
  - reading those 1,000 small files (`cat DIR/* > /dev/null`).

The server runs from tests/ftp/ftp_peer.py (user "alice") on a free
loopback port. Run as root (FUSE mounts). Usage:

    python3 bench/ftp_bench.py [--zkue PATH] [--dir WORKDIR] [--size-mib N]
                               [--files N] [--rounds N]

ZKUE in the environment also names the program; the default is the build
tree's build/src/opt/zkue/zkue. No figure is checked: this only measures.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_mount import release, unmount, wait_mounted  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "tests", "ftp"))
from ftp_peer import PURE_ID, Peer  # noqa: E402


class Mount:
    def __init__(self, name, cmd, mnt, log):
        self.name, self.cmd, self.mnt, self.log = name, cmd, mnt, log
        self.proc = None

    def __enter__(self):
        os.makedirs(self.mnt, exist_ok=True)
        self.proc = subprocess.Popen(self.cmd, stdout=open(self.log, "w"), stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        wait_mounted(self.mnt, self.proc, probe=os.listdir)
        return self

    def __exit__(self, *exc):
        release(self.mnt, self.proc)
        return False


def timed(cmd):
    t = time.monotonic()
    subprocess.run(cmd, shell=True, check=True, timeout=3600, stdout=subprocess.DEVNULL)
    return time.monotonic() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zkue", default=os.environ.get("ZKUE") or os.path.join(HERE, "..", "build", "src", "opt",
                                                                             "zkue", "zkue"))
    ap.add_argument("--dir", default=None)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=1)
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root (FUSE mounts)")
    if not shutil.which("rclone"):
        sys.exit("rclone is missing (Debian package rclone)")
    work = tempfile.mkdtemp(prefix="ftp_bench_", dir=a.dir)
    srv = os.path.join(work, "srv")
    pub = os.path.join(srv, "pub")
    os.makedirs(os.path.join(pub, "many"))
    big = os.path.join(pub, "big.bin")
    with open(big, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(a.size_mib):
            f.write(block)
    local = os.path.join(work, "local.bin")
    shutil.copyfile(big, local)
    for i in range(a.files):
        with open(os.path.join(pub, "many", "f%05d.txt" % i), "wb") as f:
            f.write(b"small file %d\n" % i * 20)
    for root, dirs, files in os.walk(pub):
        for n in dirs + files:
            os.chown(os.path.join(root, n), PURE_ID, PURE_ID)
    results = {"zkue": {}, "rclone": {}}
    try:
        with Peer("pure", srv) as peer:
            os.chown(pub, PURE_ID, PURE_ID)
            obscured = subprocess.run(["rclone", "obscure", "secret"], capture_output=True, text=True,
                                      check=True, timeout=60).stdout.strip()
            cmds = {
                "zkue": [a.zkue, "-u", "ftp://alice:secret@127.0.0.1:%d/pub" % peer.port, "-m",
                         os.path.join(work, "mnt_zkue"), "-r", "options=rw"],
                "rclone": ["rclone", "mount", ":ftp:/pub", os.path.join(work, "mnt_rclone"), "--ftp-host",
                           "127.0.0.1", "--ftp-port", str(peer.port), "--ftp-user", "alice", "--ftp-pass", obscured,
                           "--vfs-cache-mode", "off", "--config", "/dev/null"],
            }
            for rnd in range(a.rounds):
                order = ["zkue", "rclone"] if rnd % 2 == 0 else ["rclone", "zkue"]
                for name in order:
                    mnt = os.path.join(work, "mnt_" + name)
                    with Mount(name, cmds[name], mnt, os.path.join(work, name + ".log")):
                        r = results[name]
                        r.setdefault("read %d MiB (cat)" % a.size_mib, []).append(timed("cat '%s/big.bin' > /dev/null" % mnt))
                        dst = "%s/in_%s_%d.bin" % (mnt, name, rnd)
                        r.setdefault("write %d MiB (cp)" % a.size_mib, []).append(timed("cp '%s' '%s'" % (local, dst)))
                        r.setdefault("ls -l of %d files" % a.files, []).append(timed("ls -l '%s/many'" % mnt))
                        r.setdefault("find of %d files" % a.files, []).append(timed("find '%s/many' > /dev/null" % mnt))
                        t0 = time.monotonic()
                        for i in range(a.files):
                            os.stat(os.path.join(mnt, "many", "f%05d.txt" % i))
                        r.setdefault("stat of %d files after" % a.files, []).append(time.monotonic() - t0)
                        r.setdefault("read %d small files" % a.files, []).append(
                            timed("cat '%s'/many/* > /dev/null" % mnt))
                    got = os.path.join(pub, "in_%s_%d.bin" % (name, rnd))
                    if os.path.getsize(got) != os.path.getsize(local):
                        print("warning: %s wrote %d bytes of %d" % (name, os.path.getsize(got),
                                                                     os.path.getsize(local)))
                    os.unlink(got)
    finally:
        for name in ("zkue", "rclone"):
            unmount(os.path.join(work, "mnt_" + name))
        shutil.rmtree(work, ignore_errors=True)
    print("%-24s %12s %12s %8s" % ("figure (seconds, median)", "zkue", "rclone", "ratio"))
    for key in results["zkue"]:
        z = statistics.median(results["zkue"][key])
        r = statistics.median(results["rclone"][key])
        print("%-24s %12.3f %12.3f %8.2f" % (key, z, r, z / r if r else float("nan")))
    print("(size %d MiB, %d files, %d round(s); ratio zkue/rclone, above 1: zkue is slower)"
          % (a.size_mib, a.files, a.rounds))


if __name__ == "__main__":
    main()
