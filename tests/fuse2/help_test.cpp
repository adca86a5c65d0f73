// FUSE set-up: option settling, /proc/filesystems answers, module loader and
// device node, and real kernel mounts of a tiny file system served by
// try_fuse_mount in a forked child. Every mount is taken down again, also
// when a check fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "capture.h"
#include "libfuse2/src/help.h"
#include "libpal/basic/pl_base.h"
#include "test_util.h"

namespace {

// Reads the whole file into one string; a file that cannot be opened gives an empty string, which
// is what mounts_line then finds nothing in.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Truncates and rewrites the file each time, so one scratch file can stand for a different
// /proc/filesystems on every row.
void spit(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
}

using zk_test::fuse_usable;

// A temporary directory removed (after a lazy unmount of anything left on
// its entries) at the end of the test.
struct tmp_dir {
    std::string path;
    tmp_dir()
    {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array rather than a string literal.
        char name[] = "/tmp/zk_fuse2_XXXXXX";
        path = mkdtemp(name);
    }
    // The entries are lazily unmounted before rm -rf runs, so the removal does not walk into a
    // FUSE mount that a test left behind; errors for entries that are not mounts are discarded.
    ~tmp_dir() { std::system(("umount -l " + path + "/* 2>/dev/null; rm -rf " + path).c_str()); }
    std::string sub(const std::string &n) const { return path + "/" + n; }
};

// ---- the tiny file system: "/" and "/hello" -------------------------------------

const char k_hello[] = "hello world\n";

// Knows only two paths; every other name gives -ENOENT. The size is 12, the bytes of "hello
// world\n" without the terminator that sizeof counts.
int t_getattr(const char *path, struct stat *st)
{
    memset(st, 0, sizeof(*st));
    if (!strcmp(path, "/")) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        st->st_ino = 1;
        return 0;
    }
    if (!strcmp(path, "/hello")) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = sizeof(k_hello) - 1;
        st->st_ino = 2;
        return 0;
    }
    return -ENOENT;
}

// Lists the same three names whatever directory is asked and passes offset 0 each time, so the
// whole listing is handed over in one call.
int t_readdir(const char *, void *buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info *)
{
    filler(buf, ".", nullptr, 0);
    filler(buf, "..", nullptr, 0);
    filler(buf, "hello", nullptr, 0);
    return 0;
}

// Checks only the name, not the open flags; on the read-only mounts the kernel refuses writes
// before this is reached.
int t_open(const char *path, struct fuse_file_info *) { return strcmp(path, "/hello") ? -ENOENT : 0; }

// Example: off=5, size=100 gives n=min(100, 12-5)=7, the bytes " world\n"; an offset of 12 or more
// returns 0, which ends the read.
int t_read(const char *, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    size_t len = sizeof(k_hello) - 1;
    if ((size_t)off >= len)
        return 0;
    size_t n = std::min(size, len - (size_t)off);
    memcpy(buf, k_hello + off, n);
    return (int)n;
}

// The table is zeroed first, so each callback not set here stays null and is not offered by the
// file system.
struct fuse_operations tiny_ops()
{
    struct fuse_operations ops;
    memset(&ops, 0, sizeof(ops));
    ops.getattr = t_getattr;
    ops.readdir = t_readdir;
    ops.open = t_open;
    ops.read = t_read;
    return ops;
}

// ---- a mount served by a forked child ---------------------------------------------

int s_ready_fd = -1;
// Set only inside the forked child, before try_fuse_mount runs, and read by the callbacks below.
int s_fail_ready;

// Each callback writes one byte to the pipe; the parent records the bytes in marks. The (void)!
// silences the unused-result warning on write.
void child_mounted(void *) { (void)!write(s_ready_fd, "m", 1); }
// Returning -1 when asked makes try_fuse_mount fail after the kernel mount, which
// FailedReadyStepUnmounts expects to see as exit status 3.
int child_ready(void *)
{
    (void)!write(s_ready_fd, "r", 1);
    return s_fail_ready ? -1 : 0;
}

struct served_mount {
    std::string dir;
    pid_t pid = -1;
    std::string marks; // 'm' mounted, 'r' ready, as the child reported them

    // Starts the child and waits (at most 10 s) until it is about to serve,
    // or has given up.
    served_mount(const std::string &d, const std::string &options, bool fail_ready = false) : dir(d)
    {
        // The mkdir result is ignored, so a directory left by an earlier row is reused.
        mkdir(dir.c_str(), 0755);
        int p[2];
        // When the pipe fails, pid stays -1 and marks stays empty, so the tests' check on marks
        // fails instead of hanging.
        if (pipe(p) != 0)
            return;
        // Flushes stdio buffers before the fork so that buffered output is not written twice, once
        // by each process.
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            s_ready_fd = p[1];
            s_fail_ready = fail_ready;
            // As the program has it: SIGPIPE ignored for its sockets, which
            // must still hold once the mount is gone.
            signal(SIGPIPE, SIG_IGN);
            struct fuse_operations ops = tiny_ops();
            fuse_mount_cfg_t cfg{"zkue", dir.c_str(), options.c_str(), child_mounted, child_ready, nullptr};
            int r = try_fuse_mount(&ops, &cfg);
            struct sigaction sa;
            sigaction(SIGPIPE, nullptr, &sa);
            // Together with the check below, this gives four exit codes: 0 and 1 after a clean
            // return, 3 and 4 after a failed one, the +1 meaning SIGPIPE was no longer ignored.
            int st = r == 0 ? 0 : 3;
            if (sa.sa_handler != SIG_IGN)
                st += 1; // 1 or 4: SIGPIPE left at its default
            // _exit skips the atexit handlers and the test framework's teardown, which belong to
            // the parent.
            _exit(st);
        }
        close(p[1]);
        // The deadline is 10 s; the 200 ms poll lets the loop check the clock again even when the
        // child says nothing.
        uint64_t end = os_clock_ms() + 10000;
        char c;
        while (os_clock_ms() < end) {
            struct pollfd pfd = {p[0], POLLIN, 0};
            if (poll(&pfd, 1, 200) <= 0)
                continue;
            ssize_t n = read(p[0], &c, 1);
            // Read returns 0 once the child has ended and its write end is closed; marks then
            // lacks the 'r'.
            if (n <= 0)
                break; // the child closed it: it has ended
            marks.push_back(c);
            // The child writes 'm' before 'r', so stopping at 'r' normally leaves marks as "mr",
            // which the tests assert.
            if (c == 'r')
                break;
        }
        close(p[0]);
    }
    // The child's exit status after at most 30 s, or -1 when it is still running.
    int wait_exit()
    {
        // No child was started, or it has already been reaped.
        if (pid <= 0)
            return -1;
        int st = 0;
        // 300 tries at 100 ms apart is the 30 s limit.
        for (int i = 0; i < 300; i++) {
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                // Clearing pid keeps the destructor from killing or waiting on a process that has
                // already been reaped.
                pid = -1;
                // A child ended by a signal gives 128 plus its number, for example 137 after
                // SIGKILL, so it cannot be mistaken for the 0, 1, 3 or 4 the child exits with.
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            os_msleep(100);
        }
        return -1;
    }
    ~served_mount()
    {
        // The mount is detached before the child is killed, so no dead mount that answers ENOTCONN
        // is left in the directory.
        if (fuse_mnt_is_fuse(dir.c_str()))
            umount2(dir.c_str(), MNT_DETACH);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The /proc/mounts line of dir, or "".
std::string mounts_line(const std::string &dir)
{
    // Matching " dir " with spaces on both sides keeps /x/mnt from matching /x/mnt2; when several
    // lines match, the last one listed is kept.
    std::istringstream in(slurp("/proc/mounts"));
    std::string line, found;
    while (std::getline(in, line))
        if (line.find(" " + dir + " ") != std::string::npos)
            found = line;
    return found;
}

} // namespace

// The rows show the rules: an empty text becomes "ro", "rw" is dropped unless the source is
// read-only, then "ro" is appended and forced is 1, and allow_other brings default_permissions.
// Example: ",,rw,,noexec," with readonly 1 loses its empty items and gives "rw,noexec,ro", forced
// 1.
TEST(FuseOpts, SettlesReadOnlyReadWriteAndPermissions)
{
    struct row {
        const char *in;
        int readonly;
        const char *out;
        int forced;
    } rows[] = {
        {"", 0, "ro", 0},
        {"", 1, "ro", 0},
        {"rw", 0, "", 0},
        {"rw", 1, "rw,ro", 1},
        {"rw,allow_other", 0, "allow_other,default_permissions", 0},
        {"rw,allow_other,default_permissions", 0, "allow_other,default_permissions", 0},
        {"allow_other", 0, "allow_other,ro,default_permissions", 0},
        {"rw,rw,noexec", 0, "noexec", 0},
        {"rw,ro", 0, "ro", 0},
        {",,rw,,noexec,", 1, "rw,noexec,ro", 1},
        {"allow_root", 0, "allow_root,ro", 0},
    };
    for (const row &r : rows) {
        char out[8192];
        // Starts at -1, so a settle that never writes forced fails the check.
        int forced = -1;
        ASSERT_EQ(fuse_opts_settle(r.in, r.readonly, out, sizeof(out), &forced), 0) << r.in;
        EXPECT_STREQ(out, r.out) << "[" << r.in << "] readonly=" << r.readonly;
        EXPECT_EQ(forced, r.forced) << r.in;
    }
}

// Items no mount takes stay in the text (libfuse's mount ignores them), each
// named once; the file system's own options are said to be fixed.
TEST(FuseOpts, IgnoredItemsAreNamedOnce)
{
    char out[8192];
    fd_capture err(2);
    ASSERT_EQ(fuse_opts_settle("rw,attr_timeout=1,nosuchopt,entry_timeout=3,max_read=4096,attr_timeout=1,"
                               "kernel_cache,attr_timeout,uid=abc,gid=0x1q,modules=subdir",
                               0, out, sizeof(out), nullptr),
              0);
    std::string log = err.stop();
    // Only "rw" is removed; every other item is kept in its order, repeats included.
    EXPECT_STREQ(out, "attr_timeout=1,nosuchopt,entry_timeout=3,max_read=4096,attr_timeout=1,kernel_cache,"
                      "attr_timeout,uid=abc,gid=0x1q,modules=subdir");
    // A value that is no number is said too (the item would not take it).
    for (const char *v : {"abc", "0x1q"})
        EXPECT_NE(log.find(std::string("max_write=131072); [") + v + "] is not a number either\n"), std::string::npos)
            << v << "\n" << log;
    size_t notes = 0;
    for (size_t at = log.find("is not a number either"); at != std::string::npos;
         at = log.find("is not a number either", at + 1))
        notes++;
    // Exactly two such notes, one for the uid value and one for the gid value.
    EXPECT_EQ(notes, 2u) << log;
    const std::string fixed = "] is ignored: the file system's own options (attr_timeout, entry_timeout, ...) are "
                              "fixed (use_ino,";
    struct {
        const char *item;
        const char *says;
    } rows[] = {
        {"attr_timeout=1", fixed.c_str()},
        {"entry_timeout=3", fixed.c_str()},
        {"kernel_cache", fixed.c_str()},
        {"nosuchopt", "] is not one FUSE knows; ignored"},
        {"attr_timeout", "] is not one FUSE knows; ignored"}, // without its value: no option at all
    };
    for (const auto &r : rows) {
        std::string line = std::string("mount option [") + r.item + r.says;
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << r.item << "\n" << log;
        // attr_timeout=1 appears twice in the input but is named only once.
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << r.item << " named twice";
    }
    EXPECT_EQ(log.find("max_read"), std::string::npos) << log;
    EXPECT_EQ(log.find("passed on"), std::string::npos) << log;
}

TEST(FuseOpts, TooLongResultIsRefused)
{
    // The 8-byte buffer cannot hold "noexec,nosuid" and its terminator; the call returns -1 and
    // leaves the buffer empty.
    char out[8];
    EXPECT_EQ(fuse_opts_settle("noexec,nosuid", 0, out, sizeof(out), nullptr), -1);
    EXPECT_STREQ(out, "");
}

TEST(FuseFsType, ReadsProcFilesystemsForm)
{
    tmp_dir t;
    struct row {
        const char *text;
        int type;
    } rows[] = {
        // "fuseblk" answers at once, even before a "fuse" line.
        {"nodev\tsysfs\n\tfuseblk\nnodev\tfuse\n", 3},
        {"nodev\tsysfs\nnodev\tfuse\nnodev\tfusectl\n", 2},
        {"nodev\tfusectl\n\text4\n", 0},
        {"", 0},
    };
    std::string f = t.sub("filesystems");
    for (const row &r : rows) {
        spit(f, r.text);
        // Points the lookup at the scratch file in place of /proc/filesystems.
        fuse_help_set_paths(f.c_str(), nullptr, nullptr);
        EXPECT_EQ(get_fuse_fstype(), r.type) << r.text;
    }
    fuse_help_set_paths(t.sub("missing").c_str(), nullptr, nullptr);
    fd_capture out(1);
    EXPECT_EQ(get_fuse_fstype(), 1);
    // The message names /proc/filesystems whatever path was set, and is written to standard output
    // with no newline.
    EXPECT_EQ(out.stop(), "Failed to open /proc/filesystems");
    fuse_help_set_paths(nullptr, nullptr, nullptr);
}

TEST(FuseFsType, ModuleLoaderRunsWithOneArgumentAndNoEnvironment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the loader only runs for root";
    tmp_dir t;
    std::string fs = t.sub("filesystems"), loader = t.sub("modprobe"), log = t.sub("loader.log");
    spit(fs, "nodev\tsysfs\n");
    // The stand-in loader records its arguments and environment, then
    // "loads" the module by listing it.
    spit(loader, "#!/bin/sh\necho \"args=$*\" > " + log + "\necho \"home=${HOME-unset}\" >> " + log +
                     "\nprintf 'nodev\\tfuse\\n' >> " + fs + "\n");
    chmod(loader.c_str(), 0755);
    fuse_help_set_paths(fs.c_str(), loader.c_str(), "/dev/fuse");
    EXPECT_EQ(fuse_module_ensure(), 2);
    // HOME is unset in the loader, which shows it runs without the test's environment.
    EXPECT_EQ(slurp(log), "args=fuse\nhome=unset\n");

    // Neither listed nor loadable: ten short waits, then the mount is tried
    // anyway with what there is.
    spit(fs, "nodev\tsysfs\n");
    fuse_help_set_paths(fs.c_str(), t.sub("no-modprobe").c_str(), "/dev/fuse");
    // Nothing listed and no loader to run gives 0.
    EXPECT_EQ(fuse_module_ensure(), 0);
    fuse_help_set_paths(nullptr, nullptr, nullptr);
}

TEST(FuseFsType, MissingDeviceIsMadeAsCharTenTwoTwentyNine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mknod of a device needs root";
    tmp_dir t;
    std::string dev = t.sub("fuse");
    fuse_help_set_paths(nullptr, nullptr, dev.c_str());
    // With umask 077 a node whose mode followed the mask would be 0600, so the 0666 checked below
    // shows the mask was cleared while the node was made.
    mode_t old = umask(077);
    fuse_module_ensure();
    umask(old);
    fuse_help_set_paths(nullptr, nullptr, nullptr);
    struct stat st;
    ASSERT_EQ(stat(dev.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // 10 and 229 are the standard major and minor numbers of /dev/fuse.
    EXPECT_EQ(major(st.st_rdev), 10u);
    EXPECT_EQ(minor(st.st_rdev), 229u);
    EXPECT_EQ(st.st_mode & 07777, 0666u) << "made with the mode mask cleared";
}

TEST(FuseMount, ServesUntilUnmountedFromOutside)
{
    if (!fuse_usable())
        GTEST_SKIP() << "needs root and /dev/fuse";
    tmp_dir t;
    served_mount m(t.sub("mnt"), "ro");
    ASSERT_EQ(m.marks, "mr");
    std::string line = mounts_line(m.dir);
    // user_id and group_id are 0 because the test runs as root.
    EXPECT_EQ(line, "/dev/fuse " + m.dir + " fuse ro,nosuid,nodev,relatime,user_id=0,group_id=0 0 0");
    EXPECT_EQ(slurp(m.dir + "/hello"), k_hello);
    // Read-only: the kernel refuses before asking the file system.
    int fd = open((m.dir + "/new").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EROFS);
    if (fd >= 0)
        close(fd);
    // A plain unmount, not a detach; the child's loop sees the mount end, and try_fuse_mount
    // returns.
    ASSERT_EQ(umount2(m.dir.c_str(), 0), 0);
    EXPECT_EQ(m.wait_exit(), 0) << "the loop ends and try_fuse_mount returns 0 (1: SIGPIPE no longer ignored)";
    EXPECT_EQ(fuse_mnt_is_fuse(m.dir.c_str()), 0);
}

TEST(FuseMount, OptionTextsReachTheKernel)
{
    if (!fuse_usable())
        GTEST_SKIP() << "needs root and /dev/fuse";
    struct row {
        const char *opts;
        const char *shown;
    } rows[] = {
        {"", "rw,nosuid,nodev,relatime,user_id=0,group_id=0"},
        {"rw,ro", "ro,nosuid,nodev,relatime,user_id=0,group_id=0"},
        {"allow_other,default_permissions", "rw,nosuid,nodev,relatime,user_id=0,group_id=0,default_permissions,allow_other"},
    };
    tmp_dir t;
    for (const row &r : rows) {
        // Every row mounts on the same directory; the served_mount of the previous row was
        // destroyed at the end of its iteration, and its mount was taken down.
        served_mount m(t.sub("mnt"), r.opts);
        ASSERT_EQ(m.marks, "mr") << r.opts;
        EXPECT_EQ(mounts_line(m.dir), "/dev/fuse " + m.dir + " fuse " + r.shown + " 0 0") << r.opts;
        EXPECT_EQ(umount2(m.dir.c_str(), 0), 0);
        EXPECT_EQ(m.wait_exit(), 0);
    }
}

TEST(FuseMount, RefusedOptionsMountNothing)
{
    if (!fuse_usable())
        GTEST_SKIP() << "needs root and /dev/fuse";
    tmp_dir t;
    std::string dir = t.sub("mnt");
    mkdir(dir.c_str(), 0755);
    struct fuse_operations ops = tiny_ops();
    // allow_other and allow_root together are refused before any kernel mount.
    fuse_mount_cfg_t cfg{"zkue", dir.c_str(), "allow_other,allow_root,noexec", nullptr, nullptr, nullptr};
    fd_capture err(2);
    EXPECT_EQ(try_fuse_mount(&ops, &cfg), -1);
    EXPECT_NE(err.stop().find("'allow_other' and 'allow_root' options are mutually exclusive"), std::string::npos);
    EXPECT_EQ(fuse_mnt_is_fuse(dir.c_str()), 0);
    // Nothing of the refused mount is kept open: the channel global stays null.
    EXPECT_EQ(g_fuse_chan, nullptr);
}

TEST(FuseMount, FailedReadyStepUnmounts)
{
    if (!fuse_usable())
        GTEST_SKIP() << "needs root and /dev/fuse";
    tmp_dir t;
    served_mount m(t.sub("mnt"), "ro", true);
    // Both callbacks still ran, so the failure comes after the kernel mount and must undo it.
    EXPECT_EQ(m.marks, "mr");
    EXPECT_EQ(m.wait_exit(), 3) << "try_fuse_mount returned -1 (4: SIGPIPE no longer ignored)";
    EXPECT_EQ(fuse_mnt_is_fuse(m.dir.c_str()), 0) << "nothing stays mounted";
}

TEST(FuseStale, OnlyADeadFuseMountIsRemoved)
{
    if (!fuse_usable())
        GTEST_SKIP() << "needs root and /dev/fuse";
    tmp_dir t;
    // A live FUSE mount stays.
    served_mount live(t.sub("live"), "ro");
    ASSERT_EQ(live.marks, "mr");
    // A live mount counts as in use, so it is not replaced.
    EXPECT_EQ(fuse_mnt_in_use(live.dir.c_str()), 1) << "a second mount there is refused";
    EXPECT_EQ(fuse_umount_stale(live.dir.c_str()), 0);
    EXPECT_EQ(fuse_mnt_is_fuse(live.dir.c_str()), 1);
    EXPECT_EQ(slurp(live.dir + "/hello"), k_hello);

    // Its daemon killed: the mount is dead and goes.
    served_mount dead(t.sub("dead"), "ro");
    ASSERT_EQ(dead.marks, "mr");
    // Killing the daemon leaves the kernel mount behind without a server; pid is cleared so the
    // destructor does not reap it twice.
    kill(dead.pid, SIGKILL);
    waitpid(dead.pid, nullptr, 0);
    dead.pid = -1;
    struct stat st;
    // ENOTCONN is how a FUSE mount with no daemon answers.
    EXPECT_EQ(stat(dead.dir.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(fuse_mnt_in_use(dead.dir.c_str()), 0) << "a dead mount is replaced";
    // Prepare removes the dead mount and leaves the plain directory underneath, which the stat
    // below confirms.
    EXPECT_EQ(fuse_mnt_dir_prepare(dead.dir.c_str()), 0);
    EXPECT_EQ(fuse_mnt_is_fuse(dead.dir.c_str()), 0);
    EXPECT_EQ(stat(dead.dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // Any other file system mounted there is never touched.
    std::string tmpfs = t.sub("tmpfs");
    mkdir(tmpfs.c_str(), 0755);
    ASSERT_EQ(mount("zk_test", tmpfs.c_str(), "tmpfs", 0, "size=1m"), 0);
    EXPECT_EQ(fuse_mnt_in_use(tmpfs.c_str()), 0);
    // Prepare succeeds without unmounting the tmpfs.
    EXPECT_EQ(fuse_mnt_dir_prepare(tmpfs.c_str()), 0);
    EXPECT_NE(mounts_line(tmpfs).find(" tmpfs "), std::string::npos);
    EXPECT_EQ(fuse_mnt_is_fuse(tmpfs.c_str()), 0);
    umount2(tmpfs.c_str(), MNT_DETACH);
}

TEST(FuseStale, DeadMountIsFoundByRelativeAndLinkedNames)
{
    if (!fuse_usable())
        GTEST_SKIP() << "needs root and /dev/fuse";
    tmp_dir t;
    mkdir(t.sub("real").c_str(), 0755);
    // The symlink target is relative, so "link" resolves to t.path/real.
    ASSERT_EQ(symlink("real", t.sub("link").c_str()), 0);
    served_mount dead(t.sub("real/dead"), "ro");
    ASSERT_EQ(dead.marks, "mr");
    kill(dead.pid, SIGKILL);
    waitpid(dead.pid, nullptr, 0);
    dead.pid = -1;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Moves into the temporary directory so the names below are relative to it.
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    // The kernel lists the mount under its absolute, resolved name.
    for (const char *name : {"real/dead", "./real/../real/dead/", "link/dead"})
        EXPECT_EQ(fuse_mnt_is_fuse(name), 1) << name;
    // The parent directory of the mount is not itself a FUSE mount.
    EXPECT_EQ(fuse_mnt_is_fuse("real"), 0);
    EXPECT_EQ(fuse_mnt_dir_prepare("link/dead"), 0);
    EXPECT_EQ(fuse_mnt_is_fuse("real/dead"), 0);
    // Restores the working directory for the tests that follow.
    EXPECT_EQ(chdir(cwd), 0);
    struct stat st;
    ASSERT_EQ(stat(dead.dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(FuseStale, PrepareMakesMissingParents)
{
    // Needs neither root nor /dev/fuse, so this test always runs.
    tmp_dir t;
    std::string dir = t.sub("a/b/c");
    ASSERT_EQ(fuse_mnt_dir_prepare(dir.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(fuse_mnt_dir_prepare(dir.c_str()), 0) << "an existing directory is fine";
    spit(t.sub("file"), "x");
    // A regular file in the path cannot become a directory, so prepare returns -1.
    EXPECT_EQ(fuse_mnt_dir_prepare((t.sub("file") + "/sub").c_str()), -1);
}
