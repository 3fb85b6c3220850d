/*
 * Drives a turret over a serial line that carries commands one way only. Connect opens the port,
 * sets up the line and sends the start-up command; the other methods begin with BeginOperation,
 * which clears the last port error and tells whether the port is connected. Since no answer is
 * read, the position reported is the last one sent.
 */
#include "Optiswap.h"

#include <chrono>
#include <thread>

namespace {

// The turret answers nothing; this is its time to switch the motor on.
const std::chrono::milliseconds kStartUpPause(50);

}

CLensChangeControl_LinearTurret::CLensChangeControl_LinearTurret(int nIndex) : CSerialLensChangeControl(nIndex) {}

CLensChangeControl_LinearTurret::CLensChangeControl_LinearTurret(const CLensChangeControl_LinearTurret& other) = default;

CLensChangeControl_LinearTurret&
CLensChangeControl_LinearTurret::operator=(const CLensChangeControl_LinearTurret& other) = default;

CLensChangeControl_LinearTurret::~CLensChangeControl_LinearTurret() = default;

int CLensChangeControl_LinearTurret::Connect(const CLensChangeControlInfo& info)
{
    if (!OpenPort(info))
        return 0;
    // Failures here leave the line as Open set it; the start-up command still goes out.
    Setup(EBaud19200, EData8, EParNone, EStop1);
    SetupHandshaking(EHandshakeOff);
    m_bConnected = 1;
    char strData[kCommandSize];
    if (!SendCommand(strData, FormatCommand(strData, "mo")))
        return 0;
    std::this_thread::sleep_for(kStartUpPause);
    return 1;
}

int CLensChangeControl_LinearTurret::Backward()
{
    // Called only to clear the previous error, so the 0 returned is not paired with an old code.
    BeginOperation();
    return 0;
}

int CLensChangeControl_LinearTurret::Forward()
{
    BeginOperation();
    return 0;
}

int CLensChangeControl_LinearTurret::GetPosition(int& nPosition)
{
    if (!BeginOperation())
        return 0;
    // This is -1 until a first SetPosition succeeds.
    nPosition = m_nPosition;
    return 1;
}

int CLensChangeControl_LinearTurret::SetPosition(int nPosition)
{
    if (!BeginOperation())
        return 0;
    // Position 3 goes out as "xq##t3" and CR, 7 bytes. A number too long for the buffer makes
    // FormatCommand return -1, and SendCommand then sends nothing.
    char strData[kCommandSize];
    if (!SendCommand(strData, FormatCommand(strData, "xq##t", nPosition)))
        return 0;
    // Stored only after the write succeeded, so a failed send keeps the earlier position.
    m_nPosition = nPosition;
    return 1;
}

int CLensChangeControl_LinearTurret::GoHoming()
{
    if (!BeginOperation())
        return 0;
    char strData[kCommandSize];
    if (!SendCommand(strData, FormatCommand(strData, "kl")))
        return 0;
    return SendCommand(strData, FormatCommand(strData, "xq##gh"));
}
