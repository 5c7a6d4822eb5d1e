// What kind of object an open file descriptor refers to, for loaders that
// must treat pipes (which cannot be mapped) differently from regular files.
#pragma once

#include <cstdint>

#include "platform/fault.hpp"  // kFileShrankText
#include "platform/io.hpp"
#include "platform/result.hpp"

namespace platform {

enum class OpenFileKind {
    Regular,
    Directory,
    Pipe,   // a FIFO or a socket: readable once, front to back, no size
    Other,  // character and block devices and the rest
};

Result<OpenFileKind, IoError> open_file_kind(const File& f);

// What tells one state of an open file's contents from a later one: its
// identity, size, modification time, change time and link count.
struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0;
    std::int64_t ctime_s = 0, ctime_ns = 0;
    std::uint64_t links = 0;
    bool operator==(const FileStamp&) const = default;
};

// Whether a file stamped `before` and then `now` may still hold the same
// bytes. A write in place changes the modification time, a cut or an append
// the size; a writer can set the modification time back (touch -d), but not
// the change time, which every write moves on. The change time moves with an
// unlink or a link as well, which change the link count and no byte: the
// file is read through its open descriptor, so a file unlinked, or replaced
// by a rename over its name, is read as it was. A rename of the file itself
// or a change of its mode moves the change time alone: it counts as changed.
bool same_contents(const FileStamp& before, const FileStamp& now);

Result<FileStamp, IoError> file_stamp(const File& f);

// The kind and the stamp of an open file from one look at it.
struct OpenFileState {
    OpenFileKind kind = OpenFileKind::Other;
    FileStamp stamp;
};
Result<OpenFileState, IoError> open_file_state(const File& f);

// Whether the open file still has the stamp `before`; false when it cannot
// be taken.
bool still_as_stamped(const File& f, const FileStamp& before);

// The message an input fails with when its stamp differs at the end.
inline constexpr char kFileChangedText[] = "file changed while it was being read";
IoError file_changed_error();

// Why the open file no longer has the stamp `before`: kFileShrankText when it
// is shorter now, kFileChangedText when it differs otherwise or its stamp
// cannot be taken; null while it is as stamped.
const char* stamp_change(const File& f, const FileStamp& before);

// Test hook: called where part of a file's bytes has been taken and the rest
// is still to be taken or used, on the thread that takes them, so that a
// test can change the file at that point. Null by default.
enum class FileUse : std::uint8_t {
    PartlyRead,  // a whole read has its first bytes
    Mapped,      // an input's whole-file map is made and not yet walked
    Parsed,      // a whole read is parsed; the prefilter worker may still scan
};
using FileUseHook = void (*)(FileUse at, int fd, void* context);
void set_file_use_hook(FileUseHook hook, void* context);
void reached_file_use(FileUse at, int fd);

}  // namespace platform
