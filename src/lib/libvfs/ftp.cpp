// The "ftp" driver: mounts a directory of an FTP server ("ftp://user:pwd@host
// :port/dir"). One control connection per mount carries every command; each
// file transfer and each listing gets a passive data connection of its own.
//
// Files are streams: a handle keeps its position, a read there goes on with
// the transfer, a read elsewhere restarts it there (REST); uploads (STOR,
// APPE) take writes only at their position. The control connection serves
// one transfer at a time, so a command for anything else first ends the
// transfer in progress (its data connection closed, its final reply read):
// a download starts again where it stood at its next read, an upload goes on
// with APPE at its next write. An upload that failed in any part (a data
// write refused, cut short or stalled, a lost connection, a final reply
// other than 226/250 or none at all) stays failed: every later write, flush,
// fsync and close of its handle reports it (ENOSPC when the server said 452
// or 552, EIO otherwise), and no write ever answers a short count. Listings
// use MLSD, which the server must offer (checked at mount); a path's stat is
// read from its parent's listing, what listings said being kept for a second
// (meta_cache.h). A listing is parsed as it comes and capped (k_list_max);
// a listing, and each read or write call of a transfer, that goes slower
// than the least pace (k_grace_ms, k_min_rate) is cut off with EIO: the
// mount's one thread never waits on a trickling server for long.
//
// A control connection that the server closed while idle (421), or that
// holds a reply nobody asked for, is made again (logged in anew) before the
// next command; a reply out of step (a second preliminary reply where the
// final one is due) leaves it to be made again. What cannot be recovered
// fails with EIO.
//
// The URL's path is the mount's root: every path is joined to it, and a name
// holding CR or LF, or a ".." step, is refused before anything is sent.
// Every slot takes the mount's mutex, so the driver may be called from any
// thread. Every failure fills the calling thread's error record.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "libnet/libnet.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url.h"
#include "libpal/vfile/os_file2.h"
#include "liblog/log2.h"
#include "libvfs/ftp_proto.h"
#include "libvfs/meta_cache.h"
#include "libvfs/vfs_imp.h"

namespace {

constexpr int32_t k_timeout_ms = 2000;      // connects, replies and transfers
constexpr int32_t k_login_wait_ms = 10000; // the reply to PASS
constexpr int32_t k_end_wait_ms = 10000;   // an upload's final reply (the server writes out first)
constexpr size_t k_line_size = 4096;        // one control line
constexpr size_t k_reply_max = 64 * 1024;   // all lines of one reply
constexpr size_t k_cmd_size = 4096;         // one command with its CRLF
// What one listing may cost: the bytes read plus the room of the entries
// they made. A bigger one is refused, never read to its end.
constexpr size_t k_list_max = 64u << 20;
constexpr size_t k_io_max = 1u << 30;       // largest single transfer call
// The pace of a data connection: a listing, or one read or write call of a
// transfer, may take k_grace_ms, then must average at least k_min_rate
// bytes a second. A server that trickles (a few bytes now and then, never
// a whole time-out of silence) would hold the mount's one thread for ever.
constexpr uint64_t k_grace_ms = 10000;
constexpr uint64_t k_min_rate = 16 * 1024;
constexpr int k_default_port = 21;
// The password of an anonymous login (and of a user given without one).
constexpr const char *k_anon_pwd = "zkue@localhost";

struct ftp_file;

struct ftp_mnt {
    net_conn ctrl{};
    int32_t data_connect_timeout = k_timeout_ms;
    int32_t transfer_timeout = k_timeout_ms;
    vfs_mount_ctx *mnt = nullptr;
    std::mutex mu;
    std::string host;
    int port = k_default_port;
    os_ipaddr peer{};     // the control connection's peer: data connections go there
    std::string user, pwd;
    std::string root;     // "" or "/dir" (no '/' at the end)
    bool feat_mlsd = false; // FEAT offered MLST / MLSD
    bool up = false;      // the control connection is logged in and in step
    ftp_file *active = nullptr; // the handle whose transfer holds the connection
    std::vector<ftp_file *> uploads; // open upload handles
    // What listings said about entries (server paths), for stats.
    vfs_mcache *mc = nullptr;
    uint32_t uid = 0, gid = 0;
    int64_t mounted_at = -1; // the root's times

    ftp_mnt() = default;
    ftp_mnt(const ftp_mnt &) = delete;
    ftp_mnt &operator=(const ftp_mnt &) = delete;
    ~ftp_mnt() { vfs_mcache_free(mc); }
};

struct ftp_file {
    uint32_t write = 0;   // 1: an upload handle, 0: a download handle
    int64_t flen = -1;    // from SIZE; -1 when unknown
    net_conn data{};      // open while `open`
    ftp_mnt *m = nullptr;
    std::string path;     // server path
    int64_t pos = 0;      // stream position
    bool open = false;    // a transfer is running: data connection up, final reply due
    bool append = false;  // opened for appending
    bool stored = false;  // the server's file holds this handle's bytes up to pos: go on with APPE
    bool replace = false; // truncated to 0 before its upload began: the end stores an empty file
    int err = 0;          // an upload that failed: its status, reported by every later call
    std::string err_msg;
};

struct ftp_dir {
    ftp_mnt *m = nullptr;
    std::string dir; // server path
    std::vector<ftp_entry> entries;
    size_t next = 0;
    os_dir_entry_t ent{};
};

// The entry at server path `path` changed through the mount: what the
// listings said about it and its directory goes.
void changed(ftp_mnt *m, const std::string &path)
{
    vfs_mcache_forget(m->mc, path.c_str());
    vfs_mcache_parent_changed(m->mc, path.c_str());
}

// ---- errors ------------------------------------------------------------------------------

int fail_imp(int line, const char *func, int code, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
int fail_imp(int line, const char *func, int code, const char *fmt, ...)
{
    char msg[VPERROR_MSG_SIZE];
    va_list va;
    va_start(va, fmt);
    vsnprintf(msg, sizeof msg, fmt, va);
    va_end(va);
    vperror_set(vfs_err_rec(), __FILE__, line, func, code, "%s", msg);
    return -1;
}
// Records {code, message} in the calling thread's record; -1.
#define FAIL(code, ...) fail_imp(__LINE__, __func__, (code), __VA_ARGS__)

// The status of a reply code or of ftp_reply's failure during the login.
// A lost connection is an I/O error (EIO), never a status without an errno
// of its own (which the caller would see as EPERM).
int reply_status(int r)
{
    switch (r) {
    case 550: return VERR_FILE_NOT_FOUND;
    case 530: return VERR_ACCESS_DENIED;
    case 452:
    case 552: return VERR_DISK_FULL;
    case 0: return VERR_TIMEOUT;
    case -1: return VERR_DEV_IO_ERROR;
    case -2: return VERR_NET_PROTOCOL_ERROR;
    default: return VERR_DEV_IO_ERROR;
    }
}

// The same for a command after the login, where 530 ("not logged in")
// means that the server ended the session, not that the caller may not.
int cmd_status(int r) { return r == 530 ? VERR_DEV_IO_ERROR : reply_status(r); }

// Records the failure of command `what` answered r (text: the reply, may be
// empty); -1.
#define FAIL_REPLY(what, r, text) \
    fail_imp(__LINE__, __func__, cmd_status(r), "%s: %s", (what), reply_text((r), (text)).c_str())
std::string reply_text(int r, const std::string &text)
{
    if (r == 0)
        return "read data timeout";
    if (r == -1)
        return "read data net error";
    if (r == -2)
        return "reply out of protocol";
    std::string t = text.empty() ? std::to_string(r) : text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' '))
        t.pop_back();
    return t;
}

void clear_rec() { vperror_set(vfs_err_rec(), __FILE__, __LINE__, __func__, 0, nullptr); }

bool ok_end(int r) { return r == 226 || r == 250; }

// The clock of one listing or transfer call (see k_grace_ms).
struct pace {
    uint64_t start = os_clock_ms();
    // true when `bytes` came (or went) too slowly to go on waiting.
    bool too_slow(uint64_t bytes) const { return os_clock_ms() - start > k_grace_ms + bytes * 1000 / k_min_rate; }
    uint64_t ms() const { return os_clock_ms() - start; }
};

// The status an upload that failed with reply (or ftp_reply result) r
// reports: no space where the server said so, an I/O error otherwise.
int upload_status(int r) { return r == 452 || r == 552 ? VERR_DISK_FULL : VERR_DEV_IO_ERROR; }
bool preliminary(int r) { return r >= 100 && r < 200; }

// ---- control connection -------------------------------------------------------------------

int ftp_reply_lines(ftp_mnt *m, std::string *text);

// Reads one reply (all its lines); text, when given, receives every line
// with a '\n' after each. The code; 0 when nothing came in time, -1 on a
// connection error, -2 for a line that is no reply, or for a preliminary
// (1xx) reply when a final one is due (final_due): the 1xx of a command
// answered twice, whose final reply would then be taken for the answer to
// the next command. Anything but a code leaves the connection out of step
// (m->up cleared), and so do 421 (the server closes the connection) and
// 530 (the session is over).
int ftp_reply(ftp_mnt *m, std::string *text, bool final_due = true);
int ftp_reply(ftp_mnt *m, std::string *text, bool final_due)
{
    const int code = ftp_reply_lines(m, text);
    if (code == 421 || code == 530)
        m->up = false;
    if (final_due && preliminary(code)) {
        LOG_ERR(VFS_TAG, "preliminary reply %d where a final one was due: out of step\n", code);
        m->up = false;
        return -2;
    }
    return code;
}

// The lines of one reply, for ftp_reply.
int ftp_reply_lines(ftp_mnt *m, std::string *text)
{
    char line[k_line_size];
    int first = -1;
    size_t total = 0;
    for (;;) {
        errno = 0;
        int n = net_gets(&m->ctrl, line, sizeof line);
        if (n < 0 && errno == EMSGSIZE) {
            LOG_ERR(VFS_TAG, "reply line longer than %zu bytes\n", k_line_size - 1);
            m->up = false;
            return -2;
        }
        if (n <= 0) {
            LOG_DBG(VFS_TAG, "ftp_reply net_gets ret=%d\n", n);
            m->up = false;
            return n;
        }
        total += (size_t)n + 1;
        if (total > k_reply_max) {
            LOG_ERR(VFS_TAG, "reply longer than %zu bytes\n", k_reply_max);
            m->up = false;
            return -2;
        }
        if (text) {
            *text += line;
            *text += '\n';
        }
        int more = 0;
        int code = ftp_reply_line(line, &more);
        if (first < 0) {
            if (code < 0) {
                LOG_ERR(VFS_TAG, "reply [%s] error\n", line);
                m->up = false;
                return -2;
            }
            first = code;
            if (!more)
                return code;
            continue;
        }
        // Lines in between are text, whatever they start with.
        if (code == first && !more)
            return code;
    }
}

// Sends one command (CR and LF are never part of what a caller formats,
// see full_path) and reads its reply as ftp_reply does; -1 when the
// command does not fit or cannot be written.
int ftp_vcmd(ftp_mnt *m, std::string *text, bool final_due, const char *fmt, va_list va)
{
    if (fmt) {
        char cmd[k_cmd_size];
        int n = vsnprintf(cmd, sizeof cmd - 2, fmt, va);
        if (n < 0 || (size_t)n >= sizeof cmd - 2)
            return -1;
        if (strncmp(cmd, "PASS ", 5) == 0)
            LOG_VERB(VFS_TAG, "> PASS ****\n");
        else
            LOG_VERB(VFS_TAG, "> %s\n", cmd);
        memcpy(cmd + n, "\r\n", 2);
        if (net_write(&m->ctrl, cmd, (size_t)n + 2) != n + 2) {
            m->up = false;
            return -1;
        }
    }
    return ftp_reply(m, text, final_due);
}

// A command whose reply is final (printf-style), see ftp_vcmd.
int ftp_cmd(ftp_mnt *m, std::string *text, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int ftp_cmd(ftp_mnt *m, std::string *text, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int r = ftp_vcmd(m, text, true, fmt, va);
    va_end(va);
    return r;
}

// A command that opens a transfer: its first reply may be preliminary.
int ftp_xfer_cmd(ftp_mnt *m, std::string *text, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int ftp_xfer_cmd(ftp_mnt *m, std::string *text, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    int r = ftp_vcmd(m, text, false, fmt, va);
    va_end(va);
    return r;
}

// Connects the control connection and logs in. 0, or -1 with err filled
// (nothing stays open).
int ftp_login(ftp_mnt *m, vperror_t *err)
{
    net_close(&m->ctrl);
    m->ctrl = net_conn{};
    net_opts o{};
    o.connect_timeout = m->data_connect_timeout;
    os_socket_t s = sock_tcp_connect(m->host.c_str(), m->port, &o, err);
    if (!s) {
        LOG_ERR(VFS_TAG, "connet %s:%d failed\n", m->host.c_str(), m->port);
        return -1;
    }
    m->ctrl.type = NET_TCP_TYPE;
    m->ctrl.handle = s;
    m->ctrl.timeout = m->transfer_timeout;
    if (!os_socket_peer(s, &m->peer)) {
        vperror_set(err, __FILE__, __LINE__, __func__, VERR_DEV_IO_ERROR, "control connection has no peer address");
        net_close(&m->ctrl);
        return -1;
    }
    std::string text;
    struct step {
        const char *cmd;
        int want;
        const char *log;
    };
    const step steps[] = {
        {nullptr, 220, "ftp_reply ret=%d\n error\n"},
        {"USER", 331, "ftp_cmd USER ret=%d\n error\n"},
        {"PASS", 230, "ftp_cmd PASS ret=%d\n error\n"},
        {"SYST", 215, "ftp_cmd SYST ret=%d\n error\n"},
        {"FEAT", 211, "ftp_cmd FEAT ret=%d\n error\n"},
    };
    m->up = true;
    for (const step &st : steps) {
        text.clear();
        int r;
        if (!st.cmd)
            r = ftp_reply(m, &text);
        else if (!strcmp(st.cmd, "USER"))
            r = ftp_cmd(m, &text, "USER %s", m->user.c_str());
        else if (!strcmp(st.cmd, "PASS")) {
            // Servers hold back a refusal for seconds (against guessing).
            m->ctrl.timeout = k_login_wait_ms;
            r = ftp_cmd(m, &text, "PASS %s", m->pwd.c_str());
            m->ctrl.timeout = m->transfer_timeout;
        }
        else
            r = ftp_cmd(m, &text, "%s", st.cmd);
        if (r != st.want) {
            LOG_ERR(VFS_TAG, st.log, r);
            vperror_set(err, __FILE__, __LINE__, __func__, reply_status(r), "%s: %s", st.cmd ? st.cmd : "greeting",
                        reply_text(r, text).c_str());
            net_close(&m->ctrl);
            m->up = false;
            return -1;
        }
    }
    // FEAT lists MLST (which brings MLSD along) or MLSD itself.
    m->feat_mlsd = text.find("\n MLST") != std::string::npos || text.find("\n MLSD") != std::string::npos ||
              text.find("\nMLST") != std::string::npos || text.find("\nMLSD") != std::string::npos;
    return 0;
}

// ---- paths --------------------------------------------------------------------------------

// 1 when the component p[0..n) holds a ".." step, also one between
// backslashes, which a Windows server takes as separators.
bool climbs(const char *p, size_t n)
{
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j < n && p[j] != '\\')
            j++;
        if (j - i == 2 && p[i] == '.' && p[i + 1] == '.')
            return true;
        i = j + 1;
    }
    return false;
}

// The server path of a mount path: the root joined with path's names ("."
// and empty steps dropped). 0, or -1 with the record filled: a NULL path,
// CR or LF in it, a ".." step, or a path too long for one command.
int full_path(ftp_mnt *m, const char *path, std::string &out)
{
    if (!path)
        return FAIL(VERR_INVALID_PARAMETER, "path missing");
    if (strpbrk(path, "\r\n"))
        return FAIL(VERR_INVALID_PARAMETER, "path holds CR or LF");
    out = m->root;
    for (const char *p = path; *p;) {
        while (*p == '/')
            p++;
        const char *e = strchrnul(p, '/');
        size_t n = (size_t)(e - p);
        if (climbs(p, n))
            return FAIL(VERR_INVALID_PARAMETER, "path [%s] leaves the mount's root", path);
        if (n && !(n == 1 && p[0] == '.')) {
            out += '/';
            out.append(p, n);
        }
        p = e;
    }
    if (out.empty())
        out = "/";
    if (out.size() > k_cmd_size - 16)
        return FAIL(VERR_FILENAME_TOO_LONG, "path too long");
    return 0;
}

// ---- transfers ----------------------------------------------------------------------------

// Sends PASV and connects the data connection `d` to the port it names. The
// address is the control connection's peer (no second lookup of the host):
// a server that names another one (a private address behind a translating
// router, or a third machine) gets its port on the machine the mount talks
// to. 0, or -1 with the record filled.
int ftp_pasv_mode(ftp_mnt *m, net_conn *d)
{
    std::string text;
    int r = ftp_cmd(m, &text, "PASV");
    char host[64];
    int port = 0;
    if (r != 227 || ftp_pasv_parse(text.c_str(), host, sizeof host, &port) != 0 || port <= 0) {
        LOG_ERR(VFS_TAG, "ftp_cmd PASV ret=%d error\n", r);
        if (r == 227)
            return FAIL(VERR_NET_PROTOCOL_ERROR, "PASV: %s", reply_text(r, text).c_str());
        return FAIL_REPLY("PASV", r, text);
    }
    os_ipaddr to = m->peer;
    os_ipaddr_port_set(&to, (uint16_t)port);
    char shown[OS_IPADDR_CSTR_MAXN];
    LOG_DBG(VFS_TAG, "PASV names %s: data goes to %s\n", host, os_ipaddr_cstr(&to, shown, sizeof shown));
    net_opts o{};
    o.connect_timeout = m->data_connect_timeout;
    vperror_t e{};
    os_socket_t s = sock_tcp_connect_addr(&to, &o, &e);
    if (!s) {
        LOG_ERR(VFS_TAG, "ftp_cmd PASV ret=%d error\n", r);
        return FAIL(VERR_DEV_IO_ERROR, "data connection to port %d: %s", port, e.msg);
    }
    *d = net_conn{};
    d->type = NET_TCP_TYPE;
    d->handle = s;
    d->timeout = m->transfer_timeout;
    return 0;
}

// Marks upload f as failed for good (the first failure is the one kept).
void mark_failed(ftp_file *f, int code, const std::string &msg)
{
    if (f->err)
        return;
    f->err = code;
    f->err_msg = msg;
    LOG_DBG(VFS_TAG, "upload %s failed: %s\n", f->path.c_str(), msg.c_str());
}

// Reports the failure of upload f in the record; -1.
int report_err(ftp_file *f) { return FAIL(f->err, "%s", f->err_msg.c_str()); }

// Marks upload f failed (code, msg) and reports it; -1.
int upload_failed(ftp_file *f, int code, const std::string &msg)
{
    mark_failed(f, code, msg);
    return report_err(f);
}

// Marks upload f failed by what the record holds (no space stays no space,
// anything else is an I/O error) and reports it; -1.
int upload_failed_rec(ftp_file *f)
{
    const vperror_t *e = vfs_err_rec();
    return upload_failed(f, e->code == VERR_DISK_FULL ? VERR_DISK_FULL : VERR_DEV_IO_ERROR,
                         std::string("upload: ") + e->msg);
}

// Ends f's transfer: closes the data connection (which ends an upload) and
// reads the final reply (an upload's with a longer wait: the server writes
// its file out first). 0 when it is 226 or 250; -1 with the record filled,
// an upload then marked failed.
int end_transfer(ftp_file *f)
{
    ftp_mnt *m = f->m;
    net_close(&f->data);
    f->open = false;
    if (m->active == f)
        m->active = nullptr;
    if (f->write)
        changed(m, f->path);
    std::string text;
    const int32_t saved = m->ctrl.timeout;
    if (f->write)
        m->ctrl.timeout = k_end_wait_ms;
    int r = ftp_reply(m, &text);
    m->ctrl.timeout = saved;
    if (ok_end(r))
        return 0;
    LOG_DBG(VFS_TAG, "%s end ret=%d\n", f->write ? "upload" : "download", r);
    if (f->write)
        return upload_failed(f, upload_status(r), "upload: " + reply_text(r, text));
    return FAIL_REPLY("download", r, text);
}

// Anything waiting on the control connection while no transfer holds it
// was not asked for: a server that closed the connection after an idle
// time (421, or only its end), or a reply out of step. Either way the
// connection is made again before the next command (take_ctrl).
void check_idle_ctrl(ftp_mnt *m)
{
    if (!m->up || m->active || !m->ctrl.handle)
        return;
    if (os_socket_wait((os_socket_t)m->ctrl.handle, OS_SOCKET_WAIT_READ, 0) == 0)
        return;
    char line[k_line_size];
    const int32_t saved = m->ctrl.timeout;
    m->ctrl.timeout = 100;
    const int n = net_gets(&m->ctrl, line, sizeof line);
    m->ctrl.timeout = saved;
    if (n > 0)
        LOG_DBG(VFS_TAG, "unasked reply [%s] on the control connection\n", line);
    else
        LOG_DBG(VFS_TAG, "the server closed the control connection\n");
    m->up = false;
}

// Makes the control connection free for a command of f (NULL: of no
// handle): the transfer of any other handle is ended first (a failed upload
// end is kept for that handle), and a connection out of step, or one the
// server closed while idle, is made again (logged in anew). 0, or -1 with
// the record filled (EIO when the connection cannot be made again).
int take_ctrl(ftp_mnt *m, ftp_file *f)
{
    if (m->active && m->active != f) {
        ftp_file *a = m->active;
        if (!m->up) {
            net_close(&a->data);
            a->open = false;
            m->active = nullptr;
            if (a->write)
                mark_failed(a, VERR_DEV_IO_ERROR, "upload: control connection lost");
        } else if (end_transfer(a) < 0) {
            clear_rec(); // an upload's failure is kept for its own handle
        }
    }
    check_idle_ctrl(m);
    if (!m->up) {
        LOG_DBG(VFS_TAG, "control connection out of step: connecting again\n");
        if (m->active) {
            net_close(&m->active->data);
            m->active->open = false;
            if (m->active->write)
                mark_failed(m->active, VERR_DEV_IO_ERROR, "upload: control connection lost");
            m->active = nullptr;
        }
        // What the old connection listed may be out of date by now.
        vfs_mcache_clear(m->mc);
        if (vperror_t e{}; ftp_login(m, &e) < 0)
            return FAIL(VERR_DEV_IO_ERROR, "connecting again: %s", e.msg);
        if (ftp_cmd(m, nullptr, "TYPE I") != 200) {
            LOG_ERR(VFS_TAG, "ftp_cmd TYPE I error\n");
            return FAIL(VERR_DEV_IO_ERROR, "TYPE I refused");
        }
    }
    return 0;
}

// Starts f's transfer at off: PASV, then for a download REST (when off is
// not 0) and RETR, for an upload STOR or APPE. 0 with the transfer running
// (or already ended by a final reply); -1 with the record filled.
int start_transfer(ftp_file *f, int64_t off)
{
    ftp_mnt *m = f->m;
    if (take_ctrl(m, f) < 0)
        return -1;
    if (ftp_pasv_mode(m, &f->data) < 0)
        return -1;
    std::string text;
    int r;
    const char *what;
    if (!f->write) {
        if (off > 0) {
            r = ftp_cmd(m, &text, "REST %lld", (long long)off);
            if (r != 350) {
                LOG_DBG(VFS_TAG, "REST return error=%d\n", r);
                net_close(&f->data);
                return FAIL_REPLY("REST", r, text);
            }
            text.clear();
        }
        what = "RETR";
        r = ftp_xfer_cmd(m, &text, "RETR %s", f->path.c_str());
    } else {
        what = f->stored ? "APPE" : "STOR";
        r = ftp_xfer_cmd(m, &text, "%s %s", what, f->path.c_str());
        changed(m, f->path);
    }
    if (preliminary(r)) {
        f->open = true;
        f->pos = off;
        m->active = f;
        if (f->write)
            f->stored = true;
        return 0;
    }
    net_close(&f->data);
    if (f->write && ok_end(r)) {
        // Done before any data: nothing is pending.
        f->stored = true;
        f->pos = off;
        return 0;
    }
    LOG_DBG(VFS_TAG, "%s return error=%d\n", what, r);
    return FAIL_REPLY(what, r, text);
}

// ---- listings -----------------------------------------------------------------------------

void fill_stat(const ftp_mnt *m, const ftp_entry &e, const std::string &path, os_file_stat_t *st);
std::string entry_path(const std::string &dir, const ftp_entry &e);

// The longest name a listing entry may carry (the kernel's limit).
constexpr size_t k_name_max = 255;

// One line of an MLSD listing (without its '\n'; changed): its entry goes
// to out, unless the line is no entry (logged at debug level) or its entry
// cannot be shown as it stands (skipped with a warning): a line holding a
// CR or NUL byte (its name would reach the kernel rewritten), a type that
// is neither file nor directory, a name a directory cannot hold.
void keep_mlsd_line(std::string &line, std::vector<ftp_entry> &out)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        return;
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string::npos) {
        LOG_WARN(VFS_TAG, "MLSD line [%s] skipped: it holds a %s\n", line.c_str(),
                 line.find('\r') != std::string::npos ? "carriage return" : "NUL byte");
        return;
    }
    ftp_entry ent;
    int r = ftp_mlsd_parse(line.c_str(), &ent);
    if (r < 0) {
        LOG_DBG(VFS_TAG, "return [%s] error\n", line.c_str());
        return;
    }
    if (r > 0) {
        LOG_WARN(VFS_TAG, "MLSD line [%s] skipped: its type is neither file nor directory\n", line.c_str());
        return;
    }
    if (ent.self == 1)
        ent.name = ".";
    else if (ent.self == 2)
        ent.name = "..";
    else if (ent.name.find('/') != std::string::npos || ent.name == "." || ent.name == ".." ||
             ent.name.size() > k_name_max) {
        LOG_WARN(VFS_TAG, "MLSD entry [%.*s] skipped: not a name a directory entry may have\n",
                 (int)std::min(ent.name.size(), k_name_max), ent.name.c_str());
        return;
    }
    out.push_back(std::move(ent));
}

// Reads the listing of server directory dir into out (CWD, PASV, MLSD, the
// data to its end, then the final reply; a listing too large or too slow
// is cut off, see k_list_max and pace) and keeps what it says for stats.
// 0, or -1 with the record filled.
int list_dir(ftp_mnt *m, const std::string &dir, std::vector<ftp_entry> &out)
{
    const uint64_t started = vfs_mcache_now(m->mc);
    if (take_ctrl(m, nullptr) < 0)
        return -1;
    std::string text;
    int r = ftp_cmd(m, &text, "CWD %s", dir.c_str());
    if (r != 250) {
        LOG_DBG(VFS_TAG, "CWD return error=%d\n", r);
        return FAIL_REPLY("CWD", r, text);
    }
    net_conn d{};
    if (ftp_pasv_mode(m, &d) < 0)
        return -1;
    text.clear();
    r = ftp_xfer_cmd(m, &text, "MLSD");
    if (!preliminary(r)) {
        LOG_DBG(VFS_TAG, "MSLD return error=%d\n", r);
        net_close(&d);
        if (r == 500 || r == 502)
            return FAIL(VERR_NOT_SUPPORTED, "MLSD refused by the server: %s", reply_text(r, text).c_str());
        return FAIL_REPLY("MLSD", r, text);
    }
    // The data is parsed as it comes: only entries are kept, and what the
    // listing costs (the bytes read and the room of its entries) is capped.
    std::vector<ftp_entry> got;
    std::string part; // the line not yet ended
    char buf[64 * 1024];
    const pace clock;
    uint64_t bytes = 0;
    int failed = 0;
    for (;;) {
        int n = net_sock_read(&d, buf, sizeof buf);
        if (n < 0) {
            failed = FAIL(VERR_DEV_IO_ERROR, "MLSD: read data net error");
            break;
        }
        bytes += (uint64_t)n;
        for (const char *p = buf, *end = buf + n; p < end;) {
            const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
            part.append(p, nl ? (size_t)(nl - p) : (size_t)(end - p));
            if (!nl)
                break;
            keep_mlsd_line(part, got);
            part.clear();
            p = nl + 1;
        }
        if (bytes + got.capacity() * sizeof(ftp_entry) > k_list_max) {
            failed = FAIL(VERR_DEV_IO_ERROR, "MLSD %s: listing larger than %zu MiB", dir.c_str(), k_list_max >> 20);
            break;
        }
        if ((size_t)n < sizeof buf) {
            if (d.disconnected) {
                keep_mlsd_line(part, got); // a last line without its end
                break;
            }
            if (n == 0) {
                failed = FAIL(VERR_TIMEOUT, "MLSD: read data timeout");
                break;
            }
        }
        if (clock.too_slow(bytes)) {
            failed = FAIL(VERR_DEV_IO_ERROR, "MLSD %s: the listing came slower than %llu KiB/s (%llu bytes in %llu ms)",
                          dir.c_str(), (unsigned long long)(k_min_rate >> 10), (unsigned long long)bytes,
                          (unsigned long long)clock.ms());
            break;
        }
    }
    net_close(&d);
    text.clear();
    r = ftp_reply(m, &text);
    if (failed)
        return -1;
    if (!ok_end(r))
        return FAIL_REPLY("MLSD", r, text);
    out = std::move(got);
    LOG_VERB(VFS_TAG, "MLSD %s: %llu bytes, %zu entries\n", dir.c_str(), (unsigned long long)bytes, out.size());
    for (const ftp_entry &e : out) {
        if (e.self)
            continue;
        os_file_stat_t st;
        fill_stat(m, e, entry_path(dir, e), &st);
        vfs_mcache_put_listed(m->mc, dir.c_str(), e.name.c_str(), &st);
    }
    vfs_mcache_set_listed(m->mc, dir.c_str(), started);
    return 0;
}

// A stable inode number for a server path (FNV-1a); never 0, which readers
// take for "no entry".
uint64_t ino_of(const std::string &path)
{
    uint64_t h = 1469598103934665603ull;
    for (char c : path)
        h = (h ^ (uint8_t)c) * 1099511628211ull;
    return h ? h : 1;
}

// The server path of entry e of directory dir.
std::string entry_path(const std::string &dir, const ftp_entry &e)
{
    if (e.self == 1)
        return dir;
    if (e.self == 2) {
        size_t cut = dir.rfind('/');
        return cut == 0 || cut == std::string::npos ? "/" : dir.substr(0, cut);
    }
    return dir == "/" ? "/" + e.name : dir + "/" + e.name;
}

// The stat record of entry e at server path `path`.
void fill_stat(const ftp_mnt *m, const ftp_entry &e, const std::string &path, os_file_stat_t *st)
{
    *st = os_file_stat_t{};
    st->ino = ino_of(path);
    st->type = e.type;
    st->mode = e.type == OS_FTYPE_DIR ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st->uid = m->uid;
    st->gid = m->gid;
    st->size = e.size;
    if (e.mtime >= 0) {
        st->mtime = st->atime = st->ctime = (uint64_t)e.mtime;
        st->mtime_ns = st->atime_ns = st->ctime_ns = e.mtime_ns;
    }
    st->nlink = 1;
    st->blksize = 4096;
    st->blocks = (e.size + 511) / 512;
}

// Stat of a mount path from its parent's listing. 0 / -1 (record filled).
int stat_path(ftp_mnt *m, const char *path, os_file_stat_t *st)
{
    std::string full;
    if (!st)
        return FAIL(VERR_INVALID_PARAMETER, "stat record missing");
    if (full_path(m, path, full) < 0)
        return -1;
    if (full == (m->root.empty() ? "/" : m->root)) {
        ftp_entry root;
        root.type = OS_FTYPE_DIR;
        root.mtime = m->mounted_at;
        fill_stat(m, root, full, st);
        st->nlink = 2;
        return 0;
    }
    // The file an upload is writing now is what that upload made it: asking
    // the server would end the transfer.
    if (m->active && m->active->write && m->active->path == full) {
        ftp_entry e;
        e.type = OS_FTYPE_FILE;
        e.size = (uint64_t)m->active->pos;
        e.mtime = (int64_t)time(nullptr);
        fill_stat(m, e, full, st);
        return 0;
    }
    size_t cut = full.rfind('/');
    std::string dir = cut == 0 ? "/" : full.substr(0, cut);
    std::string name = full.substr(cut + 1);
    vperror_t err{};
    int hit = vfs_mcache_get_stat(m->mc, full.c_str(), false, st, &err);
    if (hit == VFS_MC_MISS) {
        std::vector<ftp_entry> fresh;
        if (list_dir(m, dir, fresh) < 0)
            return -1;
        hit = VFS_MC_ABSENT;
        for (const ftp_entry &e : fresh) {
            if (!e.self && e.name == name) {
                fill_stat(m, e, full, st);
                hit = VFS_MC_HIT;
            }
        }
    }
    if (hit == VFS_MC_HIT)
        return 0;
    return FAIL(VERR_FILE_NOT_FOUND, "[%s] not found", path);
}

// ---- slots --------------------------------------------------------------------------------

int vfs_ftp_init(void) { return 0; }
int vfs_ftp_exit(void) { return 0; }

int vfs_ftp_match(const char *url) { return url && strncmp(url, "ftp://", 6) == 0 ? 0 : -1; }

void *vfs_ftp_mount(const char *url, void *, vperror_t *err, vfs_mount_ctx *mnt)
{
    char buf[URL_TEXT_SIZE];
    url_rec u{};
    if (url_parser(&u, buf, url) != 0 || !*u.host) {
        vperror_set(err, __FILE__, __LINE__, __func__, VERR_INVALID_PARAMETER, "bad ftp URL");
        return nullptr;
    }
    if (strpbrk(u.user, "\r\n") || strpbrk(u.passwd, "\r\n") || strpbrk(u.path, "\r\n")) {
        vperror_set(err, __FILE__, __LINE__, __func__, VERR_INVALID_PARAMETER, "URL holds CR or LF");
        return nullptr;
    }
    ftp_mnt *m = new (std::nothrow) ftp_mnt;
    if (!m) {
        vperror_set(err, __FILE__, __LINE__, __func__, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    m->mc = vfs_mcache_new(VFS_MCACHE_WINDOW_MS, VFS_MCACHE_CAP);
    if (!m->mc) {
        delete m;
        vperror_set(err, __FILE__, __LINE__, __func__, VERR_NO_MEMORY, nullptr);
        return nullptr;
    }
    m->mnt = mnt;
    m->host = u.host;
    m->port = u.port ? u.port : k_default_port;
    m->user = *u.user ? u.user : "anonymous";
    m->pwd = *u.passwd ? u.passwd : k_anon_pwd;
    m->uid = (uint32_t)geteuid();
    m->mounted_at = (int64_t)time(nullptr);
    m->gid = (uint32_t)getegid();
    for (const char *p = u.path; *p;) {
        while (*p == '/')
            p++;
        const char *e = strchrnul(p, '/');
        if (e > p) {
            m->root += '/';
            m->root.append(p, (size_t)(e - p));
        }
        p = e;
    }
    if (ftp_login(m, err) < 0) {
        delete m;
        return nullptr;
    }
    std::string text;
    int r = ftp_cmd(m, &text, "TYPE I");
    if (r == 200) {
        text.clear();
        r = ftp_cmd(m, &text, "CWD %s", m->root.empty() ? "/" : m->root.c_str());
        if (r != 250)
            LOG_ERR(VFS_TAG, "CWD return error=%d\n", r);
    } else {
        LOG_ERR(VFS_TAG, "ftp_cmd TYPE I ret=%d error\n", r);
    }
    if (r != 250) {
        vperror_set(err, __FILE__, __LINE__, __func__, reply_status(r), "%s: %s", m->root.empty() ? "/" : m->root.c_str(),
                    reply_text(r, text).c_str());
        net_close(&m->ctrl);
        delete m;
        return nullptr;
    }
    // Listings and stats need MLSD: a server whose FEAT does not name it must
    // answer one MLSD of the root, or nothing of the mount would work.
    if (std::vector<ftp_entry> probe; !m->feat_mlsd && list_dir(m, m->root.empty() ? "/" : m->root, probe) < 0) {
        const vperror_t *e = vfs_err_rec();
        LOG_ERR(VFS_TAG, "the server does not support MLSD: %s\n", e->msg);
        vperror_set(err, __FILE__, __LINE__, __func__, VERR_NOT_SUPPORTED,
                    "the FTP server does not support MLSD (needed for listings and stat): %s", e->msg);
        clear_rec();
        net_close(&m->ctrl);
        delete m;
        return nullptr;
    }
    // Uploads go out as the caller writes: a write elsewhere than the
    // upload's position must fail at once, not at a later write-out.
    if (mnt)
        mnt->wcache_size = 0;
    LOG_VERB(VFS_TAG, "ftp mount %s:%d root=[%s]\n", m->host.c_str(), m->port, m->root.c_str());
    return m;
}

int vfs_ftp_umount(void *mp)
{
    ftp_mnt *m = (ftp_mnt *)mp;
    {
        std::lock_guard<std::mutex> g(m->mu);
        if (m->up && !m->active)
            ftp_cmd(m, nullptr, "QUIT");
        net_close(&m->ctrl);
    }
    delete m;
    return 0;
}

int vfs_ftp_get_readonly(void *, uint32_t *ro)
{
    if (ro)
        *ro = 0;
    return 0;
}

void *vfs_ftp_open(void *mp, const char *path, uint32_t pf)
{
    ftp_mnt *m = (ftp_mnt *)mp;
    std::lock_guard<std::mutex> g(m->mu);
    if (!path) {
        FAIL(VERR_INVALID_PARAMETER, "path missing");
        return nullptr;
    }
    // "name?offset=N" starts a download at N.
    std::string name = path;
    int64_t start = 0;
    size_t q = name.find('?');
    if (q != std::string::npos && url_query_exist(path, "offset")) {
        start = url_get_query_ll(path, "offset", 0);
        LOG_DBG(VFS_TAG, "offset=%lld\n", (long long)start);
        name.resize(q);
        if (start < 0) {
            FAIL(VERR_INVALID_PARAMETER, "offset=%lld", (long long)start);
            return nullptr;
        }
    }
    const uint32_t kind = pf & (OS_FILE_READ | OS_FILE_WRITE | OS_FILE_RDWR);
    const bool reading = kind == OS_FILE_READ, writing = kind == OS_FILE_WRITE;
    if (!reading && !writing) {
        LOG_ERR(VFS_TAG, "oflag=%d not spport\n", (int)pf);
        FAIL(VERR_NOT_SUPPORTED, "oflag=%d not spport", (int)pf);
        return nullptr;
    }
    ftp_file *f = new (std::nothrow) ftp_file;
    if (!f) {
        FAIL(VERR_NO_MEMORY, "memory allocation failed");
        return nullptr;
    }
    f->m = m;
    f->write = writing;
    f->append = writing && (pf & OS_FILE_APPEND);
    if (full_path(m, name.c_str(), f->path) < 0 || take_ctrl(m, nullptr) < 0) {
        delete f;
        return nullptr;
    }
    std::string text;
    int r = ftp_cmd(m, &text, "TYPE I");
    if (r != 200) {
        LOG_ERR(VFS_TAG, "ftp_cmd TYPE I ret=%d error\n", r);
        FAIL_REPLY("TYPE I", r, text);
        delete f;
        return nullptr;
    }
    text.clear();
    r = ftp_cmd(m, &text, "SIZE %s", f->path.c_str());
    uint64_t len = 0;
    const char *sp = strchr(text.c_str(), ' ');
    if (r == 213 && sp && ftp_u64_parse(sp + 1, strcspn(sp + 1, "\r\n "), &len) == 0 && len <= INT64_MAX) {
        f->flen = (int64_t)len;
        LOG_DBG(VFS_TAG, "flen=%ld\n", (long)f->flen);
    } else {
        LOG_ERR(VFS_TAG, "ftp_cmd SIZE  ret=%d error\n", r);
        if (r <= 0 || !m->up) {
            // The connection failed, not the command.
            FAIL_REPLY("SIZE", r, text);
            delete f;
            return nullptr;
        }
    }
    int rc = 0;
    if (reading) {
        rc = start_transfer(f, start);
    } else if (f->append) {
        f->stored = true;
        f->pos = f->flen >= 0 ? f->flen : 0;
        rc = start_transfer(f, f->pos);
    } else if (pf & (OS_FILE_CREATE | OS_FILE_TRUNC)) {
        // The file is made (or emptied) now, as the open asks.
        rc = start_transfer(f, 0);
    }
    // A plain write-only open of a file that is there changes nothing yet:
    // its upload starts at its first write, or at its end when it was
    // truncated to 0 meanwhile.
    if (rc < 0) {
        delete f;
        return nullptr;
    }
    if (f->write)
        m->uploads.push_back(f);
    return f;
}

// Ends an upload for close(2): the transfer in progress, or the empty file
// a truncation to 0 asked for. 0, or -1 with the record filled.
int finish_upload(ftp_file *f)
{
    if (f->err)
        return report_err(f);
    if (f->open)
        return end_transfer(f);
    if (!f->stored && f->replace) {
        if (start_transfer(f, 0) < 0)
            return upload_failed_rec(f);
        return f->open ? end_transfer(f) : 0;
    }
    return 0;
}

int vfs_ftp_close(void *fh)
{
    ftp_file *f = (ftp_file *)fh;
    ftp_mnt *m = f->m;
    int r = 0;
    {
        std::lock_guard<std::mutex> g(m->mu);
        if (f->write) {
            r = finish_upload(f);
        } else if (f->open) {
            end_transfer(f);
            clear_rec(); // a download cut short ends with a complaint of the server's
        }
        if (m->active == f)
            m->active = nullptr;
        std::erase(m->uploads, f);
        net_close(&f->data);
    }
    delete f;
    return r;
}

// flush (close(2) of a descriptor) and fsync: an upload's bytes so far are
// made the server's (its transfer ended and its final reply read; the next
// write goes on with APPE), or its failure is reported.
int vfs_ftp_flush(void *fh)
{
    ftp_file *f = (ftp_file *)fh;
    std::lock_guard<std::mutex> g(f->m->mu);
    return f->write ? finish_upload(f) : 0;
}

// A read of at most len bytes at off (-1: the position), see the top.
int64_t vfs_ftp_read(void *fh, void *buf, uint64_t len, int64_t off)
{
    ftp_file *f = (ftp_file *)fh;
    ftp_mnt *m = f->m;
    std::lock_guard<std::mutex> g(m->mu);
    if (f->write) {
        LOG_ERR(VFS_TAG, "only can write\n");
        return FAIL(VERR_NOT_SUPPORTED, "only can write");
    }
    if (off == -1)
        off = f->pos;
    if (off < 0 || !buf)
        return FAIL(VERR_INVALID_PARAMETER, "read at %lld", (long long)off);
    if (len == 0)
        return 0;
    if (len > k_io_max)
        len = k_io_max;
    if (!(f->open && off == f->pos)) {
        if (f->flen >= 0 && off >= f->flen)
            return 0;
        if (f->open) {
            end_transfer(f);
            clear_rec();
        }
        if (start_transfer(f, off) < 0)
            return -1;
    }
    // All of len, the end of the file, or a failure: a short count would
    // tell the kernel that the file ends there. A failed transfer is ended;
    // the next read starts it again where it asks.
    const pace clock;
    char *p = (char *)buf;
    uint64_t done = 0;
    for (;;) {
        int n = net_sock_read(&f->data, p + done, (size_t)(len - done));
        if (n < 0) {
            int eno = errno;
            end_transfer(f);
            return FAIL(eno == ECANCELED ? VERR_ABORTED : VERR_DEV_IO_ERROR, "read data net error");
        }
        done += (uint64_t)n;
        f->pos += n;
        if (done == len)
            return (int64_t)done;
        if (f->data.disconnected) {
            // The server ended the stream: its final reply says whether all came.
            if (end_transfer(f) < 0)
                return -1;
            f->flen = f->pos;
            return (int64_t)done;
        }
        if (n == 0) {
            end_transfer(f);
            return FAIL(VERR_TIMEOUT, "read data timeout");
        }
        if (clock.too_slow(done)) {
            end_transfer(f);
            return FAIL(VERR_DEV_IO_ERROR, "download of %s came slower than %llu KiB/s (%llu bytes in %llu ms)",
                        f->path.c_str(), (unsigned long long)(k_min_rate >> 10), (unsigned long long)done,
                        (unsigned long long)clock.ms());
        }
    }
}

int64_t vfs_ftp_write(void *fh, const void *buf, uint64_t len, int64_t off)
{
    ftp_file *f = (ftp_file *)fh;
    ftp_mnt *m = f->m;
    std::lock_guard<std::mutex> g(m->mu);
    if (!f->write) {
        LOG_ERR(VFS_TAG, "only can read\n");
        return FAIL(VERR_NOT_SUPPORTED, "only can read");
    }
    if (f->err)
        return report_err(f);
    if (off == -1)
        off = f->pos;
    if (off != f->pos) {
        // Appending to a file of unknown length: the caller knows better.
        if (f->append && f->flen < 0 && !f->open && f->pos == 0)
            f->pos = off;
        else
            return FAIL(VERR_NOT_SUPPORTED, "write at %lld: an FTP upload only goes on at %lld", (long long)off,
                        (long long)f->pos);
    }
    if (len == 0)
        return 0;
    if (!buf)
        return FAIL(VERR_INVALID_PARAMETER, "buffer missing");
    if (len > k_io_max)
        len = k_io_max;
    if (!f->open) {
        if (start_transfer(f, f->pos) < 0)
            return upload_failed_rec(f);
        if (!f->open)
            return upload_failed(f, VERR_DEV_IO_ERROR, "upload: the server ended the upload before any data");
    }
    // All of it or a failure: a stall (nothing taken for a whole time-out),
    // a refused or lost data connection end the upload, and the server's
    // final reply says why.
    // Anything on the control connection now is the server ending the
    // upload early (a full disk, an abort): it failed.
    if (os_socket_wait((os_socket_t)m->ctrl.handle, OS_SOCKET_WAIT_READ, 0) != 0) {
        if (end_transfer(f) == 0)
            return upload_failed(f, VERR_DEV_IO_ERROR, "upload: the server ended the upload early");
        return -1;
    }
    const char *p = (const char *)buf;
    const pace clock;
    for (uint64_t done = 0; done < len;) {
        int n = net_sock_write(&f->data, p + done, (size_t)(len - done));
        const bool slow = n > 0 && done + (uint64_t)n < len && clock.too_slow(done + (uint64_t)n);
        if (n <= 0 || slow) {
            const char *why = slow    ? "upload: the server took the data slower than the least pace allowed"
                              : n == 0 ? "upload: write data timeout"
                                       : "upload: write data net error";
            if (end_transfer(f) == 0)
                return upload_failed(f, VERR_DEV_IO_ERROR, why);
            return -1;
        }
        done += (uint64_t)n;
        f->pos += n;
    }
    return (int64_t)len;
}

int64_t vfs_ftp_lseek(void *, int64_t, int)
{
    LOG_ERR(VFS_TAG, "ftp not support\n");
    return FAIL(VERR_NOT_SUPPORTED, "ftp not support");
}

int vfs_ftp_fstat(void *fh, os_file_stat_t *st)
{
    ftp_file *f = (ftp_file *)fh;
    if (!st)
        return FAIL(VERR_INVALID_PARAMETER, "stat record missing");
    std::lock_guard<std::mutex> g(f->m->mu);
    ftp_entry e;
    e.type = OS_FTYPE_FILE;
    fill_stat(f->m, e, f->path, st);
    st->size = (uint64_t)(f->write ? f->pos : f->flen);
    st->blocks = f->flen < 0 && !f->write ? 0 : (st->size + 511) / 512;
    return 0;
}

// Only what the upload makes true anyway: the length it has, or 0 before
// anything was written (the upload replaces the file).
bool truncate_ok(ftp_file *f, int64_t size)
{
    if (f->write && size == 0 && f->pos == 0 && !f->append) {
        if (!f->stored)
            f->replace = true;
        return true;
    }
    return f->write && size == f->pos && (f->stored || f->open);
}

int vfs_ftp_ftruncate(void *fh, int64_t size)
{
    ftp_file *f = (ftp_file *)fh;
    std::lock_guard<std::mutex> g(f->m->mu);
    if (truncate_ok(f, size))
        return 0;
    return FAIL(VERR_NOT_SUPPORTED, "truncate to %lld not supported by ftp", (long long)size);
}

// A truncation by path: the kernel sends the one of open(O_TRUNC) that way.
// Served as the upload handle of that path serves it.
int truncate_path(ftp_mnt *m, const vfs_ioc_truncate_t *a)
{
    std::string full;
    if (!a || full_path(m, a->path, full) < 0)
        return a ? -1 : FAIL(VERR_INVALID_PARAMETER, "argument missing");
    changed(m, full);
    for (ftp_file *f : m->uploads)
        if (f->path == full && truncate_ok(f, (int64_t)a->size))
            return 0;
    return FAIL(VERR_NOT_SUPPORTED, "truncate to %llu not supported by ftp", (unsigned long long)a->size);
}

void *vfs_ftp_opendir(void *mp, const char *path, const char *)
{
    ftp_mnt *m = (ftp_mnt *)mp;
    std::lock_guard<std::mutex> g(m->mu);
    std::string full;
    if (full_path(m, path, full) < 0)
        return nullptr;
    ftp_dir *d = new (std::nothrow) ftp_dir;
    if (!d) {
        FAIL(VERR_NO_MEMORY, "memory allocation failed");
        return nullptr;
    }
    d->m = m;
    d->dir = full;
    if (list_dir(m, full, d->entries) < 0) {
        delete d;
        return nullptr;
    }
    return d;
}

os_dir_entry_t *vfs_ftp_readdir(void *dh)
{
    ftp_dir *d = (ftp_dir *)dh;
    errno = 0;
    if (d->next >= d->entries.size())
        return nullptr;
    const ftp_entry &e = d->entries[d->next++];
    d->ent = os_dir_entry_t{};
    fill_stat(d->m, e, entry_path(d->dir, e), &d->ent.st);
    str_safecopy(d->ent.name, sizeof d->ent.name, e.name.c_str());
    return &d->ent;
}

int vfs_ftp_closedir(void *dh)
{
    delete (ftp_dir *)dh;
    return 0;
}

int64_t vfs_ftp_ioctl(void *h, int code, void *arg, int64_t len)
{
    if (code >= VFS_IOC_FRENAME)
        return FAIL(VERR_NOT_IMPLEMENTED, "code %d not supported by the ftp driver", code);
    ftp_mnt *m = (ftp_mnt *)h;
    std::lock_guard<std::mutex> g(m->mu);
    std::string text, full;
    int r;
    switch (code) {
    case VFS_IOC_GETCWD: {
        if (!arg || len <= 0)
            return FAIL(VERR_INVALID_PARAMETER, "buffer missing");
        if (take_ctrl(m, nullptr) < 0)
            return -1;
        r = ftp_cmd(m, &text, "PWD");
        if (r != 257) {
            LOG_ERR(VFS_TAG, "ftp_cmd PWD ret=%d error\n", r);
            return FAIL_REPLY("PWD", r, text);
        }
        LOG_DBG(VFS_TAG, "str=%s\n", text.c_str());
        char dir[k_line_size];
        if (ftp_pwd_parse(text.c_str(), dir, sizeof dir) != 0)
            return 257;
        // Shown as a path of the mount when it lies beneath the root.
        const char *shown = dir;
        size_t rn = m->root.size();
        if (rn && !strncmp(dir, m->root.c_str(), rn) && (dir[rn] == '/' || !dir[rn]))
            shown = dir[rn] ? dir + rn : "/";
        if (strlen(shown) >= (uint64_t)len)
            return FAIL(VERR_BUFFER_OVERFLOW, "buffer too small");
        str_safecopy((char *)arg, (size_t)len, shown);
        return 0;
    }
    case VFS_IOC_CHDIR:
    case VFS_IOC_MKDIR_DEFAULT:
        if (full_path(m, (const char *)arg, full) < 0 || take_ctrl(m, nullptr) < 0)
            return -1;
        if (code == VFS_IOC_CHDIR) {
            r = ftp_cmd(m, &text, "CWD %s", full.c_str());
            return r == 250 ? 0 : FAIL_REPLY("CWD", r, text);
        }
        r = ftp_cmd(m, &text, "MKD %s", full.c_str());
        changed(m, full);
        // 550: there already (or refused: the caller finds out at its use).
        return r == 257 || r == 550 ? 0 : FAIL_REPLY("MKD", r, text);
    case VFS_IOC_MKDIR: {
        // FTP has no modes: the server gives the directory its own.
        auto *a = (vfs_ioc_path_u32_t *)arg;
        if (!a || full_path(m, a->path, full) < 0 || take_ctrl(m, nullptr) < 0)
            return a ? -1 : FAIL(VERR_INVALID_PARAMETER, "argument missing");
        r = ftp_cmd(m, &text, "MKD %s", full.c_str());
        changed(m, full);
        return r == 257 ? 0 : FAIL_REPLY("MKD", r, text);
    }
    case VFS_IOC_GET_OS_TYPE:
        if (!arg)
            return FAIL(VERR_INVALID_PARAMETER, "out missing");
        *(uint32_t *)arg = 1;
        return 0;
    case VFS_IOC_TRUNCATE:
        return truncate_path(m, (const vfs_ioc_truncate_t *)arg);
    case VFS_IOC_STAT:
    case VFS_IOC_LSTAT: {
        auto *a = (vfs_ioc_stat_t *)arg;
        if (!a)
            return FAIL(VERR_INVALID_PARAMETER, "argument missing");
        return stat_path(m, a->path, a->st);
    }
    default:
        return FAIL(VERR_NOT_IMPLEMENTED, "code %d not supported by the ftp driver", code);
    }
}

constexpr vfs_drv k_drv = {
    .id = VFS_DRV_FTP,
    .name = "ftp",
    .init = vfs_ftp_init,
    .exit = vfs_ftp_exit,
    .match = vfs_ftp_match,
    .mount = vfs_ftp_mount,
    .umount = vfs_ftp_umount,
    .get_readonly = vfs_ftp_get_readonly,
    .open = vfs_ftp_open,
    .close = vfs_ftp_close,
    .read = vfs_ftp_read,
    .write = vfs_ftp_write,
    .fsync = vfs_ftp_flush,
    .lseek = vfs_ftp_lseek,
    .fstat = vfs_ftp_fstat,
    .ftruncate = vfs_ftp_ftruncate,
    .opendir = vfs_ftp_opendir,
    .readdir = vfs_ftp_readdir,
    .closedir = vfs_ftp_closedir,
    .ioctl = vfs_ftp_ioctl,
    .flush = vfs_ftp_flush,
};

} // namespace

const vfs_drv *vfs_ftp_drv_get(void) { return &k_drv; }
