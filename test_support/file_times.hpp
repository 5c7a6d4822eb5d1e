// Times of files that tests change under the code that reads them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

namespace test_support {

// Waits until the clock that stamps the change time of files has passed that
// of the file at `path`: a change from now on then gets a later change time,
// however coarse that clock. Gives up after two seconds.
inline void wait_past_change_time(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    for (int i = 0; i < 2000; ++i) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
            return;
        const struct timespec ms = {0, 1000000};
        ::nanosleep(&ms, nullptr);
    }
}

// Sets the access and modification times of `path` back to those in `st`,
// as `touch -d` does: the change time moves on all the same.
inline bool set_times_back(const std::string& path, const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace test_support
