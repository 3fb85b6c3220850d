/*
 * Holds the basic state of a lens changer, disconnected at first with port 1 and 9600 baud, and
 * answers the getters from it; derived controllers do the connecting and moving.
 */
#include "Optiswap.h"

CLensChangeControl::CLensChangeControl(int nIndex)
    : m_nIndex(nIndex), m_nLastPortError(0), m_pRC2P(nullptr), m_info(0), m_nPortIndex(1), m_nBaudRate(9600), m_bConnected(0)
{
}

// Memberwise, so the copy shares the parent pointer and takes over the connected flag as it stood.
CLensChangeControl::CLensChangeControl(const CLensChangeControl& other) = default;

CLensChangeControl& CLensChangeControl::operator=(const CLensChangeControl& other) = default;

CLensChangeControl::~CLensChangeControl() = default;

// A changer that sends nothing has nothing to wait for.
int CLensChangeControl::WaitForMove(int, int) { return 1; }

// Keeps the bare pointer; the destructor does not delete the parent, which stays its owner's to
// free.
void CLensChangeControl::SetRC2P(ILensChangeControl2Parent* pRC2P) { m_pRC2P = pRC2P; }

int CLensChangeControl::GetIndex() const { return m_nIndex; }

int CLensChangeControl::GetControlType() const { return m_info.GetControlType(); }

int CLensChangeControl::GetPortIndex() const { return m_nPortIndex; }

int CLensChangeControl::GetBaudRate() const { return m_nBaudRate; }

// Reads a flag that derived classes maintain: the described changer's Connect sets it to 1 only
// once the port has taken its line settings.
int CLensChangeControl::GetConnected() const { return m_bConnected; }
