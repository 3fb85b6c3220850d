// Emulated lens changers for POSIX systems. Each device holds the master of a
// pseudo-terminal and answers, on a thread of its own, what a controller
// writes to the slave, whose path it gives. A controller reaches the device as
// COM<n> once OPTISWAP_COM<n> names that path.
//
// The device never opens the slave itself, since a controller opens it
// exclusively; the device outlives the controller disconnecting and
// connecting again.
#ifndef OPTISWAP_TOOLS_EMULATED_DEVICES_H
#define OPTISWAP_TOOLS_EMULATED_DEVICES_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace emulator {

enum class Direction { kToDevice, kFromDevice };

// Called on the device's thread with every frame received (its CR included)
// and every answer, just before it is written.
using Tracer = std::function<void(Direction, const std::string& bytes)>;

// The bytes as text with C escapes, then as hex: "aRAR3\r\n  61 52 41 52 33 0d 0a".
std::string Describe(const std::string& bytes);

// Reads a whole decimal number with an optional minus sign, as the devices'
// commands carry them; false for anything else.
bool ParseInteger(const std::string& text, int& value);

// What a device does wrong when told to, for tests of the controllers. The
// device still carries out every command; only its answers change.
enum class Misbehaviour {
    kNone,
    kSilent,   // sends nothing
    kLate,     // sends each answer kLateBy after it is due, past any controller's patience
    kGarbage,  // sends noise instead of each answer, also for frames that need none
};

struct ReceivedFrame {
    std::chrono::steady_clock::time_point at;  // when its CR arrived
    std::string text;                          // without the CR
};

class EmulatedDevice {
public:
    static constexpr std::chrono::milliseconds kLateBy{250};
    // What a garbled answer looks like on the line.
    static const char* const kNoise;

    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;
    virtual ~EmulatedDevice();

    // The path a controller opens, e.g. "/dev/pts/3".
    const std::string& SlavePath() const { return m_slavePath; }

    // Every frame received so far, in order of arrival.
    std::vector<ReceivedFrame> Received() const;
    // Waits until `count` frames have been received and handled; false when
    // that did not happen within `timeout`.
    bool WaitUntilHandled(std::size_t count, std::chrono::milliseconds timeout) const;
    // Returns once no byte has arrived for `quiet`, counted from the call at the
    // earliest, so that the frames a host has just written have been traced.
    void WaitForQuiet(std::chrono::milliseconds quiet) const;

    void Misbehave(Misbehaviour misbehaviour) { m_misbehaviour = misbehaviour; }
    // Stops the device and closes the master, as if it had been unplugged: the
    // slave then fails every read and write. Call it from outside the tracer.
    void Vanish();

protected:
    explicit EmulatedDevice(Tracer tracer);
    // The last step of a device's constructor, once Handle() can run.
    void Start();
    // The first step of a device's destructor, before its state goes.
    void Stop();

    // Carries out one frame (without its CR) and returns the answer, CR LF
    // included, or "" for none. Runs on the device's thread.
    virtual std::string Handle(const std::string& frame) = 0;
    // Lets `duration` pass while still taking in what arrives, as the device's
    // moves and delays do. False when the device is stopping.
    bool Pause(std::chrono::milliseconds duration);

private:
    void Run();
    // Waits up to `timeout` for bytes and frames them; false when stopping.
    bool Listen(std::chrono::milliseconds timeout);
    void TakeIn(const char* bytes, std::size_t length);
    void Send(const std::string& bytes);

    Tracer m_tracer;
    int m_master = -1;
    int m_wake[2] = {-1, -1};  // a pipe whose write end tells the thread to stop
    std::string m_slavePath;
    std::atomic<Misbehaviour> m_misbehaviour{Misbehaviour::kNone};
    std::thread m_thread;

    // Touched by the device's thread only.
    bool m_stopping = false;
    std::string m_partial;
    std::deque<std::string> m_pending;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<ReceivedFrame> m_received;
    std::size_t m_handled = 0;
    std::chrono::steady_clock::time_point m_lastByte;
};

// A motorised Nikon nosepiece: positions 1 to N, starting at 1.
struct NosepieceOptions {
    int positions = 6;
    std::chrono::milliseconds moveTime{20};
    std::chrono::milliseconds answerDelay{2};
    Tracer tracer;
};

class EmulatedNosepiece : public EmulatedDevice {
public:
    // Error numbers of its "n" answers.
    enum { kUnknownCommand = 1, kOutOfRange = 2 };

    explicit EmulatedNosepiece(NosepieceOptions options = NosepieceOptions());
    ~EmulatedNosepiece() override;

    int Position() const { return m_position; }

private:
    std::string Handle(const std::string& frame) override;
    void Step(int by);

    const NosepieceOptions m_options;
    std::atomic<int> m_position{1};
};

// A linear turret: positions 1 to N, starting at 1, home at 1. It moves only
// with its motor on and answers nothing.
struct TurretOptions {
    int positions = 4;
    std::chrono::milliseconds moveTime{20};
    Tracer tracer;
};

class EmulatedTurret : public EmulatedDevice {
public:
    explicit EmulatedTurret(TurretOptions options = TurretOptions());
    ~EmulatedTurret() override;

    int Position() const { return m_position; }
    bool MotorOn() const { return m_motorOn; }

private:
    std::string Handle(const std::string& frame) override;
    void MoveTo(int position);

    const TurretOptions m_options;
    std::atomic<int> m_position{1};
    std::atomic<bool> m_motorOn{false};
    bool m_stopped = false;  // "kl" came last, so "xq##gh" homes
};

}

#endif
