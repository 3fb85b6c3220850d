// One lens changer as the tool and its panel drive it: made from its kind's
// row, connected by port text, each operation's outcome in the tool's words.
#ifndef OPTISWAP_TOOLS_CHANGER_SESSION_H
#define OPTISWAP_TOOLS_CHANGER_SESSION_H

#include <Optiswap.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

// What an operation came to.
struct SessionOutcome {
    bool ok = true;
    std::string text = "ok";      // as a line says it: "ok", "failed (COM3: no such port)", "refused by ..."
    std::optional<int> error;     // the library's code for the failure
    std::string reason;           // why it failed, without the port: "no such port"
    bool refused = false;         // the device said no
    std::optional<int> position;  // one the changer reported (for a kind that reports none, the last sent)
    bool interrupted = false;     // a stop cut the wait short: "interrupted"
};

// A new controller, with the row that says what it is and can do: its
// kind's, or a described changer's own, made from its description.
struct MadeChanger {
    std::shared_ptr<CLensChangeControl> control;
    const CLensChangerKind* row = nullptr;  // lives as long as control
};

// A changer of `kind`, made from `description` when its kind's changers are
// each made from one; nothing (a null control) for a description the
// library refuses.
MadeChanger MakeChanger(const CLensChangerKind& kind, const std::string& description);

// The times a changer is given in place of its row's; none: the row's.
struct ChangerTimes {
    // How long a move of a changer that confirms nothing lasts once its last
    // command was sent (optiswap_check_settle_ms has let it through).
    std::optional<int> settleMs;
    // How long a query of a changer that reports its position waits for the
    // answer (optiswap_check_answer_ms has let it through).
    std::optional<int> answerMs;
};

class ChangerSession {
public:
    // `port` is the port text as the record takes it: "3" is COM3. A move
    // of a changer that confirms nothing counts as done the settle time
    // after its last command was sent; each connect gives the changer its
    // answer time, which the port forgets when it closes.
    ChangerSession(const MadeChanger& changer, const std::string& port, int waitMs, const ChangerTimes& times);

    // What the changer is and can do: its own row.
    const CLensChangerKind& Kind() const { return m_kind; }
    // How lines name the port: COM3, /dev/ttyUSB0; empty for a kind without one.
    std::string PortLabel() const;

    // From now on a wait for moves looks at `stop` every 50 ms at least
    // and, once it is set, ends as interrupted.
    void StopWaitingWhen(const std::atomic<bool>& stop) { m_stop = &stop; }

    SessionOutcome Connect();
    void Disconnect();
    // Lets go of the port and opens it again by its port text, as after a
    // hang-up: the name may reach a new device by now.
    SessionOutcome Reconnect();

    // SetPosition with `number`, SetPosition's own number. Each move, step
    // and homing is waited for (WaitForMoves).
    SessionOutcome Move(int number);
    SessionOutcome Step(bool forward);
    SessionOutcome Home();
    // Waits until every move sent is done, as far as the kind can tell.
    SessionOutcome Wait();
    int SettleMs() const { return m_settleMs; }
    // GetPosition; no position for a kind that reports none, such as the simulation.
    SessionOutcome Get();
    // Whether the line is still there, sending nothing: a kind that confirms
    // its moves reads what has come; any other is taken to be there.
    SessionOutcome Look();

private:
    // Waits for the moves just sent, when they were.
    SessionOutcome Settled(int sent);
    // The kind's wait for the moves sent, up to m_waitMs: until they are
    // confirmed, or for a kind that confirms nothing until m_settleMs after
    // the last command.
    SessionOutcome WaitForMoves();
    SessionOutcome Outcome(int result) const;
    // Why the last operation failed, from the port's last error.
    SessionOutcome Reason() const;

    const CLensChangerKind& m_kind;
    const std::string m_port;
    const int m_waitMs;
    const int m_settleMs;
    const int m_answerMs;
    const std::shared_ptr<CLensChangeControl> m_control;
    const std::atomic<bool>* m_stop = nullptr;
};

// Whether the failure is the line's own: it hung up, went away or is not
// there (yet). Connecting again mends it once the line is back.
bool LineLost(const SessionOutcome& outcome);

// A failed outcome that has no code of the library: "failed (reason)".
SessionOutcome SessionFailure(const std::string& reason);
// What a step cut short by a stop came to: "interrupted".
SessionOutcome SessionInterrupted();

// Empty when SetPosition's `number` is one of the `positions` of a changer of
// the kind, else why not: "the turret's positions are 1 to 4 (--positions N
// for another count)".
std::string CheckPosition(const CLensChangerKind& kind, int positions, int number);

#endif
