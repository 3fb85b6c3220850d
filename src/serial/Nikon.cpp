#include "Optiswap.h"
#include "Deadline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

namespace {

// All the time the nosepiece has to answer a position query.
const std::chrono::milliseconds kAnswerBudget(50);
const long long kWriteOffNs = CLensChangeControl_Nikon::kAnswerWriteOffMs * 1000000LL;
// ERROR_INVALID_DATA: a position answer without its digit.
const int kUnreadableAnswer = 13;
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

// The commands awaiting their answer, oldest first, and the line being
// received. Fixed in size: nothing is allocated between calls.
struct CLensChangeControl_Nikon::AwaitedAnswers {
    enum { kCapacity = 32, kPrefixLength = 4 };
    struct Command {
        int kind;  // an index into kCommandNames
        long long sentNs;
    };
    Command commands[kCapacity];
    int first = 0;
    int count = 0;
    long long headDueNs = 0;       // from when the oldest command's answer is due
    char line[kPrefixLength] = {};  // the first bytes of the line being received
    int lineLength = 0;
    int lineKind = -1;              // the command its name names, once it is in
    int lineError = 0;              // the number after a refusal's command name
    bool lineSettled = false;       // the line has already settled its command
    bool lineBeforeQuery = false;   // the line began before the awaited query was sent
    bool motionUnsettled = false;   // a motion was refused or never answered, not yet reported
    int refusal = -1;               // the error number of the last refused motion, or -1

    bool Awaits(bool query) const
    {
        for (int i = 0; i < count; ++i)
            if ((commands[(first + i) % kCapacity].kind == kQuery) == query)
                return true;
        return false;
    }

    void Push(int kind, long long nowNs)
    {
        if (count == kCapacity)
            Drop();  // far more than a working nosepiece leaves unanswered: the oldest is lost
        // A line already under way began before this query and cannot answer it.
        if (kind == kQuery)
            lineBeforeQuery = lineLength > 0;
        commands[(first + count) % kCapacity] = {kind, nowNs};
        if (count++ == 0)
            headDueNs = nowNs;
    }

    // Takes the oldest command off, answered or not.
    void Unqueue()
    {
        first = (first + 1) % kCapacity;
        --count;
    }

    // Takes the oldest command off as never answered.
    void Drop()
    {
        if (commands[first].kind != kQuery)
            motionUnsettled = true;
        Unqueue();
    }

    // Nothing settled for so long after an answer fell due: the nosepiece is
    // not working on what was sent before that, whose answers are lost.
    void WriteOffOverdue(long long nowNs)
    {
        if (count == 0 || nowNs - headDueNs <= kWriteOffNs)
            return;
        while (count > 0 && nowNs - commands[first].sentNs > kWriteOffNs)
            Drop();
        headDueNs = nowNs;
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
    if (!m_bConnected)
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
    if (!m_bConnected)
        return 0;
    char strData[kCommandSize];
    if (!SendCommand(strData, FormatCommand(strData, "cRCW")))
        return 0;
    Await(kStepForward);
    return 1;
}

int CLensChangeControl_Nikon::GetPosition(int& nPosition)
{
    if (!m_bConnected)
        return 0;
    QueryOutcome outcome = kQueryOpen;
    int position = 0;
    if (NotePortError(TakeInAll(outcome, position)) != 0)
        return 0;
    // The nosepiece answers in order: while an earlier query is still open a
    // new one would be answered after it, so that one is settled first, within
    // a budget of its own.
    bool sent = false;
    Deadline deadline(kAnswerBudget);
    while (!sent || outcome == kQueryOpen) {
        AwaitedAnswers* awaited = Awaited();
        if (!sent && awaited != nullptr)
            awaited->WriteOffOverdue(NowNs());
        if (!sent && (awaited == nullptr || !awaited->Awaits(true))) {
            char strData[kCommandSize];
            if (!SendCommand(strData, FormatCommand(strData, "rRAR")))
                return 0;
            Await(kQuery);
            sent = true;
            outcome = kQueryOpen;
            deadline.Restart();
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

int CLensChangeControl_Nikon::SetPosition(int nPosition)
{
    if (!m_bConnected)
        return 0;
    char strData[kCommandSize];
    if (!SendCommand(strData, FormatCommand(strData, "cRDC", nPosition + 1LL)))
        return 0;
    Await(kMoveTo);
    m_nPosition = nPosition;
    return 1;
}

int CLensChangeControl_Nikon::GoHoming() { return 1; }

int CLensChangeControl_Nikon::WaitForMove(int timeoutMs)
{
    if (!m_bConnected)
        return 0;
    Deadline deadline{std::chrono::milliseconds(std::max(timeoutMs, 0))};
    QueryOutcome outcome = kQueryOpen;
    int position = 0;
    if (NotePortError(TakeInAll(outcome, position)) != 0)
        return 0;
    AwaitedAnswers& awaited = *Awaited();
    for (;;) {
        awaited.WriteOffOverdue(NowNs());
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
    NotePortError(awaited.refusal >= 0 ? kDeviceRefused + awaited.refusal : EResultTimeout);
    awaited.motionUnsettled = false;
    awaited.refusal = -1;
    return 0;
}

CLensChangeControl_Nikon::AwaitedAnswers* CLensChangeControl_Nikon::Awaited()
{
    return static_cast<AwaitedAnswers*>(LineMemory(sizeof(AwaitedAnswers)));
}

void CLensChangeControl_Nikon::Await(int kind)
{
    if (AwaitedAnswers* awaited = Awaited())
        awaited->Push(kind, NowNs());
}

int CLensChangeControl_Nikon::TakeIn(int timeoutMs, QueryOutcome& outcome, int& position)
{
    std::size_t count = 0;
    return TakeIn(timeoutMs, outcome, position, count);
}

int CLensChangeControl_Nikon::TakeIn(int timeoutMs, QueryOutcome& outcome, int& position, std::size_t& count)
{
    char received[kChunk];
    const int result = ReadWait(received, sizeof received, &count, timeoutMs);
    const long long nowNs = NowNs();
    AwaitedAnswers* awaited = count > 0 ? Awaited() : nullptr;
    for (std::size_t i = 0; i < count; ++i)
        TakeByte(*awaited, received[i], nowNs, outcome, position);
    return result;
}

int CLensChangeControl_Nikon::TakeInAll(QueryOutcome& outcome, int& position)
{
    // Bounded, so that a device that never stops talking cannot hold the caller.
    Deadline deadline(kAnswerBudget);
    for (;;) {
        std::size_t count = 0;
        const int result = TakeIn(0, outcome, position, count);
        if (result != 0 || count < static_cast<std::size_t>(kChunk) || deadline.Passed())
            return result;
    }
}

// Lines end with CR; a line feed at a line's start is skipped. A line's first
// letter is its verdict ('o' done, 'a' answer, 'n' refused) and the next
// three name the command. The position answer counts at its fifth byte, a
// done motion at its fourth, a refusal at its end, once its number is in.
void CLensChangeControl_Nikon::TakeByte(AwaitedAnswers& a, char byte, long long nowNs, QueryOutcome& outcome,
                                        int& position)
{
    if (byte == '\r') {
        if (!a.lineSettled && a.lineLength == AwaitedAnswers::kPrefixLength) {
            if (a.line[0] == 'n')
                Settle(a, a.lineKind, 'n', a.lineError, nowNs, outcome, position);
            else if (a.lineKind == kQuery)  // "aRAR" and no digit
                Settle(a, a.lineKind, 'a', byte, nowNs, outcome, position);
        }
        a.lineLength = 0;
        a.lineError = 0;
        a.lineSettled = false;
        a.lineBeforeQuery = false;
        return;
    }
    if ((byte == '\n' && a.lineLength == 0) || a.lineSettled)
        return;
    if (a.lineLength < AwaitedAnswers::kPrefixLength) {
        a.line[a.lineLength++] = byte;
        if (a.lineLength < AwaitedAnswers::kPrefixLength)
            return;
        a.lineKind = KindNamed(a.line);
        // Only a position answer and a refusal go on past their name.
        a.lineSettled = a.lineKind < 0 || (a.line[0] == 'a' ? a.lineKind != kQuery : a.line[0] != 'n');
        if (a.line[0] == 'o' && a.lineKind >= 0 && a.lineKind != kQuery)
            Settle(a, a.lineKind, 'o', 0, nowNs, outcome, position);
        return;
    }
    if (a.line[0] == 'a') {
        Settle(a, a.lineKind, 'a', byte, nowNs, outcome, position);
        a.lineSettled = true;
    } else if (byte >= '0' && byte <= '9' && a.lineError < 100000000) {
        a.lineError = a.lineError * 10 + (byte - '0');
    }
}

// Settles the oldest awaited command of `kind` with the verdict of its
// answer. Commands awaited before it lost their answers: the nosepiece
// answers in order. An answer that no awaited command is waiting for is
// ignored, as is a position answer that began before the query was sent.
void CLensChangeControl_Nikon::Settle(AwaitedAnswers& a, int kind, char verdict, int value, long long nowNs,
                                      QueryOutcome& outcome, int& position)
{
    if (kind < 0 || (kind == kQuery && a.lineBeforeQuery))
        return;
    int depth = 0;
    while (depth < a.count && a.commands[(a.first + depth) % AwaitedAnswers::kCapacity].kind != kind)
        ++depth;
    if (depth == a.count)
        return;
    for (; depth > 0; --depth)
        a.Drop();
    a.Unqueue();
    // The next answer is due from now on, not from when its command was sent.
    a.headDueNs = nowNs;
    if (kind == kQuery) {
        if (verdict == 'a' && value >= '0' && value <= '9') {
            outcome = kQueryAnswered;
            position = value - '0';
        } else {
            outcome = kQueryFailed;
            NotePortError(verdict == 'n' ? kDeviceRefused + value : kUnreadableAnswer);
        }
    } else if (verdict == 'n') {
        a.motionUnsettled = true;
        a.refusal = value;
    }
}
