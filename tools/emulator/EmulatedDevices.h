// Emulated lens changers on pseudo-terminals, for POSIX systems. Each device
// holds the master of a pseudo-terminal, whose slave's path it gives, and a
// device model. Its thread only moves bytes: what a controller writes to the
// slave goes into the model, and what the model sends goes out when it falls
// due. A controller reaches the device as COM<n> once OPTISWAP_COM<n> names
// the slave's path.
//
// The device never opens the slave itself, since a controller opens it
// exclusively; the device outlives the controller disconnecting and
// connecting again.
#ifndef OPTISWAP_TOOLS_EMULATED_DEVICES_H
#define OPTISWAP_TOOLS_EMULATED_DEVICES_H

#include "Bytes.h"
#include "DeviceModel.h"

#include <PseudoTerminal.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace emulator {

using emulated::Direction;
using emulated::Misbehaviour;
using emulated::ReceivedFrame;
// Called on the device's thread with its lock held, so it must not call the
// device; see emulated::Tracer.
using emulated::Tracer;

// Carries bytes between a pseudo-terminal and a device model; the model
// decides what to answer and when.
class EmulatedDevice {
public:
    static constexpr std::chrono::milliseconds kLateBy = emulated::DeviceModel::kLateBy;
    static constexpr const char* kNoise = emulated::DeviceModel::kNoise;

    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;
    // Starts the device's thread, for any model (emulated::MakeDeviceModel).
    EmulatedDevice(std::unique_ptr<emulated::DeviceModel> model, Tracer tracer);
    virtual ~EmulatedDevice();

    // The path a controller opens, e.g. "/dev/pts/3".
    const std::string& SlavePath() const { return m_terminal.SlavePath(); }

    int Position() const;
    // Every frame received so far, in order of arrival.
    std::vector<ReceivedFrame> Received() const;
    // Waits until `count` frames have been received and handled, their answers
    // written; false when that did not happen within `timeout`.
    bool WaitUntilHandled(std::size_t count, std::chrono::milliseconds timeout) const;
    // Returns once no byte has arrived for `quiet`, counted from the call at the
    // earliest, so that the frames a host has just written have been traced.
    void WaitForQuiet(std::chrono::milliseconds quiet) const;

    void Misbehave(Misbehaviour misbehaviour);
    // Stops the device and closes the master, as if it had been unplugged: the
    // slave then fails every read and write. Call it from outside the tracer.
    void Vanish();

protected:
    // The model, for reading under the lock.
    const emulated::DeviceModel& Model() const { return *m_model; }
    std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(m_mutex); }

private:
    void Run();
    // Waits, until `until` at the latest, for what the host writes and feeds it
    // to the model; false when stopping.
    bool Listen(std::optional<std::chrono::steady_clock::time_point> until);
    void Send(const std::string& bytes);
    void Stop();

    // Raw before any controller opens the slave, so that nothing is echoed or translated.
    PseudoTerminal m_terminal{PseudoTerminal::kRaw};
    int m_wake[2] = {-1, -1};  // a pipe whose write end tells the thread to stop
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::unique_ptr<emulated::DeviceModel> m_model;
    std::size_t m_handled = 0;
    std::chrono::steady_clock::time_point m_lastByte;
};

// A motorised Nikon nosepiece, see emulated::NosepieceModel.
struct NosepieceOptions : emulated::NosepieceModel::Options {
    Tracer tracer;
};

class EmulatedNosepiece : public EmulatedDevice {
public:
    // Error numbers of its "n" answers.
    enum {
        kUnknownCommand = emulated::NosepieceModel::kUnknownCommand,
        kOutOfRange = emulated::NosepieceModel::kOutOfRange,
    };

    explicit EmulatedNosepiece(NosepieceOptions options = NosepieceOptions());
};

// A linear turret, see emulated::TurretModel.
struct TurretOptions : emulated::TurretModel::Options {
    Tracer tracer;
};

class EmulatedTurret : public EmulatedDevice {
public:
    explicit EmulatedTurret(TurretOptions options = TurretOptions());

    bool MotorOn() const;
};

}

#endif
