/*
 * Drives a turret that is written to but never read, so the end of a move is judged by the clock
 * alone. Connect opens the line and starts the motor; SetPosition and GoHoming then send commands
 * and stamp the time of each write in the port's line memory. WaitForMove counts the settling time
 * from the latest stamp.
 */
#include "Optiswap.h"
#include "Settling.h"

#include <chrono>
#include <thread>

namespace {

// The turret answers nothing; this is its time to switch the motor on.
const std::chrono::milliseconds kStartUpPause(50);

using settling::NowNs;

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
    // Checked once here because the moves write through this pointer without testing it.
    if (LastMoveSentNs() == nullptr) {
        Close();
        m_bConnected = 0;
        NotePortError(EResultNoMemory);
        return 0;
    }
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
    // Called only to clear the last port error: the 0 returned below comes with no error code,
    // connected or not.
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
    // The last position sent successfully, not a measured one; a newly constructed object starts
    // at -1.
    nPosition = m_nPosition;
    return 1;
}

int CLensChangeControl_LinearTurret::SetPosition(int nPosition)
{
    if (!BeginOperation())
        return 0;
    char strData[kCommandSize];
    // Position 3 goes out as "xq##t3" and a carriage return. A failed send leaves both the stamp
    // and m_nPosition as they were.
    if (!SendCommand(strData, FormatCommand(strData, "xq##t", nPosition)))
        return 0;
    *LastMoveSentNs() = NowNs();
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
    // The stop alone may end a move under way: it too counts as a move's command.
    *LastMoveSentNs() = NowNs();
    if (!SendCommand(strData, FormatCommand(strData, "xq##gh")))
        return 0;
    *LastMoveSentNs() = NowNs();
    return 1;
}

int CLensChangeControl_LinearTurret::WaitForMove(int timeoutMs, int settleMs)
{
    if (!BeginOperation())
        return 0;
    // A closed port has forgotten its moves.
    const long long* sentNs = LastMoveSentNs();
    // With settleMs 500, no allowance and a call 100 ms after the stamp, 400 ms remain: a
    // timeoutMs of 300 waits those 300 ms and fails.
    if (settling::WaitSettled(sentNs == nullptr ? 0 : *sentNs, timeoutMs, settleMs, AnswerAllowanceMs()))
        return 1;
    NotePortError(EResultTimeout);
    return 0;
}

long long* CLensChangeControl_LinearTurret::LastMoveSentNs()
{
    return static_cast<long long*>(LineMemory(sizeof(long long)));
}
