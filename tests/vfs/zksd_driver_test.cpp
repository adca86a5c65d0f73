// The zksd driver through the virtual file system, against the project's
// zksd test server (plain and TLS): mounts and the version floor, read-only
// servers, the path operations, what a broken connection does with and
// without open files, and whose error record a failure lands in.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "capture.h"
#include "liblog/log2.h"
#include "libvfs/vfs_imp.h"
#include "vfs_test_util.h"
#include "zksd/zksd_test_util.h"

using namespace vfs_test;
using zksd_test::server;

namespace {

class ZksdDriver : public VfsFixture {
  protected:
    void TearDown() override
    {
        if (mnt)
            vfs_umount(mnt);
        mnt = nullptr;
        srv.reset();
        VfsFixture::TearDown();
    }
    // Starts a server with these switches (the served directory holds "d",
    // the directory the mounts use as their root).
    server &start(std::vector<std::string> extra = {})
    {
        unsetenv("http_proxy");
        unsetenv("ZK_PROXY_FILE");
        srv = std::make_unique<server>(extra);
        std::filesystem::create_directories(srv->path("d"));
        return *srv;
    }
    std::string url(const std::string &query = "", const std::string &scheme = "zkp") const
    {
        return scheme + "://u:p@127.0.0.1:" + std::to_string(srv->port) + "/d?read_timeout=3&connect_timeout=2" +
               (query.empty() ? "" : "&" + query);
    }
    vfs_mount_ctx *zmount(const std::string &u)
    {
        vperror_t err{};
        mnt = vfs_mount(u.c_str(), &err);
        EXPECT_NE(mnt, nullptr) << vperror_str(&err);
        return mnt;
    }
    std::string on_server(const std::string &p) const { return srv->path("d" + p); }
    // Requests of command cmd logged from index `from` on.
    size_t sent(int cmd, size_t from = 0) const { return srv->count(cmd, from); }
    size_t connects() const
    {
        size_t n = 0;
        std::ifstream in(srv->log);
        std::string line;
        while (std::getline(in, line))
            n += line.find("\"event\": \"connect\"") != std::string::npos;
        return n;
    }

    std::unique_ptr<server> srv;
};

enum { CMD_IOCTL2 = 8, CMD_OPEN = 10, CMD_CLOSE = 11, CMD_READ = 12, CMD_OPEN2 = 25 };

// Standard error (where the log goes) at a given level while it lives.
struct log_capture {
    explicit log_capture(const char *level) { log2_set_level_str(nullptr, level); }
    ~log_capture() { log2_set_level_str(nullptr, "info"); }
    std::string text() { return cap.stop(); }
    fd_capture cap;
};

// Whether some logged request's text holds `what`.
bool l_text_has(const std::vector<zksd_test::logged> &v, const std::string &what)
{
    for (auto &l : v)
        if (l.text.find(what) != std::string::npos)
            return true;
    return false;
}

std::string read_all(vfs_handle *h)
{
    std::string out;
    char buf[65536];
    int64_t n, off = 0;
    while ((n = vfs_read(h, buf, sizeof(buf), off)) > 0) {
        out.append(buf, (size_t)n);
        off += n;
    }
    return out;
}

} // namespace

// Servers below 1.5.2 are refused; recovery is asked for from 1.5.4 on
// (versions compare part by part: 1.5.10 is above 1.5.4).
TEST_F(ZksdDriver, VersionFloorAndAutoReconnect)
{
    struct row {
        const char *ver;
        bool mounts;
        bool recovery;
    } rows[] = {
        {"1.5.1", false, false}, {"1.4.9", false, false}, {"1.5.2", true, false},
        {"1.5.3", true, false},  {"1.5.4", true, true},   {"1.5.10", true, true},
    };
    for (const row &r : rows) {
        start({"--version", r.ver});
        vperror_t err{};
        mount_guard m(vfs_mount(url().c_str(), &err));
        EXPECT_EQ(m.m != nullptr, r.mounts) << r.ver;
        if (!r.mounts) {
            EXPECT_EQ(err.code, -1) << r.ver;
            EXPECT_STREQ(err.msg, "not supported, please upgrade zksd to the latest version");
        }
        bool prepared = false;
        for (auto &l : srv->requests())
            prepared |= l.cmd == CMD_IOCTL2 && (l.code == 101 || l.code == 102);
        EXPECT_EQ(prepared, r.recovery) << r.ver;
    }
}

TEST_F(ZksdDriver, ReadOnlyServerAndRefusedLogin)
{
    start({"--readonly"});
    ASSERT_TRUE(zmount(url()));
    uint32_t ro = 0;
    EXPECT_EQ(vfs_get_readonly(mnt, &ro), 0);
    EXPECT_EQ(ro, 1u);
    EXPECT_LT(vfs_mkdir(mnt, "/x", 0755), 0);
    vfs_umount(mnt);
    mnt = nullptr;

    start();
    ASSERT_TRUE(zmount(url()));
    EXPECT_EQ(vfs_get_readonly(mnt, &ro), 0);
    EXPECT_EQ(ro, 0u);

    vperror_t err{};
    std::string bad = "zkp://u:wrong@127.0.0.1:" + std::to_string(srv->port) + "/d?read_timeout=3";
    EXPECT_EQ(vfs_mount(bad.c_str(), &err), nullptr);
    EXPECT_NE(err.code, 0);
}

// A shadow copy is asked for only of a Windows server and only with the
// "vss" flag; when the server cannot make one, the mount fails.
TEST_F(ZksdDriver, ShadowCopyOnlyForWindowsWithTheFlag)
{
    struct row {
        const char *plat, *flags;
        bool asked, mounts;
    } rows[] = {
        {"linux", "vss", false, true},
        {"windows", "", false, true},
        {"windows", "rw", false, true},
        {"windows", "vss", true, false}, // the test server makes no shadow copies
    };
    for (const row &r : rows) {
        start({"--plat", r.plat});
        vperror_t err{};
        mount_guard m(vfs_mount(url(std::string("flags=") + r.flags).c_str(), &err));
        EXPECT_EQ(m.m != nullptr, r.mounts) << r.plat << " " << r.flags << " " << vperror_str(&err);
        bool asked = false;
        for (auto &l : srv->requests())
            asked |= l.cmd == CMD_IOCTL2 && l.code == 10111;
        EXPECT_EQ(asked, r.asked) << r.plat << " " << r.flags;
        if (r.asked) {
            EXPECT_TRUE(l_text_has(srv->requests(), "d:\\")) << "drive of the path /d";
        }
    }
}

// Every path operation and the file calls, on a plain and on a TLS mount,
// checked on the server's disk.
TEST_F(ZksdDriver, PathOperationsPlainAndTls)
{
    for (const char *scheme : {"zkp", "zkps"}) {
        SCOPED_TRACE(scheme);
        zk_test::temp_dir certs("zk_zkcert");
        std::vector<std::string> sw;
        if (!strcmp(scheme, "zkps")) {
            ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                         certs.path + "/k.pem -out " + certs.path + "/c.pem -days 2 -subj /CN=127.0.0.1 2>/dev/null"),
                      0);
            sw = {"--cert", certs.path + "/c.pem", "--key", certs.path + "/k.pem"};
        }
        start(sw);
        ASSERT_TRUE(zmount(url("", scheme)));
        ASSERT_EQ(vfs_set_mnt_dir(mnt, "/mnt/z"), 0);

        // A file larger than one block, written and read back.
        std::string data(3 * 1024 * 1024 + 17, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (char)(i * 131 + i / 4099);
        vfs_handle *h = vfs_open2(mnt, "/f.bin", PL_O_CREAT | PL_O_WRONLY | PL_O_TRUNC, 0644);
        ASSERT_TRUE(h) << vfs_errstr(mnt);
        EXPECT_EQ(vfs_write(h, data.data(), data.size(), 0), (int64_t)data.size());
        EXPECT_EQ(vfs_close(h), 0);
        EXPECT_EQ(slurp(on_server("/f.bin")), data);
        h = vfs_open(mnt, "/f.bin", OS_FILE_READ);
        ASSERT_TRUE(h);
        EXPECT_TRUE(read_all(h) == data);
        os_file_stat_t st{};
        EXPECT_EQ(vfs_fstat(h, &st), 0);
        EXPECT_EQ(st.size, data.size());
        EXPECT_EQ(vfs_close(h), 0);

        EXPECT_EQ(vfs_mkdir(mnt, "/sub", 0750), 0);
        EXPECT_EQ(vfs_rename(mnt, "/f.bin", "/sub/g.bin", 1), 0);
        EXPECT_TRUE(std::filesystem::exists(on_server("/sub/g.bin")));
        EXPECT_EQ(vfs_symlink(mnt, "g.bin", "/sub/l"), 0);
        char link[64] = "";
        EXPECT_EQ(vfs_readlink(mnt, "/sub/l", link, sizeof(link)), 5);
        EXPECT_STREQ(link, "g.bin");
        EXPECT_EQ(run("readlink " + q(on_server("/sub/l"))), "g.bin");
        EXPECT_EQ(vfs_link(mnt, "/sub/g.bin", "/hard"), 0);
        EXPECT_EQ(vfs_truncate(mnt, "/hard", 10), 0);
        EXPECT_EQ(vfs_chmod(mnt, "/hard", 0600), 0);
        EXPECT_EQ(vfs_stat(mnt, "/sub/g.bin", &st), 0);
        EXPECT_EQ(st.size, 10u);
        EXPECT_EQ(run("stat -c %a " + q(on_server("/sub/g.bin"))), "600");
        EXPECT_EQ(vfs_lstat(mnt, "/sub/l", &st), 0);
        EXPECT_EQ(vfs_stat(mnt, "/nope", &st), -1);
        EXPECT_EQ(vfs_errno(mnt), ENOENT);

        os_file_times_t t{{1000000000, 0}, {1200000000, 500}, {0, 0}};
        EXPECT_EQ(vfs_utime(mnt, "/hard", &t), 0);
        EXPECT_EQ(run("stat -c %Y " + q(on_server("/hard"))), "1200000000");

        // Attributes: the length alone, the value, a buffer too small.
        EXPECT_EQ(vfs_setxattr(mnt, "/hard", "user.k", "value", 5, 0), 0);
        char val[16] = "";
        EXPECT_EQ(vfs_getxattr(mnt, "/hard", "user.k", nullptr, 0), 5);
        EXPECT_EQ(vfs_getxattr(mnt, "/hard", "user.k", val, sizeof(val)), 5);
        EXPECT_EQ(std::string(val, 5), "value");
        EXPECT_EQ(vfs_getxattr(mnt, "/hard", "user.k", val, 3), -1);
        EXPECT_EQ(vfs_errno(mnt), ERANGE);
        char list[64] = "";
        EXPECT_EQ(vfs_listxattr(mnt, "/hard", list, sizeof(list)), 7);
        EXPECT_STREQ(list, "user.k");
        EXPECT_EQ(vfs_removexattr(mnt, "/hard", "user.k"), 0);
        EXPECT_LT(vfs_getxattr(mnt, "/hard", "user.k", val, sizeof(val)), 0);

        // Listing.
        vfs_handle *d = vfs_opendir(mnt, "/sub");
        ASSERT_TRUE(d);
        std::set<std::string> names;
        while (os_dir_entry_t *e = vfs_readdir(d))
            names.insert(e->name);
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(vfs_closedir(d), 0);
        EXPECT_TRUE(names.count("g.bin") && names.count("l")) << names.size();

        os_volume_info_t vi{};
        EXPECT_EQ(vfs_statfs(mnt, &vi), 0);
        EXPECT_GT(vi.total_bytes, 0u);
        uint64_t sv[11] = {};
        EXPECT_EQ(vfs_statvfs(mnt, "/", sv), 0);

        EXPECT_EQ(vfs_unlink(mnt, "/sub/l"), 0);
        EXPECT_EQ(vfs_unlink(mnt, "/sub/g.bin"), 0);
        EXPECT_EQ(vfs_rmdir(mnt, "/sub"), 0);
        EXPECT_FALSE(std::filesystem::exists(on_server("/sub")));

        // Names are data, but none climbs out of the mount's root.
        spit(srv->path("outside"), "secret");
        EXPECT_EQ(vfs_open(mnt, "/../outside", OS_FILE_READ), nullptr);
        EXPECT_EQ(vfs_stat(mnt, "/a/../../outside", &st), -1);
        EXPECT_EQ(vfs_errcode(mnt), VERR_ACCESS_DENIED);
        // A backslash is a byte of a name: creating "d\\x" makes that file
        // beside the directory "d", never a file inside it.
        EXPECT_EQ(vfs_mkdir(mnt, "/d", 0700), 0);
        h = vfs_open2(mnt, "/d\\x", PL_O_CREAT | PL_O_WRONLY | PL_O_TRUNC, 0644);
        ASSERT_TRUE(h) << vfs_errstr(mnt);
        EXPECT_EQ(vfs_write(h, "y", 1, 0), 1);
        EXPECT_EQ(vfs_close(h), 0);
        EXPECT_EQ(slurp(on_server("/d\\x")), "y");
        EXPECT_FALSE(std::filesystem::exists(on_server("/d/x")));
        EXPECT_EQ(vfs_stat(mnt, "/d\\x", &st), 0);
        EXPECT_EQ(st.size, 1u);

        vfs_umount(mnt);
        mnt = nullptr;
    }
}

TEST_F(ZksdDriver, CodesOutsideTheTableAndActivityQueries)
{
    start();
    ASSERT_TRUE(zmount(url()));
    int64_t t0 = vfs_get_last_activity(mnt);
    EXPECT_GT(t0, 0);
    usleep(20000);
    EXPECT_EQ(vfs_get_need_reopen(mnt), 0);
    EXPECT_EQ(vfs_get_last_activity(mnt), t0); // the queries are no activity
    os_dir_entry_t e{};
    log_capture cap("info");
    EXPECT_EQ(vfs_get_entry(mnt, "/", 1, &e), -1);
    EXPECT_NE(cap.text().find("unspport cmd=58"), std::string::npos);
    os_file_stat_t st{};
    EXPECT_EQ(vfs_stat(mnt, "/", &st), 0);
    EXPECT_GT(vfs_get_last_activity(mnt), t0);
}

// Nothing open: after the connection dropped, the opens (open2 included),
// opendir, statfs and path stat reconnect once and succeed.
TEST_F(ZksdDriver, IdleMountReconnectsForOpensAndStat)
{
    struct row {
        const char *name;
        int cmd;
        std::function<bool(vfs_mount_ctx *)> call;
    } rows[] = {
        {"open", CMD_OPEN, [](vfs_mount_ctx *m) {
             vfs_handle *h = vfs_open(m, "/f", OS_FILE_READ);
             return h && vfs_close(h) == 0;
         }},
        {"open2", CMD_OPEN2, [](vfs_mount_ctx *m) {
             vfs_handle *h = vfs_open2(m, "/f", PL_O_RDONLY, 0);
             return h && vfs_close(h) == 0;
         }},
        {"opendir", 41, [](vfs_mount_ctx *m) {
             vfs_handle *d = vfs_opendir(m, "/");
             return d && vfs_closedir(d) == 0;
         }},
        {"statfs", 5, [](vfs_mount_ctx *m) {
             os_volume_info_t vi{};
             return vfs_statfs(m, &vi) == 0;
         }},
        {"stat", 7, [](vfs_mount_ctx *m) {
             os_file_stat_t st{};
             return vfs_stat(m, "/f", &st) == 0 && st.size == 2;
         }},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // 1.5.3: the client has no recovery of its own, the driver must do it.
        start({"--version", "1.5.3", "--drop-before", "1:" + std::to_string(r.cmd)});
        spit(on_server("/f"), "hi");
        ASSERT_TRUE(zmount(url()));
        EXPECT_TRUE(r.call(mnt)) << vfs_errstr(mnt);
        EXPECT_EQ(connects(), 2u);
        EXPECT_EQ(vfs_get_need_reopen(mnt), 0);
        vfs_umount(mnt);
        mnt = nullptr;
    }
}

// A path operation that does not reconnect leaves the volume as it is; the
// next statfs reconnects. A root that is gone (-102) does not.
TEST_F(ZksdDriver, ReconnectOnlyWhereItHelps)
{
    start({"--version", "1.5.3", "--drop-before", "1:8"});
    ASSERT_TRUE(zmount(url()));
    char buf[16];
    EXPECT_EQ(vfs_readlink(mnt, "/x", buf, sizeof(buf)), -1);
    EXPECT_EQ(connects(), 1u);
    EXPECT_EQ(vfs_get_need_reopen(mnt), 0);
    os_volume_info_t vi{};
    EXPECT_EQ(vfs_statfs(mnt, &vi), 0);
    EXPECT_EQ(connects(), 2u);
    EXPECT_EQ(vfs_create_file(mnt, "/x"), 0);
    EXPECT_TRUE(std::filesystem::exists(on_server("/x")));
    vfs_umount(mnt);
    mnt = nullptr;

    start({"--version", "1.5.3", "--drop-before", "2:41"});
    std::string gone = "zkp://u:p@127.0.0.1:" + std::to_string(srv->port) + "/gone?read_timeout=3";
    ASSERT_TRUE(zmount(gone));
    EXPECT_EQ(vfs_statfs(mnt, &vi), -1);
    EXPECT_EQ(vfs_errcode(mnt), VERR_FILE_NOT_FOUND);
    EXPECT_EQ(connects(), 1u);
    // A failed opendir opens nothing: the next one, whose connection breaks
    // under it, still finds the volume idle and reconnects.
    EXPECT_EQ(vfs_opendir(mnt, "/missing"), nullptr);
    EXPECT_EQ(vfs_errcode(mnt), VERR_FILE_NOT_FOUND);
    std::filesystem::create_directories(srv->path("gone"));
    vfs_handle *d = vfs_opendir(mnt, "/");
    EXPECT_NE(d, nullptr) << vfs_errstr(mnt);
    EXPECT_EQ(connects(), 2u);
    EXPECT_EQ(vfs_get_need_reopen(mnt), 0);
    if (d)
        vfs_closedir(d);
}

// With a file open a time-out makes the volume need a reopen: the next read
// fails at once without a request, the close still reaches the server.
TEST_F(ZksdDriver, TimeoutWithFileOpenNeedsReopen)
{
    // Only the read waits past the time-out (3 s: a loaded machine needs
    // that much for the log-in).
    start({"--version", "1.5.3", "--delay-ms", "8000:12"});
    spit(on_server("/f"), std::string(1000, 'x'));
    ASSERT_TRUE(zmount("zkp://u:p@127.0.0.1:" + std::to_string(srv->port) + "/d?read_timeout=3"));
    vfs_handle *h = vfs_open(mnt, "/f", OS_FILE_READ);
    ASSERT_TRUE(h);
    log_capture cap("dbg");
    char buf[100];
    EXPECT_EQ(vfs_read(h, buf, sizeof(buf), 0), -1);
    EXPECT_EQ(vfs_errcode(h), VERR_TIMEOUT);
    EXPECT_NE(cap.text().find("fcount=1 dcount=0 error: need reopen!!"), std::string::npos) << cap.text();
    EXPECT_EQ(vfs_get_need_reopen(mnt), 1);
    size_t before = srv->size();
    // Refused without a request, with EIO and what broke the volume.
    EXPECT_EQ(vfs_read(h, buf, sizeof(buf), 200), -1);
    EXPECT_EQ(vfs_errcode(h), VERR_DEV_IO_ERROR);
    EXPECT_EQ(vfs_errno(h), EIO);
    EXPECT_NE(std::string(vfs_errstr(h)).find("read data timeout (-40)"), std::string::npos) << vfs_errstr(h);
    os_file_stat_t st{};
    EXPECT_EQ(vfs_stat(mnt, "/f", &st), -1);
    EXPECT_EQ(vfs_errno(mnt), EIO);
    EXPECT_EQ(vfs_opendir(mnt, "/"), nullptr);
    EXPECT_EQ(srv->size(), before);
    // The close reaches the client, which no longer uses a connection whose
    // reply came late: the late reply is never read as another's.
    vfs_close(h);
    EXPECT_EQ(srv->size(), before);
}

// A failure belongs to the thread whose call failed: the other thread's
// successful calls meanwhile (the heartbeat's probes) never wipe it.
TEST_F(ZksdDriver, ErrorRecordBelongsToTheFailingCall)
{
    start();
    ASSERT_TRUE(zmount(url()));
    std::atomic<bool> stop{false};
    std::atomic<int> probes{0}, bad_probes{0};
    std::thread t([&] {
        while (!stop) {
            os_volume_info_t vi{};
            if (vfs_statfs(mnt, &vi) != 0 || vfs_errcode(mnt) != 0)
                bad_probes++;
            probes++;
        }
    });
    int wrong = 0;
    for (int i = 0; i < 100 || probes.load() < 20; i++) {
        os_file_stat_t st{};
        if (vfs_stat(mnt, "/missing", &st) != -1 || vfs_errcode(mnt) != VERR_FILE_NOT_FOUND ||
            vfs_errno(mnt) != ENOENT)
            wrong++;
        if (i > 5000)
            break;
    }
    stop = true;
    t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(bad_probes.load(), 0);
    EXPECT_GE(probes.load(), 20);
}
