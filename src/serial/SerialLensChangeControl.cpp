// The channel that both serial controllers share: the port number, the port
// they open, the command buffer and frame, sending, and disconnecting.
#include "Optiswap.h"
#include "PortName.h"

#include <charconv>
#include <cstring>
#include <string>

CSerialLensChangeControl::CSerialLensChangeControl(int nIndex) : CSerial(), CLensChangeControl(nIndex), m_nPosition(-1) {}

// A copy starts with its port closed, and so with nothing failed on it: an open
// port belongs to one object only.
CSerialLensChangeControl::CSerialLensChangeControl(const CSerialLensChangeControl& other)
    : CSerial(), CLensChangeControl(other), m_nPosition(other.m_nPosition)
{
    m_nLastPortError = 0;
}

// The target keeps its own port, open or closed, and what failed on it.
CSerialLensChangeControl& CSerialLensChangeControl::operator=(const CSerialLensChangeControl& other)
{
    const int lastPortError = m_nLastPortError;
    CLensChangeControl::operator=(other);
    m_nLastPortError = lastPortError;
    m_nPosition = other.m_nPosition;
    return *this;
}

CSerialLensChangeControl::~CSerialLensChangeControl() = default;

void CSerialLensChangeControl::Disconnect() { Close(); }

int CSerialLensChangeControl::GetLastPortError() const { return m_nLastPortError; }

std::string CSerialLensChangeControl::GetLastPortErrorText() const
{
    return m_nLastPortError == 0 ? std::string() : DescribeResult(m_nLastPortError);
}

int CSerialLensChangeControl::SetAnswerMs(int ms) { return SetAnswerFloorMs(ms) ? 1 : 0; }

int CSerialLensChangeControl::GetAnswerMs() const { return AnswerFloorMs(); }

int CSerialLensChangeControl::BeginOperation()
{
    m_nLastPortError = 0;  // a code belongs to the operation that failed
    return m_bConnected;
}

int CSerialLensChangeControl::NotePortError(int code)
{
    if (code != 0)
        m_nLastPortError = code;
    return code;
}

int CSerialLensChangeControl::PortNameOf(const OptiswapString& portNo, OptiswapString& name)
{
    switch (port_name::ReadPortText(portNo, name)) {
    case port_name::PortText::kEmpty:
        return EResultNoPortGiven;
    case port_name::PortText::kNumber: {
        int number = 0;
        if (!port_name::LeadingNumber(portNo, number) || number < 0)
            return EResultInvalidPortNumber;
        name = L"COM" + std::to_wstring(number);
        return EResultSuccess;
    }
    case port_name::PortText::kName:
        break;
    }
    return port_name::IsPortName(name) ? EResultSuccess : EResultInvalidName;
}

int CSerialLensChangeControl::OpenPort(const CLensChangeControlInfo& info)
{
    m_info = info;
    m_nLastPortError = 0;
    OptiswapString name;
    if (NotePortError(PortNameOf(info.GetPortNo(), name)) != 0)
        return 0;
    if (NotePortError(Open(name.c_str(), 0, 0)) != 0) {
        m_bConnected = 0;
        return 0;
    }
    // What waits on the line is from before this session (an earlier
    // session's answers, a device's power-up): none of it answers what this
    // one sends.
    if (NotePortError(Purge()) != 0) {
        Close();
        m_bConnected = 0;
        return 0;
    }
    return 1;
}

namespace {

// Where `text` ends once copied to the front of a command of `size` bytes, or
// null when it leaves no room for the carriage return and the NUL. One pass
// over a few bytes: no call, on the path of every command.
char* CopyText(char* command, std::size_t size, const char* text)
{
    char* const last = command + size - 2;
    while (*text != '\0') {
        if (command == last)
            return nullptr;
        *command++ = *text++;
    }
    return command;
}

// Ends the command at `end` with `terminator` and a NUL; its length without the NUL.
int EndCommand(char* command, char* end, char terminator)
{
    end[0] = terminator;
    end[1] = '\0';
    return static_cast<int>(end + 1 - command);
}

}

int CSerialLensChangeControl::FormatCommand(char (&strData)[kCommandSize], const char* text)
{
    char* const end = CopyText(strData, kCommandSize, text);
    return end == nullptr ? -1 : EndCommand(strData, end, kCR);
}

int CSerialLensChangeControl::FormatCommand(char (&strData)[kCommandSize], const char* text, long long number)
{
    char* const end = CopyText(strData, kCommandSize, text);
    if (end == nullptr)
        return -1;
    const std::to_chars_result digits = std::to_chars(end, strData + kCommandSize - 2, number);
    return digits.ec == std::errc() ? EndCommand(strData, digits.ptr, kCR) : -1;
}

int CSerialLensChangeControl::SendCommand(const char (&strData)[kCommandSize], int formatted)
{
    if (formatted < 0) {
        NotePortError(EResultInvalidParameter);
        return 0;  // a truncated command must never reach the device
    }
    return NotePortError(Write(strData, static_cast<std::size_t>(formatted))) == 0 ? 1 : 0;
}
