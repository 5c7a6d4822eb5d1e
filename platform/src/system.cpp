#include "platform/system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace platform {

std::uint64_t memory_budget_given(std::optional<std::uint64_t> available) {
    return available ? *available / 2 : std::uint64_t{4} << 30;
}

std::uint64_t memory_budget() { return memory_budget_given(available_memory()); }

std::uint64_t small_read_budget() {
    static const std::uint64_t budget = memory_budget();
    return budget;
}

namespace {

std::optional<std::uint64_t> decimal(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// The first line of a small file (a cgroup or /proc entry), without its line feed.
std::optional<std::string> first_line(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return std::nullopt;
    char line[256];
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) return std::nullopt;
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

unsigned affinity_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    // More processors than the fixed set holds, or no mask to read.
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

// One cgroup's directory; `v2` for the unified hierarchy.
struct CgroupDir {
    std::string path;
    bool v2 = false;
};

// This process's cgroups and every group above each, up to the top of its
// mount, as /proc/self/cgroup names them under the usual mount points below
// `root` ("" for the system's own): every cgroup v2 group, and the v1 groups
// of the hierarchy that holds `v1_controller`.
std::vector<CgroupDir> cgroup_dirs(const std::string& root, std::string_view v1_controller) {
    std::vector<CgroupDir> out;
    std::FILE* f = std::fopen((root + "/proc/self/cgroup").c_str(), "re");
    if (!f) return out;
    auto walk_up = [&](const std::string& mount, std::string dir, bool v2) {
        for (;;) {
            out.push_back({mount + dir, v2});
            if (dir.empty() || dir == "/") break;
            const std::size_t slash = dir.rfind('/');
            dir.resize(slash == std::string::npos ? 0 : slash);
        }
    };
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) {
        std::string_view line(buf);
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        // hierarchy:controllers:path
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(a + 1, b - a - 1);
        const std::string path(line.substr(b + 1));
        if (controllers.empty()) {
            for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) walk_up(root + mount, path, true);
            continue;
        }
        bool holds = false;
        for (std::size_t at = 0; at <= controllers.size();) {
            const std::size_t comma = std::min(controllers.find(',', at), controllers.size());
            if (controllers.substr(at, comma - at) == v1_controller) holds = true;
            at = comma + 1;
        }
        if (holds) walk_up(root + "/sys/fs/cgroup/" + std::string(controllers), path, false);
    }
    std::fclose(f);
    return out;
}

// The least of `limit_of(dir)` over `dirs`; nullopt when none has a limit.
template <typename T, typename LimitOf>
std::optional<T> least_limit(const std::vector<CgroupDir>& dirs, const LimitOf& limit_of) {
    std::optional<T> least;
    for (const CgroupDir& d : dirs) {
        const std::optional<T> q = limit_of(d);
        if (q && (!least || *q < *least)) least = q;
    }
    return least;
}

// The CPU quota of this process's cgroups (v2 cpu.max, v1
// cpu.cfs_quota_us over cpu.cfs_period_us), in processors.
std::optional<unsigned> cgroup_processors() {
    return least_limit<unsigned>(cgroup_dirs("", "cpu"), [](const CgroupDir& d) -> std::optional<unsigned> {
        if (d.v2) {
            const auto max = first_line(d.path + "/cpu.max");
            if (!max) return std::nullopt;
            const std::size_t sp = max->find(' ');
            if (sp == std::string::npos) return std::nullopt;
            return quota_processors(std::string_view(*max).substr(0, sp), std::string_view(*max).substr(sp + 1));
        }
        const auto quota = first_line(d.path + "/cpu.cfs_quota_us");
        const auto period = first_line(d.path + "/cpu.cfs_period_us");
        if (!quota || !period) return std::nullopt;
        return quota_processors(*quota, *period);
    });
}

// A memory limit from its file's text: nullopt for none ("max" in v2, the
// page-rounded largest signed number in v1, or anything past 2^62 bytes).
std::optional<std::uint64_t> memory_limit(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto v = decimal(*text);
    if (!v || *v >= (std::uint64_t{1} << 62)) return std::nullopt;
    return v;
}

// The value of `key` in a cgroup's memory.stat ("key value" lines).
std::optional<std::uint64_t> memory_stat(const std::string& dir, std::string_view key) {
    std::FILE* f = std::fopen((dir + "/memory.stat").c_str(), "re");
    if (!f) return std::nullopt;
    std::optional<std::uint64_t> out;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        const std::string_view l(line);
        if (l.size() > key.size() && l.starts_with(key) && l[key.size()] == ' ') {
            out = decimal(l.substr(key.size() + 1));
            break;
        }
    }
    std::fclose(f);
    return out;
}

// What one memory cgroup leaves: its limit less its usage (v2 memory.max and
// memory.current, v1 memory.limit_in_bytes and memory.usage_in_bytes), 0 when
// the usage is above the limit; nullopt when it has no limit. The usage
// counts the page cache, whose inactive file pages the kernel takes back
// before it ends a process for want of memory: those count as left.
std::optional<std::uint64_t> memory_left_in(const CgroupDir& d) {
    const auto limit = memory_limit(first_line(d.path + (d.v2 ? "/memory.max" : "/memory.limit_in_bytes")));
    if (!limit) return std::nullopt;
    const auto usage = first_line(d.path + (d.v2 ? "/memory.current" : "/memory.usage_in_bytes"));
    std::uint64_t used = usage ? decimal(*usage).value_or(0) : 0;
    const auto reclaimable = memory_stat(d.path, d.v2 ? "inactive_file" : "total_inactive_file");
    used -= std::min(used, reclaimable.value_or(0));
    return *limit > used ? *limit - used : 0;
}

std::optional<std::uint64_t> meminfo_available(const std::string& root) {
    std::FILE* f = std::fopen((root + "/proc/meminfo").c_str(), "re");
    if (!f) return std::nullopt;
    char line[256];
    std::optional<std::uint64_t> out;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kb = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
            out = static_cast<std::uint64_t>(kb) * 1024;
            break;
        }
    }
    std::fclose(f);
    return out;
}

}  // namespace

namespace {

std::optional<std::uint64_t> least_available(std::optional<std::uint64_t> system, const std::vector<CgroupDir>& dirs) {
    const auto cgroup = least_limit<std::uint64_t>(dirs, memory_left_in);
    if (system && cgroup) return std::min(*system, *cgroup);
    return system ? system : cgroup;
}

}  // namespace

std::optional<std::uint64_t> available_memory_under(const std::string& root) {
    return least_available(meminfo_available(root), cgroup_dirs(root, "memory"));
}

std::optional<std::uint64_t> available_memory() {
    // The groups and their limits are found once: a file loaded then costs
    // no look at groups without a limit (most of them), only at the usage
    // of those with one.
    static const std::vector<CgroupDir> limited = [] {
        std::vector<CgroupDir> dirs = cgroup_dirs("", "memory");
        std::erase_if(dirs, [](const CgroupDir& d) { return !memory_left_in(d); });
        return dirs;
    }();
    return least_available(meminfo_available(""), limited);
}

std::optional<unsigned> quota_processors(std::string_view quota, std::string_view period) {
    const auto q = decimal(quota);
    const auto p = decimal(period);
    if (!q || !p || *p == 0) return std::nullopt;
    const std::uint64_t n = (*q + *p - 1) / *p;
    if (n == 0) return 1u;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(n);
}

unsigned count_processors() {
    const unsigned mask = affinity_processors();
    const auto quota = cgroup_processors();
    return quota && *quota < mask ? *quota : mask;
}

unsigned processor_count() {
    // Counted once: the count decides threads for every file of a run, and
    // reading the cgroup files costs more than searching a small file.
    static const unsigned n = count_processors();
    return n;
}

namespace {

constexpr unsigned kMaxThreads = 16;

}  // namespace

unsigned helper_thread_count(std::optional<std::uint64_t> asked, unsigned processors) {
    if (asked) return *asked == 0 ? 1u : static_cast<unsigned>(std::min<std::uint64_t>(*asked, kMaxThreads));
    // One per processor, as a walk in slices takes, but none on a small machine.
    const unsigned n = slice_thread_count(processors);
    return n < 4 ? 0 : n;
}

unsigned slice_thread_count(unsigned processors) {
    if (processors == 0) processors = 4;
    return std::min(processors, kMaxThreads);
}

unsigned slice_thread_count() { return slice_thread_count(processor_count()); }

namespace {

// The descriptors open now, by the kernel's list of them; without that
// list, by asking each number below `limit` whether it is open.
std::uint64_t open_descriptors(std::uint64_t limit) {
    if (DIR* d = ::opendir("/proc/self/fd")) {
        std::uint64_t n = 0;
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
        return n > 0 ? n - 1 : 0;  // the listing's own descriptor is gone again
    }
    // With no descriptor left even to list them, none is spare.
    if (errno == EMFILE || errno == ENFILE) return limit;
    std::uint64_t n = 0;
    for (std::uint64_t fd = 0; fd < std::min<std::uint64_t>(limit, 1u << 16); ++fd)
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++n;
    return n;
}

}  // namespace

std::optional<std::uint64_t> spare_descriptors() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const std::uint64_t limit = lim.rlim_cur;
    const std::uint64_t open = open_descriptors(limit);
    return open < limit ? limit - open : 0;
}

std::size_t allocation_granularity() {
    long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : 4096u;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

std::optional<std::vector<std::string>> command_line_args(int argc, char** argv, std::size_t* bad_index) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i] ? argv[i] : "";
        if (!is_valid_utf8(a)) {
            if (bad_index) *bad_index = static_cast<std::size_t>(i);
            return std::nullopt;
        }
        out.push_back(std::move(a));
    }
    if (out.empty()) out.push_back("qm");
    return out;
}

}  // namespace platform
