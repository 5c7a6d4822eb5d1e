// Process and machine facts: memory, processors, pages, terminal, signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.hpp"  // is_valid_utf8, which the command-line check below applies

namespace platform {

// Physical memory available now, in bytes; nullopt when it cannot be had:
// the smaller of the system's MemAvailable and what the memory limit of this
// process's cgroup, or of a group above it, leaves (cgroup v2 memory.max
// less memory.current, v1 memory.limit_in_bytes less memory.usage_in_bytes;
// the inactive file pages that the usage counts, which the kernel takes back
// first, count as left). The groups with a limit are found once per process.
std::optional<std::uint64_t> available_memory();
// The same figure read afresh from the files below `root` (its proc/meminfo,
// proc/self/cgroup and sys/fs/cgroup), so that a test can give a tree of its
// own; "" reads the system's.
std::optional<std::uint64_t> available_memory_under(const std::string& root);

// The most bytes that one document may take when it is read whole into
// memory: half of the available physical memory, or 4 GiB when that figure
// cannot be had (nullopt). Larger files are mapped instead; larger streams
// fail.
std::uint64_t memory_budget_given(std::optional<std::uint64_t> available);
std::uint64_t memory_budget();
// memory_budget as it stood when first asked for in this process, for the
// whole read of a small file: a glob's thousands of small files would each
// read /proc/meminfo and the cgroup's files again, and a small read barely
// moves the figure.
std::uint64_t small_read_budget();

// The processors this process may run on, at least 1: those of its affinity
// mask (every online one where the mask cannot be read), or fewer where a
// cgroup CPU quota of its own or of a group above it allows less time
// (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us). Counted
// now: processor_count() is the count taken once, the one that decides
// thread counts.
unsigned count_processors();
unsigned processor_count();

// The processors that a CPU quota amounts to: `quota` over `period`
// (microseconds, as the cgroup files write them) rounded up, at least 1;
// nullopt for no quota ("max", a negative number) or a text that is not one.
std::optional<unsigned> quota_processors(std::string_view quota, std::string_view period);

// How many threads share a job that splits evenly across processors (the
// prefault of a tape, the read of a whole file): `asked` when given (0 gives
// 1), else `processors` (0, an unknown count, counts as 4), at most 16. 0
// when nothing was asked and there are fewer than 4 processors: a small
// machine gains little from extra threads.
unsigned helper_thread_count(std::optional<std::uint64_t> asked, unsigned processors);

// How many threads walk a document in slices (the records of JSON Lines,
// the elements of one large array) beside the calling thread, which hands
// what they found on in order and mostly waits: one per processor, so that
// two processors already walk two slices at once, at most 16 as above (0,
// an unknown count, counts as 4). 1 on one processor: a walker that slices
// walks every slice in turn then. The no-argument form is this machine's,
// from processor_count().
unsigned slice_thread_count(unsigned processors);
unsigned slice_thread_count();

// The file descriptors this process may still open: its soft limit on open
// files (RLIMIT_NOFILE) less the descriptors open now; nullopt when there is
// no limit or it cannot be read. Threads that each hold descriptors are
// counted against it, so that a directory listing or an input's open never
// finds none left.
std::optional<std::uint64_t> spare_descriptors();

// Granularity of memory maps (the page size).
std::size_t allocation_granularity();

// Whether standard output is a terminal.
bool stdout_is_terminal();

// Output is UTF-8 already on Linux; kept so the call site reads as intended.
inline void set_console_output_utf8() {}

// A closed output pipe then turns into a write error instead of a signal.
void ignore_sigpipe();

// The command line as byte strings, program name first. An argument that is
// not valid UTF-8 gives nullopt and its index in `bad_index`.
[[nodiscard]] std::optional<std::vector<std::string>> command_line_args(int argc, char** argv, std::size_t* bad_index);

}  // namespace platform
