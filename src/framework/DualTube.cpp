/*
 * A changer that drives no hardware: movements and homing report success at once and nothing is
 * sent.
 */
#include "Optiswap.h"

CLensChangeControl_DualTube::CLensChangeControl_DualTube(int nIndex) : CLensChangeControl(nIndex) {}

CLensChangeControl_DualTube::CLensChangeControl_DualTube(const CLensChangeControl_DualTube& other) = default;

CLensChangeControl_DualTube& CLensChangeControl_DualTube::operator=(const CLensChangeControl_DualTube& other) = default;

CLensChangeControl_DualTube::~CLensChangeControl_DualTube() = default;

int CLensChangeControl_DualTube::Connect(const CLensChangeControlInfo& info)
{
    // Kept so that GetControlType answers from these settings.
    m_info = info;
    return 1;
}

void CLensChangeControl_DualTube::Disconnect() {}

int CLensChangeControl_DualTube::Backward() { return 1; }

int CLensChangeControl_DualTube::Forward() { return 1; }

// Succeeds without writing the argument, so the caller's variable keeps whatever value it had.
int CLensChangeControl_DualTube::GetPosition(int&) { return 1; }

int CLensChangeControl_DualTube::SetPosition(int) { return 1; }

int CLensChangeControl_DualTube::GoHoming() { return 1; }
