/*
 * Reads an open file's metadata with one fstat and reduces it to a kind and a stamp of device,
 * inode, size, times and link count. A stamp taken before reading is compared with a fresh one to
 * tell whether the contents may have changed meanwhile, and whether the file got smaller. A
 * process-wide hook is called, with the context stored beside it, at each point a caller marks
 * with reached_file_use.
 */
#include "platform/file_kind.hpp"

#include <sys/stat.h>

namespace platform {

namespace {

OpenFileKind kind_of(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return OpenFileKind::Regular;
    if (S_ISDIR(st.st_mode)) return OpenFileKind::Directory;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return OpenFileKind::Pipe;
    return OpenFileKind::Other;
}

FileStamp stamp_of(const struct stat& st) {
    FileStamp s;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_s = st.st_mtim.tv_sec;
    s.mtime_ns = st.st_mtim.tv_nsec;
    s.ctime_s = st.st_ctim.tv_sec;
    s.ctime_ns = st.st_ctim.tv_nsec;
    s.links = st.st_nlink;
    return s;
}

}  // namespace

Result<OpenFileKind, IoError> open_file_kind(const File& f) {
    struct stat st {};
    if (::fstat(f.fd(), &st) != 0) return Err{last_io_error()};
    return kind_of(st);
}

Result<FileStamp, IoError> file_stamp(const File& f) {
    struct stat st {};
    if (::fstat(f.fd(), &st) != 0) return Err{last_io_error()};
    return stamp_of(st);
}

Result<OpenFileState, IoError> open_file_state(const File& f) {
    struct stat st {};
    if (::fstat(f.fd(), &st) != 0) return Err{last_io_error()};
    return OpenFileState{kind_of(st), stamp_of(st)};
}

// Change time is compared only while the link count is unchanged, since adding or removing a hard
// link updates ctime without touching the contents: links going from 1 to 2 with equal mtime and
// size still count as the same contents.
bool same_contents(const FileStamp& before, const FileStamp& now) {
    const bool same_times =
        before.mtime_s == now.mtime_s && before.mtime_ns == now.mtime_ns &&
        (before.links != now.links || (before.ctime_s == now.ctime_s && before.ctime_ns == now.ctime_ns));
    return before.device == now.device && before.inode == now.inode && before.size == now.size && same_times;
}

bool still_as_stamped(const File& f, const FileStamp& before) {
    const auto now = file_stamp(f);
    return now && same_contents(before, *now);
}

IoError file_changed_error() { return IoError{0, kFileChangedText}; }

// A failed fstat counts as changed, never as shrank; the shrank text needs a fresh size below the
// stamped one.
const char* stamp_change(const File& f, const FileStamp& before) {
    const auto now = file_stamp(f);
    if (now && same_contents(before, *now)) return nullptr;
    return now && now->size < before.size ? kFileShrankText : kFileChangedText;
}

namespace {
FileUseHook g_file_use_hook = nullptr;
void* g_file_use_context = nullptr;
}  // namespace

void set_file_use_hook(FileUseHook hook, void* context) {
    g_file_use_hook = hook;
    g_file_use_context = context;
}

void reached_file_use(FileUse at, int fd) {
    if (g_file_use_hook) g_file_use_hook(at, fd, g_file_use_context);
}

}  // namespace platform
