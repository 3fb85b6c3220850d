// The operations a command line names, run in order on one changer: their
// table, how their words are read, and each one's step.
#ifndef OPTISWAP_TOOLS_OPERATIONS_H
#define OPTISWAP_TOOLS_OPERATIONS_H

#include "ChangerSession.h"
#include "Instrument.h"
#include "Output.h"

#include <optional>
#include <string>
#include <vector>

// A usage error, reported in one line.
struct UsageError {
    std::string reason;
};

// A decimal int: an optional minus sign where allowed, then digits only.
int ParseDecimal(const std::string& what, const std::string& text, bool negativeAllowed);

// The changer the operations go to: the --device's, or one of the instrument file's.
struct Target {
    MadeChanger made;                              // its controller
    const CLensChangerKind* kind = nullptr;        // its own row: made.row
    std::string port;                              // as the record takes it
    int positions = 0;
    const instrument::Changer* changer = nullptr;  // with --instrument: its name and labels
    ChangerTimes times;                            // --settle-ms and --answer-ms, or the file's; none: the kind's
};

struct Operation;

// One operation as the command line gives it.
struct Step {
    const Operation* operation;
    std::string name;  // as its line names it: "get", "set 2", "set 40x", "move 3"
    int position = 0;  // set's and move's: SetPosition's number
};

// A row of the table of operations.
struct Operation {
    const char* name;                // as the command line names it
    const char* argument = nullptr;  // what the word after it is, as a usage error says it; null for none
    // What it asks of the changer's row: a changer with a port that lacks
    // any of these is sent nothing, and the step fails with the tool text
    // `lacking`, its {noun} filled in.
    unsigned needs = 0;
    const char* lacking = nullptr;
    // Reads the argument into the step, as SetPosition takes it; null for none.
    void (*read)(const std::string& text, const Target& target, Step& step) = nullptr;
    StepResult (*run)(ChangerSession& session, const Step& step, const Target& target);
};

// The words after the options, as steps; a UsageError for a word that is none.
std::vector<Step> ParseSteps(const std::vector<std::string>& words, const Target& target);

// Runs the step on the changer.
StepResult Perform(ChangerSession& session, const Step& step, const Target& target);

// The step that asks the changer where it is, as 'status' runs it.
Step GetStep();

#endif
