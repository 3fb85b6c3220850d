#include "Optiswap.h"
#include "AwaitedCommands.h"
#include "Deadline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

namespace {

// The bound of taking in what has arrived, so that a device that never stops
// talking cannot hold the caller.
const std::chrono::milliseconds kTakeInBound(CLensChangeControl_Nikon::kAnswerMs);
const long long kWriteOffNs = CLensChangeControl_Nikon::kAnswerWriteOffMs * 1000000LL;
// Bytes taken from the line at a time.
const int kChunk = 64;

// The commands the controller sends, by the name their answers carry; the
// last one is the query, the others are motions.
const char* const kCommandNames[] = {"RDC", "RCW", "RCC", "RAR"};
enum { kMoveTo, kStepForward, kStepBack, kQuery, kCommandKinds };

long long NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int MillisecondsUntil(long long deadlineNs)
{
    const long long left = deadlineNs - NowNs();
    return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

// The command whose name follows the answer's first letter, or -1.
int KindNamed(const char (&prefix)[4])
{
    for (int kind = 0; kind < kCommandKinds; ++kind)
        if (std::memcmp(prefix + 1, kCommandNames[kind], 3) == 0)
            return kind;
    return -1;
}

}

// The commands awaiting their answer and the answer being received.
struct CLensChangeControl_Nikon::AwaitedAnswers : AwaitedCommands {
    enum { kNameLength = 4 };
    AwaitedAnswers() : AwaitedCommands(kQuery, kWriteOffNs) {}

    char window[kNameLength] = {};   // the last bytes of the line, where an answer may begin
    int windowLength = 0;
    bool lineAnswered = false;       // the line being received has had its answer
    bool lineHasBytes = false;       // it holds a byte other than the LF that ends the line before
    long long lineFrom = 0;          // where in the received bytes its first such byte came
    int answerKind = -1;             // the command the answer being read names, once its name is in
    char answerVerdict = 0;          // its first letter: 'a' awaits its digit, 'n' reads its number
    long long answerFrom = 0;        // where in the received bytes it began
    int answerError = 0;             // the number after a refusal's command name
    bool motionGarbled = false;      // one of the unsettled motions was answered by a line that is no answer
    int refusal = -1;                // the error number of the last refused motion, or -1

    // How many bytes at least are still to come before an answer settles an
    // awaited command: a motion's at the end of its name, the query's at the
    // byte after it. Waiting for just these lets a port take them in one call.
    std::size_t BytesBeforeSettling() const
    {
        if (answerKind >= 0)
            return 1;
        int begun = 0;  // the bytes at the window's end that may begin an answer
        for (int n = std::min<int>(windowLength, kNameLength - 1); n > 0 && begun == 0 && !lineAnswered; --n)
            if (MayBeginAnswer(window + windowLength - n, n))
                begun = n;
        if (lineHasBytes && !lineAnswered && begun == 0)
            return 1;  // its CR, which may come next, makes it a garbled answer
        return static_cast<std::size_t>(kNameLength - begun + (Awaits(false) ? 0 : 1));
    }

    static bool MayBeginAnswer(const char* bytes, int n)
    {
        if (bytes[0] != 'o' && bytes[0] != 'a' && bytes[0] != 'n')
            return false;
        for (const char* name : kCommandNames)
            if (std::memcmp(bytes + 1, name, static_cast<std::size_t>(n - 1)) == 0)
                return true;
        return false;
    }
};

CLensChangeControl_Nikon::CLensChangeControl_Nikon(int nIndex) : CSerialLensChangeControl(nIndex) {}

CLensChangeControl_Nikon::CLensChangeControl_Nikon(const CLensChangeControl_Nikon& other) = default;

CLensChangeControl_Nikon& CLensChangeControl_Nikon::operator=(const CLensChangeControl_Nikon& other) = default;

CLensChangeControl_Nikon::~CLensChangeControl_Nikon() = default;

int CLensChangeControl_Nikon::Connect(const CLensChangeControlInfo& info)
{
    if (!OpenPort(info))
        return 0;
    void* memory = LineMemory(sizeof(AwaitedAnswers));
    if (memory == nullptr) {
        Close();
        m_bConnected = 0;
        NotePortError(EResultNoMemory);
        return 0;
    }
    new (memory) AwaitedAnswers();
    m_bConnected = 1;
    return 1;
}

int CLensChangeControl_Nikon::Backward()
{
    if (!BeginOperation())
        return 0;
    if (!HasRoomFor(kStepBack))
        return 0;
    char strData[kCommandSize];
    const int formatted = FormatCommand(strData, "cRCC");
    if (SendCommand(strData, formatted))  // only the second write decides
        Await(kStepBack);
    if (!SendCommand(strData, formatted))
        return 0;
    Await(kStepBack);
    return 1;
}

int CLensChangeControl_Nikon::Forward()
{
    if (!BeginOperation())
        return 0;
    if (!HasRoomFor(kStepForward))
        return 0;
    char strData[kCommandSize];
    if (!SendCommand(strData, FormatCommand(strData, "cRCW")))
        return 0;
    Await(kStepForward);
    return 1;
}

int CLensChangeControl_Nikon::GetPosition(int& nPosition)
{
    if (!BeginOperation())
        return 0;
    QueryOutcome outcome = kQueryOpen;
    int position = 0;
    // With nothing awaited, what has arrived cannot settle anything: it is
    // counted as come before the query and read with the answer, in one read
    // (the trailer of the last answer, usually), where the port can count it.
    std::size_t early = 0;
    const AwaitedAnswers* idle = Awaited();
    if (idle == nullptr || idle->count > 0 || !CountWaiting(early) ||
        early > kChunk - idle->BytesBeforeSettling()) {
        early = 0;
        if (NotePortError(TakeInAll(outcome, position)) != 0)
            return 0;
    }
    // The nosepiece answers in order: while an earlier query is still open a
    // new one would be answered after it, so that one is settled first, within
    // a budget of its own.
    bool sent = false;
    // The nosepiece's own time, or the longer one set; a networked port adds
    // what its answers have shown.
    const auto budget = [this] {
        return std::chrono::milliseconds(std::max<int>(kAnswerMs, AnswerFloorMs()) + AnswerAllowanceMs());
    };
    Deadline deadline(budget());
    while (!sent || outcome == kQueryOpen) {
        AwaitedAnswers* awaited = Awaited();
        if (!sent && awaited != nullptr)
            awaited->WriteOffOverdue(NowNs(), Undelivered());
        if (!sent && (awaited == nullptr || !awaited->Awaits(true))) {
            if (!HasRoomFor(kQuery))
                return 0;
            char strData[kCommandSize];
            if (!SendCommand(strData, FormatCommand(strData, "rRAR")))
                return 0;
            Await(kQuery);
            if (awaited != nullptr)
                awaited->At(awaited->count - 1).from += static_cast<long long>(early);
            sent = true;
            outcome = kQueryOpen;
            deadline = Deadline(budget());  // an earlier query's answer may just have taught it
        }
        const int left = deadline.MillisecondsLeft();
        if (left == 0) {
            NotePortError(EResultTimeout);
            return 0;
        }
        std::size_t count = 0;
        if (NotePortError(TakeIn(left, outcome, position, early, count)) != 0)
            return 0;
        early -= std::min(early, count);
    }
    if (outcome != kQueryAnswered)
        return 0;
    nPosition = position;
    return 1;
}

int CLensChangeControl_Nikon::SetPosition(int nPosition)
{
    if (!BeginOperation())
        return 0;
    char strData[kCommandSize];
    const int formatted = FormatCommand(strData, "cRDC", nPosition + 1LL);
    if (formatted > 0 && !HasRoomFor(kMoveTo))
        return 0;
    if (!SendCommand(strData, formatted))
        return 0;
    Await(kMoveTo);
    m_nPosition = nPosition;
    return 1;
}

int CLensChangeControl_Nikon::GoHoming()
{
    BeginOperation();
    return 1;
}

int CLensChangeControl_Nikon::WaitForMove(int timeoutMs, int) { return WaitForMove(timeoutMs); }

int CLensChangeControl_Nikon::WaitForMove(int timeoutMs)
{
    if (!BeginOperation())
        return 0;
    Deadline deadline{std::chrono::milliseconds(std::max(timeoutMs, 0))};
    QueryOutcome outcome = kQueryOpen;
    int position = 0;
    if (NotePortError(TakeInAll(outcome, position)) != 0)
        return 0;
    AwaitedAnswers& awaited = *Awaited();
    for (;;) {
        awaited.WriteOffOverdue(NowNs(), Undelivered());
        if (!awaited.Awaits(false))
            break;
        // Wake up for the write-off too, should it come first.
        const int left =
            std::min(deadline.MillisecondsLeft(), MillisecondsUntil(awaited.headDueNs + kWriteOffNs + 1000000));
        if (left == 0 && deadline.Passed()) {
            NotePortError(EResultTimeout);
            return 0;
        }
        if (NotePortError(TakeIn(left, outcome, position)) != 0)
            return 0;
    }
    if (!awaited.motionUnsettled)
        return 1;
    // A refusal says the most, a garbled answer more than none.
    NotePortError(awaited.refusal >= 0 ? kDeviceRefused + awaited.refusal
                  : awaited.motionGarbled ? CSerial::EResultUnreadableAnswer
                                          : EResultTimeout);
    awaited.motionUnsettled = false;
    awaited.motionGarbled = false;
    awaited.refusal = -1;
    return 0;
}

CLensChangeControl_Nikon::AwaitedAnswers* CLensChangeControl_Nikon::Awaited()
{
    return static_cast<AwaitedAnswers*>(LineMemory(sizeof(AwaitedAnswers)));
}

int CLensChangeControl_Nikon::HasRoomFor(int kind)
{
    QueryOutcome outcome = kQueryOpen;
    int position = 0;
    AwaitedAnswers* awaited = Awaited();
    // Answers that no command awaits (an earlier session's, a written-off
    // command's) may have arrived: before a motion they are taken in, so that
    // none can be taken for its answer. Once they are, what comes later came
    // after the motion was written, which is all the controller can tell; the
    // nosepiece answers in order, so no answer of a command it answered before
    // is still to come. A query counts what came before it itself.
    if (kind != kQuery && awaited != nullptr && awaited->strayAnswersMayCome) {
        if (NotePortError(TakeInAll(outcome, position)) != 0)
            return 0;
        awaited->strayAnswersMayCome = false;
    }
    if (awaited == nullptr || awaited->HasRoomFor(kind))
        return 1;
    // Answers that have arrived, or were lost, make room.
    if (NotePortError(TakeInAll(outcome, position)) != 0)
        return 0;
    awaited->WriteOffOverdue(NowNs(), Undelivered());
    if (awaited->HasRoomFor(kind))
        return 1;
    NotePortError(kTooManyAwaited);
    return 0;
}

void CLensChangeControl_Nikon::Await(int kind)
{
    if (AwaitedAnswers* awaited = Awaited())
        awaited->Push(kind, NowNs());
}

int CLensChangeControl_Nikon::TakeIn(int timeoutMs, QueryOutcome& outcome, int& position)
{
    std::size_t count = 0;
    return TakeIn(timeoutMs, outcome, position, 0, count);
}

int CLensChangeControl_Nikon::TakeIn(int timeoutMs, QueryOutcome& outcome, int& position, std::size_t early,
                                     std::size_t& count)
{
    char received[kChunk];
    AwaitedAnswers* awaited = Awaited();
    const std::size_t wanted = awaited != nullptr ? early + awaited->BytesBeforeSettling() : 1;
    const int result = ReadAwaited(received, sizeof received, &count, timeoutMs, std::min(wanted, sizeof received));
    const long long nowNs = NowNs();
    for (std::size_t i = 0; i < count; ++i)
        TakeByte(*awaited, received[i], nowNs, outcome, position);
    return result;
}

int CLensChangeControl_Nikon::TakeInAll(QueryOutcome& outcome, int& position)
{
    Deadline deadline(kTakeInBound);
    for (;;) {
        std::size_t count = 0;
        const int result = TakeIn(0, outcome, position, 0, count);
        if (result != 0 || count < static_cast<std::size_t>(kChunk) || deadline.Passed())
            return result;
    }
}

// A line ends with CR and carries one answer: a verdict letter ('o' done,
// 'a' answer, 'n' refused) and the name of a command, wherever in the line it
// begins, so that noise or a banner before it costs nothing; the rest of the
// line is not looked at. A done motion counts at its name, a position answer
// at the byte after it, a refusal at the end of its number, and a line with
// none of them (verdict 'g', garbled) at its CR.
void CLensChangeControl_Nikon::TakeByte(AwaitedAnswers& a, char byte, long long nowNs, QueryOutcome& outcome,
                                        int& position)
{
    ++a.received;
    const bool lineEnds = byte == '\r';
    if (a.answerKind >= 0 && (lineEnds || a.answerVerdict == 'a' || byte < '0' || byte > '9')) {
        const int kind = a.answerKind;
        a.answerKind = -1;
        Settle(a, kind, a.answerVerdict, a.answerVerdict == 'a' ? byte : a.answerError, nowNs, outcome, position);
    } else if (a.answerKind >= 0) {
        if (a.answerError < 100000000)
            a.answerError = a.answerError * 10 + (byte - '0');
    } else if (!lineEnds && !a.lineAnswered) {
        if (!a.lineHasBytes && byte != '\n') {
            a.lineHasBytes = true;
            a.lineFrom = a.received - 1;
        }
        if (a.windowLength == AwaitedAnswers::kNameLength) {
            std::memmove(a.window, a.window + 1, AwaitedAnswers::kNameLength - 1);
            --a.windowLength;
        }
        a.window[a.windowLength++] = byte;
        const int kind = a.windowLength == AwaitedAnswers::kNameLength ? KindNamed(a.window) : -1;
        const char verdict = a.window[0];
        if (kind >= 0 && (verdict == 'n' || (verdict == 'o' && kind != kQuery) || (verdict == 'a' && kind == kQuery))) {
            a.lineAnswered = true;
            a.answerFrom = a.received - AwaitedAnswers::kNameLength;
            if (verdict == 'o') {
                Settle(a, kind, 'o', 0, nowNs, outcome, position);
            } else {
                a.answerKind = kind;
                a.answerVerdict = verdict;
                a.answerError = 0;
            }
        }
    }
    if (lineEnds) {
        // A whole line that is no answer, where one is due, is the garbled
        // answer of the oldest command: the nosepiece answers each with one line.
        if (!a.lineAnswered && a.lineHasBytes && a.count > 0) {
            a.answerFrom = a.lineFrom;
            Settle(a, a.At(0).kind, 'g', 0, nowNs, outcome, position);
        }
        a.windowLength = 0;
        a.lineAnswered = false;
        a.lineHasBytes = false;
    }
}

// Settles the oldest awaited command of `kind` with the verdict of its
// answer. Commands awaited before it lost their answers: the nosepiece
// answers in order. An answer that no awaited command is waiting for is
// ignored, as is one that began before that command was sent (an earlier
// command's, or an earlier session's), and a query's answer that comes while
// a motion sent before the query still owes its answer: the nosepiece
// answers that motion first, so it is not the query's.
void CLensChangeControl_Nikon::Settle(AwaitedAnswers& a, int kind, char verdict, int value, long long nowNs,
                                      QueryOutcome& outcome, int& position)
{
    if (kind < 0)
        return;
    const int depth = a.Answered([kind](int awaited) { return awaited == kind; }, a.answerFrom);
    if (depth < 0)
        return;
    const long long dueNs = a.Settle(depth, nowNs);
    // A query's answer teaches the port how long answers take, a late one
    // too; counted from when it was due, so that a move ahead of it does not count.
    if (kind == kQuery)
        LearnAnswerTime((nowNs - dueNs) / 1000);
    if (kind == kQuery) {
        if (verdict == 'a' && value >= '0' && value <= '9') {
            outcome = kQueryAnswered;
            position = value - '0';
        } else {
            outcome = kQueryFailed;
            NotePortError(verdict == 'n' ? kDeviceRefused + value : CSerial::EResultUnreadableAnswer);
        }
    } else if (verdict == 'n') {
        a.motionUnsettled = true;
        a.refusal = value;
    } else if (verdict == 'g') {
        a.motionUnsettled = true;
        a.motionGarbled = true;
    }
}
