/*
 * Plays the device's end of a serial line with a pseudo-terminal. The constructor opens and
 * unlocks the master and records the slave's path, which RouteComPort can publish under a port
 * number. Bytes are then read from the master until a pause, a count or a hang-up, while the free
 * functions open a raw slave and write in full to a descriptor. System call failures during set-up
 * become exceptions carrying errno.
 */
#include "PseudoTerminal.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace {

// Reads errno when called, so no other call that may change it can come between the failure and
// this.
[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void MakeRaw(int fd)
{
    termios tio;
    if (tcgetattr(fd, &tio) != 0)
        Fail("tcgetattr");
    // Without raw mode the terminal would echo input and could turn CR into a newline, altering
    // the bytes under test.
    cfmakeraw(&tio);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        Fail("tcsetattr");
}

int OpenMaster()
{
#ifdef __linux__
    // Closed on exec from the start, so that no process forked meanwhile keeps it.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        Fail("posix_openpt");
#else
    // Elsewhere posix_openpt takes no flags beyond these two.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        Fail("posix_openpt");
    if (fcntl(master, F_SETFD, FD_CLOEXEC) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        close(master);
        throw std::system_error(error, std::generic_category(), "fcntl");
    }
#endif
    return master;
}

std::string SlavePathOf(int master)
{
#ifdef OPTISWAP_HAVE_PTSNAME_R
    char path[128];
    if (ptsname_r(master, path, sizeof path) != 0)
        Fail("ptsname_r");
    return path;
#else
    // ptsname's buffer is shared by every caller.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    const char* path = ptsname(master);
    if (path == nullptr)
        Fail("ptsname");
    // The returned string is built before the lock is released, so another thread cannot overwrite
    // the buffer during the copy.
    return path;
#endif
}

// Reads what comes within `timeoutMs`; false when nothing came.
bool ReadSome(int fd, std::string& into, int timeoutMs)
{
    pollfd readable = {fd, POLLIN, 0};
    // A timeout, a failed poll and a hang-up with no data left all count as nothing came.
    if (poll(&readable, 1, timeoutMs) <= 0 || !(readable.revents & POLLIN))
        return false;
    char chunk[4096];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0)
        return false;
    into.append(chunk, static_cast<std::size_t>(got));
    return true;
}

}

PseudoTerminal::PseudoTerminal(LineMode mode) : m_master(OpenMaster())
{
    try {
        if (grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            Fail("unlocking the pseudo-terminal's slave");
        m_slavePath = SlavePathOf(m_master);
        // Termios calls on the master reach the slave.
        if (mode == kRaw)
            MakeRaw(m_master);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the master is
        // closed here.
        close(m_master);
        throw;
    }
}

PseudoTerminal::~PseudoTerminal() { Vanish(); }

void PseudoTerminal::MakeNonBlocking()
{
    // The current flags are read first so that only O_NONBLOCK is added.
    if (fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK) != 0)
        Fail("fcntl");
}

// The quiet time starts again after each chunk, so the total wait has no bound while bytes keep
// coming.
std::string PseudoTerminal::ReadUntilQuiet(int quietMs)
{
    std::string bytes;
    while (ReadSome(m_master, bytes, quietMs)) {
    }
    return bytes;
}

// May return fewer bytes than asked on a timeout, or more, since one read takes up to 4096.
std::string PseudoTerminal::ReadBytes(std::size_t count, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    std::string bytes;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes.size() < count) {
        // Rounded up, so that 0.4 ms left still waits 1 ms instead of ending early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !ReadSome(m_master, bytes, static_cast<int>(left)))
            break;
    }
    return bytes;
}

void PseudoTerminal::DrainUntilClosed()
{
    // Once the last slave descriptor has closed, the master reports a hang-up
    // and its reads fail with EIO.
    char chunk[4096];
    for (;;) {
        pollfd readable = {m_master, POLLIN, 0};
        if (poll(&readable, 1, -1) < 0 && errno != EINTR)
            return;
        const ssize_t got = read(m_master, chunk, sizeof chunk);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return;
    }
}

void PseudoTerminal::Vanish()
{
    if (m_master >= 0)
        close(m_master);
    // Makes a second call harmless; the destructor calls this again after an explicit Vanish.
    m_master = -1;
}

void RouteComPort(int portNumber, const std::string& path)
{
    // Port 3 becomes OPTISWAP_COM3; an earlier value is replaced.
    const std::string variable = "OPTISWAP_COM" + std::to_string(portNumber);
    setenv(variable.c_str(), path.c_str(), 1);
}

int OpenRawSlave(const std::string& slavePath)
{
    // O_NOCTTY keeps the slave from becoming the process's controlling terminal.
    const int fd = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        Fail("opening the pseudo-terminal's slave");
    try {
        MakeRaw(fd);
    } catch (...) {
        close(fd);
        throw;
    }
    return fd;
}

// The timeout limits each wait for room, not the whole write. On false, part of the data may
// already have been sent.
bool WriteAll(int fd, const void* bytes, std::size_t length, int timeoutMs)
{
    const char* next = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t count = write(fd, next, length);
        if (count > 0) {
            next += count;
            length -= static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN)
            return false;
        // The descriptor is full for now: wait for room, then retry from the first unsent byte.
        pollfd writable = {fd, POLLOUT, 0};
        if (poll(&writable, 1, timeoutMs) <= 0)
            return false;
    }
    return true;
}
