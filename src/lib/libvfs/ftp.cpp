// The "ftp" driver: mounts a directory of an FTP server ("ftp://user:pwd@host
// :port/dir"). One control connection per mount carries every command; each
// file transfer and each listing gets a passive data connection of its own.
//
// Files are streams: a handle keeps its position, a read there goes on with
// the transfer, a read elsewhere restarts it there (REST). A read at or past
// the end last seen asks the server the length again (SIZE) before it says
// the file ends, so a reader holding a file open sees it grow; uploads (STOR,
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
#include "libvfs/ftp_imp.h"

namespace ftp_drv {

// The entry at server path `path` changed through the mount: what the
// listings said about it and its directory goes.
void changed(ftp_mnt *m, const std::string &path)
{
    vfs_mcache_forget(m->mc, path.c_str());
    vfs_mcache_parent_changed(m->mc, path.c_str());
}

// ---- errors ------------------------------------------------------------------------------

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

// The status an upload that failed with reply (or ftp_reply result) r
// reports: no space where the server said so, an I/O error otherwise.
int upload_status(int r) { return r == 452 || r == 552 ? VERR_DISK_FULL : VERR_DEV_IO_ERROR; }
bool preliminary(int r) { return r >= 100 && r < 200; }

// ---- control connection -------------------------------------------------------------------

int ftp_reply_lines(ftp_mnt *m, std::string *text);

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

} // namespace ftp_drv

const vfs_drv *vfs_ftp_drv_get(void) { return &ftp_drv::k_drv; }
