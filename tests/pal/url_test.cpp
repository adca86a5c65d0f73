// URL parser, print forms, query readers and writers, session references.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "libpal/basic/pl_base.h"
#include "libpal/basic/pl_verr.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url.h"

namespace {

struct parse_case {
    const char *text;
    const char *protocol, *user, *passwd, *host;
    int port;
    const char *path, *query, *hash;
};

// Fields of the parse, or "FAIL" when the parser refused the text.
std::string fields_of(const char *text)
{
    url_rec r;
    char buf[URL_TEXT_SIZE];
    if (url_parser(&r, buf, text) != 0)
        return "FAIL";
    return std::string(r.protocol) + "|" + r.user + "|" + r.passwd + "|" + r.host + "|" + std::to_string(r.port) +
           "|" + r.path + "|" + r.query + "|" + r.hash;
}

std::string fields_of(const parse_case &c)
{
    return std::string(c.protocol) + "|" + c.user + "|" + c.passwd + "|" + c.host + "|" + std::to_string(c.port) +
           "|" + c.path + "|" + c.query + "|" + c.hash;
}

} // namespace

TEST(UrlParse, Fields)
{
    const parse_case cases[] = {
        {"zkp://u:pw@h:8000/dir/f?x=1&y=2#top", "zkp", "u", "pw", "h", 8000, "/dir/f", "x=1&y=2", "top"},
        {"zkps://host", "zkps", "", "", "host", 0, "/", "", ""},
        {"ZKP://h:65535/x", "ZKP", "", "", "h", 65535, "/x", "", ""},
        {"ftp://h:0021/x", "ftp", "", "", "h", 21, "/x", "", ""},
        {"zkp://[fe80::1%eth0]:9000", "zkp", "", "", "fe80::1%eth0", 9000, "/", "", ""},
        {"zkp://[::1", "zkp", "", "", "::1", 0, "/", "", ""}, // unterminated '[': the rest is the host
        {"///mysess/a/b", "name", "", "", "mysess", 0, "/a/b", "", ""},
        {"/data/file?x", "file", "", "", "", 0, "/data/file", "x", ""},
        {"C:\\dir\\f", "file", "", "", "", 0, "C:/dir/f", "", ""},
        {"/data/a#b?c#d", "file", "", "", "", 0, "/data/a#b", "c#d", ""}, // local paths know no hash
        {"relative/path", "file", "", "", "", 0, "relative/path", "", ""},
        {"", "file", "", "", "", 0, "", "", ""},
        {"zkp://u@h/p", "zkp", "u", "", "h", 0, "/p", "", ""},
        {"zkp://u:p:q@h/x", "zkp", "u", "p:q", "h", 0, "/x", "", ""},
        {"zkp://u:p@@h", "zkp", "u", "p", "@h", 0, "/", "", ""},
        {"zkp://h/p#frag", "zkp", "", "", "h", 0, "/p", "", "frag"},
        {"zkp://h/p?a=1#f?g", "zkp", "", "", "h", 0, "/p", "a=1", "f?g"},
        {"zkp://h#x", "zkp", "", "", "h#x", 0, "/", "", ""},
        // '@' counts only inside the authority
        {"zkp://h/p?mail=a@b", "zkp", "", "", "h", 0, "/p", "mail=a@b", ""},
        {"zkp://h:8000/p@x", "zkp", "", "", "h", 8000, "/p@x", "", ""},
        {"zkp://h#x@y/p", "zkp", "", "", "h#x@y", 0, "/p", "", ""},
        // blanks and one pair of quotes around the whole text
        {"  'zkp://h/p'  ", "zkp", "", "", "h", 0, "/p", "", ""},
        {"\t\"zkp://h/p?a=1\"\n", "zkp", "", "", "h", 0, "/p", "a=1", ""},
        // a ':' with nothing after it is no port
        {"zkp://h:/p", "zkp", "", "", "h", 0, "/p", "", ""},
        {"zkp://h:?q=1", "zkp", "", "", "h", 0, "/", "q=1", ""},
        {"zkp://h:1 /p", "zkp", "", "", "h", 1, "/p", "", ""},
        {"zkp://h  /p", "zkp", "", "", "h", 0, "/p", "", ""},
        {"zkp://h?? \tq=1", "zkp", "", "", "h", 0, "/", "q=1", ""},
        // backslashes become slashes in the path only
        {"zkp://DOM\\u:p\\w@h\\d\\f?x=a\\b#c\\d", "zkp", "DOM\\u", "p\\w", "h", 0, "/d/f", "x=a\\b", "c\\d"},
        {"///s\\a\\b", "name", "", "", "s", 0, "/a/b", "", ""},
        {"C:\\\\srv\\share", "C", "", "", "srv", 0, "/share", "", ""},
    };
    for (const parse_case &c : cases) {
        fd_capture quiet; // a ':' without digits logs "null str"
        std::string got = fields_of(c.text);
        quiet.stop();
        EXPECT_EQ(got, fields_of(c)) << "[" << c.text << "]";
    }
}

TEST(UrlParse, Refusals)
{
    fd_capture cap;
    url_rec r;
    char buf[URL_TEXT_SIZE];
    EXPECT_EQ(url_parser(&r, buf, "zkp://u:p@h:70000/x"), VERR_INVALID_PARAMETER);
    // A refused text leaves every field empty, never NULL or half filled.
    EXPECT_STREQ(r.protocol, "");
    EXPECT_STREQ(r.user, "");
    EXPECT_STREQ(r.host, "");
    EXPECT_STREQ(r.path, "");
    EXPECT_EQ(r.port, 0);
    EXPECT_EQ(url_parser(&r, buf, "zkp://h:65536"), VERR_INVALID_PARAMETER);
    EXPECT_EQ(url_parser(&r, buf, "zkp://h:99999999999999999999999/"), VERR_INVALID_PARAMETER);
    EXPECT_EQ(url_parser(&r, buf, nullptr), VERR_INVALID_PARAMETER);
    std::string log = cap.stop();
    EXPECT_NE(log.find("port [70000] is not a number from 1 to 65535"), std::string::npos) << log;
    EXPECT_EQ(log.find("u:p@"), std::string::npos) << "the refusal must not log the credentials";

    // A port is a number from 1 to 65535 and nothing else: the head of a
    // longer text is never taken for one (the protocol's default port
    // would be used, or a port the text did not name).
    struct {
        const char *text, *why;
    } ports[] = {
        {"zkp://u:p@h:0/", "port [0] is not"},
        {"zkp://u:p@h:-1/", "port [-1] is not"},
        {"zkp://u:p@h:abc/", "port [abc] is not"},
        {"ftp://h:21400x/d", "port [21400x] is not"},
        {"zkp://[::1]:x?q", "port [x] is not"},
        {"zkp://h:00000/", "port [00000] is not"},
        {"zkp://u:se/cret@h/", "(a '/' in a user name or password must be written %2F)"},
    };
    for (const auto &c : ports) {
        char why[160] = "";
        EXPECT_EQ(url_port_check(c.text, why, sizeof why), -1) << c.text;
        EXPECT_NE(strstr(why, c.why), nullptr) << c.text << ": " << why;
        EXPECT_EQ(strstr(why, "cret"), nullptr) << why;
        fd_capture quiet;
        EXPECT_EQ(url_parser(&r, buf, c.text), VERR_INVALID_PARAMETER) << c.text;
        EXPECT_NE(quiet.stop().find(why), std::string::npos) << c.text;
    }
    for (const char *ok : {"zkp://h:1/", "zkp://h:65535", "zkp://h:/p", "/local:0/path", "zkp://h/p:0"})
        EXPECT_EQ(url_port_check(ok, nullptr, 0), 0) << ok;
    // An unclosed '[' takes the rest as the host: nothing can be added to
    // the query of such a text, which its callers are told before.
    EXPECT_EQ(url_host_unclosed("zkp://u:p@[::1/x"), 1);
    EXPECT_EQ(url_host_unclosed("zkp://u:p@[::1]/x"), 0);
    EXPECT_EQ(url_host_unclosed("/data/[x"), 0);

    // Texts of 8192 characters or more are refused, never cut.
    std::string big = "zkp://h/" + std::string(URL_TEXT_SIZE - 8, 'a');
    ASSERT_EQ(big.size(), size_t(URL_TEXT_SIZE));
    {
        fd_capture cap2;
        EXPECT_EQ(url_parser(&r, buf, big.c_str()), VERR_INVALID_PARAMETER);
        EXPECT_NE(cap2.stop().find("url too long"), std::string::npos);
    }

    // Near the limit every field either keeps all its text or the parse is
    // refused: the terminators of the fields need a few more bytes.
    for (size_t len : {size_t(URL_TEXT_SIZE - 12), size_t(URL_TEXT_SIZE - 1)}) {
        for (const char *head : {"zkp://h/", "/"}) {
            const size_t plen = len - strlen(head) - 2;
            std::string t = head + std::string(plen, 'p') + "?q";
            ASSERT_EQ(t.size(), len);
            fd_capture quiet;
            int rc = url_parser(&r, buf, t.c_str());
            quiet.stop();
            if (rc == 0) {
                EXPECT_EQ(strlen(r.path), plen + 1) << head << " " << len;
                EXPECT_STREQ(r.query, "q");
            } else {
                EXPECT_EQ(rc, VERR_INVALID_PARAMETER);
                EXPECT_EQ(len, size_t(URL_TEXT_SIZE - 1)) << "refused well inside the limit";
            }
        }
    }
    std::string ok = "zkp://h/" + std::string(8000, 'a');
    EXPECT_EQ(url_parser(&r, buf, ok.c_str()), 0);
    EXPECT_EQ(strlen(r.path), 8001u);
}

// The same texts through python3's urllib.parse.urlsplit: user, password,
// host, port, path, query and fragment must agree.
TEST(UrlParse, AgreesWithUrlsplit)
{
    const char *texts[] = {
        "zkp://u:pw@h:8000/dir/f?x=1&y=2#top",
        "zkp://[fe80::1%eth0]:9000/d",
        "zkp://[::1]/x",
        "zkp://h/p?mail=a@b",
        "zkp://h:8000/p@x",
        "zkp://h/p?a=1#f?g",
        "zkp://u@h/p",
        "zkp://u:p:q@h/x",
        "ftp://user:secret@ftp.example.com:21/pub/file.txt",
        "zkps://h/p#frag",
        "zkp://h/p?a=1&b=%20#",
        "http://h:/p",
        "zkp://h/p%40q?z=@#@",
        "https://host.example:443/a/b/c.txt?read_timeout=30&proxy=http%3A%2F%2Fp",
    };
    char tmpl[] = "/tmp/zk_urlXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    std::string all;
    for (const char *t : texts)
        all += std::string(t) + "\n";
    ASSERT_EQ(write(fd, all.data(), all.size()), ssize_t(all.size()));
    close(fd);
    std::string cmd = std::string("python3 -c '") +
                      "import sys\n"
                      "from urllib.parse import urlsplit\n"
                      "for line in open(sys.argv[1]):\n"
                      "    s = urlsplit(line.rstrip(\"\\n\"))\n"
                      "    f = [s.scheme, s.username or \"\", s.password or \"\", s.hostname or \"\", str(s.port or 0),\n"
                      "         s.path, s.query, s.fragment]\n"
                      "    print(\"|\".join(f))\n"
                      "' " +
                      tmpl;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> want;
    char line[URL_TEXT_SIZE];
    while (fgets(line, sizeof line, p)) {
        line[strcspn(line, "\n")] = '\0';
        want.push_back(line);
    }
    int st = pclose(p);
    unlink(tmpl);
    if (st != 0 || want.empty())
        GTEST_SKIP() << "python3 not available";
    ASSERT_EQ(want.size(), sizeof texts / sizeof texts[0]);
    for (size_t i = 0; i < want.size(); ++i) {
        fd_capture quiet; // "h:" logs "null str"
        EXPECT_EQ(fields_of(texts[i]), want[i]) << texts[i];
    }
}

TEST(UrlFmt, PrintsWhatParsesBack)
{
    struct {
        const char *text, *printed;
    } cases[] = {
        {"zkp://u:pw@h:8000/dir/f?x=1&y=2#top", "zkp://u:pw@h:8000/dir/f?x=1&y=2#top"},
        {"zkps://host", "zkps://host/"},
        {"zkp://[fe80::1%eth0]:9000", "zkp://[fe80::1%eth0]:9000/"},
        {"zkp://u@[::1]/x", "zkp://u@[::1]/x"},
        {"///mysess/a/b", "name://mysess/a/b"},
        {"/data/file?x", "file:///data/file?x"},
        {"zkp://h/p#frag", "zkp://h/p#frag"},
    };
    for (const auto &c : cases) {
        url_rec r;
        char buf[URL_TEXT_SIZE], out[URL_TEXT_SIZE];
        ASSERT_EQ(url_parser(&r, buf, c.text), 0) << c.text;
        EXPECT_STREQ(url_fmt(&r, out), c.printed) << c.text;
        // Reparsing the printed text gives the same fields (the "name" and
        // "file" protocols are spelled out, so they parse as network texts).
        if (strcmp(r.protocol, "name") != 0 && strcmp(r.protocol, "file") != 0) {
            EXPECT_EQ(fields_of(out), fields_of(c.text)) << c.text;
        }
    }
}

TEST(UrlFmt, OverflowLeavesEmpty)
{
    std::string path = "/" + std::string(6000, 'p');
    std::string query = std::string(3000, 'q');
    char proto[] = "zkp", empty[] = "", host[] = "h";
    url_rec r{proto, empty, empty, host, 1, path.data(), query.data(), empty, nullptr};
    char out[URL_TEXT_SIZE];
    fd_capture quiet;
    EXPECT_STREQ(url_fmt(&r, out), "");
    quiet.stop();
    query.resize(1000);
    r.query = query.data();
    EXPECT_EQ(strlen(url_fmt(&r, out)), strlen("zkp://h:1") + path.size() + 1 + query.size());
}

TEST(UrlFmt, SafeHide)
{
    struct {
        const char *text, *hidden;
    } cases[] = {
        {"zkp://u:pw@h:8000/d?x=1#t", "zkp://user:pwd@host:port/d?x=1#hash"},
        {"zkp://u@h/p", "zkp://user@host/p"},
        {"zkps://h", "zkps://host/"},
        {"///sess/a?k=v", "///host/a?k=v"},
        {"/data/f?x", "/data/f?x"},
        {"zkp://h:70000/", "url parser error"},
    };
    char out[URL_TEXT_SIZE];
    for (const auto &c : cases) {
        fd_capture quiet;
        url_safe_hide_fmt(c.text, out);
        quiet.stop();
        EXPECT_STREQ(out, c.hidden) << c.text;
    }
    strcpy(out, "junk");
    EXPECT_STREQ(url_safe_hide_fmt(nullptr, out), "");

    // The fixed words can make the hidden form longer than the URL: one that
    // no longer fits is left empty, never cut.
    const std::string head = "zkp://a:b@c:1/";                 // hidden: "zkp://user:pwd@host:port/"
    const std::string fits = head + std::string(8166, 'p');    // 25 + 8166 = 8191 characters
    const std::string over = head + std::string(8167, 'p');    // one more
    EXPECT_EQ(strlen(url_safe_hide_fmt(fits.c_str(), out)), size_t(URL_TEXT_SIZE - 1));
    fd_capture cap;
    EXPECT_STREQ(url_safe_hide_fmt(over.c_str(), out), "");
    EXPECT_NE(cap.stop().find("does not fit"), std::string::npos);
}

// Log lines and error texts show a URL with every password hidden: its own
// and those of URLs inside its query values, encoded or nested.
TEST(UrlFmt, HidePasswords)
{
    const std::string deep = [] {
        // Six URLs, each the escaped proxy_url value of the one around it.
        std::string u = "socks5://b:S3cret@q:1";
        for (int i = 0; i < 6; ++i) {
            std::string esc;
            for (char c : u) {
                if (strchr(":/@?=&%", c)) {
                    char hex[4];
                    snprintf(hex, sizeof hex, "%%%02X", (unsigned char)c);
                    esc += hex;
                } else {
                    esc += c;
                }
            }
            u = "zkp://h/?proxy_url=" + esc;
        }
        return u;
    }();
    struct {
        std::string text;
        const char *shown; // nullptr: only "S3cret" must be gone
    } cases[] = {
        {"zkp://u:S3cret@h:1/d?x=1", "zkp://u:***@h:1/d?x=1"},
        {"zkp://u@h/d?proxy_url=socks5://bob:S3cret@p:1080&x=1", "zkp://u@h/d?proxy_url=socks5://bob:***@p:1080&x=1"},
        {"zkp://h/d?proxy_url=socks5%3A%2F%2Fbob%3AS3cret%40p%3A1080", "zkp://h/d?proxy_url=socks5://bob:***@p:1080"},
        {"/src?x=1&proxy_url=http://a:S3cret@p:3128", "/src?x=1&proxy_url=http://a:***@p:3128"},
        {"debug=1&proxy_url=http://a:S3cret@p:1", nullptr}, // a bare query (-r)
        {"///sess/d?other=ftp://a:S3cret@p/x", "///sess/d?other=ftp://a:***@p/x"},
        {"zkp://h/p#proxy_url=socks5://b:S3cret@q", "zkp://h/p#proxy_url=socks5://b:***@q"},
        {"zkp://h/?socks5://b:S3cret@q", "zkp://h/?socks5://b:***@q"},
        {"  'zkp://u:S3cret@h/'  ", "  'zkp://u:***@h/'  "},
        {"zkp://u:S3cret%41@h", "zkp://u:***@h"},
        {"zkp://h/?n=ftp%3A%2F%2Fx%3AS3cret%40h2%2Fp%3Fproxy_url%3Dsocks5%3A%2F%2Fb%3AS3cret%40q", nullptr},
        {deep, nullptr},
        {"zkp://u:S3cret@h/" + std::string(9000, 'p'), nullptr},
        {"zkp://u@h:1/d?x=a%20b&flag", "zkp://u@h:1/d?x=a%20b&flag"},
        {"/data/file", "/data/file"},
    };
    char out[URL_TEXT_SIZE];
    for (const auto &c : cases) {
        fd_capture quiet;
        url_hide_pwd_fmt(c.text.c_str(), out);
        quiet.stop();
        EXPECT_EQ(strstr(out, "S3cret"), nullptr) << c.text;
        if (c.shown) {
            EXPECT_STREQ(out, c.shown);
        }
    }
    strcpy(out, "junk");
    EXPECT_STREQ(url_hide_pwd_fmt(nullptr, out), "");

    // The same passwords wiped in place (a command line's own bytes): only
    // their bytes change, also those of a percent-encoded character.
    struct {
        std::string text;
        int query_only;
        const char *wiped; // nullptr: only "S3cret" and the length are checked
    } wipes[] = {
        {"zkp://u:S3cret@h:1/d?x=1", 0, "zkp://u:******@h:1/d?x=1"},
        {"zkp://h/d?proxy_url=socks5%3A%2F%2Fbob%3AS3%63ret%40p%3A1080", 0,
         "zkp://h/d?proxy_url=socks5%3A%2F%2Fbob%3A********%40p%3A1080"},
        {"debug=1&proxy_url=http://a:S3cret@p:1", 1, "debug=1&proxy_url=http://a:******@p:1"},
        {"x=1&proxy_url=  http://a:S3cret@p:1  &y", 1, "x=1&proxy_url=  http://a:******@p:1  &y"},
        {"  'zkp://u:S3cret@h/?fuse_mount_point=/m'  ", 0, "  'zkp://u:******@h/?fuse_mount_point=/m'  "},
        {"///sess/d?other=ftp://a:S3cret@p/x", 0, "///sess/d?other=ftp://a:******@p/x"},
        {"zkp://h/p#proxy_url=socks5://b:S3cret@q", 0, "zkp://h/p#proxy_url=socks5://b:******@q"},
        {"zkp://h/?n=ftp%3A%2F%2Fx%3AS3cret%40h2%2Fp%3Fproxy_url%3Dsocks5%3A%2F%2Fb%3AS3cret%40q", 0, nullptr},
        {deep, 0, nullptr},
        {"zkp://u:S3cret@h/" + std::string(9000, 'p'), 0, nullptr},
        {"zkp://u@h:1/d?x=a%20b&flag&mail=a@b", 0, "zkp://u@h:1/d?x=a%20b&flag&mail=a@b"},
        {"/data/file", 0, "/data/file"},
        {"options=rw&debug=1", 1, "options=rw&debug=1"},
    };
    for (const auto &c : wipes) {
        std::string t = c.text;
        const size_t n = url_wipe_pwd(t.data(), c.query_only);
        EXPECT_EQ(t.find("S3cret"), std::string::npos) << c.text;
        EXPECT_EQ(t.size(), c.text.size());
        EXPECT_EQ(n, (size_t)std::count(t.begin(), t.end(), '*')) << c.text;
        if (c.wiped) {
            EXPECT_EQ(t, c.wiped);
        }
    }
    EXPECT_EQ(url_wipe_pwd(nullptr, 0), 0u);

    // The anonymised form keeps the query readable, but not its secrets.
    EXPECT_STREQ(url_safe_hide_fmt("zkp://u:pw@h:8000/d?proxy_url=socks5://b:S3cret@q:1", out),
                 "zkp://user:pwd@host:port/d?proxy_url=socks5://b:***@q:1");

    // A refused query change logs the URL and the value without passwords.
    char url[URL_TEXT_SIZE] = "zkp://u:S3cret@h/?a=1";
    fd_capture cap;
    EXPECT_EQ(url_set_query_raw(url, "proxy_url", "socks5://b:S3cret@q&x"), -1);
    EXPECT_EQ(url_set_query_str(url, "bad key", "v"), -1);
    const std::string log = cap.stop();
    EXPECT_NE(log.find("url=[zkp://u:***@h/?a=1]"), std::string::npos) << log;
    EXPECT_EQ(log.find("S3cret"), std::string::npos) << log;
}

TEST(UrlFmt, Dump)
{
    url_rec r;
    char buf[URL_TEXT_SIZE];
    ASSERT_EQ(url_parser(&r, buf, "zkp://u@h:9/p#x"), 0);
    fd_capture cap(1);
    url_dump(&r);
    EXPECT_EQ(cap.stop(), "protocol=zkp\nuser=u\nhost=h\nport=9\npath=/p\nhash=x\n");
}

TEST(UrlFields, Readers)
{
    char out[URL_FIELD_SIZE];
    struct {
        const char *text;
        int type;
    } kinds[] = {
        {"ZKPS://h", URL_TYPE_ZKP}, {"zkp://h", URL_TYPE_ZKP},   {"ftps://h", URL_TYPE_FTP}, {"Http://h", URL_TYPE_HTTP},
        {"https://h", URL_TYPE_HTTP}, {"dev://x", URL_TYPE_DEV}, {"net://s", URL_TYPE_NET},  {"///s", URL_TYPE_NAME},
        {"/data", URL_TYPE_FILE},   {"foo://h", 0},              {"zkp://h:70000", 0},
    };
    for (const auto &k : kinds) {
        fd_capture quiet;
        EXPECT_EQ(url_get_type(k.text), k.type) << k.text;
    }

    EXPECT_EQ(url_get_protocol("Zkp://h", out), 0);
    EXPECT_STREQ(out, "Zkp");
    EXPECT_STREQ(url_get_protocol_hint("zkps://h/x", out), "zkps://...");
    {
        fd_capture quiet;
        EXPECT_STREQ(url_get_protocol_hint("zkps://h:123456/x", out), "file://...");
        EXPECT_EQ(url_get_host("zkp://h:123456/x", out), -1);
    }
    EXPECT_EQ(url_get_host("zkp://u@[::1]:80/x", out), 0);
    EXPECT_STREQ(out, "::1");
    EXPECT_EQ(url_get_host("/local/x", out), -1);
    EXPECT_EQ(url_get_path("zkp://h/a/b?x=1", out), 0);
    EXPECT_STREQ(out, "/a/b");
    EXPECT_EQ(url_get_path("?x=1", out), -1);
    EXPECT_STREQ(url_get_path_name("zkp://h/dir/file.zip?x=/y", out), "file.zip");
    EXPECT_STREQ(url_get_path_name("C:\\dir\\f.txt", out), "f.txt");
    EXPECT_STREQ(url_get_path_name("zkp://h", out), "");
    EXPECT_STREQ(url_get_path_name("?x", out), "");
}

TEST(UrlFields, Protocols)
{
    struct {
        const char *text;
        int port, net, secure;
    } cases[] = {
        {"http://h", 80, 1, 0},  {"HTTPS://h", 443, 0, 0}, {"https://h:8443", 8443, 1, 1},
        {"zkp://h", 0, 1, 0},    {"zkps://h", 0, 1, 1},    {"ZKP://h", 0, 0, 0},
        {"tcps://h:1", 1, 1, 1}, {"ftp://h", 0, 0, 0},     {"/local", 0, 0, 0},
    };
    for (const auto &c : cases) {
        url_rec r;
        char buf[URL_TEXT_SIZE];
        ASSERT_EQ(url_parser(&r, buf, c.text), 0);
        EXPECT_EQ(url_default_port(&r), c.port) << c.text;
        EXPECT_EQ(url_is_net_protocol(&r), c.net) << c.text;
        EXPECT_EQ(url_is_secure_protocol(&r), c.secure) << c.text;
    }
}

TEST(UrlQuery, Readers)
{
    char out[URL_TEXT_SIZE];
    EXPECT_EQ(url_get_query_int("zkp://h/p?t=&u=5", "t", 7), 7);
    EXPECT_EQ(url_get_query_int("zkp://h/p?t=&u=5", "u", 7), 5);
    EXPECT_EQ(url_get_query_int("zkp://h/p?t=&u=5", "v", 7), 7);
    // the first item without '=' ends every lookup
    EXPECT_EQ(url_get_query_int("zkp://h/p?flag&u=5", "u", 7), 7);
    EXPECT_EQ(url_query_exist("zkp://h/p?flag&u=5", "u"), 0);
    // a bare query text, blanks around keys and values
    EXPECT_EQ(url_get_query_int(" a = 1 & b = 2 ", "b", 0), 2);
    EXPECT_EQ(url_get_query_int(nullptr, "b", 3), 3);
    // the query ends at '#'
    EXPECT_STREQ(url_get_query_buf("zkp://h/p?a=1#top", "a", "d", out, sizeof out), "1");
    EXPECT_STREQ(url_get_query_buf("zkp://h/p?a=1#b=2", "b", "d", out, sizeof out), "d");
    EXPECT_EQ(url_query_exist("zkp://h/p?a=1#b=2", "b"), 0);
    EXPECT_EQ(url_query_exist("zkp://h/p?a=1#b=2", "a"), 1);
    // a '?' inside the hash starts no query, as the parser says
    EXPECT_STREQ(url_get_query_buf("zkp://h/p#x?a=1", "a", "d", out, sizeof out), "d");
    EXPECT_EQ(url_query_exist("zkp://h/p#x?a=1", "a"), 0);
    EXPECT_STREQ(url_get_query_buf("zkp://h#x?a=1", "a", "d", out, sizeof out), "1"); // host "h#x", query a=1
    EXPECT_STREQ(url_get_query_buf("zkp://[::1?]/p?a=1", "a", "d", out, sizeof out), "1");
    EXPECT_STREQ(url_get_query_buf("/data/a#x?a=1", "a", "d", out, sizeof out), "1"); // local paths know no hash
    EXPECT_STREQ(url_get_query_buf(" ///s/p#x?a=1", "a", "d", out, sizeof out), "d");
    EXPECT_STREQ(url_get_query_buf("'zkp://h/p?a=1' ", "a", "d", out, sizeof out), "1");
    EXPECT_STREQ(url_get_query_buf("C:\\\\srv/p#x?a=1", "a", "d", out, sizeof out), "d");
    // values are percent-decoded
    EXPECT_EQ(url_get_query_imp("zkp://h/p?n=a%20b%26c", "n", nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out, "a b&c");
    EXPECT_EQ(url_get_query_imp("zkp://h/p?n=1", "m", nullptr, out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(url_get_query_ll("zkp://h?big=5000000000", "big", 0), 5000000000LL);
    EXPECT_EQ(url_get_query_size("zkp://h?rcache_size=2m", "rcache_size", 1), 2097152u);
    EXPECT_EQ(url_get_query_size("zkp://h?x=1", "rcache_size", 1), 1u);
    {
        // A value longer than the reader's buffer gives the default, not a cut value.
        std::string u = "zkp://h?n=" + std::string(100, '9');
        fd_capture quiet;
        EXPECT_EQ(url_get_query_int(u.c_str(), "n", 4), 4);
        char small[4];
        EXPECT_EQ(url_get_query_imp("zkp://h?n=12345", "n", "d", small, sizeof small), -1);
        EXPECT_STREQ(small, "");
    }

    char *d = url_get_query_dup("zkp://h?k=v%2Fw", "k", nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "v/w");
    os_free(d);
    EXPECT_EQ(url_get_query_dup("zkp://h?k=v", "j", nullptr), nullptr);
    d = url_get_query_dup("zkp://h?k=v", "j", "def");
    EXPECT_STREQ(d, "def");
    os_free(d);
}

TEST(UrlQuery, Map)
{
    str_map *m = url_get_query_map("zkp://h/p?a=1&b=x%3Dy&a=3&k=a=b#c=9");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(static_cast<const char *>(str_map_get(m, "a")), "3");
    EXPECT_STREQ(static_cast<const char *>(str_map_get(m, "b")), "x=y");
    EXPECT_STREQ(static_cast<const char *>(str_map_get(m, "k")), "a=b");
    EXPECT_EQ(str_map_get(m, "c"), nullptr);
    str_map_free(m);

    fd_capture cap;
    m = url_get_query_map("zkp://h/p?a=1&flag&b=2");
    std::string log = cap.stop();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(static_cast<const char *>(str_map_get(m, "a")), "1");
    EXPECT_EQ(str_map_get(m, "b"), nullptr);
    EXPECT_NE(log.find("str_get_key_and_val [flag] failed"), std::string::npos) << log;
    str_map_free(m);

    EXPECT_EQ(url_get_query_map("zkp://h/p"), nullptr);
    EXPECT_EQ(url_get_query_map(nullptr), nullptr);
}

TEST(UrlQuery, SetModes)
{
    struct {
        const char *url, *key, *value;
        int escape, mode;
        const char *result;
    } cases[] = {
        {"zkp://h/p?a=1&b=2&a=3", "a", "9", 1, 1, "zkp://h/p?a=9&b=2&a=9"},
        {"zkp://h/p?a=1&b=2&a=3", "a", "", 1, 4, "zkp://h/p?b=2"},
        {"zkp://h/p?a=1", "a", "", 1, 4, "zkp://h/p"},
        {"zkp://h/p?a=1&b=2&a=3", "b", "7", 1, 2, "zkp://h/p?a=1&b=2&a=3"},
        {"zkp://h/p?a=1", "c", "3", 1, 2, "zkp://h/p?a=1&c=3"},
        {"zkp://h/p?", "a", "1", 1, 3, "zkp://h/p"},
        {"zkp://h/p?a=1", "c", "3", 1, 3, "zkp://h/p?a=1"},
        {"zkp://h/p", "a", "1", 1, 1, "zkp://h/p?a=1"},
        {"zkp://h/p", "a", "", 1, 4, "zkp://h/p"},
        {"zkp://h/p?ab=1&a", "a", "2", 1, 1, "zkp://h/p?ab=1&a&a=2"}, // "ab=" and a bare "a" are not key a
        {"zkp://h/p?a=1&&b=2", "b", "3", 1, 1, "zkp://h/p?a=1&&b=3"},
        {"zkp://h/p", "n", "a b&c", 1, 1, "zkp://h/p?n=a%20b%26c"},
        {"zkp://h/p", "n", "a%20b", 0, 1, "zkp://h/p?n=a%20b"},
        // the hash stays behind the query
        {"zkp://h/p?a=1#top", "b", "2", 1, 1, "zkp://h/p?a=1&b=2#top"},
        {"zkp://h/p?a=1#top", "a", "2", 1, 1, "zkp://h/p?a=2#top"},
        {"zkp://h/p?a=1#top", "a", "", 1, 4, "zkp://h/p#top"},
        {"zkp://h/p#top", "b", "2", 1, 1, "zkp://h/p?b=2#top"},
        {"zkp://h/p?#top", "b", "2", 1, 1, "zkp://h/p?b=2#top"},
        {"/data/a#b", "k", "v", 1, 1, "/data/a#b?k=v"}, // a local path keeps its '#'
        // a '?' inside the hash or an IPv6 literal is not the query's
        {"zkp://h/p#x?a=1", "a", "2", 1, 1, "zkp://h/p?a=2#x?a=1"},
        {"zkp://h/p#x?a=1", "a", "", 1, 4, "zkp://h/p#x?a=1"},
        {"zkp://[::1?]/p?a=1", "a", "2", 1, 1, "zkp://[::1?]/p?a=2"},
        // blanks and quotes around the whole text stay around it
        {"'zkp://h/p'", "k", "v", 1, 1, "'zkp://h/p?k=v'"},
        {" ///s ", "k", "v", 1, 1, " ///s?k=v "},
        {" \"zkp://h/p#x?y\" ", "k", "v", 1, 1, " \"zkp://h/p?k=v#x?y\" "},
        {"'/d?a=1'", "a", "2", 1, 1, "'/d?a=2'"},
        {"\"zkp://h/p?a=1\"", "b", "2", 1, 1, "\"zkp://h/p?a=1&b=2\""},
        {"\"\"/d?a=1\"", "b", "2", 1, 1, "\"\"/d?a=1&b=2\""}, // the outer pair encloses the text
        // normalising makes this local path a network URL with a hash
        {"C:\\\\srv/p#x", "k", "v", 1, 1, "C:\\\\srv/p?k=v#x"},
    };
    for (const auto &c : cases) {
        char url[URL_TEXT_SIZE];
        strcpy(url, c.url);
        EXPECT_EQ(url_set_query(url, c.key, c.value, c.escape, c.mode), 0) << c.url << " " << c.key;
        EXPECT_STREQ(url, c.result) << c.url << " " << c.key << " mode " << c.mode;
    }
    // What a writer sets is what the parser and the readers find.
    char url[URL_TEXT_SIZE] = "zkp://h/p#f?x";
    ASSERT_EQ(url_set_query_str(url, "fuse_mount_point", "/mnt/a"), 0);
    url_rec r;
    char buf[URL_TEXT_SIZE], v[URL_TEXT_SIZE];
    ASSERT_EQ(url_parser(&r, buf, url), 0);
    EXPECT_STREQ(r.query, "fuse_mount_point=/mnt/a");
    EXPECT_STREQ(r.hash, "f?x");
    EXPECT_STREQ(url_get_query_buf(url, "fuse_mount_point", "", v, sizeof v), "/mnt/a");
}

TEST(UrlQuery, SetRefusals)
{
    struct {
        const char *key, *value;
        int escape, mode;
        const char *reason;
    } cases[] = {
        {nullptr, "v", 1, 1, "key or val cannot be null"},
        {"k", nullptr, 1, 1, "key or val cannot be null"},
        {"", "v", 1, 1, "key cannot be empty"},
        {"a b", "v", 1, 1, "key cannot contain [;/\\\"'?:@# &=]"},
        {"a=b", "v", 1, 1, "key cannot contain [;/\\\"'?:@# &=]"},
        {"a#", "v", 1, 1, "key cannot contain"},
        {"k", "x&y", 0, 1, "escape_val cannot contain [&]"},
        {"k", "", 1, 1, "val cannot be empty"},
        {"k", "", 1, 2, "val cannot be empty"},
        {"k", "v", 1, 9, "mode=[unkown(9)]"},
    };
    for (const auto &c : cases) {
        char url[URL_TEXT_SIZE] = "zkp://h/p?a=1";
        fd_capture cap;
        EXPECT_EQ(url_set_query(url, c.key, c.value, c.escape, c.mode), -1);
        std::string log = cap.stop();
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_NE(log.find("url=[zkp://h/p?a=1]"), std::string::npos) << log;
        EXPECT_STREQ(url, "zkp://h/p?a=1");
    }

    // The host of a URL whose '[' is never closed takes the whole rest of the
    // text: an item appended there would be no query item.
    {
        char open[URL_TEXT_SIZE] = "zkp://[fe80::1";
        fd_capture cap;
        EXPECT_EQ(url_set_query_str(open, "k", "v"), -1);
        EXPECT_EQ(url_set_query(open, "k", "v", 1, URL_QUERY_SET_NOT_EXIST), -1);
        EXPECT_EQ(url_set_query(open, "k", "v", 1, URL_QUERY_SET_EXIST), 0); // nothing to change
        EXPECT_EQ(url_del_query(open, "k"), 0);
        EXPECT_EQ(url_add_query_str(open, "k=v"), -1);
        EXPECT_EQ(url_add_path(open, "/d"), -1);
        EXPECT_NE(cap.stop().find("host has no closing ']'"), std::string::npos);
        EXPECT_STREQ(open, "zkp://[fe80::1");
    }

    // A result that does not fit leaves the URL as it was.
    char url[URL_TEXT_SIZE];
    std::string u = "zkp://h/p?a=1&" + std::string(8100, 'x') + "=1";
    strcpy(url, u.c_str());
    {
        fd_capture quiet; // the log line holds the whole URL, so its reason is cut off
        EXPECT_EQ(url_set_query_str(url, "k", std::string(80, 'v').c_str()), -1);
    }
    EXPECT_EQ(url, u);
    EXPECT_EQ(url_set_query_str(url, "k", std::string(60, 'v').c_str()), 0);
    EXPECT_EQ(strlen(url), u.size() + 3 + 60);
}

TEST(UrlQuery, SetHelpers)
{
    char url[URL_TEXT_SIZE] = "zkp://h/p";
    char v[URL_TEXT_SIZE];
    EXPECT_EQ(url_set_query_base64(url, "k", "abc"), 0);
    // base64 of "abc" and its NUL (python3: base64.b64encode(b"abc\0")), '=' escaped
    EXPECT_STREQ(url, "zkp://h/p?k=YWJjAA%3D%3D");
    EXPECT_EQ(url_set_query_base64url(url, "k", "abc"), 0);
    EXPECT_STREQ(url_get_query_buf(url, "k", "", v, sizeof v), "YWJjAA,,");

    EXPECT_EQ(url_set_query_int(url, "read_timeout", 30, URL_QUERY_SET_NOT_EXIST), 0);
    EXPECT_EQ(url_set_query_int(url, "read_timeout", 99, URL_QUERY_SET_NOT_EXIST), 0);
    EXPECT_EQ(url_get_query_int(url, "read_timeout", 0), 30);
    EXPECT_EQ(url_set_query_int1(url, "read_timeout", -5), 0);
    EXPECT_EQ(url_get_query_int(url, "read_timeout", 0), -5);
    EXPECT_EQ(url_set_query_long2(url, "big", 5000000000L), 0);
    EXPECT_EQ(url_get_query_ll(url, "big", 0), 5000000000LL);
    EXPECT_EQ(url_del_query(url, "big"), 0);
    EXPECT_EQ(url_query_exist(url, "big"), 0);

    strcpy(url, "zkp://h/p");
    EXPECT_EQ(url_set_query_kv(url, "opt=a=b c"), 0);
    EXPECT_STREQ(url_get_query_buf(url, "opt", "", v, sizeof v), "a=b c");
    EXPECT_EQ(url_set_query_kv_raw(url, "raw=x%2Fy"), 0);
    EXPECT_STREQ(url_get_query_buf(url, "raw", "", v, sizeof v), "x/y");
    EXPECT_EQ(url_set_query_kv(url, "noequals"), -1);
    EXPECT_EQ(url_set_query_str2(url, "proxy", "http://p:8080"), 0);
    EXPECT_STREQ(url_get_query_buf(url, "proxy", "", v, sizeof v), "http://p:8080");
    {
        url_rec r;
        char buf[URL_TEXT_SIZE];
        ASSERT_EQ(url_parser(&r, buf, url), 0);
        EXPECT_STREQ(r.host, "h"); // the escaped value cannot change the authority
    }

    strcpy(url, "zkp://h/p#f?g");
    EXPECT_EQ(url_add_query_str(url, "x=1"), 0);
    EXPECT_STREQ(url, "zkp://h/p?x=1#f?g");
    strcpy(url, "zkp://h/p#f");
    EXPECT_EQ(url_add_query_str(url, "x=1"), 0);
    EXPECT_STREQ(url, "zkp://h/p?x=1#f");
    EXPECT_EQ(url_add_query_str(url, "y=2"), 0);
    EXPECT_STREQ(url, "zkp://h/p?x=1&y=2#f");
}

TEST(UrlQuery, AddPath)
{
    struct {
        const char *url, *segment, *result;
    } cases[] = {
        {"zkp://h:6688?x=1", "/docs/a.txt", "zkp://h:6688/docs/a.txt?x=1"},
        {"zkp://h?x=1", "d", "zkp://h/d?x=1"},
        {"zkp://h?x=1", "\\d", "zkp://h\\d?x=1"},
        {"zkp://h", "/docs", "zkp://h/docs"},
        {"zkp://h/", "x", "zkp://h/x"},
        {"zkp://h/a#f", "/b", "zkp://h/a/b#f"},
        {"zkp://h/a#f?x", "/b", "zkp://h/a/b#f?x"},
        {"", "/rest", "/rest"},
    };
    for (const auto &c : cases) {
        char url[URL_TEXT_SIZE];
        strcpy(url, c.url);
        EXPECT_EQ(url_add_path(url, c.segment), 0);
        EXPECT_STREQ(url, c.result) << c.url;
    }
}

TEST(UrlText, NormalizeAndKinds)
{
    struct {
        const char *text, *normal;
    } cases[] = {
        {"  'zkp://DOM\\u:p\\w@h\\d\\f?q=a\\b#h\\x'  ", "zkp://DOM\\u:p\\w@h/d/f?q=a\\b#h\\x"},
        {"\"C:\\dir\\f\"", "C:/dir/f"},
        {"/a\\b?x=\\y", "/a/b?x=\\y"},
        {"\\\\srv\\share", "//srv/share"},
        {"///s\\a", "///s/a"},
        {"C:\\\\srv\\share", "C://srv/share"}, // the rewrite made it a network URL
    };
    for (const auto &c : cases) {
        char t[URL_TEXT_SIZE];
        strcpy(t, c.text);
        EXPECT_STREQ(url_normalize(t), c.normal) << c.text;
    }
    EXPECT_EQ(url_normalize(nullptr), nullptr);

    struct {
        const char *text;
        int abs, plain, vol;
    } kinds[] = {
        {"zkp://h", 1, 0, 0}, {"/a", 1, 1, 0},   {"C:\\x", 1, 1, 0}, {" \\\\srv\\x", 1, 1, 0},
        {"rel/x", 0, 1, 0},   {"0:/x", 1, 1, 1}, {"a:/x", 1, 1, 0},  {"", 0, 1, 0},
    };
    for (const auto &k : kinds) {
        EXPECT_EQ(url_is_abs(k.text), k.abs) << k.text;
        EXPECT_EQ(url_is_plain(k.text), k.plain) << k.text;
        EXPECT_EQ(url_has_vol_prefix(k.text), k.vol) << k.text;
    }
}

TEST(UrlText, SplitName)
{
    struct {
        const char *text;
        int keep;
        const char *name, *rest;
    } cases[] = {
        {"///mysess/a/b", 1, "mysess", "/a/b"},
        {"///mysess/a/b", 0, "mysess", "a/b"},
        {"///mysess", 1, "mysess", ""},
        {"///mysess", 0, "mysess", "/"},
        {"///s?read_timeout=3", 1, "s", "?read_timeout=3"},
        {"///s/d?x=1", 1, "s", "/d?x=1"},
        {" \"///s\\a\\b\" ", 1, "s", "/a/b"},
        {"///", 1, "", ""},
        {"zkp://h/p", 1, "", "zkp://h/p"},
    };
    for (const auto &c : cases) {
        char name[URL_TEXT_SIZE], rest[URL_TEXT_SIZE];
        EXPECT_EQ(url_split_name(c.text, name, rest, c.keep), 0);
        EXPECT_STREQ(name, c.name) << c.text;
        EXPECT_STREQ(rest, c.rest) << c.text;
    }
    char name[URL_TEXT_SIZE], rest[URL_TEXT_SIZE];
    std::string big(URL_TEXT_SIZE, '/');
    EXPECT_EQ(url_split_name(big.c_str(), name, rest, 1), -1);
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(rest, "");
}

TEST(UrlText, MemoryBlock)
{
    static char block[123];
    char text[64];
    url_mem_fmt(text, block, sizeof block);
    EXPECT_EQ(strncmp(text, "mem://0x", 8), 0) << text;
    void *p = nullptr;
    size_t n = 0;
    EXPECT_EQ(url_mem_parse(text, &p, &n), 0);
    EXPECT_EQ(p, static_cast<void *>(block));
    EXPECT_EQ(n, sizeof block);
    EXPECT_EQ(url_mem_parse("mem://zz", &p, &n), -1);
    EXPECT_EQ(url_mem_parse("file:///x", &p, &n), -1);
}

TEST(UrlQuote, InPlace)
{
    char u[URL_TEXT_SIZE] = "zkp://h/a b";
    EXPECT_STREQ(url_quote(u), "\"zkp://h/a b\"");
    char v[URL_TEXT_SIZE] = "zkp://h/a;b";
    EXPECT_STREQ(url_quote_sq(v), "'zkp://h/a;b'");
    char w[URL_TEXT_SIZE] = "zkp://h/ab";
    EXPECT_STREQ(url_quote(w), "zkp://h/ab");
    // Too long to gain two quotes: unchanged.
    std::string big = "zkp://h/" + std::string(URL_TEXT_SIZE - 10, 'a') + " ";
    char x[URL_TEXT_SIZE];
    strcpy(x, big.c_str());
    {
        fd_capture quiet;
        url_quote(x);
    }
    EXPECT_TRUE(std::string(x) == big);
}
