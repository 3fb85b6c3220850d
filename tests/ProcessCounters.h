// What the process holds of the system, for tests that a controller gives
// back what it takes: open descriptors or handles, and memory in use.
#ifndef OPTISWAP_TESTS_PROCESS_COUNTERS_H
#define OPTISWAP_TESTS_PROCESS_COUNTERS_H

#include <cstddef>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <dirent.h>
#include <fstream>
#include <unistd.h>
#endif

// Open file descriptors (Linux) or handles (Windows; Wine counts none and says 0).
inline long OpenHandles()
{
#if defined(_WIN32)
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return static_cast<long>(count);
#else
    long count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr)
            ++count;
        closedir(fds);
    }
    return count;
#endif
}

// Resident memory (Linux) or committed private memory (Windows), in bytes.
inline std::size_t MemoryInUse()
{
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters = {};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PagefileUsage;
#else
    std::size_t size = 0;
    std::size_t resident = 0;
    std::ifstream("/proc/self/statm") >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

#endif
