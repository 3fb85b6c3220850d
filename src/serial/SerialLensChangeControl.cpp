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

int CSerialLensChangeControl::FormatCommand(char (&strData)[kCommandSize], const char* text)
{
    const std::size_t length = std::strlen(text);
    if (length + 2 > kCommandSize)
        return -1;
    std::memcpy(strData, text, length);
    strData[length] = kCR;
    strData[length + 1] = '\0';
    return static_cast<int>(length + 1);
}

int CSerialLensChangeControl::FormatCommand(char (&strData)[kCommandSize], const char* text, long long number)
{
    const int length = FormatCommand(strData, text);
    if (length < 0)
        return -1;
    // The digits take the carriage return's place and may use what the new
    // carriage return and the NUL leave free.
    const std::to_chars_result digits = std::to_chars(strData + length - 1, strData + kCommandSize - 2, number);
    if (digits.ec != std::errc())
        return -1;
    digits.ptr[0] = kCR;
    digits.ptr[1] = '\0';
    return static_cast<int>(digits.ptr + 1 - strData);
}

int CSerialLensChangeControl::SendCommand(const char (&strData)[kCommandSize], int formatted)
{
    if (formatted < 0) {
        NotePortError(EResultInvalidParameter);
        return 0;  // a truncated command must never reach the device
    }
    return NotePortError(Write(strData, static_cast<std::size_t>(formatted))) == 0 ? 1 : 0;
}
