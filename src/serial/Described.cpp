#include "Described.h"

#include "Baudrates.h"
#include "Settling.h"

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

int PortError(const CLensChangeControl& control)
{
    return static_cast<const CSerialLensChangeControl&>(control).GetLastPortError();
}

std::string PortErrorText(const CLensChangeControl& control)
{
    return static_cast<const CSerialLensChangeControl&>(control).GetLastPortErrorText();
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
    row.m_pfnLastPortError = PortError;
    row.m_pfnLastPortErrorText = PortErrorText;
    row.m_nSettleMs = description.Confirms() ? 0 : description.moveMs;
    return row;
}

}

CLensChangeControl_Described::CLensChangeControl_Described(int nIndex, const described::Description& description)
    : CSerialLensChangeControl(nIndex), m_description(description), m_kind(RowOf(description))
{
}

CLensChangeControl_Described::CLensChangeControl_Described(const CLensChangeControl_Described& other) = default;

CLensChangeControl_Described&
CLensChangeControl_Described::operator=(const CLensChangeControl_Described& other) = default;

CLensChangeControl_Described::~CLensChangeControl_Described() = default;

int CLensChangeControl_Described::Connect(const CLensChangeControlInfo& info)
{
    if (!OpenPort(info))
        return 0;
    const described::LineSettings& line = m_description.line;
    const int refused = LastMoveSentNs() == nullptr
                            ? EResultNoMemory
                            : Setup(BaudrateOf(static_cast<unsigned long>(line.bitRate)),
                                    static_cast<EDataBits>(line.dataBits), ParityOf(line.parity),
                                    StopBitsOf(line.stopHalves));
    // A device spoken to at the wrong speed or framing answers nothing sensible.
    if (NotePortError(refused) != 0) {
        Close();
        m_bConnected = 0;
        return 0;
    }
    m_bConnected = 1;
    return 1;
}

int CLensChangeControl_Described::Send(const std::string& command, bool moves)
{
    const std::string frame = command + m_description.end;
    if (NotePortError(Write(frame.data(), frame.size())) != 0)
        return 0;
    if (moves)
        *LastMoveSentNs() = settling::NowNs();
    return 1;
}

int CLensChangeControl_Described::Backward()
{
    if (!BeginOperation() || !m_description.Steps())
        return 0;
    return Send(m_description.backward, true);
}

int CLensChangeControl_Described::Forward()
{
    if (!BeginOperation() || !m_description.Steps())
        return 0;
    return Send(m_description.forward, true);
}

int CLensChangeControl_Described::GetPosition(int& nPosition)
{
    if (!BeginOperation())
        return 0;
    nPosition = m_nPosition;
    return 1;
}

int CLensChangeControl_Described::SetPosition(int nPosition)
{
    if (!BeginOperation())
        return 0;
    const long long device = nPosition - 1LL + m_description.first;
    if (device < 0 || device > m_kind.m_nMostPositions) {
        NotePortError(EResultInvalidParameter);
        return 0;
    }
    if (!Send(described::Fill(m_description.move, "{n}", device), true))
        return 0;
    m_nPosition = nPosition;
    return 1;
}

int CLensChangeControl_Described::GoHoming()
{
    if (!BeginOperation() || !m_description.Homes())
        return 0;
    return Send(m_description.home, true);
}

int CLensChangeControl_Described::WaitForMove(int timeoutMs, int settleMs)
{
    if (!BeginOperation())
        return 0;
    const long long* sentNs = LastMoveSentNs();
    if (settling::WaitSettled(sentNs == nullptr ? 0 : *sentNs, timeoutMs, settleMs, AnswerAllowanceMs()))
        return 1;
    NotePortError(EResultTimeout);
    return 0;
}

long long* CLensChangeControl_Described::LastMoveSentNs()
{
    return static_cast<long long*>(LineMemory(sizeof(long long)));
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
