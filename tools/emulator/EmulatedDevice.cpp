#include "EmulatedDevices.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace emulator {

namespace {

using Clock = std::chrono::steady_clock;

// How often a device with no slave open looks again for a controller.
const std::chrono::milliseconds kReopenPoll(10);

[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A pipe whose ends are closed on exec.
void OpenWakePipe(int (&fds)[2])
{
#ifdef OPTISWAP_HAVE_PIPE2
    if (pipe2(fds, O_CLOEXEC) != 0)
        Fail("pipe2");
#else
    if (pipe(fds) != 0)
        Fail("pipe");
    for (const int fd : fds)
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            Fail("fcntl");
#endif
}

// A poll time-out that does not wake before `until`; -1, for ever, without one.
// Capped to fit an int: waking early only means looking at the model again.
int TimeoutUntil(std::optional<Clock::time_point> until)
{
    if (!until)
        return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 1000 * 1000));
}

}

EmulatedDevice::EmulatedDevice(std::unique_ptr<emulated::DeviceModel> model, Tracer tracer)
    : m_model(std::move(model))
{
    m_model->SetTracer(std::move(tracer));
    // Answers must not block the thread when the controller reads nothing.
    m_terminal.MakeNonBlocking();
    OpenWakePipe(m_wake);
    m_thread = std::thread(&EmulatedDevice::Run, this);
}

EmulatedDevice::~EmulatedDevice()
{
    Stop();
    for (const int fd : m_wake)
        close(fd);
}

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
    m_terminal.Vanish();
}

int EmulatedDevice::Position() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_model->Position();
}

std::vector<ReceivedFrame> EmulatedDevice::Received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_model->Received();
}

void EmulatedDevice::Misbehave(Misbehaviour misbehaviour)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_model->Misbehave(misbehaviour);
}

bool EmulatedDevice::WaitUntilHandled(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_handled >= count; });
}

void EmulatedDevice::WaitForQuiet(std::chrono::milliseconds quiet) const
{
    const auto start = Clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const auto until = std::max(start, m_lastByte) + quiet;
        if (Clock::now() >= until)
            return;
        m_changed.wait_until(lock, until);
    }
}

void EmulatedDevice::Run()
{
    for (;;) {
        std::optional<Clock::time_point> due;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            due = m_model->NextDue();
        }
        if (!Listen(due))
            return;
        std::string sent;
        std::size_t handled = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            sent = m_model->TakeDue(Clock::now());
            handled = m_model->Handled();
        }
        Send(sent);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_handled = handled;
        }
        m_changed.notify_all();
    }
}

bool EmulatedDevice::Listen(std::optional<Clock::time_point> until)
{
    pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_terminal.Master(), POLLIN, 0}};
    if (poll(fds, 2, TimeoutUntil(until)) <= 0)
        return true;  // time is up, or a signal came: the caller looks at the model
    if (fds[0].revents != 0)
        return false;
    char chunk[256];
    const ssize_t got = read(m_terminal.Master(), chunk, sizeof chunk);
    if (got > 0) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastByte = Clock::now();
            m_model->Receive(std::string(chunk, static_cast<std::size_t>(got)), m_lastByte);
        }
        m_changed.notify_all();
        return true;
    }
    // No slave is open (EIO and a hang-up until a controller opens it again):
    // wait a little, for the stop signal only, and look again.
    const auto reopen = Clock::now() + kReopenPoll;
    return poll(fds, 1, TimeoutUntil(until ? std::min(*until, reopen) : reopen)) <= 0;
}

void EmulatedDevice::Send(const std::string& bytes)
{
    // With no slave open, or one that reads nothing, the answer is lost, as on
    // a line with nobody listening.
    WriteAll(m_terminal.Master(), bytes.data(), bytes.size(), 0);
}

EmulatedNosepiece::EmulatedNosepiece(NosepieceOptions options)
    : EmulatedDevice(std::make_unique<emulated::NosepieceModel>(options), std::move(options.tracer))
{
}

EmulatedTurret::EmulatedTurret(TurretOptions options)
    : EmulatedDevice(std::make_unique<emulated::TurretModel>(options), std::move(options.tracer))
{
}

bool EmulatedTurret::MotorOn() const
{
    const auto lock = Lock();
    return static_cast<const emulated::TurretModel&>(Model()).MotorOn();
}

}
