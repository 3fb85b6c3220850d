// What the tool prints: a line per step on standard output, or on standard
// error when it failed, with the frames it sent and received under it; or
// each step as a JSON object. Text from outside is shown escaped.
#ifndef OPTISWAP_TOOLS_OUTPUT_H
#define OPTISWAP_TOOLS_OUTPUT_H

#include "ChangerSession.h"

#include <cstdio>
#include <string>

// The exit statuses: a step failed or the output could not be written; a usage error.
const int kStepFailed = 1;
const int kUsageError = 2;

// What a step came to, and the label of the position it reports.
struct StepResult : SessionOutcome {
    StepResult() = default;
    StepResult(const SessionOutcome& outcome) : SessionOutcome(outcome) {}  // NOLINT: every outcome is a step's
    std::string label;
};

// Writes UTF-8 text as it is; false when it could not be written.
bool WriteText(const std::string& text, std::FILE* stream);

// Writes `line`, escaped (see Printable), and a line end; false when it could not be written.
bool PrintLine(const std::string& line, std::FILE* stream = stdout);

// From now on the frames the library traces are kept, to go with the step that made them.
void CollectFrames();

// Prints the step, as its line or, with `json`, its object; the frames
// collected since the last step go with it when `trace`. `changer` names an
// instrument's changer in the JSON object. False when it could not be written.
bool PrintStep(const std::string& name, const StepResult& result, long long ms, bool json, bool trace,
               const std::string& changer);

// A usage error's line with the reason, then the pointer to the help. @return the usage error's exit status.
int UsageFailure(const std::string& reason);

// The tool's own text (help, version) on standard output; 0, or 1 when it could not be written.
int PrintText(const std::string& text);

#endif
