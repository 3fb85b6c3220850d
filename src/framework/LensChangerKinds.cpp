// The table of changer kinds: what each controller is and can do, in one place.
#include "Optiswap.h"

#include <cstring>

namespace {

template <typename Controller>
CLensChangeControl* Create(int nIndex)
{
    return new Controller(nIndex);
}

// Kinds that send nothing have nothing to fail.
int NoPortError(const CLensChangeControl&) { return 0; }
std::string NoPortErrorText(const CLensChangeControl&) { return std::string(); }

int PortError(const CLensChangeControl& control)
{
    return static_cast<const CSerialLensChangeControl&>(control).GetLastPortError();
}

std::string PortErrorText(const CLensChangeControl& control)
{
    return static_cast<const CSerialLensChangeControl&>(control).GetLastPortErrorText();
}

using K = CLensChangerKind;

const CLensChangerKind kKinds[] = {
    {.m_nKind = 0, .m_pszName = "simulation", .m_pszNoun = "simulation", .m_pszEmulation = nullptr,
     .m_nPositions = 6, .m_nMostPositions = 9999, .m_nSetPositionOffset = 0, .m_nCapabilities = 0,
     .m_pfnCreate = Create<CLensChangeControl_Simulation>, .m_pfnLastPortError = NoPortError,
     .m_pfnLastPortErrorText = NoPortErrorText, .m_nSettleMs = 0, .m_nAnswerMs = 0},
    {.m_nKind = 1, .m_pszName = "dualtube", .m_pszNoun = "dual tube", .m_pszEmulation = nullptr,
     .m_nPositions = 2, .m_nMostPositions = 9999, .m_nSetPositionOffset = 0, .m_nCapabilities = 0,
     .m_pfnCreate = Create<CLensChangeControl_DualTube>, .m_pfnLastPortError = NoPortError,
     .m_pfnLastPortErrorText = NoPortErrorText, .m_nSettleMs = 0, .m_nAnswerMs = 0},
    // "xq##t<n>" and its CR fit the command's 9 bytes up to 999. It answers
    // nothing, so a move counts as done once the longest move a real one
    // makes, across all its positions, would be over: about a second (the
    // emulated turret takes 20 ms, and the Tango server has always counted it
    // moving for 1 s).
    {.m_nKind = 2, .m_pszName = "turret", .m_pszNoun = "turret", .m_pszEmulation = "turret",
     .m_nPositions = 4, .m_nMostPositions = 999, .m_nSetPositionOffset = 0,
     .m_nCapabilities = K::kCapPort | K::kCapHome,
     .m_pfnCreate = Create<CLensChangeControl_LinearTurret>, .m_pfnLastPortError = PortError,
     .m_pfnLastPortErrorText = PortErrorText, .m_nSettleMs = 1000, .m_nAnswerMs = 0},
    // The nosepiece answers its position in one digit; its command carries
    // one more than SetPosition's argument.
    {.m_nKind = 3, .m_pszName = "nikon", .m_pszNoun = "nosepiece", .m_pszEmulation = "nikon",
     .m_nPositions = 6, .m_nMostPositions = 9, .m_nSetPositionOffset = 1,
     .m_nCapabilities = K::kCapPort | K::kCapStep | K::kCapConfirm | K::kCapReport,
     .m_pfnCreate = Create<CLensChangeControl_Nikon>, .m_pfnLastPortError = PortError,
     .m_pfnLastPortErrorText = PortErrorText, .m_nSettleMs = 0,
     .m_nAnswerMs = CLensChangeControl_Nikon::kAnswerMs},
    // What every described changer has at the least; each has a row of its
    // own with what its description adds (DescribedChangerKind()).
    {.m_nKind = 4, .m_pszName = "described", .m_pszNoun = "changer", .m_pszEmulation = "described",
     .m_nPositions = 6, .m_nMostPositions = 999, .m_nSetPositionOffset = 0, .m_nCapabilities = K::kCapPort,
     .m_pfnCreate = nullptr, .m_pfnLastPortError = PortError, .m_pfnLastPortErrorText = PortErrorText,
     .m_nSettleMs = 1000, .m_nAnswerMs = 0},
};

const int kKindCount = static_cast<int>(sizeof kKinds / sizeof kKinds[0]);

}

const CLensChangerKind* FindLensChangerKind(int nKind)
{
    return nKind >= 0 && nKind < kKindCount ? &kKinds[nKind] : nullptr;
}

const CLensChangerKind* FindLensChangerKind(const char* pszName)
{
    for (int i = 0; pszName != nullptr && i < kKindCount; ++i)
        if (std::strcmp(kKinds[i].m_pszName, pszName) == 0)
            return &kKinds[i];
    return nullptr;
}
