// libvfs path operations and handle caches: the numbered path codes and
// their wrappers, the data operations of file handles and the read-ahead and
// write-behind caches behind them.
#include <sys/stat.h>

#include <cstring>
#include <initializer_list>

#include "libpal/tframe/cache_pio.h"
#include "libpal/vfile/os_file2.h"
#include "liblog/log2.h"
#include "libvfs/meta_cache.h"
#include "libvfs/vfs_imp.h"

namespace {

// The driver's ioctl with its mount handle; -1 for a bad mount.
int64_t path_ioctl(vfs_mount_ctx *mnt, int code, void *arg, int64_t len, const char *func)
{
    if (!vfs_check(mnt, VFS_TYPE_MOUNT))
        return -1;
    if (!mnt->drv->ioctl) {
        vfs_slot_missing(mnt, "ioctl", func);
        return -1;
    }
    return mnt->drv->ioctl(mnt->drv_mnt, code, arg, len);
}

// As path_ioctl for codes whose path must be present.
int64_t path_ioctl_p(vfs_mount_ctx *mnt, const char *path, int code, void *arg, int64_t len, const char *func)
{
    if (!vfs_check(mnt, VFS_TYPE_MOUNT))
        return -1;
    if (!path) {
        vfs_arg_missing(mnt, "path", func);
        return -1;
    }
    return path_ioctl(mnt, code, arg, len, func);
}

// A path operation that must not overtake data still held for the path.
int64_t path_ioctl_flushed(vfs_mount_ctx *mnt, const char *path, int code, void *arg, int64_t len, const char *func)
{
    if (!vfs_check(mnt, VFS_TYPE_MOUNT))
        return -1;
    if (!path) {
        vfs_arg_missing(mnt, "path", func);
        return -1;
    }
    vfs_flush_path(mnt, path, nullptr);
    return path_ioctl(mnt, code, arg, len, func);
}

// When `path` names `dir` or something beneath it (names compared byte for
// byte, separators folded): the rest of path after dir's names, "" for dir
// itself. NULL otherwise.
const char *path_after(const char *path, const char *dir)
{
    const char *p = path, *d = dir;
    for (;;) {
        while (*d == '/')
            d++;
        while (*p == '/')
            p++;
        if (!*d)
            return p;
        const char *de = strchrnul(d, '/');
        const char *pe = strchrnul(p, '/');
        if (de - d != pe - p || memcmp(d, p, (size_t)(de - d)) != 0)
            return nullptr;
        d = de;
        p = pe;
    }
}

bool same_path(const char *a, const char *b)
{
    const char *rest = path_after(a, b);
    return rest && !*rest;
}

// Handles opened on `from` or beneath it carry the new name once it moved,
// so that later path operations find what they still hold.
void handles_renamed(vfs_mount_ctx *mnt, const char *from, const char *to)
{
    vfs_lock g(mnt->mutex);
    for (mem_parray_t *arr : {&mnt->files, &mnt->dirs}) {
        for (uint64_t i = 0; i < arr->count; i++) {
            vfs_handle *h = (vfs_handle *)arr->data[i];
            const char *rest = path_after(h->path, from);
            if (!rest)
                continue;
            size_t a = strlen(to), b = strlen(rest);
            char *np = (char *)os_malloc(a + b + 2);
            if (!np)
                continue; // the old name stays: only a later write-out is missed
            memcpy(np, to, a);
            np[a] = '/';
            memcpy(np + a + (b ? 1 : 0), rest, b + 1);
            os_free(h->path);
            h->path = np;
        }
    }
}

int64_t file_ioctl(vfs_handle *h, int code, void *arg, int64_t len, const char *func)
{
    if (!vfs_check(h, VFS_TYPE_FILE))
        return -1;
    if (!h->mnt->drv->ioctl) {
        vfs_slot_missing(h->mnt, "ioctl", func);
        return -1;
    }
    return h->mnt->drv->ioctl(h->drv_h, code, arg, len);
}

int fstat_imp(vfs_handle *h, os_file_stat_t *st)
{
    if (!h->mnt->drv->fstat) {
        vfs_slot_missing(h->mnt, "fstat", __func__);
        return -1;
    }
    int r = h->mnt->drv->fstat(h->drv_h, st);
    if (r < 0)
        return r;
    // The file changed since the handle last looked: what its read cache
    // holds may be older than that.
    if (h->rcache && (st->size != h->seen_size || st->mtime != h->seen_mtime || st->mtime_ns != h->seen_mtime_ns))
        cache_pread_invalidate(h->rcache);
    h->seen_size = st->size;
    h->seen_mtime = st->mtime;
    h->seen_mtime_ns = st->mtime_ns;
    return r;
}

// The kernel's markers in a pair's nanoseconds: set this time to now, or
// leave it as it is (the seconds are then meaningless).
constexpr uint32_t k_time_now = (uint32_t)UTIME_NOW;
constexpr uint32_t k_time_omit = (uint32_t)UTIME_OMIT;

bool pair_kept(const os_time_pair_t &p) { return p.sec == 0 || p.nsec == k_time_omit; }

// Completes a times record for the driver, which knows neither marker:
// NULL -> all three now (in scratch); pairs marked "now" get the clock;
// pairs marked "omit", or with seconds 0, are taken from the file's current
// stat. "Now" is tested first: it comes with seconds 0. NULL when that stat
// fails.
os_file_times_t *vfs_times_fill(int by_path, void *h, const char *path, os_file_times_t *times,
                                os_file_times_t *scratch, int follow)
{
    if (!times) {
        os_timespec_t now{};
        os_realtime_get(&now);
        scratch->atime = {now.tv_sec, (uint32_t)now.tv_nsec};
        scratch->mtime = scratch->atime;
        scratch->ctime = scratch->atime;
        return scratch;
    }
    os_time_pair_t *pairs[3] = {&times->atime, &times->mtime, &times->ctime};
    bool any_now = false, any_kept = false;
    for (os_time_pair_t *p : pairs) {
        any_now = any_now || p->nsec == k_time_now;
        any_kept = any_kept || (p->nsec != k_time_now && pair_kept(*p));
    }
    if (any_now) {
        os_timespec_t now{};
        os_realtime_get(&now);
        for (os_time_pair_t *p : pairs)
            if (p->nsec == k_time_now)
                *p = {now.tv_sec, (uint32_t)now.tv_nsec};
    }
    if (!any_kept)
        return times;
    os_file_stat_t st{};
    int r;
    if (by_path)
        r = follow ? vfs_stat((vfs_mount_ctx *)h, path, &st) : vfs_lstat((vfs_mount_ctx *)h, path, &st);
    else
        r = vfs_fstat((vfs_handle *)h, &st);
    if (r < 0)
        return nullptr;
    if (pair_kept(times->atime))
        times->atime = {(int64_t)st.atime, (uint32_t)st.atime_ns};
    if (pair_kept(times->mtime))
        times->mtime = {(int64_t)st.mtime, (uint32_t)st.mtime_ns};
    if (pair_kept(times->ctime))
        times->ctime = {(int64_t)st.ctime, (uint32_t)st.ctime_ns};
    return times;
}

} // namespace

// ---- caller ----------------------------------------------------------------------------------

namespace {
thread_local os_owner_t *t_caller;
}

void vfs_set_caller(os_owner_t *owner) { t_caller = owner; }
os_owner_t *vfs_get_caller(void) { return t_caller; }

// ---- caches -----------------------------------------------------------------------------------

int vfs_cache_setup(vfs_handle *h)
{
    if (h->caches_ready)
        return 0;
    h->caches_ready = 1;
    vfs_mount_ctx *mnt = h->mnt;
    if (h->flags & OS_FILE_READ) {
        if (!mnt->rcache_size || !mnt->drv->read)
            return 0;
        os_file_stat_t st{};
        if (fstat_imp(h, &st) < 0)
            return -1;
        // Held data serves as long as what the mount was told of a file.
        cache_pread_cfg_t cfg{mnt->rcache_size, st.size, h->drv_h, mnt->drv->read, VFS_MCACHE_WINDOW_MS};
        h->rcache = cache_pread_open(&cfg);
    } else if (h->flags & OS_FILE_WRITE) {
        // Appends land at once, in the order the kernel placed them.
        if (!mnt->wcache_size || !mnt->drv->write || (h->flags & OS_FILE_APPEND))
            return 0;
        cache_pwrite_cfg_t cfg{mnt->wcache_size, h->drv_h, mnt->drv->write};
        h->wcache = cache_pwrite_open(&cfg);
    }
    return 0;
}

int64_t vfs_flush_caches(vfs_handle *h)
{
    if (!h->wcache)
        return 0;
    int64_t r = cache_pwrite_fflush(h->wcache);
    if (r < 0)
        return -1;
    h->wcache_failed = 0;
    if (r > 0 && h->rcache)
        cache_pread_invalidate(h->rcache);
    return r;
}

namespace {
// Runs fn(h) under h's mutex for every open file handle h of path (of
// except's path when except is given) but except. Takes the mount mutex:
// the caller holds neither.
template <class F>
void other_handles(vfs_mount_ctx *mnt, const char *path, vfs_handle *except, F fn)
{
    vfs_lock g(mnt->mutex);
    if (except)
        path = except->path; // read under the mutex: a rename may replace it
    for (uint64_t i = 0; i < mnt->files.count; i++) {
        vfs_handle *h = (vfs_handle *)mnt->files.data[i];
        if (h == except || !same_path(h->path, path))
            continue;
        vfs_lock hg(&h->mutex);
        fn(h);
    }
}
} // namespace

void vfs_flush_path(vfs_mount_ctx *mnt, const char *path, vfs_handle *except)
{
    other_handles(mnt, path, except, [](vfs_handle *h) {
        if (h->wcache && h->wcache->fill && vfs_flush_caches(h) < 0)
            h->wcache_failed = 1;
    });
}

void vfs_reads_stale(vfs_mount_ctx *mnt, const char *path, vfs_handle *except)
{
    other_handles(mnt, path, except, [](vfs_handle *h) {
        if (h->rcache)
            cache_pread_invalidate(h->rcache);
    });
}

// A write-out that failed for another caller is tried again, and reported
// here when it fails again. 0 or -1.
static int flush_failed(vfs_handle *h)
{
    if (!h->wcache_failed)
        return 0;
    if (vfs_flush_caches(h) < 0)
        return -1;
    h->wcache_failed = 0;
    return 0;
}

// ---- data operations --------------------------------------------------------------------------

int64_t vfs_read(vfs_handle *h, void *buf, uint64_t len, int64_t off)
{
    if (!vfs_check(h, VFS_TYPE_FILE))
        return -1;
    // What other handles of the file still hold to write is read as written.
    vfs_flush_path(h->mnt, nullptr, h);
    vfs_lock g(&h->mutex);
    if (vfs_cache_setup(h) < 0)
        return -1;
    if (vfs_flush_caches(h) < 0)
        return -1;
    if (h->rcache && off != -1)
        return cache_pread(h->rcache, buf, len, off);
    if (!h->mnt->drv->read) {
        vfs_slot_missing(h->mnt, "read", __func__);
        return -1;
    }
    return h->mnt->drv->read(h->drv_h, buf, len, off);
}

int64_t vfs_write(vfs_handle *h, const void *buf, uint64_t len, int64_t off)
{
    if (!vfs_check(h, VFS_TYPE_FILE))
        return -1;
    // A write lands after whatever other handles of the file still hold
    // (older writes, which would otherwise overwrite it later), and what
    // they read of the file before it is not served after it.
    vfs_flush_path(h->mnt, nullptr, h);
    vfs_reads_stale(h->mnt, nullptr, h);
    vfs_lock g(&h->mutex);
    if (vfs_cache_setup(h) < 0 || flush_failed(h) < 0)
        return -1;
    if (h->wcache && off != -1)
        return cache_pwrite(h->wcache, buf, len, off);
    if (!h->mnt->drv->write) {
        vfs_slot_missing(h->mnt, "write", __func__);
        return -1;
    }
    // A write at the current position must land after the bytes still held.
    if (vfs_flush_caches(h) < 0)
        return -1;
    return h->mnt->drv->write(h->drv_h, buf, len, off);
}

int vfs_flush(vfs_handle *h)
{
    if (!vfs_check(h, VFS_TYPE_FILE))
        return -1;
    vfs_lock g(&h->mutex);
    if (vfs_flush_caches(h) < 0)
        return -1;
    return h->mnt->drv->flush ? h->mnt->drv->flush(h->drv_h) : 0;
}

int vfs_fsync(vfs_handle *h)
{
    if (!vfs_check(h, VFS_TYPE_FILE))
        return -1;
    vfs_lock g(&h->mutex);
    if (vfs_flush_caches(h) < 0)
        return -1;
    if (!h->mnt->drv->fsync) {
        vfs_slot_missing(h->mnt, "fsync", __func__);
        return -1;
    }
    return h->mnt->drv->fsync(h->drv_h);
}

int64_t vfs_lseek(vfs_handle *h, int64_t off, int whence)
{
    if (!vfs_check(h, VFS_TYPE_FILE))
        return -1;
    vfs_lock g(&h->mutex);
    if (vfs_flush_caches(h) < 0)
        return -1;
    if (!h->mnt->drv->lseek) {
        vfs_slot_missing(h->mnt, "lseek", __func__);
        return -1;
    }
    return h->mnt->drv->lseek(h->drv_h, off, whence);
}

int vfs_fstat(vfs_handle *h, os_file_stat_t *st)
{
    if (!vfs_check(h, VFS_TYPE_FILE))
        return -1;
    // The size and times other handles of the file still hold back count,
    // as for a stat of its path.
    vfs_flush_path(h->mnt, nullptr, h);
    vfs_lock g(&h->mutex);
    if (vfs_flush_caches(h) < 0)
        return -1;
    return fstat_imp(h, st);
}

int vfs_ftruncate(vfs_handle *h, int64_t size)
{
    if (!vfs_check(h, VFS_TYPE_FILE))
        return -1;
    // Writes other handles hold land before the cut, never after it.
    vfs_flush_path(h->mnt, nullptr, h);
    vfs_reads_stale(h->mnt, nullptr, h);
    vfs_lock g(&h->mutex);
    if (vfs_flush_caches(h) < 0)
        return -1;
    if (!h->mnt->drv->ftruncate) {
        vfs_slot_missing(h->mnt, "ftruncate", __func__);
        return -1;
    }
    return h->mnt->drv->ftruncate(h->drv_h, size);
}

int vfs_futime(vfs_handle *h, os_file_times_t *times)
{
    if (!vfs_check(h, VFS_TYPE_FILE))
        return -1;
    os_file_times_t scratch{};
    os_file_times_t *t = vfs_times_fill(0, h, nullptr, times, &scratch, 1);
    if (!t)
        return -1;
    vfs_lock g(&h->mutex);
    // Held bytes written out later would move the modification time again.
    if (vfs_flush_caches(h) < 0)
        return -1;
    if (!h->mnt->drv->futime) {
        vfs_slot_missing(h->mnt, "futime", __func__);
        return -1;
    }
    return h->mnt->drv->futime(h->drv_h, t);
}

// ---- path operations ------------------------------------------------------------------------

int64_t vfs_get_last_activity(vfs_mount_ctx *mnt)
{
    if (!vfs_check(mnt, VFS_TYPE_MOUNT))
        return -1;
    uint64_t t = 0;
    path_ioctl(mnt, VFS_IOC_LAST_ACTIVITY, &t, sizeof(t), __func__);
    return (int64_t)t;
}

int vfs_get_need_reopen(vfs_mount_ctx *mnt)
{
    if (!vfs_check(mnt, VFS_TYPE_MOUNT))
        return -1;
    uint32_t flag = 0;
    path_ioctl(mnt, VFS_IOC_NEED_REOPEN, &flag, sizeof(flag), __func__);
    return (int)flag;
}

int vfs_statvfs(vfs_mount_ctx *mnt, const char *path, uint64_t out[11])
{
    vfs_ioc_statvfs_t a{path, out};
    return (int)path_ioctl_p(mnt, path, VFS_IOC_STATVFS, &a, sizeof(a), __func__);
}

int vfs_getcwd(vfs_mount_ctx *mnt, char *buf, int64_t len)
{
    return (int)path_ioctl(mnt, VFS_IOC_GETCWD, buf, len, __func__);
}

int vfs_chdir(vfs_mount_ctx *mnt, const char *path)
{
    return (int)path_ioctl_p(mnt, path, VFS_IOC_CHDIR, (void *)path, -1, __func__);
}

int vfs_get_os_type(vfs_mount_ctx *mnt, uint32_t *out)
{
    return (int)path_ioctl(mnt, VFS_IOC_GET_OS_TYPE, out, sizeof(*out), __func__);
}

int vfs_volume_info(vfs_mount_ctx *mnt, const char *path, os_volume_info_t *vi)
{
    vfs_ioc_volinfo_t a{path, vi};
    return (int)path_ioctl_p(mnt, path, VFS_IOC_VOLUME_INFO, &a, sizeof(a), __func__);
}

int vfs_umask(vfs_mount_ctx *mnt, uint32_t mask, uint32_t *old)
{
    vfs_ioc_umask_t a{mask, old};
    return (int)path_ioctl(mnt, VFS_IOC_UMASK, &a, sizeof(a), __func__);
}

int vfs_access(vfs_mount_ctx *mnt, const char *path, uint32_t mode)
{
    vfs_ioc_path_u32_t a{path, mode};
    return (int)path_ioctl_p(mnt, path, VFS_IOC_ACCESS, &a, sizeof(a), __func__);
}

int vfs_create_file(vfs_mount_ctx *mnt, const char *path)
{
    return (int)path_ioctl_p(mnt, path, VFS_IOC_CREATE_FILE, (void *)path, -1, __func__);
}

int vfs_mkdir_default(vfs_mount_ctx *mnt, const char *path)
{
    return (int)path_ioctl_p(mnt, path, VFS_IOC_MKDIR_DEFAULT, (void *)path, -1, __func__);
}

int vfs_mkdir(vfs_mount_ctx *mnt, const char *path, uint32_t mode)
{
    vfs_ioc_path_u32_t a{path, mode};
    return (int)path_ioctl_p(mnt, path, VFS_IOC_MKDIR, &a, sizeof(a), __func__);
}

int vfs_mknod(vfs_mount_ctx *mnt, const char *path, uint32_t mode, uint64_t dev)
{
    vfs_ioc_mknod_t a{path, mode, dev};
    return (int)path_ioctl_p(mnt, path, VFS_IOC_MKNOD, &a, sizeof(a), __func__);
}

int vfs_mkfifo(vfs_mount_ctx *mnt, const char *path, uint32_t mode)
{
    vfs_ioc_path_u32_t a{path, mode};
    return (int)path_ioctl_p(mnt, path, VFS_IOC_MKFIFO, &a, sizeof(a), __func__);
}

int vfs_link(vfs_mount_ctx *mnt, const char *oldpath, const char *newpath)
{
    vfs_ioc_2path_t a{oldpath, newpath};
    return (int)path_ioctl_p(mnt, oldpath && newpath ? oldpath : nullptr, VFS_IOC_LINK, &a, sizeof(a), __func__);
}

int vfs_symlink(vfs_mount_ctx *mnt, const char *target, const char *linkpath)
{
    if (!vfs_check(mnt, VFS_TYPE_MOUNT))
        return -1;
    if (!mnt->mnt_dir || !*mnt->mnt_dir) {
        LOG_ERR(VFS_TAG, "error:mnt_dir not set\n");
        VFS_SET_ERROR(VERR_INVALID_PARAMETER, "mnt_dir not set");
        return -1;
    }
    vfs_ioc_2path_t a{target, linkpath};
    return (int)path_ioctl_p(mnt, target && linkpath ? linkpath : nullptr, VFS_IOC_SYMLINK, &a, sizeof(a), __func__);
}

int vfs_rmdir(vfs_mount_ctx *mnt, const char *path)
{
    return (int)path_ioctl_p(mnt, path, VFS_IOC_RMDIR, (void *)path, -1, __func__);
}

int vfs_unlink(vfs_mount_ctx *mnt, const char *path)
{
    return (int)path_ioctl_flushed(mnt, path, VFS_IOC_UNLINK, (void *)path, -1, __func__);
}

int vfs_rename(vfs_mount_ctx *mnt, const char *oldpath, const char *newpath, int replace)
{
    if (!vfs_check(mnt, VFS_TYPE_MOUNT))
        return -1;
    if (!oldpath || !newpath) {
        vfs_arg_missing(mnt, "path", __func__);
        return -1;
    }
    // Data held for either name belongs to the file it was written to before
    // the names change.
    vfs_flush_path(mnt, newpath, nullptr);
    vfs_ioc_rename_t a{oldpath, newpath, (uint8_t)(replace ? 1 : 0)};
    int r = (int)path_ioctl_flushed(mnt, oldpath, VFS_IOC_RENAME, &a, sizeof(a), __func__);
    if (r == 0)
        handles_renamed(mnt, oldpath, newpath);
    return r;
}

int64_t vfs_readlink(vfs_mount_ctx *mnt, const char *path, char *buf, uint64_t size)
{
    vfs_ioc_readlink_t a{path, buf, size};
    return path_ioctl_p(mnt, buf ? path : nullptr, VFS_IOC_READLINK, &a, sizeof(a), __func__);
}

int vfs_stat(vfs_mount_ctx *mnt, const char *path, os_file_stat_t *st)
{
    vfs_ioc_stat_t a{path, st};
    return (int)path_ioctl_flushed(mnt, st ? path : nullptr, VFS_IOC_STAT, &a, sizeof(a), __func__);
}

int vfs_lstat(vfs_mount_ctx *mnt, const char *path, os_file_stat_t *st)
{
    vfs_ioc_stat_t a{path, st};
    return (int)path_ioctl_flushed(mnt, st ? path : nullptr, VFS_IOC_LSTAT, &a, sizeof(a), __func__);
}

int vfs_rmdir2(vfs_mount_ctx *mnt, const char *path, int flag)
{
    vfs_ioc_path_flag_t a{path, (uint8_t)flag};
    return (int)path_ioctl_p(mnt, path, VFS_IOC_RMDIR2, &a, sizeof(a), __func__);
}

int vfs_remove2(vfs_mount_ctx *mnt, const char *path, int flag)
{
    vfs_ioc_path_flag_t a{path, (uint8_t)flag};
    return (int)path_ioctl_flushed(mnt, path, VFS_IOC_REMOVE2, &a, sizeof(a), __func__);
}

int vfs_set_attrib(vfs_mount_ctx *mnt, const char *path, uint32_t attrib)
{
    vfs_ioc_path_u32_t a{path, attrib};
    return (int)path_ioctl_p(mnt, path, VFS_IOC_SET_ATTRIB, &a, sizeof(a), __func__);
}

int vfs_truncate(vfs_mount_ctx *mnt, const char *path, uint64_t size)
{
    vfs_ioc_truncate_t a{path, size};
    int r = (int)path_ioctl_flushed(mnt, path, VFS_IOC_TRUNCATE, &a, sizeof(a), __func__);
    if (vfs_is(mnt, VFS_TYPE_MOUNT) && path)
        vfs_reads_stale(mnt, path, nullptr);
    return r;
}

int vfs_chmod(vfs_mount_ctx *mnt, const char *path, uint32_t mode)
{
    vfs_ioc_path_u32_t a{path, mode};
    return (int)path_ioctl_p(mnt, path, VFS_IOC_CHMOD, &a, sizeof(a), __func__);
}

int vfs_lchmod(vfs_mount_ctx *mnt, const char *path, uint32_t mode)
{
    vfs_ioc_path_u32_t a{path, mode};
    return (int)path_ioctl_p(mnt, path, VFS_IOC_LCHMOD, &a, sizeof(a), __func__);
}

int vfs_chown(vfs_mount_ctx *mnt, const char *path, uint32_t uid, uint32_t gid)
{
    vfs_ioc_chown_t a{path, uid, gid};
    return (int)path_ioctl_p(mnt, path, VFS_IOC_CHOWN, &a, sizeof(a), __func__);
}

int vfs_lchown(vfs_mount_ctx *mnt, const char *path, uint32_t uid, uint32_t gid)
{
    vfs_ioc_chown_t a{path, uid, gid};
    return (int)path_ioctl_p(mnt, path, VFS_IOC_LCHOWN, &a, sizeof(a), __func__);
}

namespace {
// Path code 56 (follow 1) or 57: the record completed by the file's own
// times where it asks to keep them.
int utime_imp(vfs_mount_ctx *mnt, const char *path, os_file_times_t *times, int follow, const char *func)
{
    if (!vfs_check(mnt, VFS_TYPE_MOUNT))
        return -1;
    if (!path) {
        vfs_arg_missing(mnt, "path", func);
        return -1;
    }
    os_file_times_t scratch{};
    os_file_times_t *t = vfs_times_fill(1, mnt, path, times, &scratch, follow);
    if (!t)
        return -1;
    vfs_ioc_times_t a{path, t};
    return (int)path_ioctl_flushed(mnt, path, follow ? VFS_IOC_UTIME : VFS_IOC_UTIMENS, &a, sizeof(a), func);
}
} // namespace

int vfs_utime(vfs_mount_ctx *mnt, const char *path, os_file_times_t *times)
{
    return utime_imp(mnt, path, times, 1, __func__);
}

// The link itself is changed, so its own times complete the record (a
// dangling link has no target to stat).
int vfs_utimens(vfs_mount_ctx *mnt, const char *path, os_file_times_t *times)
{
    return utime_imp(mnt, path, times, 0, __func__);
}

int vfs_get_entry(vfs_mount_ctx *mnt, const char *path, uint32_t flag, os_dir_entry_t *entry)
{
    vfs_ioc_entry_t a{path, flag, entry};
    return (int)path_ioctl_p(mnt, entry ? path : nullptr, VFS_IOC_GET_ENTRY, &a, sizeof(a), __func__);
}

int vfs_chdir_mt(vfs_mount_ctx *mnt, char *cwd, uint64_t len, const char *path)
{
    vfs_ioc_chdir_t a{cwd, len, path};
    return (int)path_ioctl_p(mnt, cwd ? path : nullptr, VFS_IOC_CHDIR_MT, &a, sizeof(a), __func__);
}

int vfs_realpath_mt(vfs_mount_ctx *mnt, const char *cwd, const char *path, char *out, uint64_t len)
{
    vfs_ioc_realpath_t a{cwd, path, out, len};
    return (int)path_ioctl_p(mnt, cwd && out ? path : nullptr, VFS_IOC_REALPATH_MT, &a, sizeof(a), __func__);
}

int64_t vfs_getxattr(vfs_mount_ctx *mnt, const char *path, const char *name, void *value, uint64_t size)
{
    vfs_ioc_xattr_t a{path, name, value, size, 0};
    return path_ioctl_p(mnt, name ? path : nullptr, VFS_IOC_GETXATTR, &a, sizeof(a), __func__);
}

int vfs_setxattr(vfs_mount_ctx *mnt, const char *path, const char *name, const void *value, uint64_t size,
                 uint32_t flags)
{
    vfs_ioc_xattr_t a{path, name, (void *)value, size, flags};
    return (int)path_ioctl_p(mnt, name ? path : nullptr, VFS_IOC_SETXATTR, &a, sizeof(a), __func__);
}

int vfs_removexattr(vfs_mount_ctx *mnt, const char *path, const char *name)
{
    vfs_ioc_xattr_t a{path, name, nullptr, 0, 0};
    return (int)path_ioctl_p(mnt, name ? path : nullptr, VFS_IOC_REMOVEXATTR, &a, sizeof(a), __func__);
}

int64_t vfs_listxattr(vfs_mount_ctx *mnt, const char *path, char *list, uint64_t size)
{
    vfs_ioc_listxattr_t a{path, list, size};
    return path_ioctl_p(mnt, path, VFS_IOC_LISTXATTR, &a, sizeof(a), __func__);
}

int vfs_get_file_type(vfs_mount_ctx *mnt, const char *path, uint32_t *out)
{
    os_file_stat_t st{};
    int r = vfs_stat(mnt, path, &st);
    if (r >= 0 && out)
        *out = st.type;
    return r;
}

int vfs_dir_is_empty(vfs_mount_ctx *mnt, const char *path)
{
    vfs_handle *dh = vfs_opendir(mnt, path);
    if (!dh)
        return -1;
    // A listing that fails part-way proves nothing: callers decide whether
    // to remove a directory on this answer.
    int empty = -1;
    for (;;) {
        os_dir_entry_t *e = nullptr;
        int r = vfs_readdir2(dh, &e);
        if (r <= 0) {
            empty = r == 0 ? 1 : -1;
            break;
        }
        if (strcmp(e->name, ".") != 0 && strcmp(e->name, "..") != 0) {
            empty = 0;
            break;
        }
    }
    vfs_closedir(dh);
    return empty;
}

// ---- file-handle codes ---------------------------------------------------------------------

int vfs_frename(vfs_handle *h, const char *name, int replace)
{
    vfs_ioc_frename_t a{name, (uint8_t)(replace ? 1 : 0)};
    return (int)file_ioctl(h, VFS_IOC_FRENAME, &a, sizeof(a), __func__);
}

int vfs_fchmod(vfs_handle *h, uint32_t mode)
{
    vfs_ioc_path_u32_t a{nullptr, mode};
    return (int)file_ioctl(h, VFS_IOC_FCHMOD, &a, sizeof(a), __func__);
}

int vfs_fchown(vfs_handle *h, uint32_t uid, uint32_t gid)
{
    vfs_ioc_chown_t a{nullptr, uid, gid};
    return (int)file_ioctl(h, VFS_IOC_FCHOWN, &a, sizeof(a), __func__);
}

int vfs_set_delete_on_close(vfs_handle *h, int flag)
{
    uint8_t b = flag ? 1 : 0;
    return (int)file_ioctl(h, VFS_IOC_SET_DELETE_ON_CLOSE, &b, 1, __func__);
}
