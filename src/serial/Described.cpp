#include "Described.h"

#include "AwaitedCommands.h"
#include "Baudrates.h"
#include "Deadline.h"
#include "Settling.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

namespace {

CSerial::EParity ParityOf(char letter)
{
    switch (letter) {
    case 'O': return CSerial::EParOdd;
    case 'E': return CSerial::EParEven;
    case 'M': return CSerial::EParMark;
    case 'S': return CSerial::EParSpace;
    default: return CSerial::EParNone;
    }
}

CSerial::EStopBits StopBitsOf(int halves)
{
    return halves == 4 ? CSerial::EStop2 : halves == 3 ? CSerial::EStop1_5 : CSerial::EStop1;
}

// The row "described" with what `description` adds to it.
CLensChangerKind RowOf(const described::Description& description)
{
    using K = CLensChangerKind;
    CLensChangerKind row = *FindLensChangerKind("described");
    const auto bit = [](bool has, K::ECapability capability) { return has ? unsigned(capability) : 0u; };
    row.m_nCapabilities = K::kCapPort | bit(description.Confirms(), K::kCapConfirm) |
                          bit(description.Reports(), K::kCapReport) | bit(description.Steps(), K::kCapStep) |
                          bit(description.Homes(), K::kCapHome);
    row.m_nSettleMs = description.Confirms() ? 0 : description.moveMs;
    row.m_nAnswerMs = description.Reports() ? description.answerMs : 0;
    return row;
}

// The commands it sends; the query last, the others are motions.
enum { kMove, kForward, kBackward, kHome, kQuery };

const long long kNsPerMs = 1000000;
// Bytes taken from the line at a time.
const int kChunk = 64;

int MillisecondsUntil(long long deadlineNs)
{
    const long long left = deadlineNs - settling::NowNs();
    return left <= 0 ? 0 : static_cast<int>((left + kNsPerMs - 1) / kNsPerMs);
}

}

// The commands awaiting their answers, the answer being received, and when
// the last motion was sent; in the open port's line memory.
struct CLensChangeControl_Described::Line : AwaitedCommands {
    // An answer longer than this is none the device has: its end is all that is kept.
    enum { kLongestAnswer = 256 };
    Line() : AwaitedCommands(kQuery, 0) {}

    char answer[kLongestAnswer] = {};
    std::size_t length = 0;      // of the answer being received, as kept
    bool tooLong = false;        // it outgrew kLongestAnswer
    long long answerFrom = 0;    // where in the received bytes it began
    long long lastMotionSentNs = 0;
    int failure = 0;             // why the last unsettled motion failed; 0: never answered
};

CLensChangeControl_Described::CLensChangeControl_Described(int nIndex, const described::Description& description)
    : CSerialLensChangeControl(nIndex), m_description(description), m_kind(RowOf(description))
{
}

CLensChangeControl_Described::CLensChangeControl_Described(const CLensChangeControl_Described& other) = default;

CLensChangeControl_Described&
CLensChangeControl_Described::operator=(const CLensChangeControl_Described& other) = default;

CLensChangeControl_Described::~CLensChangeControl_Described() = default;

CLensChangeControl_Described::Line* CLensChangeControl_Described::TheLine()
{
    return static_cast<Line*>(LineMemory(sizeof(Line)));
}

CLensChangeControl_Described::Line* CLensChangeControl_Described::Begin()
{
    if (!BeginOperation())
        return nullptr;
    Line* line = TheLine();
    if (line == nullptr)
        NotePortError(EResultNotOpen);
    return line;
}

int CLensChangeControl_Described::Connect(const CLensChangeControlInfo& info)
{
    if (!OpenPort(info))
        return 0;
    void* memory = LineMemory(sizeof(Line));
    const described::LineSettings& line = m_description.line;
    const int refused = memory == nullptr ? EResultNoMemory
                                          : Setup(BaudrateOf(static_cast<unsigned long>(line.bitRate)),
                                                  static_cast<EDataBits>(line.dataBits), ParityOf(line.parity),
                                                  StopBitsOf(line.stopHalves));
    // A device spoken to at another speed or framing understands nothing.
    if (NotePortError(refused) != 0) {
        Close();
        m_bConnected = 0;
        return 0;
    }
    new (memory) Line();
    m_bConnected = 1;
    return 1;
}

int CLensChangeControl_Described::Send(const std::string& command)
{
    const std::string frame = command + m_description.end;
    return NotePortError(Write(frame.data(), frame.size())) == 0 ? 1 : 0;
}

int CLensChangeControl_Described::SendMotion(int kind, const std::string& command)
{
    const bool confirms = m_description.Confirms();
    if ((confirms && !HasRoomFor(kind)) || !Send(command))
        return 0;
    Line& line = *TheLine();
    line.lastMotionSentNs = settling::NowNs();
    if (confirms)
        line.Push(kind, line.lastMotionSentNs);
    return 1;
}

int CLensChangeControl_Described::Backward()
{
    if (Begin() == nullptr || !m_description.Steps())
        return 0;
    return SendMotion(kBackward, m_description.backward);
}

int CLensChangeControl_Described::Forward()
{
    if (Begin() == nullptr || !m_description.Steps())
        return 0;
    return SendMotion(kForward, m_description.forward);
}

int CLensChangeControl_Described::SetPosition(int nPosition)
{
    if (Begin() == nullptr)
        return 0;
    const long long device = nPosition - 1LL + m_description.first;
    if (device < 0 || device > m_kind.m_nMostPositions) {
        NotePortError(EResultInvalidParameter);
        return 0;
    }
    if (!SendMotion(kMove, described::Fill(m_description.move, "{n}", device)))
        return 0;
    m_nPosition = nPosition;
    return 1;
}

int CLensChangeControl_Described::GoHoming()
{
    if (Begin() == nullptr)
        return 0;
    // One without a home command needs no homing, as the nosepiece.
    if (!m_description.Homes())
        return 1;
    return SendMotion(kHome, m_description.home);
}

int CLensChangeControl_Described::GetPosition(int& nPosition)
{
    Line* const open = Begin();
    if (open == nullptr)
        return 0;
    if (!m_description.Reports()) {
        nPosition = m_nPosition;
        return 1;
    }
    QueryOutcome outcome = kQueryOpen;
    int position = 0;
    if (NotePortError(TakeInAll(outcome, position)) != 0)
        return 0;
    // The device answers in order: while an earlier query is still open a
    // new one would be answered after it, so that one is settled first,
    // within a budget of its own.
    const auto budget = [this] {
        return std::chrono::milliseconds(std::max(m_description.answerMs, AnswerFloorMs()) + AnswerAllowanceMs());
    };
    bool sent = false;
    Deadline deadline(budget());
    Line& line = *open;
    while (!sent || outcome == kQueryOpen) {
        if (!sent) {
            WriteOffOverdue(line);
        }
        if (!sent && !line.Awaits(true)) {
            if (!HasRoomFor(kQuery) || !Send(m_description.query))
                return 0;
            line.Push(kQuery, settling::NowNs());
            sent = true;
            outcome = kQueryOpen;
            deadline = Deadline(budget());
        }
        const int left = deadline.MillisecondsLeft();
        if (left == 0) {
            NotePortError(EResultTimeout);
            return 0;
        }
        if (NotePortError(TakeIn(left, outcome, position)) != 0)
            return 0;
    }
    if (outcome != kQueryAnswered)
        return 0;
    nPosition = position;
    return 1;
}

int CLensChangeControl_Described::WaitForMove(int timeoutMs, int settleMs)
{
    Line* const open = Begin();
    if (open == nullptr)
        return 0;
    Line& line = *open;
    if (!m_description.Confirms()) {
        if (settling::WaitSettled(line.lastMotionSentNs, timeoutMs, settleMs, AnswerAllowanceMs()))
            return 1;
        NotePortError(EResultTimeout);
        return 0;
    }
    Deadline deadline{std::chrono::milliseconds(std::max(timeoutMs, 0))};
    QueryOutcome outcome = kQueryOpen;
    int position = 0;
    if (NotePortError(TakeInAll(outcome, position)) != 0)
        return 0;
    for (;;) {
        WriteOffOverdue(line);
        if (!line.Awaits(false))
            break;
        // Wake up for the write-off too, should it come first.
        const int left = std::min(deadline.MillisecondsLeft(),
                                  MillisecondsUntil(line.headDueNs + line.writeOffNs + kNsPerMs));
        if (left == 0 && deadline.Passed()) {
            NotePortError(EResultTimeout);
            return 0;
        }
        if (NotePortError(TakeIn(left, outcome, position)) != 0)
            return 0;
    }
    if (!line.motionUnsettled)
        return 1;
    NotePortError(line.failure != 0 ? line.failure : EResultTimeout);
    line.motionUnsettled = false;
    line.failure = 0;
    return 0;
}

int CLensChangeControl_Described::HasRoomFor(int kind)
{
    QueryOutcome outcome = kQueryOpen;
    int position = 0;
    Line& line = *TheLine();
    // Answers that no command awaits (an earlier session's, a written-off
    // command's) may have arrived: before a motion they are taken in, so that
    // none can be taken for its answer. A query counts what came before it itself.
    if (kind != kQuery && line.strayAnswersMayCome) {
        if (NotePortError(TakeInAll(outcome, position)) != 0)
            return 0;
        line.strayAnswersMayCome = false;
    }
    if (line.HasRoomFor(kind))
        return 1;
    // Answers that have arrived, or were lost, make room.
    if (NotePortError(TakeInAll(outcome, position)) != 0)
        return 0;
    WriteOffOverdue(line);
    if (line.HasRoomFor(kind))
        return 1;
    NotePortError(CLensChangeControl_Nikon::kTooManyAwaited);
    return 0;
}

void CLensChangeControl_Described::WriteOffOverdue(Line& line)
{
    line.writeOffNs = (std::max(m_description.moveMs, m_description.answerMs) + AnswerAllowanceMs()) * kNsPerMs;
    line.WriteOffOverdue(settling::NowNs(), Undelivered());
}

int CLensChangeControl_Described::TakeIn(int timeoutMs, QueryOutcome& outcome, int& position)
{
    char received[kChunk];
    std::size_t count = 0;
    const int result = ReadWait(received, sizeof received, &count, timeoutMs);
    Line& line = *TheLine();
    const std::string& end = m_description.answerEnd;
    for (std::size_t i = 0; i < count; ++i) {
        if (line.length == 0 && !line.tooLong)
            line.answerFrom = line.received;
        ++line.received;
        if (line.length == Line::kLongestAnswer) {
            std::memmove(line.answer, line.answer + 1, Line::kLongestAnswer - 1);
            --line.length;
            line.tooLong = true;
        }
        line.answer[line.length++] = received[i];
        if (line.length < end.size() || end.compare(0, end.size(), line.answer + line.length - end.size(),
                                                    end.size()) != 0)
            continue;
        const std::string answer(line.answer, line.length - end.size());
        const bool cut = line.tooLong;
        line.length = 0;
        line.tooLong = false;
        TakeAnswer(line, answer, cut, line.answerFrom, outcome, position);
    }
    return result;
}

int CLensChangeControl_Described::TakeInAll(QueryOutcome& outcome, int& position)
{
    // Bounded, so that a device that never stops talking cannot hold the caller.
    Deadline deadline(std::chrono::milliseconds(m_description.answerMs));
    for (;;) {
        std::size_t before = TheLine()->received;
        const int result = TakeIn(0, outcome, position);
        if (result != 0 || TheLine()->received - before < static_cast<long long>(kChunk) || deadline.Passed())
            return result;
    }
}

// An answer is `moved`, `refused` with the device's error number, or
// `position` with its number; anything else, a cut one too, is garbled. Each
// settles the oldest awaited command it can be the answer of, as
// AwaitedCommands tells; a refusal and a garbled answer the oldest of all.
// An empty one (an answer-end alone) answers nothing.
void CLensChangeControl_Described::TakeAnswer(Line& line, const std::string& text, bool cut, long long from,
                                              QueryOutcome& outcome, int& position)
{
    if (text.empty() && !cut)
        return;
    const auto isQuery = [](int kind) { return kind == kQuery; };
    const auto isMotion = [](int kind) { return kind != kQuery; };
    const auto any = [](int) { return true; };
    const described::Description& d = m_description;
    long long number = 0;
    if (!cut && d.Confirms() && text == d.moved) {
        const int depth = line.Answered(isMotion, from);
        if (depth >= 0)
            line.Settle(depth, settling::NowNs());
        return;
    }
    if (!cut && d.Reports() && described::Match(d.position, "{n}", text, number)) {
        const int depth = line.Answered(isQuery, from);
        if (depth < 0)
            return;
        const long long nowNs = settling::NowNs();
        LearnAnswerTime((nowNs - line.Settle(depth, nowNs)) / 1000);
        const long long own = number + 1 - d.first;
        outcome = own >= INT_MIN && own <= INT_MAX ? kQueryAnswered : kQueryFailed;
        if (outcome == kQueryFailed)
            NotePortError(EResultUnreadableAnswer);
        position = static_cast<int>(own);
        return;
    }
    const bool refusal = !cut && !d.refused.empty() && described::Match(d.refused, "{e}", text, number);
    const int depth = line.Answered(any, from);
    if (depth < 0)
        return;
    const bool query = line.At(depth).kind == kQuery;
    line.Settle(depth, settling::NowNs());
    const int code = refusal ? kDeviceRefused + static_cast<int>(std::min<long long>(number, 0x1FFFFFFF))
                             : EResultUnreadableAnswer;
    if (query) {
        outcome = kQueryFailed;
        NotePortError(code);
    } else {
        line.motionUnsettled = true;
        line.failure = code;
    }
}

std::string CheckChangerDescription(const char* pszDescription, int* pLine)
{
    described::Description description;
    int line = 0;
    const std::string reason =
        pszDescription == nullptr ? "no description" : described::Read(pszDescription, description, line);
    if (pLine != nullptr)
        *pLine = line;
    return reason;
}

CLensChangeControl* CreateDescribedChanger(const char* pszDescription, int nIndex)
{
    described::Description description;
    int line = 0;
    if (pszDescription == nullptr || !described::Read(pszDescription, description, line).empty())
        return nullptr;
    return new CLensChangeControl_Described(nIndex, description);
}

const CLensChangerKind* DescribedChangerKind(const CLensChangeControl& control)
{
    const auto* described = dynamic_cast<const CLensChangeControl_Described*>(&control);
    return described != nullptr ? &described->Kind() : nullptr;
}
