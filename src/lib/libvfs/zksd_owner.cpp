// The "zksd" driver's new nodes of a caller other than root (an allow_other
// mount used by another user): the server makes every node as itself, so
// what the user makes is then given to the user, as a local file system
// would give it, with the server's owner change.
//
// A node is made with a private mode first (no set-id bit, nobody else's
// access), given away (a link itself, never its target; a new file through
// its open handle) and only then gets its mode, so that no node of the
// server's ever carries the caller's set-id bits. Only a node just made is
// given away: a file is made with O_EXCL, and mkdir, mknod and symlink fail
// on a name that is there. Where the server refuses (it does not run as
// root), the node stays the server's as it always did, with the mode asked
// less its set-id bits; the first refusal of a mount is logged.
#include <sys/stat.h>

#include "libvfs/zksd_imp.h"

namespace zksd_drv {

namespace {

// Runs call(client) under the mutex as the call pattern does, but keeps
// a failure out of the calling thread's record: it goes to *why. true on
// success.
template <class F>
bool quiet(zksd_vol *v, F call, vperror_t *why)
{
    vol_lock g(v);
    int r = -1;
    if (v->cli)
        r = call(v->cli);
    else
        no_client(v);
    if (r != 0)
        vperror_copy(why, &v->err);
    zksd_check_set_error(v);
    touch(v);
    return r == 0;
}

// The mode a node keeps when the server refused to give it away: what was
// asked without set-id bits (a directory keeps a set-group-id parent's bit).
uint32_t kept_mode(uint32_t type, uint32_t mode, uint32_t pmode)
{
    uint32_t perm = mode & 07777;
    if (type == S_IFDIR)
        return perm | (pmode & S_ISGID);
    return perm & ~(uint32_t)(S_ISUID | S_ISGID);
}

void refused_once(zksd_vol *v, const char *path, const os_owner_t *o, uint32_t gid, const vperror_t &why)
{
    if (v->owners_refused)
        return;
    v->owners_refused = 1;
    LOG_WARN(VFS_TAG, "new nodes stay the server's: it refused to give [%s] to uid %u gid %u: %s (%d)\n", path,
             o->uid, gid, vperror_str(&why), why.code);
}

// The owner change and then the mode change of a node just made, by
// chown(uid, gid) and chmod(mode) (each a client call, 0 on success). 0, or
// -1 with the thread's record filled when the connection failed.
template <class Own, class Mode>
int64_t give(zksd_vol *v, const give_t &g, const char *path, uint32_t type, uint32_t mode, Own chown, Mode chmod)
{
    uint32_t gid = os_owner_gid(g.o, g.pmode, g.pgid);
    vperror_t why{};
    bool given = quiet(v, [&](cli_ctx *c) { return chown(c, g.o->uid, gid); }, &why);
    if (!given && !is_conn_error(why.code))
        refused_once(v, path, g.o, gid, why);
    if ((given || !is_conn_error(why.code)) && type != S_IFLNK) {
        uint32_t m = given ? os_owner_mode(g.o, g.pmode, g.pgid, type, mode) : kept_mode(type, mode, g.pmode);
        vperror_t e{};
        if (!quiet(v, [&](cli_ctx *c) { return chmod(c, m); }, &e)) {
            LOG_DBG(VFS_TAG, "path=[%s] mode=[0%o] set mode failed: %s\n", path, m, vperror_str(&e));
            if (is_conn_error(e.code))
                why = e;
        }
    }
    vfs_mcache_forget_stat(v->mc, path);
    if (is_conn_error(why.code)) {
        vperror_copy(vfs_err_rec(), &why);
        return -1;
    }
    return 0;
}

} // namespace

uint32_t private_mode(uint32_t type) { return type == S_IFDIR ? 0700 : 0600; }

give_t give_begin(zksd_vol *v, const char *path)
{
    give_t g{};
    os_owner_t *o = vfs_get_caller();
    char dir[k_full_size], full[k_full_size];
    if (!o || o->uid == 0 || !path || !parent_path(path, dir))
        return g;
    vperror_t saved;
    vperror_copy(&saved, vfs_err_rec());
    os_file_stat_t ps{};
    bool ok = full_path(v, dir, full, false) && stat_cached(v, dir, full, &ps, true) == 0;
    vperror_copy(vfs_err_rec(), &saved);
    if (!ok)
        return g;
    o->used = 1;
    g = {o, ps.mode, ps.gid};
    return g;
}

int64_t give_path(zksd_vol *v, const give_t &g, const char *path, uint32_t type, uint32_t mode)
{
    char full[k_full_size];
    if (!g.o)
        return 0;
    if (!full_path(v, path, full, false))
        return -1;
    return give(
        v, g, path, type, mode, [&](cli_ctx *c, uint32_t uid, uint32_t gid) { return zksd_cli_lchown(c, full, uid, gid); },
        [&](cli_ctx *c, uint32_t m) { return zksd_cli_chmod(c, full, m); });
}

bool open_for_caller(zksd_vol *v, const char *path, const char *full, int flags, uint32_t mode, cli_file_ctx **f,
                     bool *made)
{
    give_t g = give_begin(v, path);
    if (!g.o)
        return false;
    cli_file_ctx *h = nullptr;
    *made = false;
    // Made new, or opened as it stands; a file that disappears between the
    // two tries is made again.
    for (int tries = 0; tries < 4 && !h; tries++) {
        with_retry(v, [&](cli_ctx *c) {
            return (h = zksd_cli_open2(c, full, flags | PL_O_EXCL, (int32_t)private_mode(S_IFREG))) != nullptr;
        });
        if (h) {
            *made = true;
            break;
        }
        if ((flags & PL_O_EXCL) || vfs_err_rec()->code != VERR_ALREADY_EXISTS)
            break;
        with_retry(v, [&](cli_ctx *c) { return (h = zksd_cli_open2(c, full, flags & ~PL_O_CREAT, 0)) != nullptr; });
        if (!h && vfs_err_rec()->code != k_not_found)
            break;
    }
    if (h && *made &&
        give(
            v, g, path, S_IFREG, mode,
            [&](cli_ctx *, uint32_t uid, uint32_t gid) { return zksd_cli_fchown(h, uid, gid); },
            [&](cli_ctx *, uint32_t m) { return zksd_cli_fchmod(h, m); }) != 0) {
        vperror_t why;
        vperror_copy(&why, vfs_err_rec());
        plain(v, [&](cli_ctx *) { return zksd_cli_close(h); });
        vperror_copy(vfs_err_rec(), &why);
        h = nullptr;
    }
    *f = h;
    return true;
}

} // namespace zksd_drv
