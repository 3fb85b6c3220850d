#include "Optiswap.h"

CLensChangeControl_Simulation::CLensChangeControl_Simulation(int nIndex) : CLensChangeControl(nIndex) {}

CLensChangeControl_Simulation::CLensChangeControl_Simulation(const CLensChangeControl_Simulation& other) = default;

CLensChangeControl_Simulation& CLensChangeControl_Simulation::operator=(const CLensChangeControl_Simulation& other) = default;

CLensChangeControl_Simulation::~CLensChangeControl_Simulation() = default;

// The settings are not stored, so m_info stays as it was.
int CLensChangeControl_Simulation::Connect(const CLensChangeControlInfo&) { return 1; }

void CLensChangeControl_Simulation::Disconnect() {}

int CLensChangeControl_Simulation::Backward() { return 1; }

int CLensChangeControl_Simulation::Forward() { return 1; }

// Reports success but leaves the argument untouched; initialise it before the call.
int CLensChangeControl_Simulation::GetPosition(int&) { return 1; }

int CLensChangeControl_Simulation::SetPosition(int) { return 1; }

int CLensChangeControl_Simulation::GoHoming() { return 1; }
