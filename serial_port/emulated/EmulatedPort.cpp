// An emulated changer inside this process: the port hands the host's bytes to
// a device model and the model's answers back as they fall due, on the
// caller's thread, with no thread of its own. A device starts afresh each time
// its port opens. The line settings are only kept: a model has no wire.
#include "PortKind.h"
#include "DeviceModel.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

namespace {

using Clock = Deadline::Clock;

class EmulatedPort : public SerialPortKind {
public:
    // Nothing reads the device's log here: a host's long session must not grow it.
    explicit EmulatedPort(std::unique_ptr<emulated::DeviceModel> model) : m_model(std::move(model))
    {
        m_model->KeepFrames(0);
    }

    int GetSettings(SerialLineSettings& settings) override
    {
        settings = m_settings;
        return CSerial::EResultSuccess;
    }

    int ChangeSettings(const SerialLineSettings& change) override
    {
        ApplyChange(m_settings, change);
        return CSerial::EResultSuccess;
    }

    int Write(const void* data, std::size_t length, std::size_t& written, Deadline&) override
    {
        m_model->Receive(std::string(static_cast<const char*>(data), length), Clock::now());
        written = length;
        return CSerial::EResultSuccess;
    }

    int Read(void* buffer, std::size_t length, std::size_t& received) override
    {
        m_waiting += m_model->TakeDue(Clock::now());
        received = std::min(length, m_waiting.size());
        std::memcpy(buffer, m_waiting.data(), received);
        m_waiting.erase(0, received);
        return CSerial::EResultSuccess;
    }

    // Sleeps until the device's next output falls due, or the time is up.
    int ReadWait(void* buffer, std::size_t length, std::size_t& received, int timeoutMs) override
    {
        Deadline deadline{std::chrono::milliseconds(timeoutMs)};
        for (;;) {
            const int result = Read(buffer, length, received);
            const Clock::time_point now = Clock::now();
            if (result != CSerial::EResultSuccess || received > 0 || length == 0 || deadline.MillisecondsLeftAt(now) == 0)
                return result;
            const std::optional<Clock::time_point> due = m_model->NextDue();
            std::this_thread::sleep_until(due && *due < deadline.End() ? std::max(*due, now) : deadline.End());
        }
    }

    int Purge() override
    {
        m_model->TakeDue(Clock::now());
        m_waiting.clear();
        return CSerial::EResultSuccess;
    }

private:
    std::unique_ptr<emulated::DeviceModel> m_model;
    std::string m_waiting;  // sent by the device, not yet read
    SerialLineSettings m_settings = {CSerial::EBaud9600, CSerial::EData8, CSerial::EParNone, CSerial::EStop1,
                                     CSerial::EHandshakeOff};
};

}

int OpenEmulatedPort(const std::string& target, unsigned long, unsigned long, LineClaim& claim, PortKindPointer& port)
{
    std::string error;
    std::unique_ptr<emulated::DeviceModel> model = emulated::MakeDeviceModel(target, error);
    if (!model)
        return CSerial::EResultBadEmulation;
    const int claimed = claim.Claim("emulate:" + target);
    if (claimed != CSerial::EResultSuccess)
        return claimed;
    port.reset(new (std::nothrow) EmulatedPort(std::move(model)));
    return port ? CSerial::EResultSuccess : CSerial::EResultNoMemory;
}
