// The changer behind the panel: one controller, used by one thread at a time.
#ifndef OPTISWAP_TOOLS_PANEL_CHANGER_H
#define OPTISWAP_TOOLS_PANEL_CHANGER_H

#include "ChangerSession.h"

#include <optional>
#include <string>

namespace panel {

enum class Operation { kMove, kForward, kBackward, kHome };

struct Outcome {
    bool ok = false;
    bool refused = false;           // the device said no
    std::string message;            // for the status line, after the operation's name
    std::optional<int> position;    // where the changer is now, when known
};

class PanelChanger {
public:
    PanelChanger(const std::string& device, const std::string& port, int waitMs);

    // "ok" or why not.
    std::string Connect();
    void Disconnect() { m_session.Disconnect(); }

    // Positions are the changer's own numbers, 1 to N, as GetPosition reports them.
    Outcome Perform(Operation operation, int position);
    // What the changer reports now; nothing when it reports no position.
    std::optional<int> Query();

    bool CanStep() const;
    // Why a step is refused before it is sent: "the turret cannot step".
    std::string CannotStep() const;
    // How the page names the port; empty for a kind without one.
    std::string PortLabel() const { return m_session.PortLabel(); }
    // Whether a position comes from the device itself.
    const char* PositionSource() const;

private:
    Outcome Done(const std::string& message, std::optional<int> position) const { return {true, false, message, position}; }

    ChangerSession m_session;
};

}

#endif
