#include "Optiswap.h"

#include <chrono>

namespace {

// All the time the nosepiece has to answer a position query.
const std::chrono::milliseconds kAnswerBudget(50);
// ERROR_TIMEOUT: no answer came in time.
const int kTimedOut = 1460;

// Finds the position answer in the bytes that follow a query. The nosepiece
// acknowledges its motion commands with lines of their own, which may still
// arrive ahead of the answer; the answer is the first line that begins with
// "aRAR", and its fifth byte is the position.
class PositionAnswer {
public:
    enum State { kPending, kFound, kRefused };

    State Take(char byte)
    {
        if (m_length == kPrefixLength && Starts("aRAR")) {
            if (byte < '0' || byte > '9')
                return kRefused;
            m_position = byte - '0';
            return kFound;
        }
        if (byte == '\r') {
            m_length = 0;
            return kPending;
        }
        if (byte == '\n' && m_length == 0)
            return kPending;
        if (m_length < kPrefixLength) {
            m_prefix[m_length++] = byte;
            if (m_length == kPrefixLength && Starts("nRAR"))
                return kRefused;
        }
        return kPending;
    }

    int Position() const { return m_position; }

private:
    enum { kPrefixLength = 4 };

    bool Starts(const char* prefix) const
    {
        for (int i = 0; i < kPrefixLength; ++i)
            if (m_prefix[i] != prefix[i])
                return false;
        return true;
    }

    char m_prefix[kPrefixLength] = {};
    int m_length = 0;
    int m_position = 0;
};

}

CLensChangeControl_Nikon::CLensChangeControl_Nikon(int nIndex) : CSerialLensChangeControl(nIndex) {}

CLensChangeControl_Nikon::CLensChangeControl_Nikon(const CLensChangeControl_Nikon& other) = default;

CLensChangeControl_Nikon& CLensChangeControl_Nikon::operator=(const CLensChangeControl_Nikon& other) = default;

CLensChangeControl_Nikon::~CLensChangeControl_Nikon() = default;

int CLensChangeControl_Nikon::Connect(const CLensChangeControlInfo& info)
{
    if (!OpenPort(info))
        return 0;
    m_bConnected = 1;
    return 1;
}

int CLensChangeControl_Nikon::Backward()
{
    if (!m_bConnected)
        return 0;
    char strData[kCommandSize];
    const int formatted = FormatCommand(strData, "cRCC");
    SendCommand(strData, formatted);  // only the second write decides
    return SendCommand(strData, formatted);
}

int CLensChangeControl_Nikon::Forward()
{
    if (!m_bConnected)
        return 0;
    char strData[kCommandSize];
    return SendCommand(strData, FormatCommand(strData, "cRCW"));
}

int CLensChangeControl_Nikon::GetPosition(int& nPosition)
{
    if (!m_bConnected)
        return 0;
    // What arrived before the query cannot answer it.
    Purge();
    char strData[kCommandSize];
    if (!SendCommand(strData, FormatCommand(strData, "rRAR")))
        return 0;

    const auto deadline = std::chrono::steady_clock::now() + kAnswerBudget;
    PositionAnswer answer;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            NotePortError(kTimedOut);
            return 0;
        }
        std::size_t received = 0;
        if (NotePortError(ReadWait(strData, sizeof strData, &received, static_cast<int>(left.count()))) != 0)
            return 0;
        for (std::size_t i = 0; i < received; ++i) {
            switch (answer.Take(strData[i])) {
            case PositionAnswer::kPending:
                break;
            case PositionAnswer::kFound:
                nPosition = answer.Position();
                return 1;
            case PositionAnswer::kRefused:
                return 0;
            }
        }
    }
}

int CLensChangeControl_Nikon::SetPosition(int nPosition)
{
    if (!m_bConnected)
        return 0;
    char strData[kCommandSize];
    if (!SendCommand(strData, FormatCommand(strData, "cRDC", nPosition + 1LL)))
        return 0;
    m_nPosition = nPosition;
    return 1;
}

int CLensChangeControl_Nikon::GoHoming() { return 1; }
