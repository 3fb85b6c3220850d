// The changer behind the panel: one controller, used by one thread at a time.
#ifndef OPTISWAP_TOOLS_PANEL_CHANGER_H
#define OPTISWAP_TOOLS_PANEL_CHANGER_H

#include "ChangerSession.h"

#include <chrono>
#include <optional>
#include <string>

namespace panel {

enum class Operation { kMove, kForward, kBackward, kHome };

struct Outcome {
    bool ok = false;
    bool refused = false;           // the device said no
    bool lost = false;              // the line hung up or went away: it is being connected again
    std::string message;            // for the status line, after the operation's name
    std::optional<int> position;    // where the changer is now, when known
};

// A changer whose line hung up or went away is connected again by itself,
// every kReconnectEvery, by its port text; meanwhile an operation first
// tries to connect, and fails with the reason when it cannot.
class PanelChanger {
public:
    static constexpr std::chrono::seconds kReconnectEvery{2};

    PanelChanger(const MadeChanger& made, const std::string& port, int waitMs, const ChangerTimes& times);

    // What the changer is and can do: its own row.
    const CLensChangerKind& Kind() const { return m_session.Kind(); }

    // "ok" or why not.
    std::string Connect();
    void Disconnect() { m_session.Disconnect(); }

    // Positions are the changer's own numbers, 1 to N, as GetPosition reports them.
    Outcome Perform(Operation operation, int position);
    // What the changer reports now; nothing when it reports no position.
    std::optional<int> Query();

    // Whether Tend has anything to do: the line is lost, or it can be
    // looked at without sending anything.
    bool Tends() const;
    // Between operations, every kReconnectEvery: a lost line is connected
    // again, one at rest looked at. An outcome when that changes what the
    // page shows: the line lost, lost for another reason now, or back.
    std::optional<Outcome> Tend();

    bool CanStep() const;
    // Why a step is refused before it is sent: "the turret cannot step".
    std::string CannotStep() const;
    // How the page names the port; empty for a kind without one.
    std::string PortLabel() const { return m_session.PortLabel(); }
    // Whether a position comes from the device itself.
    const char* PositionSource() const;

private:
    Outcome Done(const std::string& message, std::optional<int> position) const
    {
        return {true, false, false, message, position};
    }
    Outcome Operate(Operation operation, int position);
    // How a move of a kind that confirms nothing came to an end, in words.
    std::string Settled() const;
    Outcome Failed(const SessionOutcome& outcome);
    // The outcome of a lost line, which is let go of, to be connected again.
    Outcome Lost(const std::string& what, const SessionOutcome& outcome);
    SessionOutcome Reconnect();

    ChangerSession m_session;
    bool m_lost = false;
    std::string m_lostWhy;  // the reason shown last, so that each is shown once
};

}

#endif
