// One changer as the page and the routes know it: what is fixed at the start,
// and its state as the page draws it. What drives it is the server's.
#ifndef OPTISWAP_TOOLS_PANEL_UNIT_H
#define OPTISWAP_TOOLS_PANEL_UNIT_H

#include "PanelJson.h"

#include <Optiswap.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace panel {

struct Unit {
    std::string name;
    const CLensChangerKind& kind;
    std::vector<std::string> labels;  // labels[i] names position i + 1
    int positions;
    std::string portLabel;   // how the trace and the messages name its port
    std::string cannotStep;  // why a step is refused before it is sent; empty when it can step
    const char* source;      // where its position comes from: "device", "sent" or "none"
    json state;
};

using Units = std::vector<std::unique_ptr<Unit>>;

// The state of a changer just connected.
inline json FirstState(const Unit& unit)
{
    return {{"name", unit.name},
            {"device", unit.kind.m_pszName},
            {"noun", unit.kind.m_pszNoun},
            {"hasPort", unit.kind.Can(CLensChangerKind::kCapPort)},
            {"port", unit.kind.Can(CLensChangerKind::kCapPort) ? unit.portLabel : ""},
            {"positions", unit.positions},
            {"labels", unit.labels},
            {"position", nullptr},
            {"source", unit.source},
            {"canStep", unit.cannotStep.empty()},
            {"busy", false},
            {"operation", nullptr},
            {"target", nullptr},
            {"status", "ok"},
            {"message", "connected"},
            {"moves", json::array()},
            {"seq", 0}};
}

inline void SetPosition(Unit& unit, std::optional<int> position)
{
    unit.state["position"] = position ? json(*position) : json(nullptr);
}

// The state as it is sent: with the panel's clock.
inline json StateNow(const Unit& unit)
{
    json state = unit.state;
    state["now"] = WallMs();
    return state;
}

}

#endif
