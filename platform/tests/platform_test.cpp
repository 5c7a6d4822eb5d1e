/*
 * Exercises the platform layer through its public calls: UTF-8 and argument checks, positional
 * reads, direct and cached I/O, whole-file maps, and the machine facts that size memory and thread
 * use. Memory limits are checked against fake /proc and cgroup trees written under a temporary
 * root, so the cases do not depend on the machine's own groups. Processor counts under an affinity
 * mask are measured in forked children, so the test process keeps its mask. Tests that hang on the
 * kernel or file system accept either outcome or skip.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <span>
#include <unistd.h>
#include <vector>

#include "platform/io.hpp"
#include "platform/mmap.hpp"
#include "platform/system.hpp"
#include "temp_dir.hpp"

using namespace platform;

namespace {

using test_support::TempFile;

}  // namespace

TEST(Utf8, AcceptsAndRejects) {
    struct Case {
        std::string s;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x80\x94", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC3", false},              // cut short
        {"\x80", false},              // lone continuation byte
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xFF", false},
        {"abcdefgh\xC3\xA9 and then some more ascii", true},  // past the eight-byte fast path
        {"abcdefghijklmnop\xC3", false},
        {"abcdefghijklmnopqrstuvwxyz0123456789\xED\xA0\x80", false},
    };
    // Each string is printed on failure; the last three cases put their multi-byte sequence after
    // an ASCII run longer than eight bytes.
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.s), c.ok) << c.s;
}

TEST(CommandLine, ReportsTheBadArgument) {
    char a0[] = "qm", a1[] = "get", a2[] = "\xFF";
    char* argv[] = {a0, a1, a2};
    // Starting at 99 shows whether the call wrote the index; 2 is the argv position of the bad
    // argument.
    std::size_t bad = 99;
    EXPECT_FALSE(command_line_args(3, argv, &bad).has_value());
    EXPECT_EQ(bad, 2u);
    // With argc 2 the bad argument is never looked at, so both strings come back, the program name
    // included.
    auto ok = command_line_args(2, argv, &bad);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size(), 2u);
}

// The message is the system text followed by the errno value in parentheses; 2 is the value for a
// missing file.
TEST(Io, ErrorTextNamesTheSystemMessageAndNumber) {
    auto r = open_read("/nonexistent/qm/file");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

// With a 10-byte file and a 4-byte buffer, read_at(8) returns the 2 bytes left, read_at(10)
// returns 0, read_exact_at(2) fills bytes '2' to '5', and read_exact_at(8) fails because only 2 of
// the 4 bytes exist.
TEST(Io, PositionalAndExactReads) {
    const TempFile file("0123456789");
    const std::string& path = file.path();
    auto f = open_read(path, true);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->size().value(), 10u);
    std::byte buf[4];
    auto n = f->read_at(8, buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 2u);
    EXPECT_EQ(f->read_at(10, buf).value(), 0u);  // end of file
    EXPECT_TRUE(f->read_exact_at(2, buf).ok());
    EXPECT_EQ(static_cast<char>(buf[0]), '2');
    auto short_read = f->read_exact_at(8, buf);
    ASSERT_FALSE(short_read.ok());
    EXPECT_EQ(short_read.error().message(), "failed to fill whole buffer");
    auto meta = stat_path(path);
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta->kind, FileKind::Regular);
    EXPECT_EQ(stat_path("/").value().kind, FileKind::Directory);
}

TEST(Io, UnbufferedOpenFallsBackOrAligns) {
    const TempFile file(std::string(8192, 'x'));
    const std::string& path = file.path();
    auto f = open_unbuffered(path);
    if (f.ok()) {
        std::size_t a = direct_io_alignment(f.value());
        EXPECT_GE(a, 1u);
        // A power of two has one bit set, so a & (a - 1) is 0: for 512, 512 & 511 is 0.
        EXPECT_EQ(a & (a - 1), 0u);
    } else {
        EXPECT_EQ(f.error().code, EINVAL);  // tmpfs and friends refuse O_DIRECT
    }
}

TEST(Io, CachedBytesFollowThePageCache) {
    const TempFile file(std::string(64 * 4096, 'x'));
    const std::string& path = file.path();
    auto f = open_read(path);
    ASSERT_TRUE(f.ok());
    // The fsync comes first so no page is dirty when DONTNEED asks the kernel to drop the file's
    // pages.
    ASSERT_EQ(::fsync(f->fd()), 0);
    ASSERT_EQ(::posix_fadvise(f->fd(), 0, 0, POSIX_FADV_DONTNEED), 0);
    const auto evicted = cached_bytes(f.value());
    if (!evicted) GTEST_SKIP() << "this kernel cannot tell what the page cache holds";
    EXPECT_LT(*evicted, 64u * 4096);
    std::string back(64 * 4096, '\0');
    ASSERT_TRUE(f->read_exact_at(0, std::as_writable_bytes(std::span(back))).ok());
    EXPECT_EQ(cached_bytes(f.value()), std::optional<std::uint64_t>(64 * 4096));
    ASSERT_EQ(::posix_fadvise(f->fd(), 0, 16 * 4096, POSIX_FADV_DONTNEED), 0);
    // The arguments are offset and length: pages 8 to 23, of which the first 16 pages of the file
    // were just dropped, leave pages 16 to 23 cached, 8 pages; from page 16 to the end, 48 of the
    // 64 pages remain.
    EXPECT_EQ(cached_bytes(f.value(), 8 * 4096, 16 * 4096), std::optional<std::uint64_t>(8 * 4096));
    EXPECT_EQ(cached_bytes(f.value(), 16 * 4096), std::optional<std::uint64_t>(48 * 4096));
}

TEST(Mmap, WholeFileAndEmptyFile) {
    const TempFile file("{\"a\":1}");
    const std::string& path = file.path();
    auto m = map_path(path, true);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->map.data()), m->map.size()), "{\"a\":1}");
    // Truncating the file through a fresh stream leaves it empty, so the second map takes the
    // empty-file path.
    std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
    auto e = map_path(path);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->map.data(), nullptr);
    EXPECT_EQ(e->map.size(), 0u);
}

TEST(System, MachineFacts) {
    EXPECT_GE(processor_count(), 1u);
    // The page size found by sysconf is expected to be a multiple of 4096.
    EXPECT_EQ(allocation_granularity() % 4096, 0u);
    auto mem = available_memory();
    ASSERT_TRUE(mem.has_value());
    EXPECT_GT(*mem, 0u);
}

// Available memory is the smaller of the system's figure and what the memory
// cgroups of the process leave, read from a tree of fake /proc and cgroup
// files: v1 and v2 groups, groups above the process's own, no limit, usage
// above the limit, reclaimable page cache, missing files.
TEST(System, AvailableMemoryTakesTheCgroupLimit) {
    constexpr std::uint64_t MiB = 1 << 20;
    const std::string meminfo = "MemTotal:       33554432 kB\nMemAvailable:    8388608 kB\n";  // 8 GiB
    // Paths are relative to the temporary root; the v1 tree sits under the controller's own mount,
    // the v2 tree directly under the cgroup mount.
    const std::string v1 = "sys/fs/cgroup/memory/grp/job/";
    const std::string v1_up = "sys/fs/cgroup/memory/grp/";
    const std::string v2 = "sys/fs/cgroup/grp/job/";
    // The cpu,cpuacct line lacks the memory controller and is skipped, and the empty v2 path "/"
    // points at mount roots that hold no files here, so only /grp/job and its parents can give a
    // limit.
    const std::string v1_line = "5:cpu,cpuacct:/\n4:memory:/grp/job\n0::/\n";
    const std::string v2_line = "0::/grp/job\n";
    auto n = [](std::uint64_t v) { return std::to_string(v) + "\n"; };
    using Files = std::vector<std::pair<std::string, std::string>>;
    // Worked values: v1 limit 1024 - 300 = 724; inactive pages 1024 - (300 - 100) = 824, where
    // "cache" and "inactive_file" do not match the v1 key total_inactive_file; group above 512 -
    // 400 = 112, below 724; usage 257 over limit 256 gives 0; missing usage counts as 0, leaving
    // 256; v2 512 - (100 - 10) = 422; hybrid mount 64 - 60 = 4; 16384 loses to the system's 8192;
    // no meminfo gives 512 - 12 = 500.
    const struct Case {
        const char* what;
        Files files;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"no cgroup file", {{"proc/meminfo", meminfo}}, 8192 * MiB},
        {"nothing to read", {}, std::nullopt},
        {"v1 limit",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", v1_line},
          {v1 + "memory.limit_in_bytes", n(1024 * MiB)},
          {v1 + "memory.usage_in_bytes", n(300 * MiB)}},
         724 * MiB},
        {"v1 inactive file pages count as left",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", v1_line},
          {v1 + "memory.limit_in_bytes", n(1024 * MiB)},
          {v1 + "memory.usage_in_bytes", n(300 * MiB)},
          {v1 + "memory.stat", "cache 250\ninactive_file 1\ntotal_inactive_file " + n(100 * MiB)}},
         824 * MiB},
        {"v1 no limit",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", v1_line},
          {v1 + "memory.limit_in_bytes", "9223372036854771712\n"},
          {v1 + "memory.usage_in_bytes", n(300 * MiB)}},
         8192 * MiB},
        {"v1 group above with less left",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", v1_line},
          {v1 + "memory.limit_in_bytes", n(1024 * MiB)},
          {v1 + "memory.usage_in_bytes", n(300 * MiB)},
          {v1_up + "memory.limit_in_bytes", n(512 * MiB)},
          {v1_up + "memory.usage_in_bytes", n(400 * MiB)}},
         112 * MiB},
        {"v1 usage above the limit",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", v1_line},
          {v1 + "memory.limit_in_bytes", n(256 * MiB)},
          {v1 + "memory.usage_in_bytes", n(257 * MiB)}},
         0},
        {"v1 usage missing",
         {{"proc/meminfo", meminfo}, {"proc/self/cgroup", v1_line}, {v1 + "memory.limit_in_bytes", n(256 * MiB)}},
         256 * MiB},
        {"v1 limit of another controller",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", "4:memoryx:/grp/job\n"},
          {"sys/fs/cgroup/memoryx/grp/job/memory.limit_in_bytes", n(256 * MiB)}},
         8192 * MiB},
        {"v2 limit",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", v2_line},
          {v2 + "memory.max", n(512 * MiB)},
          {v2 + "memory.current", n(100 * MiB)},
          {v2 + "memory.stat", "anon 5\ninactive_file " + n(10 * MiB) + "active_file 7\n"}},
         422 * MiB},
        {"v2 max",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", v2_line},
          {v2 + "memory.max", "max\n"},
          {v2 + "memory.current", n(100 * MiB)}},
         8192 * MiB},
        {"v2 under the hybrid mount",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", v2_line},
          {"sys/fs/cgroup/unified/grp/job/memory.max", n(64 * MiB)},
          {"sys/fs/cgroup/unified/grp/job/memory.current", n(60 * MiB)}},
         4 * MiB},
        {"v2 limit above the system's figure",
         {{"proc/meminfo", meminfo},
          {"proc/self/cgroup", v2_line},
          {v2 + "memory.max", n(16384 * MiB)},
          {v2 + "memory.current", n(100 * MiB)}},
         8192 * MiB},
        {"v2 limit, no meminfo",
         {{"proc/self/cgroup", v2_line}, {v2 + "memory.max", n(512 * MiB)}, {v2 + "memory.current", n(12 * MiB)}},
         500 * MiB},
        {"v2 limit text not a number",
         {{"proc/meminfo", meminfo}, {"proc/self/cgroup", v2_line}, {v2 + "memory.max", "lots\n"}},
         8192 * MiB},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh root, so no file from an earlier case can supply a limit.
        test_support::TempDir root;
        for (const auto& [name, content] : c.files) root.write(name, content);
        EXPECT_EQ(available_memory_under(root.path()), c.want) << c.what;
    }
}

// The count follows the processors the process may run on, as `taskset -c 0`
// leaves it: one processor is no helper thread at all, two are two. Each
// mask is set in a child of its own, so the test's own stays as it was.
// A document read whole may take half of the available memory, or 4 GiB
// when that cannot be had.
TEST(System, MemoryBudgetIsHalfOfAvailableOrFourGiB) {
    // Halving is integer division: 1001 and 1000 both give 500, 1 gives 0, and no figure gives 4
    // << 30 = 4294967296.
    EXPECT_EQ(memory_budget_given(1001), 500u);
    EXPECT_EQ(memory_budget_given(1000), 500u);
    EXPECT_EQ(memory_budget_given(1), 0u);
    EXPECT_EQ(memory_budget_given(0), 0u);
    EXPECT_EQ(memory_budget_given(std::nullopt), 4294967296ull);
    EXPECT_LT(memory_budget(), UINT64_MAX);
}

TEST(System, ProcessorsFollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    const int allowed = CPU_COUNT(&all);
    std::vector<int> cpus;
    // At most the first two allowed processors are collected; a machine with one runs only the
    // one-processor case.
    for (int c = 0; c < CPU_SETSIZE && static_cast<int>(cpus.size()) < 2; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    for (std::size_t want = 1; want <= cpus.size(); ++want) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (std::size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &set);
            // Exit status 100 marks a mask that could not be set, which fails the parent's
            // comparison.
            if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(100);
            // count_processors rather than processor_count, since the latter keeps its first value
            // in a static that the fork copies from the parent.
            const unsigned n = count_processors();
            // 0 helpers: the job is the calling thread's alone.
            const unsigned helpers = helper_thread_count(std::nullopt, n);
            ::_exit(helpers == 0 ? static_cast<int>(n) : 50 + static_cast<int>(helpers));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(want));
    }
    // No quota here can raise the count above the mask.
    EXPECT_LE(count_processors(), static_cast<unsigned>(allowed));
    // The count is computed once, so repeated calls agree.
    EXPECT_EQ(processor_count(), processor_count());
}

// A walk in slices takes a thread per processor from two processors on,
// where the helpers of an evenly split job start only at four; both stop
// at 16, and an unknown count (0) counts as 4.
TEST(System, SlicedWalksTakeEveryProcessor) {
    const struct {
        unsigned processors, slice_threads, helpers;
    } cases[] = {
        {1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 4}, {0, 4, 4}, {16, 16, 16}, {64, 16, 16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slice_thread_count(c.processors), c.slice_threads) << c.processors;
        EXPECT_EQ(helper_thread_count(std::nullopt, c.processors), c.helpers) << c.processors;
    }
    EXPECT_EQ(slice_thread_count(), slice_thread_count(processor_count()));
}

TEST(System, CpuQuotaInProcessors) {
    const struct {
        const char *quota, *period;
        std::optional<unsigned> n;
    } cases[] = {
        {"max", "100000", std::nullopt}, {"-1\n", "100000\n", std::nullopt}, {"100000", "100000", 1u},
        {"50000", "100000", 1u},         {"150000\n", "100000\n", 2u},       {"1", "100000", 1u},
        {"800000", "100000", 8u},        {"100000", "0", std::nullopt},      {"12x", "100000", std::nullopt},
        {"", "100000", std::nullopt},
    };
    // quota_processors rounds up: 150000 over 100000 gives 2, and 1 over 100000 gives 1. Trailing
    // line feeds are trimmed; "max", "-1", "12x", an empty quota and a zero period all give no
    // quota.
    for (const auto& c : cases) EXPECT_EQ(quota_processors(c.quota, c.period), c.n) << c.quota << "/" << c.period;
}
