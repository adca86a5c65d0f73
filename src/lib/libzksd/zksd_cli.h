// zksd_cli: the zksd client library. A connection context (cli_ctx, see
// zksd_frame.h) is made by zksd_cli_connect from a zkp:// or zkps:// URL:
// connected, logged in, codec negotiated, server information read and the
// block size chosen from the measured latency. Every other call takes the
// context or one of its file or directory handles, sends its requests over
// the context's connection and records its transport code in the context's
// last-error record (the vperror_t given at connect): status 0 on success,
// else the status and message of zksd_cli_set_last_error. With
// zksd_cli_set_auto_reconnect a broken exchange is recovered inside the call
// (reconnect, re-attach to the server's context, re-read or resend).
//
// Handles: every handle starts with a 32-bit kind word (0 context, 1 file,
// 2 directory); the calls that take "any handle" accept all three.
//
// Threads: no locks. A context and its handles are used by one thread at a
// time (the zksd driver's volume mutex); zksd_cli_init runs once at start-up.
// Results: 0 / -1 (or a handle / NULL) unless said otherwise; on -1 the
// last-error record tells why (-12 "not supported, please upgrade zksd to the
// latest version" for a call the server's version does not have: nothing is
// sent then). Texts handed back are always NUL-terminated within their
// buffer. Log tag "sdcli".
#pragma once
#include <cstddef>
#include <cstdint>

#include "libnet/libnet.h"
#include "libpal/basic/pl_verr.h"
#include "libpal/os/os_volume.h"
#include "libpal/os/posix/os_fs.h"
#include "libpal/string/url.h"
#include "libzksd/zksd_frame.h"
#include "libzksd/zksd_proto.h"

enum {
    ZKSD_KIND_CTX = 0,
    ZKSD_KIND_FILE = 1,
    ZKSD_KIND_DIR = 2,
    ZKSD_PORT_ZKPS = 6686,
    ZKSD_PORT_ZKP = 6688,
    ZKSD_INFO_SIZE = 4096,
    ZKSD_ANSWER_SIZE = 4096,
    // The longest server path the client carries, with its NUL: a path as
    // long as one system call takes below a mount, under a root as long.
    ZKSD_PATH_SIZE = 2 * 4096,
    // Open flags with a meaning for the client.
    ZKSD_O_NEED_167 = 0x10000,  // needs a server of at least 1.6.7
    ZKSD_O_PATH_LIST = 0x80000, // path is a NUL-separated list ended by ""
    ZKSD_O_NEED_182 = 0x100000, // needs a server of at least 1.8.2
    // The status and message of a call refused by a version gate.
    ZKSD_VERR_UPGRADE = -12,
};
#define ZKSD_UPGRADE_MSG "not supported, please upgrade zksd to the latest version"

// A file handle. pos is the position after the last seek, read or write.
struct zksd_fstream;
struct cli_file_ctx {
    uint32_t kind; // 1
    cli_ctx *ctx;
    char *path;    // owned copy
    int64_t flags; // open flags (open2: the mode; wopen: 0)
    int64_t fd;    // the server's descriptor
    uint64_t pos;
    uint8_t read_tmo_pending;  // Windows server: set the read time-out before the first read
    uint8_t write_tmo_pending; // ... and the write time-out before the first write
    zksd_fstream *fs;          // its data in flight (zksd_flight.cpp); NULL until first used
};

// A directory handle; entry is overwritten by every zksd_cli_readdir.
struct cli_dir_ctx {
    uint32_t kind; // 2
    cli_ctx *ctx;
    int64_t fd;
    char *buf;     // the block buffer, block_size + 1 bytes, made on the first read
    int64_t pos;   // offset of the next line in buf; -1: fetch a block
    uint32_t len;  // unpacked bytes in buf
    os_dir_entry_t entry;
    uint64_t count; // entries handed out (telldir)
    uint64_t text;  // bytes of listing read so far (see ZKSD_LISTING_MAX)
};

// The most listing text one directory handle reads: a server that keeps
// sending lines is cut off there, with an I/O error (EIO).
constexpr uint64_t ZKSD_LISTING_MAX = 256ull << 20;

// Records of the handle ioctl (codes 0, 6 and 7).
struct zksd_file_info_t {
    uint32_t type;
    uint64_t len;
    uint64_t offset;
    uint32_t sector_bytes;
    char info[128];
};
struct zksd_file_times_t {
    uint64_t time_access;
    uint32_t time_access_ns;
    uint64_t time_write;
    uint32_t time_write_ns;
    uint64_t time_create;
    uint32_t time_create_ns;
};
struct zksd_lock_range_t {
    uint32_t type;
    uint64_t offset;
    uint64_t len;
};

// ---- library and session --------------------------------------------------------------

// Once per process before the first connect (a second call does nothing). 0.
int zksd_cli_init(void);
void zksd_cli_uninit(void);

// Connects to url (zkp://user:password@host[:port]/?query; zkps for TLS;
// default ports 6686 zkps, 6688 zkp; query: connect_timeout, read_timeout,
// write_timeout in seconds 1..600 (defaults 6, 15, 8), pack = codec name
// "lz4" (default) or "none", and the options of net_open3: proxy, ca_file,
// cert_sha256), logs in, negotiates the codec, reads the server information
// and measures the block size. errp (required) receives the failure and stays
// the context's last-error record: it must outlive the context. The context
// (free with zksd_cli_exit), or NULL: -2 bad URL, -8 no memory, the
// connection's reason, a login, codec or information failure.
cli_ctx *zksd_cli_connect(const char *url, vperror_t *errp);
// The same with an abort hook (kept by the caller while the context lives,
// or until zksd_cli_clear_abort_hook) that can end a wait on the connection.
cli_ctx *zksd_cli_connect2(const char *url, net_abort_hook *hook, vperror_t *errp);
// The common body; scratch: room for the URL parse.
cli_ctx *zksd_cli_connect3_imp(const char *url, net_abort_hook *hook, int login, char (&scratch)[URL_TEXT_SIZE],
                               vperror_t *errp);
void zksd_cli_clear_abort_hook(cli_ctx *ctx);

// Closes every open file and directory handle on the server (while
// connected), frees them, says goodbye (command 2, no reply read) and frees
// the context. 0 or the goodbye's transport code. NULL does nothing.
int zksd_cli_exit(cli_ctx *ctx);
// Frees the context and its handles without talking to the server.
void zksd_cli_exit_free(cli_ctx *ctx);
// Reopens the connection from the stored URL and logs in again (codec,
// information and block size are kept). 0 / -1.
int zksd_cli_reconnect(cli_ctx *ctx);
// Prepares the server context to outlive its connection (ioctl2 101 "0"),
// fetches its id (102) and turns recovery on. 0 or -1 (recovery stays off).
int zksd_cli_set_auto_reconnect(cli_ctx *ctx);
// Recovery of a broken exchange; called by client_recv_response. 0 with the
// interrupted request's reply in the receive buffer, else a transport code.
int client_fix_last_error(cli_ctx *ctx, int *len);

// The context of any handle and (fd may be NULL) the handle's server
// descriptor (0 for a context); NULL for NULL or a handle of unknown kind.
cli_ctx *cli_get_ctx(void *handle, int64_t *fd);
// The last-error record's status (-1 for a bad handle), its text ("invalid
// handle" for a bad handle; valid until the next call), setting a status
// without message (0 / -1), copying the record (0 / -1).
int zksd_cli_get_last_error(void *handle);
const char *zksd_cli_errstr(void *handle);
int zksd_cli_set_last_errno(void *handle, int code);
int zksd_cli_copy_last_error(void *handle, vperror_t *out);
// Server facts from the login and the information.
int zksd_cli_get_os_type(cli_ctx *ctx, int *out);
// The server information text (command 4) into buf (size bytes, strict). 0 / -1.
int zksd_cli_get_info(cli_ctx *ctx, char *buf, size_t size);
// The server's log file (servers of at least 1.8.2; a text of the context),
// else NULL with the gate error.
const char *zksd_cli_log_path(cli_ctx *ctx);
// 1 when the server is at least 1.8.2, 0 otherwise or for a bad handle.
int zksd_cli_is_ver_182(void *handle);
// Version gate: 1 when srv_ver is at least min; else 0 with the gate error
// recorded.
int zksd_cli_ver_at_least(cli_ctx *ctx, const char *min);

// ---- files --------------------------------------------------------------------------------
// A handle (free with zksd_cli_close, or with the context's exit) or NULL.
cli_file_ctx *zksd_cli_open(cli_ctx *ctx, const char *path, int64_t flags);
cli_file_ctx *zksd_cli_open2(cli_ctx *ctx, const char *path, int32_t flag, int32_t mode);
cli_file_ctx *zksd_cli_wopen(cli_ctx *ctx, const char *path, int32_t desire_access, int32_t share_mode,
                             const void *sec_attrib, int32_t creat_disp, int32_t flag_attrib, int64_t temp_handle);
// Closes on the server while connected; the handle is freed in every case.
// -1 also when a write of the file in flight failed (zksd_cli_flush).
int zksd_cli_close(cli_file_ctx *h);
// Reads up to len bytes at offset (-1: the current position) in block-size
// pieces; the count (short at end of file) or -1.
int64_t zksd_cli_read(cli_file_ctx *h, void *buf, int64_t len, int64_t offset);
// One request of len bytes whose packed reply is copied unchanged into buf
// (cap bytes; more than min(cap, 2 * len) fails with code 7). The unpacked
// length or -1; *packed_len the packed length. The position is not moved.
int64_t zksd_cli_read_raw(cli_file_ctx *h, void *buf, size_t cap, int64_t len, uint32_t *packed_len,
                          int64_t offset);
// Writes len bytes in pieces: the count written, short when a piece failed
// after others went through (the error is recorded), -1 when none did.
int64_t zksd_cli_write(cli_file_ctx *h, const void *buf, int64_t len, int64_t offset);
// One request carrying packed_len already packed bytes of len unpacked bytes.
int64_t zksd_cli_write_raw(cli_file_ctx *h, const void *packed, int64_t len, uint32_t packed_len, int64_t offset);
// Server 1.5.2 and up: the server's count or -1.
int64_t zksd_cli_pwritex(cli_file_ctx *h, int32_t mode, uint32_t len, int64_t offset);
// Waits for the replies of the file's writes in flight first (zksd_cli_flush).
int zksd_cli_fsync(cli_file_ctx *h);
// The new position or -1.
int64_t zksd_cli_lseek(cli_file_ctx *h, int64_t offset, int whence);
int zksd_cli_ftruncate(cli_file_ctx *h, int64_t size);
int zksd_cli_fstat(cli_file_ctx *h, os_file_stat_t *st);
int zksd_cli_futime(cli_file_ctx *h, const zksd_file_times_t *t);
int zksd_cli_flock(cli_file_ctx *h, uint32_t type, uint64_t offset, uint64_t len);
int zksd_cli_file_info(cli_file_ctx *h, zksd_file_info_t *info);
// The file's length / position from the file information, or -1.
int64_t zksd_cli_file_len(cli_file_ctx *h);
int64_t zksd_cli_file_pos(cli_file_ctx *h);

// ---- file data in flight ------------------------------------------------------------
// Reads and writes whose requests go out before the replies of earlier ones
// are read (servers of 1.6.4 and up, where each request carries its offset;
// other servers, and offset -1, get zksd_cli_read and zksd_cli_write).
// Replies are read in order, each checked against its own request: when
// the data is wanted, when a file's window is full, when the file is
// flushed, synced or closed, and before any other request of the context
// goes out, so that the connection then owes nothing but that request's
// reply. A broken exchange is settled as a broken batch is (a new
// connection on the same server context) and every request still
// unanswered is sent once more, in order: a read or a write at an offset
// gives the same result twice. A request that cannot be sent again fails
// its file: a read that needs it, and every later write, flush, fsync and
// close of the file (the data is lost). A file whose data travelled with
// other requests owed when the connection went out of step (a reply came
// that no request asked for) fails from then on with -250 (EIO): what it
// was given may have been another request's. The window of a file grows
// from the round trip measured at connect, to at most 16 MiB.
//
// zksd_cli_read_ahead reads as zksd_cli_read. A reader that goes on where
// it stopped (or starts at 0) has the blocks that follow asked for ahead,
// never past the size given by zksd_cli_read_ahead_limit; any other read
// drops what was read ahead, and so does a size given that differs from the
// one given before. A block is served only to reads that begin
// within a second of its request, and a write or truncation of the file
// through any handle of the context drops it. A reply shorter than asked
// ends the read only when it came in this read and brought nothing or
// ended at the size given: any other is asked again from where it ended,
// so a read past an end seen earlier sees what the server now holds.
int64_t zksd_cli_read_ahead(cli_file_ctx *h, void *buf, int64_t len, int64_t offset);
void zksd_cli_read_ahead_limit(cli_file_ctx *h, int64_t size);
// Sends len bytes at offset in block-size pieces without waiting for their
// replies (only for room in the window): len, or -1 when an earlier write
// of the file failed (its failure; the data is lost) or this one could not
// be sent. What was read ahead of the file is dropped.
int64_t zksd_cli_write_behind(cli_file_ctx *h, const void *buf, int64_t len, int64_t offset);
// Waits for the replies of the file's writes in flight, and makes sure no
// reply of its data was taken for another (a round trip of another
// command): 0, or -1 with the failure.
int zksd_cli_flush(cli_file_ctx *h);
// The data of the file at path (a server path, as the handles were opened
// with) changed other than through a write or truncation of a handle of
// the context (which see to it themselves): an open that truncated it, a
// change the caller knows of. What the context's handles of that path
// read ahead goes.
void zksd_cli_data_changed(cli_ctx *ctx, const char *path);

// ---- paths ---------------------------------------------------------------------------------
int zksd_cli_stat(cli_ctx *ctx, const char *path, os_file_stat_t *st);
int zksd_cli_lstat(cli_ctx *ctx, const char *path, os_file_stat_t *st);
int zksd_cli_statfs(cli_ctx *ctx, const char *path, os_volume_info_t *vi);
int zksd_cli_setxattr(cli_ctx *ctx, const char *path, const char *name, const void *value, size_t size,
                      int32_t flags);
int zksd_cli_lsblk(cli_ctx *ctx, char *buf, size_t size);

// ---- directories ---------------------------------------------------------------------------
// pattern NULL sends the empty text. A handle (free with zksd_cli_closedir) or NULL.
cli_dir_ctx *zksd_cli_opendir2(cli_ctx *ctx, const char *path, const char *pattern);
cli_dir_ctx *zksd_cli_opendir(cli_ctx *ctx, const char *path);
// The next entry (owned by the handle, overwritten by the next call), or
// NULL at the end (status 0) or on failure (status non-zero). A failure of
// the connection closes it; an error the server reports does not.
os_dir_entry_t *zksd_cli_readdir(cli_dir_ctx *d);
uint64_t zksd_cli_telldir(cli_dir_ctx *d);
int zksd_cli_seekdir(cli_dir_ctx *d, uint64_t pos);
int zksd_cli_closedir(cli_dir_ctx *d);

// ---- ioctl channels ------------------------------------------------------------------------
// Handle ioctl on any handle: codes 0, 1, 2, 6, 7 as above; any other code
// sends data (len bytes, -1: a text with its NUL) over command 20.
int zksd_cli_ioctl(void *handle, int code, void *data, int len);
// ioctl2 (command 8) on the handle's descriptor: data (len bytes; -1: a text
// with its NUL) goes out; the answer, cut to olen bytes, is copied into out
// (may be NULL) and its kept length stored in *outlen (may be NULL); a NUL
// follows the kept bytes when fewer than olen were kept (answers may be
// binary: the text calls below always leave a NUL). 0 / -1.
int zksd_cli_ioctl2(void *handle, int code, const void *data, int len, void *out, int olen, int *outlen);
// The same handing back the answer inside the receive buffer (valid until
// the next request of the context; not NUL-terminated).
int zksd_cli_ioctl2_ptr(void *handle, int code, const void *data, int len, int olen, const void **out,
                        int *outlen);

// Path operations (texts as tab-separated fields; a path or name holding a
// TAB or a line end is refused with -2 before sending).
int zksd_cli_chdir(cli_ctx *ctx, const char *path);
int zksd_cli_getcwd_send(cli_ctx *ctx, const char *buf);
int zksd_cli_create_file(cli_ctx *ctx, const char *path);
int zksd_cli_create_dir(cli_ctx *ctx, const char *path);
int zksd_cli_rmdir(cli_ctx *ctx, const char *path);
int zksd_cli_unlink(cli_ctx *ctx, const char *path);
int zksd_cli_rename(cli_ctx *ctx, const char *oldpath, const char *newpath, unsigned replace);
int zksd_cli_set_attrib(cli_ctx *ctx, const char *path, unsigned attrib);
int zksd_cli_access(cli_ctx *ctx, const char *path, unsigned mode);
int zksd_cli_mkdir(cli_ctx *ctx, const char *path, unsigned mode);
int zksd_cli_mknod(cli_ctx *ctx, const char *path, unsigned mode, unsigned long long dev);
int zksd_cli_mkfifo(cli_ctx *ctx, const char *path, unsigned mode);
int zksd_cli_link(cli_ctx *ctx, const char *oldpath, const char *newpath);
int zksd_cli_symlink(cli_ctx *ctx, const char *target, const char *linkpath);
int zksd_cli_chmod(cli_ctx *ctx, const char *path, unsigned mode);
int zksd_cli_lchmod(cli_ctx *ctx, const char *path, unsigned mode);
int zksd_cli_chown(cli_ctx *ctx, const char *path, unsigned uid, unsigned gid);
int zksd_cli_lchown(cli_ctx *ctx, const char *path, unsigned uid, unsigned gid);
int zksd_cli_utime(cli_ctx *ctx, const char *path, const zksd_file_times_t *t);
int zksd_cli_utimens(cli_ctx *ctx, const char *path, const zksd_file_times_t *t);
int zksd_cli_truncate(cli_ctx *ctx, const char *path, long size);
int zksd_cli_rmdir2(cli_ctx *ctx, const char *path, int flag);  // server 1.7.8 and up
int zksd_cli_remove2(cli_ctx *ctx, const char *path, int flag); // server 1.7.8 and up
// Two operations the server offers whose meaning the protocol leaves open:
// the client only carries them (ZKSD_IOC_PATH_OP with a path,
// ZKSD_IOC_OP_10200 without text).
int zksd_cli_path_op(cli_ctx *ctx, const char *path);
int zksd_cli_op_10200(cli_ctx *ctx);
// Open-file operations.
int zksd_cli_set_fd_read_timeout(cli_file_ctx *h, int ms);
int zksd_cli_set_fd_write_timeout(cli_file_ctx *h, int ms);
int zksd_cli_frename(cli_file_ctx *h, const char *newname, unsigned replace);
int zksd_cli_fchmod(cli_file_ctx *h, unsigned mode);
int zksd_cli_fchown(cli_file_ctx *h, unsigned uid, unsigned gid);
int zksd_cli_set_delete_on_close(cli_file_ctx *h, unsigned flag);

// Answering path operations (ioctl2). Lengths are the kept answer lengths
// (the answer is NUL-terminated within buf); size must be at least 1.
int zksd_cli_readlink(cli_ctx *ctx, const char *path, char *buf, size_t size);
int zksd_cli_listxattr(cli_ctx *ctx, const char *path, char *buf, size_t size);
int zksd_cli_getxattr(cli_ctx *ctx, const char *path, const char *name, char *buf, size_t size);
int zksd_cli_removexattr(cli_ctx *ctx, const char *path, const char *name);
// The attribute name lists of n paths in one go: the n requests travel
// back to back (at most ZKSD_BATCH_IN_FLIGHT unanswered at a time) and
// their replies are read in order. For each path, in order, each(arg, i,
// status, data, len) gets status 0 and the list (at most olen bytes), or
// the server's failure status and text; a path holding a tab or a line end
// gets VERR_INVALID_PARAMETER without a request. 0 when every reply came.
// -1 when the exchange broke (answers given so far were real, the rest never
// come): the context is then resynchronised as after a recovery (a new
// connection on the same server context), or closed when it has no
// recovery, or dead when the resynchronisation failed; the last-error record
// says which. Same thread rules as every call on ctx.
// Reads the listing of d, a directory handle with nothing read yet, and
// closes it: the close travels right behind the request of the first
// block, so a listing that fits one block costs one round trip after the
// open. each(arg, entry) gets every entry of that block (the entry is
// valid during the call). 1 when the block held the whole listing, 0 when
// the listing goes on past it, -1 when the server refused the block or it
// could not be read (a broken exchange is settled as for
// zksd_cli_listxattr_batch). d is freed in every case.
int zksd_cli_readdir_close(cli_dir_ctx *d, void (*each)(void *arg, const os_dir_entry_t *e), void *arg);
constexpr int ZKSD_BATCH_IN_FLIGHT = 128;
typedef void (*zksd_batch_answer_fn)(void *arg, int i, int status, const char *data, uint32_t len);
int zksd_cli_listxattr_batch(cli_ctx *ctx, const char *const *paths, int n, int olen, zksd_batch_answer_fn each,
                             void *arg);
// The same batch with its replies read when they are wanted, so that the
// caller can do other work (nothing on ctx) while the server answers.
// zksd_cli_batch_listxattr copies the paths and sends the first requests;
// NULL when out of memory or the context is dead (nothing is sent).
// zksd_cli_batch_next gives the next answer in path order to each: 1, 0
// when every answer was given, -1 when the exchange broke (settled as
// above; no further answers). Until a batch has answered 0 or -1, or has
// been freed, ctx must carry nothing else. zksd_cli_batch_free reads and
// drops the replies still to come, then frees the batch (NULL: nothing).
// window: requests unanswered at most (1 to ZKSD_BATCH_IN_FLIGHT; a request
// goes out only while fewer are), changed for the requests still to go by
// zksd_cli_batch_window. zksd_cli_batch_sent answers how many paths, from
// the first, have had their requests sent (or need none): an answer
// reflects the server's state at some time after its request went out.
// zksd_cli_batch_stop sends no more requests: the batch then ends after the
// answers of the paths sent so far, whose number it answers (the later
// paths get no answer).
struct zksd_batch;
zksd_batch *zksd_cli_batch_listxattr(cli_ctx *ctx, const char *const *paths, int n, int olen, int window);
int zksd_cli_batch_next(zksd_batch *b, zksd_batch_answer_fn each, void *arg);
void zksd_cli_batch_window(zksd_batch *b, int window);
size_t zksd_cli_batch_sent(const zksd_batch *b);
size_t zksd_cli_batch_stop(zksd_batch *b);
void zksd_cli_batch_free(zksd_batch *b);
// out: the eleven numbers of the answer in its order (an answer that is not
// eleven decimal numbers fails with code 2).
int zksd_cli_statvfs(cli_ctx *ctx, const char *path, uint64_t out[11]);
int zksd_cli_umask(cli_ctx *ctx, unsigned mask, unsigned *old);
// The answer replaces cwd (size bytes); a longer answer fails.
int zksd_cli_chdir_mt(cli_ctx *ctx, char *cwd, size_t size, const char *path);
int zksd_cli_realpath_mt(cli_ctx *ctx, const char *cwd, const char *path, char *out, size_t size);
// Server settings (ioctl2 10, 11). Reading: the key=value lines into buf.
// Writing: "user" and "passwd" values are sent enciphered under the login
// key; refused (-1, nothing sent) without a key login or for a text of
// 8182 bytes or more.
int zksd_cli_get_settings(cli_ctx *ctx, char *buf, size_t size);
int zksd_cli_set_settings(cli_ctx *ctx, const char *text);
// 1 when the server (1.6.1 and up) has allow_set_readonly=0, else 0; -1 on failure.
int zksd_cli_allow_set_readonly(cli_ctx *ctx);
// Volume shadow copies (1.6.7 and up); out: 4096 bytes.
int zksd_cli_vss_mount(cli_ctx *ctx, const char *drive_root, char *out);
int zksd_cli_vss_umount(cli_ctx *ctx);
// Hashing and block counting of an open file. Answers: the kept length.
// What the numbers and texts mean is the server's business (the protocol
// leaves it open); the client only carries them.
int zksd_cli_hash_init(cli_file_ctx *h, unsigned algo_mask, unsigned a, unsigned b, const char *text);
int zksd_cli_hash_caps(cli_ctx *ctx, unsigned *mask); // 1023 below 1.6.3
int zksd_cli_hash_get2(cli_file_ctx *h, void *out, int olen);
int zksd_cli_bcount_init(cli_file_ctx *h, int a, unsigned b, int c, const char *text);
// An operation on an open file (ZKSD_IOCTL2_FD_OP) whose meaning, and that of
// a and b, the protocol leaves open: the client only carries them. Below
// server 1.6.2 nothing is sent and the result is 0.
int zksd_cli_fd_op(cli_file_ctx *h, unsigned a, unsigned b);
