// What a process holds open, as /proc lists it: tests compare these counts
// before a session and after its end.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace kavri_test {

// Entries of a /proc/self directory ("/proc/self/fd", "/proc/self/task").
inline size_t proc_entries(const char* directory) {
    DIR* listing = opendir(directory);
    if (listing == nullptr) return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(listing))
        if (entry->d_name[0] != '.') ++count;
    closedir(listing);
    return count;
}

}  // namespace kavri_test
