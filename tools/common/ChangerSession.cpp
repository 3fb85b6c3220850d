#include "ChangerSession.h"

#include "PortText.h"
#include "ToolText.h"

#include <OptiswapC.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace {

// What GetPosition leaves in place when it reports no position.
const int kUnreported = INT_MIN;
// How often a wait that a stop may cut looks at it.
const int kStopSliceMs = 50;

}

SessionOutcome SessionFailure(const std::string& reason)
{
    SessionOutcome outcome;
    outcome.ok = false;
    outcome.text = reason.empty() ? "failed" : "failed (" + reason + ")";
    outcome.reason = reason.empty() ? "failed" : reason;
    return outcome;
}

SessionOutcome SessionInterrupted()
{
    SessionOutcome outcome = SessionFailure("interrupted");
    outcome.text = outcome.reason;
    outcome.interrupted = true;
    return outcome;
}

bool LineLost(const SessionOutcome& outcome)
{
    return outcome.error == CSerial::EResultDeviceNotConnected || outcome.error == CSerial::EResultIoError ||
           outcome.error == CSerial::EResultNoSuchPort;
}

std::string CheckPosition(const CLensChangerKind& kind, int positions, int number)
{
    // An offset of 1 makes the numbers start at 0: six positions are then 0 to 5, and the message
    // adds the changer's own numbering.
    const int first = 1 - kind.m_nSetPositionOffset;
    const long long last = static_cast<long long>(first) + positions - 1;
    if (number >= first && number <= last)
        return "";
    const std::string own = first == 1 ? "" : ToolText("own-numbers", {{"positions", std::to_string(positions)}});
    return ToolText("out-of-range", {{"noun", kind.m_pszNoun},
                                     {"first", std::to_string(first)},
                                     {"last", std::to_string(last)},
                                     {"own", own}});
}

MadeChanger MakeChanger(const CLensChangerKind& kind, const std::string& description)
{
    // A row that cannot make a changer itself is the one whose changers are made from their descriptions.
    if (kind.m_pfnCreate != nullptr)
        return {std::shared_ptr<CLensChangeControl>(kind.m_pfnCreate(0)), &kind};
    std::shared_ptr<CLensChangeControl> control(CreateDescribedChanger(description.c_str(), 0));
    return {control, control ? DescribedChangerKind(*control) : nullptr};
}

ChangerSession::ChangerSession(const MadeChanger& changer, const std::string& port, int waitMs,
                               const ChangerTimes& times)
    : m_kind(*changer.row), m_port(port), m_waitMs(waitMs),
      m_settleMs(times.settleMs.value_or(changer.row->m_nSettleMs)),
      m_answerMs(times.answerMs.value_or(changer.row->m_nAnswerMs)), m_control(changer.control)
{
}

std::string ChangerSession::PortLabel() const
{
    return m_kind.Can(CLensChangerKind::kCapPort) ? port_text::Label(m_port) : "";
}

SessionOutcome ChangerSession::Connect()
{
    CLensChangeControlInfo info(0);
    info.m_strPortNo = port_text::Wide(m_port);
    if (m_control->Connect(info) != 1)
        return Reason();
    // Only a changer that queries its device has an answer time, and it is a serial one.
    if (m_kind.m_nAnswerMs > 0)
        static_cast<CSerialLensChangeControl&>(*m_control).SetAnswerMs(m_answerMs);
    return SessionOutcome();
}

void ChangerSession::Disconnect()
{
    m_control->Disconnect();
}

SessionOutcome ChangerSession::Reconnect()
{
    Disconnect();
    return Connect();
}

SessionOutcome ChangerSession::Move(int number)
{
    return Settled(m_control->SetPosition(number));
}

SessionOutcome ChangerSession::Step(bool forward)
{
    if (!m_kind.Can(CLensChangerKind::kCapStep) && m_kind.Can(CLensChangerKind::kCapPort))
        return SessionFailure(ToolText("cannot-step", {{"noun", m_kind.m_pszNoun}}));
    return Settled(forward ? m_control->Forward() : m_control->Backward());
}

SessionOutcome ChangerSession::Home()
{
    return Settled(m_control->GoHoming());
}

SessionOutcome ChangerSession::Wait()
{
    SessionOutcome outcome = WaitForMoves();
    if (outcome.ok && m_kind.Can(CLensChangerKind::kCapPort) && !m_kind.Can(CLensChangerKind::kCapConfirm))
        outcome.text = ToolText("wait-settled", {{"noun", m_kind.m_pszNoun}, {"ms", std::to_string(m_settleMs)}});
    return outcome;
}

SessionOutcome ChangerSession::Get()
{
    int position = kUnreported;
    if (m_control->GetPosition(position) != 1)
        return Outcome(0);
    SessionOutcome outcome;
    // A result of 1 with the marker untouched is a success that carries no position.
    if (position != kUnreported)
        outcome.position = position;
    return outcome;
}

SessionOutcome ChangerSession::Look()
{
    if (!m_kind.Can(CLensChangerKind::kCapConfirm))
        return SessionOutcome();
    // With no move awaited, a wait of no time only reads what has come.
    return Outcome(m_control->WaitForMove(0, m_settleMs));
}

SessionOutcome ChangerSession::Settled(int sent)
{
    return sent == 1 ? WaitForMoves() : Outcome(sent);
}

SessionOutcome ChangerSession::WaitForMoves()
{
    if (m_stop == nullptr)
        return Outcome(m_control->WaitForMove(m_waitMs, m_settleMs));
    // In slices, so that a stop is seen within one. A slice that runs out
    // leaves the moves awaited for the next; a time-out before its slice ran
    // out is the wait's own verdict (answers written off as lost). A
    // write-off that falls in a slice's last millisecond cannot be told from
    // the slice running out: the next slice then finds nothing awaited.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(m_waitMs);
    for (;;) {
        if (m_stop->load())
            return SessionInterrupted();
        const Clock::time_point start = Clock::now();
        // Rounded up, so that the slices together wait no less than m_waitMs.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(end - start, Clock::duration::zero()));
        const int slice = static_cast<int>(std::min<long long>(left.count(), kStopSliceMs));
        const int result = m_control->WaitForMove(slice, m_settleMs);
        if (result == 1 || slice == left.count() || m_kind.m_pfnLastPortError(*m_control) != CSerial::EResultTimeout ||
            Clock::now() - start < std::chrono::milliseconds(slice))
            return Outcome(result);
    }
}

SessionOutcome ChangerSession::Outcome(int result) const
{
    if (result == 1)
        return SessionOutcome();
    if (!m_kind.Can(CLensChangerKind::kCapPort))
        return SessionFailure("");
    return m_control->GetConnected() ? Reason() : SessionFailure("not connected");
}

SessionOutcome ChangerSession::Reason() const
{
    const int code = m_kind.m_pfnLastPortError(*m_control);
    if (code == 0)
        return SessionFailure("");
    SessionOutcome outcome;
    outcome.ok = false;
    outcome.error = code;
    if (code >= CSerial::EResultDeviceRefused) {
        outcome.refused = true;
        outcome.reason = std::string(optiswap_error_text(code)) + " (error " +
                         std::to_string(code - CSerial::EResultDeviceRefused) + ")";
        outcome.text = outcome.reason;
    } else {
        // The port's own account where it gave one: a line the user may not
        // open is told apart from one held by another program.
        outcome.reason = m_kind.m_pfnLastPortErrorText(*m_control);
        outcome.text = "failed (" + port_text::Label(m_port) + ": " + outcome.reason + ")";
    }
    return outcome;
}
