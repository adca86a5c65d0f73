// Proxies: the choice between "proxy_url", a named entry of the proxy file
// and http_proxy; the exact bytes of each handshake and the replies they
// accept or refuse, against scripted loopback peers; and real proxies
// (tinyproxy, dante, a small Python SOCKS4a/SOCKS5 proxy) carrying a tunnel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "libnet/libnet.h"
#include "libpal/string/str_vector.h"
#include "net_test_util.h"
#include "test_util.h"

using net_test::child;
using net_test::hex;
using net_test::read_n;
using net_test::read_until_quiet;
using net_test::tcp_peer;
using net_test::write_all;

namespace {

// Keeps the proxy variables of the environment out of a test.
struct env_guard {
    env_guard()
    {
        unsetenv("http_proxy");
        unsetenv("ZK_PROXY_FILE");
    }
    ~env_guard()
    {
        unsetenv("http_proxy");
        unsetenv("ZK_PROXY_FILE");
    }
};

// A proxy played by a script of steps: read `want` bytes (0: whatever comes
// until quiet), answer `reply`; then "DATA" as the start of the tunnel when
// asked. What the client sent is kept.
struct scripted_proxy {
    struct step {
        size_t want;
        std::string reply;
    };
    std::mutex mu;
    std::string got;
    std::vector<step> steps;
    bool data_after = false;
    tcp_peer peer{[this](int fd, int) { run(fd); }};

    void run(int fd)
    {
        for (const step &st : steps) {
            const std::string part = st.want ? read_n(fd, st.want, 3000) : read_until_quiet(fd, 200);
            {
                std::lock_guard<std::mutex> g(mu);
                got += part;
            }
            if (part.size() < st.want)
                return;
            write_all(fd, st.reply);
        }
        if (data_after)
            write_all(fd, "DATA");
        const std::string rest = read_until_quiet(fd, 300);
        std::lock_guard<std::mutex> g(mu);
        got += rest;
    }
    std::string received()
    {
        std::lock_guard<std::mutex> g(mu);
        return got;
    }
    int port() const { return peer.port(); }
};

// net_open3 to target through a proxy URL; returns the error text ("" on
// success) and leaves the connection open in c.
std::string open_via(net_conn *c, const std::string &target, const std::string &proxy_url)
{
    vperror_t e{};
    c->timeout = 2000;
    std::string url = target + "/?connect_timeout=3";
    if (!proxy_url.empty())
        url += "&proxy_url=" + proxy_url;
    return net_open3(c, url.c_str(), nullptr, &e) == 0 ? "" : e.msg;
}

std::string p(int port) { return "127.0.0.1:" + std::to_string(port); }

// A TCP service that answers every connection with "hello" and then echoes.
struct echo_target {
    tcp_peer peer{[](int fd, int) {
        write_all(fd, "hello");
        std::string s = read_until_quiet(fd, 500);
        write_all(fd, s);
    }};
    int port() const { return peer.port(); }
};

void expect_tunnel(net_conn *c)
{
    char buf[5];
    ASSERT_EQ(net_read(c, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(net_write(c, "ping", 4), 4);
    ASSERT_EQ(net_read(c, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
}

} // namespace

// ---- the choice ---------------------------------------------------------------------------------

TEST(ProxyChoice, OrderAndErrors)
{
    env_guard env;
    zk_test::temp_dir dir;
    const std::string ini = dir / "zk_proxy.ini";
    std::ofstream(ini) << "[office]\nproto = socks5\nip = 127.0.0.2\nport = 1080\nuser = u\npwd = 70\n"
                       << "[odd]\nproto = http\nip = h\nport = 1\nuser = u\npwd = 707\n"
                       << "[caps]\nproto = HTTP\nip = h\nport = 1\n";
    net_proxy rec{};
    vperror_t e{};
    EXPECT_EQ(conf_proxy_get("", "", &rec, &e), 1); // nothing applies
    setenv("http_proxy", "http://127.0.0.1:3128", 1);
    ASSERT_EQ(conf_proxy_get("", "", &rec, &e), 0);
    EXPECT_EQ(rec.type, NET_PROXY_HTTP);
    EXPECT_STREQ(rec.host, "127.0.0.1");
    EXPECT_EQ(rec.port, 3128);
    setenv("ZK_PROXY_FILE", ini.c_str(), 1);
    ASSERT_EQ(conf_proxy_get("", "office", &rec, &e), 0); // a name wins over http_proxy
    EXPECT_EQ(rec.type, NET_PROXY_SOCKS5);
    EXPECT_STREQ(rec.user, "u");
    EXPECT_STREQ(rec.pwd, "p");
    ASSERT_EQ(conf_proxy_get("socks4://a:b@10.0.0.9:9", "office", &rec, &e), 0); // the URL wins
    EXPECT_EQ(rec.type, NET_PROXY_SOCKS4);
    EXPECT_STREQ(rec.pwd, "b");

    struct row {
        const char *url, *name, *env;
        const char *msg;
    };
    const row rows[] = {
        {"", "", "http://127.0.0.1", "proxy port is empty"},
        {"http://:8080", "", nullptr, "proxy ip is empty"},
        {"gopher://h:70", "", nullptr, "proxy protocol [gopher] Unsupported\n"},
        {"", "caps", nullptr, "proxy protocol [HTTP] Unsupported\n"},
        {"", "odd", nullptr, "proxy pwd [odd] invalid"},
        {"", "nosuch", nullptr, "proxy name [nosuch] does not exist"},
    };
    for (const row &r : rows) {
        if (r.env)
            setenv("http_proxy", r.env, 1);
        else
            unsetenv("http_proxy");
        e = vperror_t{};
        EXPECT_EQ(conf_proxy_get(r.url, r.name, &rec, &e), -1) << r.msg;
        EXPECT_STREQ(e.msg, r.msg);
    }
    unsetenv("ZK_PROXY_FILE");
    EXPECT_EQ(conf_proxy_get("", "office", &rec, &e), -1);
    EXPECT_STREQ(e.msg, "%ZK_ENV_PROXY_FILE% Is NULL");
    EXPECT_EQ(conf_proxy_2_id("socks5", nullptr), 3);
    EXPECT_EQ(conf_proxy_2_id("Socks5", nullptr), -1);
}

TEST(ProxyChoice, FileSaveLoadAndNames)
{
    env_guard env;
    zk_test::temp_dir dir;
    const std::string ini = dir / "zk_proxy.ini";
    setenv("ZK_PROXY_FILE", ini.c_str(), 1);
    net_proxy rec{};
    rec.type = NET_PROXY_SOCKS4;
    strcpy(rec.host, "10.1.1.1");
    rec.port = 1080;
    strcpy(rec.user, "me");
    strcpy(rec.pwd, "secret");
    ASSERT_EQ(conf_proxy_save(ini.c_str(), "a", &rec), 0);
    const std::string text = zk_test::run("cat " + ini);
    EXPECT_NE(text.find("736563726574"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    net_proxy back{};
    char url[8192];
    ASSERT_EQ(conf_proxy_load(ini.c_str(), "a", &back, url, nullptr), 0);
    EXPECT_STREQ(back.pwd, "secret");
    EXPECT_STREQ(back.proto, "socks4");
    EXPECT_STREQ(url, "socks4://me:pwd@10.1.1.1:1080"); // the password never in the text
    ASSERT_EQ(conf_proxy_rename_save("a", "b", &rec), 0);
    char name[256];
    conf_proxy_name_by_index(1, name);
    EXPECT_STREQ(name, "b");
    conf_proxy_name_by_index(2, name);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(conf_proxy_load_by_index(1, name, &back), 0);
    EXPECT_EQ(conf_proxy_check("b", url), 0);
    EXPECT_EQ(conf_proxy_check("a", url), -1);
    rec.type = 9;
    ASSERT_EQ(conf_proxy_save(ini.c_str(), "c", &rec), 0);
    EXPECT_NE(zk_test::run("cat " + ini).find("unkown"), std::string::npos);
}

// ---- handshakes, byte by byte -----------------------------------------------------------------------

TEST(ProxyHttp, RequestBytesAndReplies)
{
    env_guard env;
    struct row {
        std::string target, proxy_user, reply;
        std::string request, err;
    };
    const std::string req_v4 = "CONNECT 127.0.0.1:6688 HTTP/1.1\r\nHost: 127.0.0.1:6688\r\n\r\n";
    const std::string ok_reply = "HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\n";
    const row rows[] = {
        {"tcp://127.0.0.1:6688", "", ok_reply, req_v4, ""},
        {"tcp://127.0.0.1:6688", "u:p@",
         ok_reply, "CONNECT 127.0.0.1:6688 HTTP/1.1\r\nHost: 127.0.0.1:6688\r\nProxy-Authorization: Basic dTpw\r\n\r\n",
         ""},
        {"tcp://[::1]:6688", "", ok_reply, "CONNECT [::1]:6688 HTTP/1.1\r\nHost: [::1]:6688\r\n\r\n", ""},
        {"tcp://127.0.0.1:6688", "", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", req_v4,
         "proxy user or pwd error"},
        {"tcp://127.0.0.1:6688", "", "HTTP/1.1 401 Unauthorized\r\n\r\n", req_v4, "proxy user or pwd error"},
        {"tcp://127.0.0.1:6688", "", "HTTP/1.1 403 Forbidden\r\n\r\n", req_v4, "proxy read return error"},
        {"tcp://127.0.0.1:6688", "", "SSH-2.0-OpenSSH_9.2\r\n", req_v4, "proxy read return error"},
        {"tcp://127.0.0.1:6688", "", "HTTP/1", req_v4, "proxy recv len error"},
        {"tcp://127.0.0.1:6688", "", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'), req_v4,
         "proxy read return error"},
    };
    for (const row &r : rows) {
        scripted_proxy px;
        px.steps = {{r.request.size(), r.reply}};
        px.data_after = true;
        net_conn c{};
        const std::string err = open_via(&c, r.target, "http://" + r.proxy_user + p(px.port()));
        EXPECT_EQ(px.received(), r.request);
        EXPECT_EQ(err, r.err) << r.reply.substr(0, 20);
        if (err.empty()) {
            // The header was read to its end and nothing of the tunnel.
            char buf[4];
            EXPECT_EQ(net_read(&c, buf, 4), 4);
            EXPECT_EQ(std::string(buf, 4), "DATA");
        }
        net_close(&c);
    }
}

TEST(ProxySocks4, RequestBytesAndReplies)
{
    env_guard env;
    struct row {
        std::string target, user, reply;
        std::string request_hex, err;
    };
    const std::string grant = std::string("\0\x5a\0\0\0\0\0\0", 8);
    const row rows[] = {
        {"tcp://127.0.0.1:6688", "", grant, "04011a207f00000100", ""},
        {"tcp://127.0.0.1:6688", "u@", grant, "04011a207f0000017500", ""},
        {"tcp://255.255.255.255:6688", "", grant, "04011a200000000100" + hex("255.255.255.255") + "00", ""},
        {"tcp://localhost:6688", "", grant, "04011a207f00000100", ""},
        {"tcp://127.0.0.1:6688", "", std::string("\0\x5b\0\0\0\0\0\0", 8), "04011a207f00000100",
         "proxy read return error"},
        {"tcp://127.0.0.1:6688", "", std::string("\0\x5a", 2), "04011a207f00000100", "proxy read return error"},
        {"tcp://[::1]:6688", "", grant, "", "SOCK4 does not support IPv6"},
        {"tcp://127.0.0.1:6688", std::string(256, 'u') + "@", grant, "", "proxy user name too long"},
    };
    for (const row &r : rows) {
        scripted_proxy px;
        px.steps = {{r.request_hex.size() / 2, r.reply}};
        px.data_after = true;
        net_conn c{};
        const std::string err = open_via(&c, r.target, "socks4://" + r.user + p(px.port()));
        EXPECT_EQ(err, r.err) << r.target;
        EXPECT_EQ(hex(px.received()), r.request_hex) << r.target;
        if (err.empty()) {
            char buf[4];
            EXPECT_EQ(net_read(&c, buf, 4), 4);
        }
        net_close(&c);
    }
}

TEST(ProxySocks5, RequestBytesAndReplies)
{
    env_guard env;
    // Each exchange: what the client must send (hex) and what the proxy answers.
    struct row {
        std::string target, user;
        std::vector<std::pair<std::string, std::string>> talk;
        std::string err;
    };
    const std::string none = std::string("\x05\x00", 2);
    const std::string ok4 = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x1a\x20", 10);
    const std::string conn4 = "050100017f0000011a20";
    const std::string name20 = "abcdefghij.localhost"; // 20 characters, never resolved here
    const auto refusal = [](char rep) { return std::string("\x05") + rep + std::string("\x00\x01", 2) + std::string(6, '\0'); };
    const row rows[] = {
        {"tcp://127.0.0.1:6688", "", {{"050100", none}, {conn4, ok4}}, ""},
        {"tcp://" + name20 + ":6688", "", {{"050100", none}, {"0501000314" + hex(name20) + "1a20", ok4}}, ""},
        {"tcp://[::1]:6688", "", {{"050100", none}, {"0501000400000000000000000000000000000001" "1a20", ok4}}, ""},
        {"tcp://127.0.0.1:6688", "u:p@",
         {{"05020002", std::string("\x05\x02", 2)}, {"0101750170", std::string("\x01\x00", 2)}, {conn4, ok4}}, ""},
        {"tcp://127.0.0.1:6688", "u:p@", {{"05020002", none}, {conn4, ok4}}, ""}, // no authentication wanted
        // A reply naming a domain: its length byte and the name are read.
        {"tcp://127.0.0.1:6688", "", {{"050100", none}, {conn4, std::string("\x05\x00\x00\x03\x03" "abc\x1a\x20", 10)}}, ""},
        {"tcp://127.0.0.1:6688", "", {{"050100", none}, {conn4, refusal(5)}}, "Connection refused!"},
        {"tcp://127.0.0.1:6688", "", {{"050100", none}, {conn4, refusal(1)}}, "General SOCKS server failure!"},
        {"tcp://127.0.0.1:6688", "", {{"050100", none}, {conn4, refusal(9)}}, "proxy unkown error: 9"},
        {"tcp://127.0.0.1:6688", "", {{"050100", none}, {conn4, std::string("\x05\x00\x00\x07", 4) + std::string(6, '\0')}},
         "proxy reply address type 7 unsupported"},
        // Methods that were not offered, and a refused password.
        {"tcp://127.0.0.1:6688", "", {{"050100", std::string("\x05\x02", 2)}}, "Proxy read return error"},
        {"tcp://127.0.0.1:6688", "u:p@", {{"05020002", std::string("\x05\x01", 2)}}, "Proxy read return error"},
        {"tcp://127.0.0.1:6688", "", {{"050100", std::string("\x05\xff", 2)}}, "Proxy read return error"},
        {"tcp://127.0.0.1:6688", "u:p@",
         {{"05020002", std::string("\x05\x02", 2)}, {"0101750170", std::string("\x01\x01", 2)}},
         "Proxy password or user name error"},
        // Lengths a byte cannot carry are refused before anything is sent.
        {"tcp://127.0.0.1:6688", "u:" + std::string(256, 'p') + "@", {}, "proxy user or pwd too long"},
        {"tcp://" + std::string(250, 'h') + ".localhost:6688", "", {}, "proxy host name too long"},
    };
    for (const row &r : rows) {
        scripted_proxy px;
        std::string want_hex;
        for (const auto &t : r.talk) {
            px.steps.push_back({t.first.size() / 2, t.second});
            want_hex += t.first;
        }
        px.data_after = r.err.empty();
        net_conn c{};
        const std::string err = open_via(&c, r.target, "socks5://" + r.user + p(px.port()));
        EXPECT_EQ(err, r.err) << r.target;
        if (err.empty()) {
            char buf[4];
            EXPECT_EQ(net_read(&c, buf, 4), 4);
            EXPECT_EQ(std::string(buf, 4), "DATA");
        }
        net_close(&c);
        for (int i = 0; i < 3000 && hex(px.received()).size() < want_hex.size(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(hex(px.received()), want_hex) << r.target;
    }
}

// ---- real proxies --------------------------------------------------------------------------------------

TEST(ProxyReal, Tinyproxy)
{
    env_guard env;
    echo_target target;
    zk_test::temp_dir dir;
    int port = 0;
    auto tp = net_test::start_listening_peer(
        [&](int p) {
            std::ofstream(dir / "tp.conf") << "Port " << p << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                                           << "LogLevel Info\nAllow 127.0.0.1\nConnectPort " << target.port()
                                           << "\nBasicAuth u p\n";
            return std::vector<std::string>{"tinyproxy", "-d", "-c", dir / "tp.conf"};
        },
        &port);
    ASSERT_TRUE(tp) << "tinyproxy did not listen";
    const net_test::refused_port refused;
    net_conn c{};
    ASSERT_EQ(open_via(&c, "tcp://" + p(target.port()), "http://u:p@" + p(port)), "");
    expect_tunnel(&c);
    net_close(&c);
    EXPECT_EQ(open_via(&c, "tcp://" + p(target.port()), "http://" + p(port)), "proxy user or pwd error");
    EXPECT_EQ(open_via(&c, "tcp://" + p(target.port()), "http://u:wrong@" + p(port)), "proxy user or pwd error");
    EXPECT_EQ(open_via(&c, "tcp://" + p(refused.port()), "http://u:p@" + p(port)), "proxy read return error");
    // The same proxy taken from http_proxy.
    setenv("http_proxy", ("http://u:p@" + p(port)).c_str(), 1);
    ASSERT_EQ(open_via(&c, "tcp://" + p(target.port()), ""), "");
    expect_tunnel(&c);
    net_close(&c);
}

TEST(ProxyReal, Dante)
{
    env_guard env;
    echo_target target;
    zk_test::temp_dir dir;
    int port = 0;
    auto d = net_test::start_listening_peer(
        [&](int p) {
            std::ofstream(dir / "d.conf") << "logoutput: stderr\ninternal: 127.0.0.1 port = " << p
                                          << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                          << "user.privileged: root\nuser.unprivileged: nobody\n"
                                          << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                          << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n";
            return std::vector<std::string>{"danted", "-f", dir / "d.conf", "-p", dir / "d.pid"};
        },
        &port);
    ASSERT_TRUE(d) << "danted did not listen";
    const net_test::refused_port refused;
    for (const char *proto : {"socks4", "socks5"}) {
        net_conn c{};
        ASSERT_EQ(open_via(&c, "tcp://" + p(target.port()), std::string(proto) + "://" + p(port)), "") << proto;
        expect_tunnel(&c);
        net_close(&c);
    }
    // Refused by the target: dante's reply says so.
    net_conn c{};
    EXPECT_EQ(open_via(&c, "tcp://" + p(refused.port()), "socks5://" + p(port)), "Connection refused!");
}

TEST(ProxyReal, PythonSocks4aAndSocks5WithPassword)
{
    env_guard env;
    echo_target target;
    const std::string script = std::string(ZK_SOURCE_DIR) + "/tests/net/socks_peer.py";
    struct row {
        const char *mode, *proxy_user, *host;
        std::string req_hex;
    };
    const row rows[] = {
        {"socks4a", "u@", "255.255.255.255", "04011a20000000017500" + hex("255.255.255.255") + "00"},
        {"socks5auth", "u:p@", "127.0.0.1", "05020002" "0101750170" "050100017f0000011a20"},
    };
    for (const row &r : rows) {
        child py({"python3", script, r.mode, "u", "p", std::to_string(target.port())});
        ASSERT_TRUE(py.wait_for("\n")) << py.output();
        const std::string out = py.output();
        const size_t at = out.find("PORT ");
        ASSERT_NE(at, std::string::npos) << out;
        const int port = std::stoi(out.substr(at + 5));
        net_conn c{};
        // The target port in the request is 6688; the peer relays to the echo service.
        ASSERT_EQ(open_via(&c, std::string("tcp://") + r.host + ":6688", std::string(r.mode).substr(0, 6) + "://" +
                                                                            r.proxy_user + p(port)),
                  "")
            << r.mode;
        expect_tunnel(&c);
        net_close(&c);
        EXPECT_TRUE(py.wait_for(std::string("REQ ") + r.req_hex)) << py.output();
        // Wrong credentials are refused by the proxy.
        EXPECT_NE(open_via(&c, std::string("tcp://") + r.host + ":6688",
                           std::string(r.mode).substr(0, 6) + "://x:y@" + p(port)),
                  "");
    }
}

TEST(ProxyReal, SecretsStayOutOfTheLog)
{
    env_guard env;
    const std::string marker = "Pr0xyPassMark";
    zk_test::log_capture cap;
    for (const char *proto : {"http", "socks5"}) {
        scripted_proxy px;
        if (std::string(proto) == "http")
            px.steps = {{0, "HTTP/1.1 407 No\r\n\r\n"}};
        else
            px.steps = {{4, std::string("\x05\x02", 2)}, {0, std::string("\x01\x01", 2)}};
        net_conn c{};
        EXPECT_NE(open_via(&c, "tcp://127.0.0.1:6688", std::string(proto) + "://user:" + marker + "@" + p(px.port())),
                  "");
    }
    zk_test::temp_dir dir;
    std::ofstream(dir / "zk_proxy.ini") << "[n]\nproto = http\nip = 127.0.0.1\nport = 1\nuser = u\npwd = "
                                        << marker << "\n";
    setenv("ZK_PROXY_FILE", (dir / "zk_proxy.ini").c_str(), 1);
    net_conn c{};
    vperror_t e{};
    EXPECT_EQ(net_open3(&c, "tcp://127.0.0.1:6688/?proxy=n", nullptr, &e), -1);
    EXPECT_EQ(std::string(e.msg).find(marker), std::string::npos);
    for (const std::string &l : cap.lines())
        EXPECT_EQ(l.find(marker), std::string::npos) << l;
    for (const std::string &l : cap.lines())
        EXPECT_EQ(l.find("dXNlcj"), std::string::npos) << l; // base64 of "user:"
}
