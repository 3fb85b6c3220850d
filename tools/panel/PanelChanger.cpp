/*
 * Turns operations on a changer session into outcomes the page can show, and keeps track of a lost
 * line. Perform connects a lost line again before it operates; Tend does so between operations, or
 * looks at a line at rest. Both report a loss through Lost, which sets m_lost and m_lostWhy. What
 * an outcome says depends on what the changer's kind can do. There is no lock, so Perform and Tend
 * must not overlap.
 */
#include "PanelChanger.h"

#include "ToolText.h"

namespace panel {

namespace {

using K = CLensChangerKind;

// Reads "; connecting again every 2 s", and follows kReconnectEvery when that changes.
const std::string kReconnecting =
    "; connecting again every " + std::to_string(PanelChanger::kReconnectEvery.count()) + " s";

}

PanelChanger::PanelChanger(const MadeChanger& made, const std::string& port, int waitMs,
                           const ChangerTimes& times)
    : m_session(made, port, waitMs, times)
{
}

std::string PanelChanger::Connect()
{
    // A failure here does not set m_lost; the caller gets only the reason.
    const SessionOutcome outcome = m_session.Connect();
    return outcome.ok ? "ok" : outcome.text;
}

bool PanelChanger::CanStep() const
{
    // A kind without a port has no hardware to move, so it may step as well.
    return m_session.Kind().Can(K::kCapStep) || !m_session.Kind().Can(K::kCapPort);
}

std::string PanelChanger::CannotStep() const
{
    return ToolText("cannot-step", {{"noun", m_session.Kind().m_pszNoun}});
}

const char* PanelChanger::PositionSource() const
{
    if (m_session.Kind().Can(K::kCapReport))
        return "device";
    return m_session.Kind().Can(K::kCapPort) ? "sent" : "none";
}

std::optional<int> PanelChanger::Query()
{
    const SessionOutcome outcome = m_session.Get();
    // A negative position counts as unknown, like a failed query.
    if (!outcome.ok || !outcome.position || *outcome.position < 0)
        return std::nullopt;
    return outcome.position;
}

bool PanelChanger::Tends() const
{
    return m_lost || m_session.Kind().Can(K::kCapConfirm);
}

std::optional<Outcome> PanelChanger::Tend()
{
    if (!m_lost) {
        const SessionOutcome looked = m_session.Look();
        return LineLost(looked) ? std::optional<Outcome>(Lost("line lost: ", looked)) : std::nullopt;
    }
    const SessionOutcome connected = Reconnect();
    // The same reason again is no news. The comparison is made only while the line is lost, so a
    // new loss is reported even when its reason is the old one.
    if (!connected.ok)
        return connected.text == m_lostWhy ? std::nullopt : std::optional<Outcome>(Lost("line lost: ", connected));
    const std::optional<int> now = Query();
    return Done("connected again" + (now ? ", at position " + std::to_string(*now) : std::string()), now);
}

SessionOutcome PanelChanger::Reconnect()
{
    const SessionOutcome connected = m_session.Reconnect();
    m_lost = !connected.ok;
    return connected;
}

Outcome PanelChanger::Lost(const std::string& what, const SessionOutcome& outcome)
{
    // Also done after a failed reconnect, so that each attempt begins from a session let go of.
    m_session.Disconnect();
    m_lost = true;
    m_lostWhy = outcome.text;
    return {false, false, true, what + outcome.text + kReconnecting, {}};
}

Outcome PanelChanger::Failed(const SessionOutcome& outcome)
{
    // While m_lost is set the failure came from reconnecting, so it counts as a lost line whatever
    // LineLost makes of it.
    if (m_lost || LineLost(outcome))
        return Lost("", outcome);
    return {false, outcome.refused, false, outcome.text, {}};
}

std::string PanelChanger::Settled() const
{
    return "(the " + std::string(m_session.Kind().m_pszNoun) + " answers nothing: " +
           std::to_string(m_session.SettleMs()) + " ms after the command)";
}

Outcome PanelChanger::Perform(Operation operation, int position)
{
    if (m_lost) {
        const SessionOutcome connected = Reconnect();
        if (!connected.ok)
            return Failed(connected);
    }
    return Operate(operation, position);
}

Outcome PanelChanger::Operate(Operation operation, int position)
{
    const CLensChangerKind& kind = m_session.Kind();
    const std::string noun = kind.m_pszNoun;
    const bool port = kind.Can(K::kCapPort);
    switch (operation) {
    case Operation::kMove: {
        // The page counts from 1 and the session takes the number less the kind's offset: with an
        // offset of 1, position 3 goes out as 2. The outcome keeps the page's number.
        const SessionOutcome moved = m_session.Move(position - kind.m_nSetPositionOffset);
        if (!moved.ok)
            return Failed(moved);
        const std::string at = "position " + std::to_string(position);
        if (kind.Can(K::kCapConfirm))
            return Done(at + " confirmed by the " + noun, position);
        return Done(at + (port ? " settled " + Settled() : " (nothing moves: no hardware)"), position);
    }
    case Operation::kForward:
    case Operation::kBackward: {
        const bool forward = operation == Operation::kForward;
        const SessionOutcome stepped = m_session.Step(forward);
        if (!stepped.ok)
            return Failed(stepped);
        // The wording relies on the caller having asked CanStep, which is not checked here: a kind
        // that confirms nothing is taken to have no port.
        if (!kind.Can(K::kCapConfirm))
            return Done("ok (nothing moves: no hardware)", {});
        const std::optional<int> now = Query();
        return Done(std::string(forward ? "stepped forward" : "stepped back (the " + noun + " steps back twice)") +
                        (now ? ", now at " + std::to_string(*now) : ""),
                    now);
    }
    case Operation::kHome: {
        const SessionOutcome homed = m_session.Home();
        if (!homed.ok)
            return Failed(homed);
        // Nothing was sent, so the position stays unknown; a homing that was sent ends at position
        // 1.
        if (port && !kind.Can(K::kCapHome))
            return Done("the " + noun + " needs no homing, nothing sent", {});
        if (port)
            return Done("settled " + Settled(), 1);
        return Done("ok (nothing moves: no hardware)", {});
    }
    }
    return {};
}

}
