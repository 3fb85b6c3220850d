/*
 * Runs one changer's operations synchronously and turns the controller's return codes into an
 * Outcome with wording for the status line. Every command goes through the base controller, while
 * the turret and nosepiece pointers decide what a success proves: a nosepiece is waited for, a
 * turret's position is only what was sent, and with neither nothing moves. Failures are explained
 * from the serial controller's last port error, so that error must be read before another call
 * replaces it.
 */
#include "PanelChanger.h"

#include <OptiswapC.h>

#include "../DeviceControl.h"
#include "../PortText.h"

#include <climits>

namespace panel {

namespace {

// What GetPosition leaves in place when it reports no position.
const int kUnreported = INT_MIN;

}

PanelChanger::PanelChanger(const std::string& device, const std::string& port, int waitMs)
    : m_port(port), m_waitMs(waitMs), m_firstPosition(KindOf(device).firstPosition)
{
    // The two raw pointers are never deleted here; ownership stays with m_control.
    DeviceControl made = MakeDeviceControl(device);
    m_control = std::move(made.control);
    m_turret = made.turret;
    m_nikon = made.nikon;
}

std::string PanelChanger::Connect()
{
    CLensChangeControlInfo info(0);
    info.m_strPortNo = port_text::Wide(m_port);
    return m_control->Connect(info) == 1 ? "ok" : Reason();
}

void PanelChanger::Disconnect()
{
    m_control->Disconnect();
}

const char* PanelChanger::PositionSource() const
{
    if (m_nikon != nullptr)
        return "device";
    return m_turret != nullptr ? "sent" : "none";
}

std::optional<int> PanelChanger::Query()
{
    int position = kUnreported;
    // A call that succeeds without writing leaves kUnreported in place, so it counts as no
    // position, as do a failure and a negative number.
    if (m_control->GetPosition(position) != 1 || position == kUnreported || position < 0)
        return std::nullopt;
    return position;
}

// Blocks the calling thread, for a nosepiece up to the wait limit. Only kMove reads the position,
// and its range is left to the caller.
Outcome PanelChanger::Perform(Operation operation, int position)
{
    switch (operation) {
    case Operation::kMove:
        // Shifts 1 to N onto the kind's own numbering: position 3 goes out as 2 when the first is
        // 0, and as 3 when it is 1.
        if (m_control->SetPosition(position - 1 + m_firstPosition) != 1)
            return Failed(false);
        // The command is already out, so a failure from here on must not be blamed on the
        // position's range.
        if (m_nikon != nullptr && m_nikon->WaitForMove(m_waitMs) != 1)
            return Failed(true);
        if (m_nikon != nullptr)
            return {true, false, "position " + std::to_string(position) + " confirmed by the nosepiece", position};
        if (m_turret != nullptr)
            return {true, false, "position " + std::to_string(position) + " sent (the turret answers nothing)", position};
        return {true, false, "position " + std::to_string(position) + " (nothing moves: no hardware)", position};
    case Operation::kForward:
    case Operation::kBackward: {
        const bool forward = operation == Operation::kForward;
        if ((forward ? m_control->Forward() : m_control->Backward()) != 1)
            return Failed(false);
        // The server refuses steps for a turret through CanStep, so no nosepiece here means no
        // hardware.
        if (m_nikon == nullptr)
            return {true, false, "ok (nothing moves: no hardware)", {}};
        if (m_nikon->WaitForMove(m_waitMs) != 1)
            return Failed(true);
        const std::optional<int> now = Query();
        return {true, false,
                std::string(forward ? "stepped forward" : "stepped back (the nosepiece steps back twice)") +
                    (now ? ", now at " + std::to_string(*now) : ""),
                now};
    }
    case Operation::kHome:
        if (m_control->GoHoming() != 1)
            return Failed(false);
        if (m_nikon != nullptr)
            return {true, false, "the nosepiece needs no homing, nothing sent", {}};
        // Position 1 is assumed after homing, not read back.
        if (m_turret != nullptr)
            return {true, false, "sent (the turret answers nothing)", 1};
        return {true, false, "ok (nothing moves: no hardware)", {}};
    }
    return {};
}

Outcome PanelChanger::Failed(bool sent) const
{
    const CSerialLensChangeControl* serial = Serial();
    const int code = serial != nullptr ? serial->GetLastPortError() : 0;
    Outcome outcome{false, code >= CSerialLensChangeControl::kDeviceRefused, "", {}};
    // Tested before the connection, so a rejected number is reported as such even when
    // disconnected.
    if (!sent && code == CSerial::EResultInvalidParameter)
        outcome.message = "failed (the position is out of the command's range)";
    else if (serial != nullptr && !serial->GetConnected())
        outcome.message = "failed (not connected)";
    else
        outcome.message = Reason();
    return outcome;
}

const CSerialLensChangeControl* PanelChanger::Serial() const
{
    if (m_turret != nullptr)
        return m_turret;
    return m_nikon;
}

// The tool's own wording for why the last operation failed.
std::string PanelChanger::Reason() const
{
    const CSerialLensChangeControl* serial = Serial();
    const int code = serial != nullptr ? serial->GetLastPortError() : 0;
    if (code == 0)
        return "failed";
    // Device errors are offset by kDeviceRefused: that value plus 5 prints as error 5.
    if (code >= CSerialLensChangeControl::kDeviceRefused)
        return "refused by the nosepiece (error " + std::to_string(code - CSerialLensChangeControl::kDeviceRefused) + ")";
    return "failed (" + port_text::Label(m_port) + ": " + optiswap_error_text(code) + ")";
}

}
