#include "EmulatedDevices.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace emulator {

namespace {

// How often a device with no slave open looks again for a controller.
const std::chrono::milliseconds kReopenPoll(10);

[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

int Milliseconds(std::chrono::steady_clock::duration duration)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<int>(std::max<decltype(ms)>(ms, 0));
}

}

std::string Describe(const std::string& bytes)
{
    std::string text;
    std::string hex;
    char buffer[8];
    for (const char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\\')
            text += "\\\\";
        else if (byte >= 0x20 && byte < 0x7f)
            text += c;
        else {
            std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
            text += buffer;
        }
        std::snprintf(buffer, sizeof buffer, " %02x", byte);
        hex += buffer;
    }
    if (text.size() < 14)
        text.resize(14, ' ');
    return text + hex;
}

bool ParseInteger(const std::string& text, int& value)
{
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

const char* const EmulatedDevice::kNoise = "#?\xfe\x01\r\n";

EmulatedDevice::EmulatedDevice(Tracer tracer) : m_tracer(std::move(tracer))
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0)
        Fail("posix_openpt");
    char path[128];
    termios tio;
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 || ptsname_r(m_master, path, sizeof path) != 0)
        Fail("pseudo-terminal slave");
    m_slavePath = path;
    // The master's termios calls reach the slave: make it raw before any
    // controller opens it, so that nothing is echoed or translated.
    if (tcgetattr(m_master, &tio) != 0)
        Fail("tcgetattr");
    cfmakeraw(&tio);
    if (tcsetattr(m_master, TCSANOW, &tio) != 0)
        Fail("tcsetattr");
    // Answers must not block the thread when the controller reads nothing.
    if (fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK) != 0)
        Fail("fcntl");
    if (pipe2(m_wake, O_CLOEXEC) != 0)
        Fail("pipe2");
}

EmulatedDevice::~EmulatedDevice()
{
    Stop();
    for (const int fd : {m_master, m_wake[0], m_wake[1]})
        if (fd >= 0)
            close(fd);
}

void EmulatedDevice::Start() { m_thread = std::thread(&EmulatedDevice::Run, this); }

void EmulatedDevice::Stop()
{
    if (!m_thread.joinable())
        return;
    const char stop = 0;
    if (write(m_wake[1], &stop, 1) != 1)
        std::abort();  // the thread would never end
    m_thread.join();
}

void EmulatedDevice::Vanish()
{
    Stop();
    close(m_master);
    m_master = -1;
}

std::vector<ReceivedFrame> EmulatedDevice::Received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

bool EmulatedDevice::WaitUntilHandled(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_handled >= count; });
}

void EmulatedDevice::WaitForQuiet(std::chrono::milliseconds quiet) const
{
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const auto until = std::max(start, m_lastByte) + quiet;
        if (std::chrono::steady_clock::now() >= until)
            return;
        m_changed.wait_until(lock, until);
    }
}

bool EmulatedDevice::Pause(std::chrono::milliseconds duration)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now())
        if (!Listen(std::chrono::ceil<std::chrono::milliseconds>(deadline - now)))
            return false;
    return !m_stopping;
}

void EmulatedDevice::Run()
{
    while (!m_stopping) {
        if (m_pending.empty()) {
            Listen(std::chrono::seconds(1));
            continue;
        }
        // One command at a time, in the order of arrival; what comes meanwhile waits.
        const std::string frame = std::move(m_pending.front());
        m_pending.pop_front();
        std::string answer = Handle(frame);
        switch (m_misbehaviour.load()) {
        case Misbehaviour::kNone:
            break;
        case Misbehaviour::kSilent:
            answer.clear();
            break;
        case Misbehaviour::kLate:
            if (!answer.empty())
                Pause(kLateBy);
            break;
        case Misbehaviour::kGarbage:
            answer = kNoise;
            break;
        }
        if (m_stopping)
            return;
        if (!answer.empty())
            Send(answer);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_handled;
        }
        m_changed.notify_all();
    }
}

bool EmulatedDevice::Listen(std::chrono::milliseconds timeout)
{
    pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_master, POLLIN, 0}};
    if (poll(fds, 2, Milliseconds(timeout)) < 0)
        return true;  // a signal: the caller looks at the clock and comes back
    if (fds[0].revents != 0) {
        m_stopping = true;
        return false;
    }
    if (fds[1].revents == 0)
        return true;
    char chunk[256];
    const ssize_t got = read(m_master, chunk, sizeof chunk);
    if (got > 0) {
        TakeIn(chunk, static_cast<std::size_t>(got));
        return true;
    }
    // No slave is open (EIO and a hang-up until a controller opens it again):
    // wait a little, for the stop signal only, and look again.
    if (poll(fds, 1, Milliseconds(std::min(timeout, kReopenPoll))) > 0) {
        m_stopping = true;
        return false;
    }
    return true;
}

void EmulatedDevice::TakeIn(const char* bytes, std::size_t length)
{
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < length; ++i) {
        if (bytes[i] != '\r') {
            m_partial += bytes[i];
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back({now, m_partial});
        }
        if (m_tracer)
            m_tracer(Direction::kToDevice, m_partial + '\r');
        m_pending.push_back(std::move(m_partial));
        m_partial.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastByte = now;
    }
    m_changed.notify_all();
}

void EmulatedDevice::Send(const std::string& bytes)
{
    if (m_tracer)
        m_tracer(Direction::kFromDevice, bytes);
    // With no slave open the answer is lost, as on a line with nobody listening.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t wrote = write(m_master, bytes.data() + sent, bytes.size() - sent);
        if (wrote <= 0)
            return;
        sent += static_cast<std::size_t>(wrote);
    }
}

}
