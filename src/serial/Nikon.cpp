#include "Optiswap.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// All the time the nosepiece has to answer a position query.
const std::chrono::milliseconds kAnswerBudget(50);
const long long kWriteOffNs = CLensChangeControl_Nikon::kAnswerWriteOffMs * 1000000LL;
// ERROR_TIMEOUT: no answer came in time.
const int kTimedOut = 1460;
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

CLensChangeControl_Nikon::CLensChangeControl_Nikon(int nIndex) : CSerialLensChangeControl(nIndex) { ForgetAwaited(); }

CLensChangeControl_Nikon::CLensChangeControl_Nikon(const CLensChangeControl_Nikon& other)
    : CSerialLensChangeControl(other)
{
    ForgetAwaited();
}

CLensChangeControl_Nikon& CLensChangeControl_Nikon::operator=(const CLensChangeControl_Nikon& other)
{
    CSerialLensChangeControl::operator=(other);
    return *this;
}

CLensChangeControl_Nikon::~CLensChangeControl_Nikon() = default;

int CLensChangeControl_Nikon::Connect(const CLensChangeControlInfo& info)
{
    if (!OpenPort(info))
        return 0;
    ForgetAwaited();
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
    // The nosepiece answers in order: a new query would be answered after the
    // one still open, so that one is settled first.
    long long deadlineNs = NowNs() + std::chrono::nanoseconds(kAnswerBudget).count();
    for (WriteOffOverdue(NowNs()); Awaits(true); WriteOffOverdue(NowNs())) {
        const int left = MillisecondsUntil(deadlineNs);
        if (left == 0) {
            NotePortError(kTimedOut);
            return 0;
        }
        if (NotePortError(TakeIn(left, outcome, position)) != 0)
            return 0;
    }

    char strData[kCommandSize];
    if (!SendCommand(strData, FormatCommand(strData, "rRAR")))
        return 0;
    Await(kQuery);
    deadlineNs = NowNs() + std::chrono::nanoseconds(kAnswerBudget).count();
    outcome = kQueryOpen;
    while (outcome == kQueryOpen) {
        const int left = MillisecondsUntil(deadlineNs);
        if (left == 0) {
            NotePortError(kTimedOut);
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
    const long long deadlineNs = NowNs() + std::max(timeoutMs, 0) * 1000000LL;
    QueryOutcome outcome = kQueryOpen;
    int position = 0;
    if (NotePortError(TakeInAll(outcome, position)) != 0)
        return 0;
    for (;;) {
        WriteOffOverdue(NowNs());
        if (!Awaits(false))
            break;
        // Wake up for the write-off too, should it come first.
        const int left = MillisecondsUntil(std::min(deadlineNs, m_awaited.headDueNs + kWriteOffNs + 1000000));
        if (left == 0 && NowNs() >= deadlineNs) {
            NotePortError(kTimedOut);
            return 0;
        }
        if (NotePortError(TakeIn(left, outcome, position)) != 0)
            return 0;
    }
    if (!m_awaited.motionUnsettled)
        return 1;
    NotePortError(m_awaited.refusal >= 0 ? kDeviceRefused + m_awaited.refusal : kTimedOut);
    m_awaited.motionUnsettled = false;
    m_awaited.refusal = -1;
    return 0;
}

void CLensChangeControl_Nikon::ForgetAwaited()
{
    m_awaited.first = 0;
    m_awaited.count = 0;
    m_awaited.lineLength = 0;
    m_awaited.lineError = 0;
    m_awaited.lineSettled = false;
    m_awaited.lineBeforeQuery = false;
    m_awaited.motionUnsettled = false;
    m_awaited.refusal = -1;
}

void CLensChangeControl_Nikon::Await(int kind)
{
    const long long nowNs = NowNs();
    if (m_awaited.count == AwaitedAnswers::kCapacity) {
        // Far more commands than a working nosepiece leaves unanswered: the oldest is lost.
        if (m_awaited.commands[m_awaited.first].kind != kQuery)
            m_awaited.motionUnsettled = true;
        Unqueue();
    }
    // A line already under way began before this query and cannot answer it.
    if (kind == kQuery)
        m_awaited.lineBeforeQuery = m_awaited.lineLength > 0;
    const int slot = (m_awaited.first + m_awaited.count) % AwaitedAnswers::kCapacity;
    m_awaited.commands[slot].kind = kind;
    m_awaited.commands[slot].sentNs = nowNs;
    if (m_awaited.count++ == 0)
        m_awaited.headDueNs = nowNs;
}

bool CLensChangeControl_Nikon::Awaits(bool query) const
{
    for (int i = 0; i < m_awaited.count; ++i)
        if ((m_awaited.commands[(m_awaited.first + i) % AwaitedAnswers::kCapacity].kind == kQuery) == query)
            return true;
    return false;
}

int CLensChangeControl_Nikon::TakeIn(int timeoutMs, QueryOutcome& outcome, int& position)
{
    char received[kChunk];
    std::size_t count = 0;
    const int result = ReadWait(received, sizeof received, &count, timeoutMs);
    const long long nowNs = NowNs();
    for (std::size_t i = 0; i < count; ++i)
        TakeByte(received[i], nowNs, outcome, position);
    return result;
}

int CLensChangeControl_Nikon::TakeInAll(QueryOutcome& outcome, int& position)
{
    // Bounded, so that a device that never stops talking cannot hold the caller.
    const long long deadlineNs = NowNs() + std::chrono::nanoseconds(kAnswerBudget).count();
    for (;;) {
        char received[kChunk];
        std::size_t count = 0;
        const int result = Read(received, sizeof received, &count);
        const long long nowNs = NowNs();
        for (std::size_t i = 0; i < count; ++i)
            TakeByte(received[i], nowNs, outcome, position);
        if (result != 0 || count < sizeof received || nowNs >= deadlineNs)
            return result;
    }
}

// Lines end with CR; a line feed at a line's start is skipped. A line's first
// letter is its verdict ('o' done, 'a' answer, 'n' refused) and the next
// three name the command. The position answer counts at its fifth byte, a
// done motion at its fourth, a refusal at its end, once its number is in.
void CLensChangeControl_Nikon::TakeByte(char byte, long long nowNs, QueryOutcome& outcome, int& position)
{
    AwaitedAnswers& a = m_awaited;
    if (byte == '\r') {
        if (!a.lineSettled && a.lineLength == AwaitedAnswers::kPrefixLength) {
            const int kind = KindNamed(a.line);
            if (a.line[0] == 'n')
                Settle(kind, 'n', a.lineError, nowNs, outcome, position);
            else if (a.line[0] == 'a' && kind == kQuery)  // "aRAR" and no digit
                Settle(kind, 'a', byte, nowNs, outcome, position);
        }
        a.lineLength = 0;
        a.lineError = 0;
        a.lineSettled = false;
        a.lineBeforeQuery = false;
        return;
    }
    if (byte == '\n' && a.lineLength == 0)
        return;
    if (a.lineSettled)
        return;
    if (a.lineLength < AwaitedAnswers::kPrefixLength) {
        a.line[a.lineLength++] = byte;
        if (a.lineLength == AwaitedAnswers::kPrefixLength && a.line[0] == 'o') {
            const int kind = KindNamed(a.line);
            if (kind >= 0 && kind != kQuery)
                Settle(kind, 'o', 0, nowNs, outcome, position);
            a.lineSettled = true;
        }
        return;
    }
    const int kind = KindNamed(a.line);
    if (a.line[0] == 'a') {
        if (kind == kQuery)
            Settle(kind, 'a', byte, nowNs, outcome, position);
        a.lineSettled = true;
    } else if (a.line[0] == 'n' && byte >= '0' && byte <= '9' && a.lineError < 100000000) {
        a.lineError = a.lineError * 10 + (byte - '0');
    } else {
        a.lineSettled = a.line[0] != 'n';
    }
}

// Settles the oldest awaited command of `kind` with the verdict of its
// answer. Commands awaited before it lost their answers: the nosepiece
// answers in order. An answer that no awaited command is waiting for is
// ignored, as is a position answer that began before the query was sent.
void CLensChangeControl_Nikon::Settle(int kind, char verdict, int value, long long nowNs, QueryOutcome& outcome,
                                     int& position)
{
    AwaitedAnswers& a = m_awaited;
    if (kind < 0 || (kind == kQuery && a.lineBeforeQuery))
        return;
    int depth = 0;
    while (depth < a.count && a.commands[(a.first + depth) % AwaitedAnswers::kCapacity].kind != kind)
        ++depth;
    if (depth == a.count)
        return;
    for (; depth > 0; --depth) {
        if (a.commands[a.first].kind != kQuery)
            a.motionUnsettled = true;
        Unqueue();
    }
    Unqueue();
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

void CLensChangeControl_Nikon::Unqueue()
{
    m_awaited.first = (m_awaited.first + 1) % AwaitedAnswers::kCapacity;
    --m_awaited.count;
}

// Nothing settled for so long after an answer fell due: the nosepiece is not
// working on what was sent before that, whose answers are lost.
void CLensChangeControl_Nikon::WriteOffOverdue(long long nowNs)
{
    AwaitedAnswers& a = m_awaited;
    if (a.count == 0 || nowNs - a.headDueNs <= kWriteOffNs)
        return;
    while (a.count > 0 && nowNs - a.commands[a.first].sentNs > kWriteOffNs) {
        if (a.commands[a.first].kind != kQuery)
            a.motionUnsettled = true;
        Unqueue();
    }
    a.headDueNs = nowNs;
}
