// url: the parsed form of the URL texts that name every source, server,
// proxy and log target (protocol://user:passwd@host:port/path?query#hash),
// its print forms, and the helpers that read, set, add or delete one query
// option. The same text may be a plain local path ("file"), a Windows path or
// a session reference "///name/path" ("name").
//
// Sizes: a URL text is at most 8191 characters (URL_TEXT_SIZE bytes with its
// NUL); every writer below works on a caller buffer of URL_TEXT_SIZE bytes.
// No function keeps state: all are safe from any thread on their own buffers.
#pragma once
#include <cstddef>
#include <cstdint>

struct str_map;

enum : int {
    URL_TEXT_SIZE = 8192,  // URL buffers, including the NUL
    URL_FIELD_SIZE = 4096, // outputs of the single-field readers
};

// Modes of url_set_query and str_kv_set.
enum : int {
    URL_QUERY_SET_ALWAYS = 1,    // "set_always": replace every item of the key, else append
    URL_QUERY_SET_NOT_EXIST = 2, // "set_not_exist": append only when the key is absent
    URL_QUERY_SET_EXIST = 3,     // "set_exist": replace only when present
    URL_QUERY_DEL_EXIST = 4,     // "del_exist": remove every item of the key
};

// Kinds answered by url_get_type.
enum : int {
    URL_TYPE_UNKNOWN = 0,
    URL_TYPE_FILE = 1,
    URL_TYPE_HTTP = 3, // http, https
    URL_TYPE_ZKP = 4,  // zkp, zkps
    URL_TYPE_FTP = 5,  // ftp, ftps
    URL_TYPE_DEV = 8,
    URL_TYPE_NET = 9,
    URL_TYPE_NAME = 16, // session reference "///name"
};

// One parsed URL. Every text field points into `buf` (the caller's
// URL_TEXT_SIZE bytes), never NULL after url_parser, "" when absent. The
// record owns nothing and needs no freeing.
struct url_rec {
    char *protocol; // as written; "name" for "///" texts, "file" without "://"
    char *user;
    char *passwd;
    char *host;     // an IPv6 literal without its brackets
    uint16_t port;  // 0 when absent
    char *path;     // "/" when a network URL has none
    char *query;    // after '?', without it
    char *hash;     // after '#', without it
    char *buf;
};

// ---- parsing and printing ---------------------------------------------------------------

// Zeroes rec and buf (URL_TEXT_SIZE bytes), sets rec->buf and parses text.
// 0, or VERR_INVALID_PARAMETER (logged) for a NULL text, a text of 8192
// characters or more, a port above 65535, or fields that do not fit buf; on
// failure every field is "" and the port 0.
int url_parser(url_rec *rec, char (&buf)[URL_TEXT_SIZE], const char *text);
// The parse itself into rec->buf (which must be zeroed); as url_parser.
int url_parser_imp(url_rec *rec, const char *text);
// Prints rec into out (URL_TEXT_SIZE bytes) so that it parses back to the same
// fields: an IPv6 host goes in brackets; "file" URLs are "file://" + path
// (+ "?query"). Returns out, which is "" when the text does not fit.
char *url_fmt(const url_rec *rec, char (&out)[URL_TEXT_SIZE]);
// Form of a URL for log lines: user, password, host, port and hash replaced
// by the words "user", "pwd", "host", "port", "hash"; path and query kept,
// but a URL inside a query value shows no password (as url_hide_pwd_fmt).
// out (URL_TEXT_SIZE bytes) must not be NULL; NULL text leaves it "";
// "url parser error" when the text does not parse; "" when it does not fit.
char *url_safe_hide_fmt(const char *text, char (&out)[URL_TEXT_SIZE]);
// The form of a URL text for log lines and error texts: the text as written,
// except that its password, and the password of every URL inside one of its
// query or hash values (percent-decoded, nested ones too), reads "***". Also
// for texts that do not parse (too long ones included: what looks like a
// password is hidden all the same). out (URL_TEXT_SIZE bytes) must not be
// NULL; a NULL text leaves it ""; a longer result is cut (after the hiding).
char *url_hide_pwd_fmt(const char *text, char (&out)[URL_TEXT_SIZE]);
// Overwrites in place, each with '*', the bytes of text that spell a
// password where url_hide_pwd_fmt finds one: the URL's own and those of the
// URLs inside its query and hash values (percent-encoded and nested ones
// too). The length and every other byte stay, so the text still shows
// what it named. query_only: text is a bare query ("key=value&...") rather
// than a URL. The count of bytes overwritten; a NULL text gives 0.
size_t url_wipe_pwd(char *text, int query_only);
// Prints the non-empty fields to stdout, one "name=value" line each.
void url_dump(const url_rec *rec);

// ---- single-field readers (out: URL_FIELD_SIZE bytes) -------------------------------------

// Protocol into out; 0, or -1 (out "") when the text does not parse.
int url_get_protocol(const char *text, char (&out)[URL_FIELD_SIZE]);
// out = protocol + "://...", or "file://..." when the text does not parse.
char *url_get_protocol_hint(const char *text, char (&out)[URL_FIELD_SIZE]);
// URL_TYPE_* of the protocol (any case); 0 for others and unparsable texts.
int url_get_type(const char *text);
// Host / path into out; -1 (out "") when the text does not parse, the field is
// empty or does not fit.
int url_get_host(const char *text, char (&out)[URL_FIELD_SIZE]);
int url_get_path(const char *text, char (&out)[URL_FIELD_SIZE]);
// The last component of the path (after its last '/' or '\\'), a pointer into
// out; "" when there is no path.
char *url_get_path_name(const char *text, char (&out)[URL_FIELD_SIZE]);

// 0 when text names no port, or a port from 1 to 65535 (which url_parser
// takes); -1 when url_parser refuses its port, with the reason, naming the
// port, in why (size bytes, may be NULL).
int url_port_check(const char *text, char *why, size_t size);
// 1 when the host of text opens with '[' and no ']' closes it (the host
// then takes the whole rest of the text), else 0.
int url_host_unclosed(const char *text);

// ---- protocol helpers ------------------------------------------------------------------------

// The port, else 80 for http and 443 for https (any case), else 0.
int url_default_port(const url_rec *rec);
// 1 when the protocol is one of tcp|tcps|http|https|zkp|zkps (exact case).
int url_is_net_protocol(const url_rec *rec);
// 1 for tcps|https|zkps (connections over TLS).
int url_is_secure_protocol(const url_rec *rec);

// ---- query readers ---------------------------------------------------------------------------
// text is a URL or a bare query; items are read from the query url_parser
// finds (or from the whole text when it has no '?') up to the first '#'.
// Items are separated by '&', key and value by '=', both trimmed; the first
// non-empty item without '=' ends the search. A found value is
// percent-decoded.

// Found: the value into out (size bytes, strict), 0. Otherwise def (NULL:
// "") into out and -1; -1 with out "" when the value does not fit.
int url_get_query_imp(const char *text, const char *key, const char *def, char *out, size_t size);
char *url_get_query_buf(const char *text, const char *key, const char *def, char *out, size_t size);
// New allocation (os_free) of the value (at most 4095 bytes) or of def; NULL
// when the key is absent and def is NULL, or on allocation failure.
char *url_get_query_dup(const char *text, const char *key, const char *def);
// The value converted by str_atoi / str_atoll / str_parse_size; def when the
// key is absent or its value empty.
int url_get_query_int(const char *text, const char *key, int def);
long long url_get_query_ll(const char *text, const char *key, long long def);
uint64_t url_get_query_size(const char *text, const char *key, uint64_t def);
// 1 when the key is found, else 0.
int url_query_exist(const char *text, const char *key);
// All items of the parsed query in a new str_map (flags 0x101, free with
// str_map_free): key = text before the first '=', value = the decoded rest.
// A repeated key keeps its last value. The first item without '=' stops the
// scan (logged); the items before it are kept. NULL for an empty query, an
// unparsable text or an allocation failure.
str_map *url_get_query_map(const char *text);

// ---- query writers ---------------------------------------------------------------------------
// All change url (a URL_TEXT_SIZE buffer) in place and return 0, or -1 with
// one logged reason and url unchanged. The query is where url_parser finds
// it and ends at '#'; a hash stays behind the rebuilt query. A network URL
// whose '[' is never closed has no room for a query or a path: adding fails.

// Sets, adds or deletes the items of key (mode URL_QUERY_*). key must not be
// empty nor hold any of ;/\"'?:@# &= ; value is percent-encoded when escape
// is not 0, else must not hold '&'; an empty value only in mode 4.
int url_set_query(char (&url)[URL_TEXT_SIZE], const char *key, const char *value, int escape, int mode);
int url_set_query_esc(char (&url)[URL_TEXT_SIZE], const char *key, const char *value, int mode);
int url_set_query_str(char (&url)[URL_TEXT_SIZE], const char *key, const char *value);
int url_set_query_str2(char (&url)[URL_TEXT_SIZE], const char *key, const char *value);
int url_set_query_raw(char (&url)[URL_TEXT_SIZE], const char *key, const char *value);
int url_del_query(char (&url)[URL_TEXT_SIZE], const char *key);
int url_set_query_int(char (&url)[URL_TEXT_SIZE], const char *key, int number, int mode);
int url_set_query_long(char (&url)[URL_TEXT_SIZE], const char *key, long number, int mode);
int url_set_query_int1(char (&url)[URL_TEXT_SIZE], const char *key, int number);
int url_set_query_int2(char (&url)[URL_TEXT_SIZE], const char *key, int number);
int url_set_query_long1(char (&url)[URL_TEXT_SIZE], const char *key, long number);
int url_set_query_long2(char (&url)[URL_TEXT_SIZE], const char *key, long number);
// The value with its terminating NUL, base64-encoded (standard alphabet with
// '=' padding, or the URL-safe one with ',' padding), then url_set_query_str.
int url_set_query_base64(char (&url)[URL_TEXT_SIZE], const char *key, const char *value);
int url_set_query_base64url(char (&url)[URL_TEXT_SIZE], const char *key, const char *value);
// item "key=value" (value = everything after the first '='), then
// url_set_query_str / url_set_query_raw; -1 without '='.
int url_set_query_kv(char (&url)[URL_TEXT_SIZE], const char *item);
int url_set_query_kv_raw(char (&url)[URL_TEXT_SIZE], const char *item);
// Appends the raw item as "?item" (no '?' yet) or "&item"; no checks.
int url_add_query_str(char (&url)[URL_TEXT_SIZE], const char *item);
// Inserts segment in front of the query (with a '/' between unless the
// segment starts with '/' or '\\'), or appends it unchanged without a query.
int url_add_path(char (&url)[URL_TEXT_SIZE], const char *segment);

// ---- other URL texts ---------------------------------------------------------------------------

// Trims blanks and enclosing quotes and turns '\\' into '/' in the path part
// only (user, password, query and hash keep theirs). In place; returns text.
char *url_normalize(char *text);
// 1 when (normalised) the text holds "://", starts with '/' or has a drive
// letter ("C:"); else 0.
int url_is_abs(const char *text);
// 1 when (normalised) the text holds no "://".
int url_is_plain(const char *text);
// 1 when the text starts with a decimal digit followed by ':'.
int url_has_vol_prefix(const char *text);
// Session reference "///name/rest": name (up to the first '/' or '?') and
// rest (from there; its leading '/' kept only when keep_slash). Without a
// rest: name = remainder, rest = "" (keep_slash) or "/". A text without
// "///": name "" and rest = the normalised text. name and rest are
// URL_TEXT_SIZE bytes. 0, or -1 (both "") for NULL or over-long texts.
int url_split_name(const char *text, char (&name)[URL_TEXT_SIZE], char (&rest)[URL_TEXT_SIZE], int keep_slash);
// "mem://%p_%zu" naming a memory block, and its reader (0 when both values
// were read, else -1). out holds at least 64 bytes.
char *url_mem_fmt(char *out, const void *pointer, size_t size);
int url_mem_parse(const char *text, void **pointer, size_t *size);

// Quote an 8192-byte URL text in place when it holds a blank, TAB or ';'
// (double or single quotes). A text that would not fit stays as it was.
char *url_quote(char (&url)[URL_TEXT_SIZE]);
char *url_quote_sq(char (&url)[URL_TEXT_SIZE]);
