// Memory that runs short while data is in flight: the Nth allocation of a
// read that asks ahead fails, for every N up to past the last one, and the
// read fails cleanly or gives the right bytes; the reads that follow give
// the file whole, with no gap where a block went missing. The allocator of
// this test binary counts; it fails only while a test has armed it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include "zksd/zksd_test_util.h"

using namespace zksd_test;

namespace {

std::atomic<long> g_fail_at{0}; // the allocation that fails; 0: none
std::atomic<long> g_count{0};    // allocations while armed
std::atomic<bool> g_armed{false};

void *counted(size_t n, bool nothrow)
{
    if (g_armed.load() && g_fail_at.load() > 0 && ++g_count == g_fail_at.load()) {
        if (nothrow)
            return nullptr;
        throw std::bad_alloc();
    }
    void *p = malloc(n ? n : 1);
    if (!p && !nothrow)
        throw std::bad_alloc();
    return p;
}

// The nth allocation made inside calls of the client fails: run(call)
// counts the allocations of call.
struct fail_nth {
    explicit fail_nth(long nth)
    {
        g_count = 0;
        g_fail_at = nth;
    }
    ~fail_nth() { g_fail_at = 0; }
    template <class F> auto run(F call)
    {
        g_armed = true;
        auto r = call();
        g_armed = false;
        return r;
    }
    bool fired() const { return g_count.load() >= g_fail_at.load(); }
};

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + seed + i / 4099) & 0xff);
    return s;
}

} // namespace

void *operator new(size_t n) { return counted(n, false); }
void *operator new[](size_t n) { return counted(n, false); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return counted(n, true); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return counted(n, true); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }

TEST(ZksdFlightMemory, AnAllocationThatFailsLeavesNoGap)
{
    server s({"--delay-ms", "3:20"}); // 64 KiB blocks: many requests a read
    client c(s.url());
    ASSERT_NE(c.c, nullptr) << c.err.msg;
    ASSERT_EQ(c->block_size, 65536);
    // More blocks than a chunk of the file's list of blocks holds.
    const std::string data = pattern(70 * 65536 + 11, 3);
    std::ofstream(s.path("r"), std::ios::binary) << data;
    std::string buf(100000, '\0');
    bool past_all = false;
    for (long nth = 1; !past_all && nth < 2000; nth++) {
        cli_file_ctx *f = zksd_cli_open(c.c, "/r", 1);
        ASSERT_NE(f, nullptr) << c.err.msg;
        zksd_cli_read_ahead_limit(f, (int64_t)data.size());
        std::string got;
        int failures = 0;
        {
            // Anywhere in the reading of the whole file.
            fail_nth arm(nth);
            for (int64_t off = 0; off < (int64_t)data.size();) {
                const int64_t n = arm.run([&] { return zksd_cli_read_ahead(f, buf.data(), (int64_t)buf.size(), off); });
                if (n < 0) {
                    // Refused for want of memory, never with a wrong count.
                    EXPECT_EQ(c.err.code, VERR_NO_MEMORY) << "allocation " << nth << ": " << c.err.msg;
                    ASSERT_LT(++failures, 3) << "allocation " << nth;
                    continue;
                }
                ASSERT_GT(n, 0) << "allocation " << nth << " at " << off;
                ASSERT_EQ(buf.compare(0, (size_t)n, data, (size_t)off, (size_t)n), 0)
                    << "allocation " << nth << ": wrong bytes at " << off;
                got.append(buf, 0, (size_t)n);
                off += n;
            }
            past_all = !arm.fired();
        }
        EXPECT_TRUE(got == data) << "allocation " << nth;
        EXPECT_EQ(zksd_cli_close(f), 0) << "allocation " << nth << ": " << c.err.msg;
    }
    EXPECT_TRUE(past_all) << "the reads made more allocations than were tried";
    EXPECT_EQ(c->proto_errors, 0u);
}
