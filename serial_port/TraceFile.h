// The file OPTISWAP_TRACE names, opened and written so that it cannot hurt
// the process: the open waits for no FIFO reader (a FIFO without one is
// refused), the file is not inherited by child processes, a write never
// blocks on a full pipe or raises SIGPIPE, and what cannot be written is
// dropped. The tool checks the file with the same open and the same reading
// of the variable.
#ifndef OPTISWAP_TRACE_FILE_H
#define OPTISWAP_TRACE_FILE_H

#include <cstddef>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#endif

namespace trace_file {

// Where OPTISWAP_TRACE sends the trace. 1 is standard error, as a switch
// reads; a file of that name is ./1.
enum class Target { kNone, kStandardError, kDebugger, kFile };

inline Target TargetOf(const char* value)
{
    if (value == nullptr || *value == '\0' || std::strcmp(value, "0") == 0)
        return Target::kNone;
    if (std::strcmp(value, "1") == 0 || std::strcmp(value, "stderr") == 0)
        return Target::kStandardError;
#if defined(_WIN32)
    if (std::strcmp(value, "debugger") == 0)
        return Target::kDebugger;
#endif
    return Target::kFile;
}

#if defined(_WIN32)
using Handle = HANDLE;
inline Handle Invalid() { return INVALID_HANDLE_VALUE; }
inline Handle StandardError() { return GetStdHandle(STD_ERROR_HANDLE); }

// Opens `path` for appending; Invalid() with the reason in `why` when it cannot be.
inline Handle Open(const char* path, std::string& why)
{
    // No security attributes: the handle is not inheritable.
    const Handle file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = "Windows error " + std::to_string(GetLastError());
        return file;
    }
    // A pipe whose reader lags takes what fits and no more, at once.
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (GetFileType(file) == FILE_TYPE_PIPE)
        SetNamedPipeHandleState(file, &mode, nullptr, nullptr);
    return file;
}

inline void Close(Handle file) { CloseHandle(file); }

inline void Write(Handle file, const char* data, std::size_t length)
{
    while (length > 0) {
        DWORD written = 0;
        const DWORD chunk = length > 0x10000 ? 0x10000 : static_cast<DWORD>(length);
        if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0)
            return;
        data += written;
        length -= written;
    }
}
#else
using Handle = int;
inline Handle Invalid() { return -1; }
inline Handle StandardError() { return STDERR_FILENO; }

inline Handle Open(const char* path, std::string& why)
{
    const Handle file = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (file < 0)
        why = errno == ENXIO ? "a FIFO that nothing reads" : std::strerror(errno);
    return file;
}

inline void Close(Handle file) { close(file); }

// SIGPIPE is blocked on this thread around the write; one the write raises is
// taken back, so that neither a handler nor the default action sees it.
inline void Write(Handle file, const char* data, std::size_t length)
{
    sigset_t pipe, previous, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    bool broken = false;
    while (length > 0) {
        const ssize_t written = write(file, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            broken = written < 0 && errno == EPIPE;
            break;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    if (broken && !alreadyPending) {
        const timespec now = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
#endif

}

#endif
