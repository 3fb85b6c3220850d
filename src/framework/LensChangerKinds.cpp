// The table of changer kinds: what each controller is and can do, in one place.
#include "Optiswap.h"

#include <cstring>

namespace {

template <typename Controller>
CLensChangeControl* Create(int nIndex)
{
    return new Controller(nIndex);
}

// Kinds that send nothing have nothing to confirm and nothing to fail.
int NothingToWaitFor(CLensChangeControl&, int) { return 1; }
int NothingToSettle(CLensChangeControl&, int, int) { return 1; }
int NoPortError(const CLensChangeControl&) { return 0; }
std::string NoPortErrorText(const CLensChangeControl&) { return std::string(); }

// The turret answers nothing, so a move counts as done once the longest move
// a real one makes, across all its positions, would be over: about a second
// (the emulated turret takes 20 ms, and the Tango server has always counted
// it moving for 1 s).
const int kTurretSettleMs = 1000;

int TurretSettled(CLensChangeControl& control, int timeoutMs, int settleMs)
{
    return static_cast<CLensChangeControl_LinearTurret&>(control).WaitForMove(timeoutMs, settleMs);
}

int TurretWait(CLensChangeControl& control, int timeoutMs) { return TurretSettled(control, timeoutMs, kTurretSettleMs); }

int NosepieceWait(CLensChangeControl& control, int timeoutMs)
{
    return static_cast<CLensChangeControl_Nikon&>(control).WaitForMove(timeoutMs);
}

// The nosepiece's moves are done when it says so: a settle time adds nothing.
int NosepieceSettled(CLensChangeControl& control, int timeoutMs, int) { return NosepieceWait(control, timeoutMs); }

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
    {0, "simulation", "simulation", nullptr, 6, 9999, 0, 0,
     Create<CLensChangeControl_Simulation>, NothingToWaitFor, NoPortError, NoPortErrorText, 0, NothingToSettle},
    {1, "dualtube", "dual tube", nullptr, 2, 9999, 0, 0,
     Create<CLensChangeControl_DualTube>, NothingToWaitFor, NoPortError, NoPortErrorText, 0, NothingToSettle},
    // "xq##t<n>" and its CR fit the command's 9 bytes up to 999.
    {2, "turret", "turret", "turret", 4, 999, 0, K::kCapPort | K::kCapHome,
     Create<CLensChangeControl_LinearTurret>, TurretWait, PortError, PortErrorText, kTurretSettleMs, TurretSettled},
    // The nosepiece answers its position in one digit; its command carries
    // one more than SetPosition's argument.
    {3, "nikon", "nosepiece", "nikon", 6, 9, 1, K::kCapPort | K::kCapStep | K::kCapConfirm | K::kCapReport,
     Create<CLensChangeControl_Nikon>, NosepieceWait, PortError, PortErrorText, 0, NosepieceSettled},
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
