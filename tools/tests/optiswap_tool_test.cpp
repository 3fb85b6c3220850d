// The optiswap and optiswap-emu programs as a user or a script runs them:
// their output lines, where those go, and exit statuses.
#include "emulator/EmulatedDevices.h"

#include <Optiswap.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// What a finished program left behind: its exit status, or -1 when it did not exit by itself, and
// its two output streams kept apart.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the program through popen's shell, so the arguments are shell text: quotes, $(...) and
// escapes in a test's arguments are the shell's to resolve. Standard output comes through the pipe
// and standard error through a temporary file, because popen carries only one stream and the tests
// must tell which of the two a line went to.
Outcome RunProgram(const std::string& program, const std::string& arguments)
{
    char errPath[] = "/tmp/optiswap_tool_test.XXXXXX";
    const int errFd = mkstemp(errPath);
    // Only the unique name is needed from here on; the shell opens the file again for its
    // redirection.
    close(errFd);
    Outcome outcome;
    FILE* pipe = popen((program + " " + arguments + " 2>" + errPath).c_str(), "r");
    char chunk[256];
    std::size_t got = 0;
    // Reads to the end of the output before pclose, so that a program with much to say is not
    // stuck on a full pipe while we wait for its end.
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        outcome.out.append(chunk, got);
    const int status = pclose(pipe);
    // pclose returns a wait status, not an exit status; it has to be taken apart before it can be
    // compared with 0, 1 or 2.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ostringstream err;
    err << std::ifstream(errPath).rdbuf();
    outcome.err = err.str();
    unlink(errPath);
    return outcome;
}

Outcome RunTool(const std::string& arguments)
{
    return RunProgram(OPTISWAP_TOOL, arguments);
}

// What a session prints: successful steps on standard output, failed ones on standard error.
struct SessionCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits.
    const char* name;
    const char* arguments;
    const char* out;
    const char* err;
    int status;
};

// Holds no state of its own; it only ties the table of sessions to the test body below.
class ToolSession : public testing::TestWithParam<SessionCase> {};

}

// Compares both streams whole, so an extra line, a missing one or one on the wrong stream fails
// the case.
TEST_P(ToolSession, PrintsOneLinePerStep)
{
    const SessionCase& c = GetParam();
    unsetenv("OPTISWAP_COM99");  // so that COM99 is a port that is not there
    const Outcome outcome = RunTool(c.arguments);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.status, c.status);
}

// Each case is one run of the tool. Two numberings show in the expected lines: the nosepiece's set
// counts from 0 while get prints its own number from 1, so "set 2" is followed by "get: 3"; the
// turret's set and get both count from 1. A failed step does not stop those after it, but makes
// the exit status 1. When connect fails, the later operations report "not connected" and no
// disconnect line is printed.
INSTANTIATE_TEST_SUITE_P(
    Tool, ToolSession,
    testing::Values(
        SessionCase{"NikonSetAndGet", "--device nikon --emulate set 2 get",
                    "connect: ok\nset 2: ok\nget: 3\ndisconnect: ok\n", "", 0},
        SessionCase{"NikonSteps", "--device nikon --emulate forward get backward get home wait",
                    "connect: ok\nforward: ok\nget: 2\nbackward: ok\nget: 6\nhome: ok\nwait: ok\ndisconnect: ok\n", "",
                    0},
        // Told it has nine positions, the tool sends cRDC9 to a nosepiece of six.
        SessionCase{"NikonRefusesAMove", "--device nikon --emulate --positions 9 set 8 get set 1 get",
                    "connect: ok\nget: 1\nset 1: ok\nget: 2\ndisconnect: ok\n",
                    "set 8: refused by the device (error 2)\n", 1},
        // The most a turret's command carries: xq##t999 and its CR fill the 9 bytes.
        SessionCase{"TurretsLastPosition", "--device turret --emulate --positions 999 set 999 get",
                    "connect: ok\nset 999: ok\nget: 999 (the last position sent; the turret reports none)\n"
                    "disconnect: ok\n", "", 0},
        SessionCase{"SilentNikon", "--device nikon --emulate --misbehave silent --wait-ms 100 get set 1",
                    "connect: ok\ndisconnect: ok\n", "get: failed (COM1: timed out)\nset 1: failed (COM1: timed out)\n", 1},
        SessionCase{"GarbledNikon", "--device nikon --emulate --misbehave garbage get", "connect: ok\ndisconnect: ok\n",
                    "get: failed (COM1: unreadable answer)\n", 1},
        SessionCase{"Turret", "--device turret --emulate get set 4 get forward backward home",
                    "connect: ok\nget: -1 (the last position sent; the turret reports none)\nset 4: ok\n"
                    "get: 4 (the last position sent; the turret reports none)\nhome: ok\ndisconnect: ok\n",
                    "forward: failed (the turret cannot step)\nbackward: failed (the turret cannot step)\n", 1},
        SessionCase{"TurretCannotConfirm", "--device turret --emulate --settle-ms 50 set 2 wait",
                    "connect: ok\nset 2: ok\nwait: ok (the turret answers nothing: settled 50 ms after the last "
                    "command)\ndisconnect: ok\n",
                    "", 0},
        // move takes the changer's own numbers, those get prints; set takes SetPosition's.
        SessionCase{"NikonMovesInItsOwnNumbers", "--device nikon --emulate move 3 get move 6 get set 3 get",
                    "connect: ok\nmove 3: ok\nget: 3\nmove 6: ok\nget: 6\nset 3: ok\nget: 4\ndisconnect: ok\n", "",
                    0},
        SessionCase{"TurretMovesInItsOwnNumbers", "--device turret --emulate --settle-ms 0 move 4 get",
                    "connect: ok\nmove 4: ok\nget: 4 (the last position sent; the turret reports none)\n"
                    "disconnect: ok\n", "", 0},
        SessionCase{"Simulation", "--device simulation set 2 get forward backward home wait",
                    "connect: ok\nset 2: ok\nget: ok\nforward: ok\nbackward: ok\nhome: ok\nwait: ok\ndisconnect: ok\n", "",
                    0},
        SessionCase{"DualTubeOnAPort", "--device dualtube --port 99 get", "connect: ok\nget: ok\ndisconnect: ok\n", "",
                    0},
        SessionCase{"MissingPort", "--device nikon --port 99 get", "",
                    "connect: failed (COM99: no such port)\nget: failed (not connected)\n", 1},
        SessionCase{"LeadingZerosAreDecimal", "--device nikon --port 099 get", "",
                    "connect: failed (COM99: no such port)\nget: failed (not connected)\n", 1},
        SessionCase{"EmulatedByName", "--device nikon --port emulate:nikon set 2 get",
                    "connect: ok\nset 2: ok\nget: 3\ndisconnect: ok\n", "", 0},
        SessionCase{"NoPortName", "--device nikon --port abc get", "",
                    "connect: failed (abc: invalid port name)\nget: failed (not connected)\n", 1},
        SessionCase{"BadEmulateOption", "--device turret --port emulate:turret?speed=2 home", "",
                    "connect: failed (emulate:turret?speed=2: bad emulate: device or option)\n"
                    "home: failed (not connected)\n",
                    1},
        SessionCase{"HostNotFound", "--device nikon --port tcp://optiswap-no-such-host.invalid:5000 get", "",
                    "connect: failed (tcp://optiswap-no-such-host.invalid:5000: host not found)\n"
                    "get: failed (not connected)\n",
                    1},
        // A failed step's frames stay under it, on standard error.
        SessionCase{"TracedRefusal", "--device nikon --emulate --positions 9 --trace set 8",
                    "connect: ok\ndisconnect: ok\n",
                    "set 8: refused by the device (error 2)\n"
                    "  COM1 -> cRDC9\\r        63 52 44 43 39 0d\n"
                    "  COM1 <- nRDC2\\r\\n      6e 52 44 43 32 0d 0a\n",
                    1}),
    [](const testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

// Arguments that must be refused, and the reason alone; the program's name before it and the hint
// after it are added by the test.
struct UsageCase {
    const char* arguments;
    const char* reason;
};

// Usage errors have a fixture of their own because they share one shape: status 2, no output and a
// fixed frame around the reason.
class ToolUsage : public testing::TestWithParam<UsageCase> {};

// A reason's {KINDS}: the kinds of the library's table, as CLI11 lists choices.
std::string WithKinds(std::string reason)
{
    std::string kinds;
    for (int kind = 0; const CLensChangerKind* row = FindLensChangerKind(kind); ++kind)
        kinds += (kind == 0 ? "" : ",") + std::string(row->m_pszName);
    // The list goes in with its braces and without spaces after the commas, as in {a,b}. Taking
    // the names from the library's table keeps the expected text right when a kind is added.
    const std::size_t at = reason.find("{KINDS}");
    return at == std::string::npos ? reason : reason.replace(at, 7, "{" + kinds + "}");
}

// Nothing on standard output also shows that not even the connect step was begun: a run that
// connects prints its "connect" line there.
TEST_P(ToolUsage, IsRefusedInOneLineWithTheReason)
{
    const Outcome outcome = RunTool(GetParam().arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "optiswap: " + WithKinds(GetParam().reason) + "\nsee optiswap --help\n");
}

// The cases pair each limit with the first value past it. For an int, 2147483648 is one above the
// largest and -2147483649 one below the smallest, while -2147483648 fits and so gets as far as the
// range of positions. For positions, "move 7" and "set 6" both ask a nosepiece of six for a
// seventh: move counts from 1 and set from 0, which is why the set message gives both ranges.
// Numbers must be decimal throughout: 0x10, 1e3 and 2x are refused as text, while 007 is read as 7
// and refused by range.
INSTANTIATE_TEST_SUITE_P(
    Tool, ToolUsage,
    testing::Values(UsageCase{"", "--device is required"},
                    UsageCase{"--device nikon get", "the nikon needs --port PORT or --emulate"},
                    UsageCase{"--device turret get", "the turret needs --port PORT or --emulate"},
                    UsageCase{"--device described --emulate get", "a described changer is made from its description: "
                                                                  "--instrument FILE --changer NAME (docs/instrument.md)"},
                    UsageCase{"--device nikon --port 3 --emulate get", "--port excludes --emulate"},
                    UsageCase{"--device nikon --emulate", "OP is required"},
                    UsageCase{"--device nikon --emulate jump", "no operation 'jump'"},
                    UsageCase{"--device nikon --emulate set", "'set' takes a position, as in 'set 2'"},
                    UsageCase{"--device nikon --emulate move",
                              "'move' takes a position of the changer's own or a label, as in 'move 3'"},
                    // move's errors name the target as given and the range in the changer's own numbers.
                    UsageCase{"--device nikon --emulate move 7",
                              "move 7: the nosepiece's positions are 1 to 6 (--positions N for another count)"},
                    UsageCase{"--device nikon --emulate move 0",
                              "move 0: the nosepiece's positions are 1 to 6 (--positions N for another count)"},
                    UsageCase{"--device nikon --emulate move 007",
                              "move 007: the nosepiece's positions are 1 to 6 (--positions N for another count)"},
                    UsageCase{"--device turret --emulate move 99999999999",
                              "move 99999999999: the turret's positions are 1 to 4 (--positions N for another count)"},
                    UsageCase{"--device turret --emulate move 40x", "move 40x: move takes a position from 1 to 4, not '40x'"},
                    UsageCase{"--device turret --emulate --settle-ms 60001 get", "--settle-ms must be 0 to 60000 ms, not 60001"},
                    UsageCase{"--device turret --emulate --settle-ms -1 get", "--settle-ms must be 0 to 60000 ms, not -1"},
                    UsageCase{"--device turret --emulate --settle-ms 1s get", "--settle-ms takes a decimal number, not '1s'"},
                    UsageCase{"--device nikon --emulate --settle-ms 100 get",
                              "--settle-ms is for a changer that confirms nothing: the nosepiece confirms its moves"},
                    UsageCase{"--device nikon --emulate --answer-ms 49 get", "--answer-ms must be 50 to 60000 ms, not 49"},
                    UsageCase{"--device turret --emulate --answer-ms 200 get",
                              "--answer-ms is for a changer that reports its position: the turret reports nothing"},
                    UsageCase{"--device nikon --emulate set 2x", "set takes a decimal number, not '2x'"},
                    UsageCase{"--device nikon --emulate set 0x10", "set takes a decimal number, not '0x10'"},
                    UsageCase{"--device nikon --emulate set 2147483648", "set 2147483648 does not fit an int"},
                    UsageCase{"--device nikon --emulate set -2147483649", "set -2147483649 does not fit an int"},
                    UsageCase{"--device nikon --port 0x10 get", "--port takes a non-negative decimal number, not '0x10'"},
                    UsageCase{"--device nikon --port -3 get", "--port takes a non-negative decimal number, not '-3'"},
                    UsageCase{"--device nikon --port 99999999999 get", "--port 99999999999 does not fit an int"},
                    UsageCase{"--device nikon --emulate --wait-ms 1e3 get",
                              "--wait-ms takes a non-negative decimal number, not '1e3'"},
                    UsageCase{"--device floppy --port 3 get", "--device: floppy not in {KINDS}"},
                    UsageCase{"--device nikon --emulate --misbehave loud get",
                              "--misbehave: loud not in {silent,late,garbage}"},
                    // Each kind counts its positions as it numbers them: the nosepiece's
                    // SetPosition from 0, the others from 1.
                    UsageCase{"--device turret --emulate set 2 set 100",
                              "set 100: the turret's positions are 1 to 4 (--positions N for another count)"},
                    UsageCase{"--device turret --emulate set 0",
                              "set 0: the turret's positions are 1 to 4 (--positions N for another count)"},
                    UsageCase{"--device turret --emulate --positions 6 set 7",
                              "set 7: the turret's positions are 1 to 6 (--positions N for another count)"},
                    UsageCase{"--device nikon --emulate set -1",
                              "set -1: the nosepiece's positions are 0 to 5, its own 1 to 6 (--positions N for "
                              "another count)"},
                    UsageCase{"--device nikon --emulate set 6",
                              "set 6: the nosepiece's positions are 0 to 5, its own 1 to 6 (--positions N for "
                              "another count)"},
                    UsageCase{"--device dualtube set 3",
                              "set 3: the dual tube's positions are 1 to 2 (--positions N for another count)"},
                    UsageCase{"--device simulation set 7",
                              "set 7: the simulation's positions are 1 to 6 (--positions N for another count)"},
                    UsageCase{"--device simulation --positions 9999 set -2147483648",
                              "set -2147483648: the simulation's positions are 1 to 9999 (--positions N for "
                              "another count)"},
                    // Each kind's row says the most positions its command and answer can carry.
                    UsageCase{"--device turret --emulate --positions 1000 get", "--positions takes 1 to 999"},
                    UsageCase{"--device simulation --positions 10000 get", "--positions takes 1 to 9999"},
                    UsageCase{"--device nikon --emulate --positions 10 get", "--positions takes 1 to 9"}));

// A position the changer does not have is refused before the port is opened:
// the line's far end receives nothing of that run, and then exactly what a
// run that may send sends, from its first byte.
TEST(Tool, APositionOutOfRangeSendsNothing)
{
    // An emulated device on a pseudo-terminal stands at the far end, and the variable set next
    // makes COM67 lead to it, so the tool runs as it would on a real port.
    emulator::EmulatedTurret turret;
    setenv("OPTISWAP_COM67", turret.SlavePath().c_str(), 1);
    // The first operation is valid and the second is not. The whole line must be checked before
    // the port is opened; otherwise "set 2" would already have moved the turret.
    const Outcome refused = RunTool("--device turret --port 67 set 2 set 5");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    const Outcome allowed = RunTool("--device turret --port 67 --positions 5 set 5");
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    // The turret answers nothing, so the tool can end before the emulator has read its last
    // command. Without this wait Received could come up short.
    ASSERT_TRUE(turret.WaitUntilHandled(2, std::chrono::seconds(10)));
    std::vector<std::string> frames;
    for (const emulator::ReceivedFrame& frame : turret.Received())
        frames.push_back(frame.text);
    // One greeting, "mo", and one move. Anything sent by the refused run would stand before them,
    // since both runs used the same emulator.
    EXPECT_EQ(frames, (std::vector<std::string>{"mo", "xq##t5"}));

    emulator::EmulatedNosepiece nosepiece;
    setenv("OPTISWAP_COM68", nosepiece.SlavePath().c_str(), 1);
    // The nosepiece's set takes 0 to 5, so -1 is just below the range and 5, in the next run, is
    // the last one allowed.
    EXPECT_EQ(RunTool("--device nikon --port 68 set -1").status, 2);
    EXPECT_EQ(RunTool("--device nikon --port 68 set 5").status, 0);
    ASSERT_TRUE(nosepiece.WaitUntilHandled(1, std::chrono::seconds(10)));
    frames.clear();
    for (const emulator::ReceivedFrame& frame : nosepiece.Received())
        frames.push_back(frame.text);
    // SetPosition's 5 goes out as the device's own 6. There is no greeting before it: connecting
    // to a nosepiece sends nothing.
    EXPECT_EQ(frames, (std::vector<std::string>{"cRDC6"}));
}

// The tool's move of a turret, which answers nothing, lasts its settle time:
// with one longer than the emulated turret's moves, each step ends after the
// move it sent is over. (The C interface's test times the settle time itself.)
TEST(Tool, ATurretsMoveEndsAfterTheMoveItSent)
{
    emulator::TurretOptions options;
    // A third of the 300 ms settle time given below, so a tool that waits as told is well past the
    // move when it goes on.
    options.moveTime = std::chrono::milliseconds(100);
    emulator::EmulatedTurret turret(options);
    setenv("OPTISWAP_COM69", turret.SlavePath().c_str(), 1);
    const Outcome moved = RunTool("--device turret --port 69 --settle-ms 300 move 2 home");
    // Taken straight after the run, before the checks, so that their time does not count as time
    // the tool waited.
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(moved.out, "connect: ok\nmove 2: ok\nhome: ok\ndisconnect: ok\n");
    // Four frames in all: the greeting, the move and the two that homing sends. The indexes below
    // rely on this order.
    ASSERT_TRUE(turret.WaitUntilHandled(4, std::chrono::seconds(10)));
    const std::vector<emulator::ReceivedFrame> frames = turret.Received();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[1].text, "xq##t2");
    // From the move's frame to homing's first frame at least 100 ms must pass. Had the tool not
    // waited, the two would lie much closer together.
    EXPECT_GE(frames[2].at - frames[1].at, options.moveTime) << "home was sent once the move was over";
    // The same for the last command, which has no later frame to measure against: the end of the
    // run takes its place.
    EXPECT_GE(ended - frames[3].at, options.moveTime) << "the run waited for homing to be over";
    unsetenv("OPTISWAP_COM69");
}

TEST(Tool, ListsPortsWithTheMappingsInForce)
{
    setenv("OPTISWAP_COM63", "/dev/optiswap-test-port", 1);
    setenv("OPTISWAP_COM064", "/dev/not-a-mapping", 1);  // not the name COM64 looks up
    const Outcome outcome = RunTool("ports");
    unsetenv("OPTISWAP_COM63");
    unsetenv("OPTISWAP_COM064");
    EXPECT_EQ(outcome.status, 0);
    // The line break put in front lets the search demand the start of a line, even when the
    // mapping is the first line printed.
    EXPECT_NE(("\n" + outcome.out).find("\nCOM63   /dev/optiswap-test-port  (OPTISWAP_COM63)\n"), std::string::npos)
        << outcome.out;
    // The leading zero makes it another name, so the variable must not be listed as a mapping in
    // force.
    EXPECT_EQ(outcome.out.find("not-a-mapping"), std::string::npos) << outcome.out;
}

// Each line of --json output parsed as a script reads it, with its "ms" checked
// and taken out, to `ms` when given.
std::vector<nlohmann::json> JsonSteps(const std::string& out, std::vector<long long>* ms = nullptr)
{
    std::vector<nlohmann::json> steps;
    std::istringstream lines(out);
    // One JSON object a line. A line that does not parse throws out of the helper and fails the
    // test that called it.
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json step = nlohmann::json::parse(line);
        EXPECT_TRUE(step.is_object()) << line;
        // The time has to be there and be a whole number of 0 or more, but its value differs from
        // run to run, so it is checked here and erased below before the steps are compared.
        EXPECT_TRUE(step["ms"].is_number_unsigned()) << line;
        if (ms != nullptr)
            ms->push_back(step["ms"].get<long long>());
        step.erase("ms");
        steps.push_back(step);
    }
    // The last line must be complete too: a script reading line by line would otherwise wait for
    // its end.
    EXPECT_TRUE(out.empty() || out.back() == '\n');
    return steps;
}

TEST(Tool, JsonGivesEveryStepItsOutcomeAndReason)
{
    // A nosepiece slower than --wait-ms: the move it takes on is not confirmed in time.
    emulator::NosepieceOptions options;
    // Four times the --wait-ms of the run below, so a move that the nosepiece accepts still runs
    // out of time.
    options.moveTime = std::chrono::milliseconds(400);
    emulator::EmulatedNosepiece device(options);
    setenv("OPTISWAP_COM66", device.SlavePath().c_str(), 1);
    // "--positions 9" lets "set 8" through the tool's own check, so that the refusal comes from
    // the device, which has six. "set 2" is then accepted but too slow. The run thus has a
    // success, a refusal and a timeout.
    const Outcome outcome = RunTool("--json --device nikon --port 66 --wait-ms 100 --positions 9 get set 8 set 2");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "");
    std::vector<long long> ms;
    // A device's refusal is its own error number added to kDeviceRefused, here 2, so that it
    // cannot be taken for an error number of the port; a timeout carries the port's number. Only
    // get has a position.
    EXPECT_EQ(JsonSteps(outcome.out, &ms), (std::vector<nlohmann::json>{
                         {{"operation", "connect"}, {"ok", true}},
                         {{"operation", "get"}, {"ok", true}, {"position", 1}},
                         {{"operation", "set 8"},
                          {"ok", false},
                          {"error", CSerialLensChangeControl::kDeviceRefused + 2},
                          {"error_text", "refused by the device (error 2)"}},
                         {{"operation", "set 2"}, {"ok", false}, {"error", 1460}, {"error_text", "timed out"}},
                         {{"operation", "disconnect"}, {"ok", true}},
                     }))
        << outcome.out;
    // Fatal, because ms[3] below needs the five entries. Index 3 is "set 2", after connect, get
    // and "set 8".
    ASSERT_EQ(ms.size(), 5u);
    EXPECT_GE(ms[3], 100);  // the whole of --wait-ms
}

TEST(Tool, JsonCarriesTheTraceAndTheToolsOwnRefusals)
{
    // The turret shows both kinds of step that send nothing: get answers from the last position
    // sent, and forward is refused by the tool. With --trace each of them still carries "frames",
    // as an empty list.
    const Outcome turret = RunTool("--json --trace --device turret --emulate set 3 get forward");
    EXPECT_EQ(turret.status, 1);
    EXPECT_EQ(turret.err, "");
    using Frames = std::vector<std::string>;
    // The refusal has a null error since no device and no port gave a number; the text alone says
    // why. The failure stays in the JSON, so standard error is empty even though the exit status
    // is 1.
    EXPECT_EQ(JsonSteps(turret.out),
              (std::vector<nlohmann::json>{
                  {{"operation", "connect"}, {"ok", true}, {"frames", Frames{"COM1 -> mo\\r           6d 6f 0d"}}},
                  {{"operation", "set 3"},
                   {"ok", true},
                   {"frames", Frames{"COM1 -> xq##t3\\r       78 71 23 23 74 33 0d"}}},
                  {{"operation", "get"}, {"ok", true}, {"position", 3}, {"frames", Frames{}}},
                  {{"operation", "forward"},
                   {"ok", false},
                   {"error", nullptr},
                   {"error_text", "the turret cannot step"},
                   {"frames", Frames{}}},
                  {{"operation", "disconnect"}, {"ok", true}, {"frames", Frames{}}},
              }))
        << turret.out;

    // Takes away a mapping that the environment may hold, so that the port is sure to be missing.
    unsetenv("OPTISWAP_COM99");
    const Outcome missing = RunTool("--json --device nikon --port 99 get");
    EXPECT_EQ(missing.status, 1);
    // The failed connect carries a number, the get after it none, as it was never tried. There is
    // no disconnect step, since nothing was connected.
    EXPECT_EQ(JsonSteps(missing.out),
              (std::vector<nlohmann::json>{
                  {{"operation", "connect"}, {"ok", false}, {"error", 2}, {"error_text", "no such port"}},
                  {{"operation", "get"}, {"ok", false}, {"error", nullptr}, {"error_text", "not connected"}},
              }))
        << missing.out;
}

// The version is a string macro joined to the text when the test is compiled, so the tool must be
// built with the same value.
TEST(Tool, PrintsItsVersion)
{
    const Outcome outcome = RunTool("--version");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "optiswap " OPTISWAP_VERSION "\n");
}

// Every way of producing output must notice a failed write: steps as text and as JSON, the list of
// ports, both forms of help and the version. A script that redirects to a full disk then sees
// status 1 and not a false success.
TEST(Tool, OutputThatCannotBeWrittenFailsTheRun)
{
    const std::string tool = OPTISWAP_TOOL;
    for (const char* arguments :
         {"--device simulation get", "--json --device simulation get", "ports", "--help", "help", "--version"}) {
        // /dev/full takes the open but fails each write with "no space left", which needs no disk
        // to be filled.
        const int status = std::system((tool + " " + arguments + " >/dev/full 2>/dev/null").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << arguments << ": " << status;
    }
    // A reader that goes away at once: the tool is not killed, it disconnects and fails.
    char statusPath[] = "/tmp/optiswap_tool_test.XXXXXX";
    // The status goes through a file because a pipeline's own status is that of its last command,
    // here true, which says nothing of the tool.
    close(mkstemp(statusPath));
    ASSERT_EQ(std::system(("(" + tool + " --device nikon --emulate get get get get; echo $? >" + statusPath + ") | true")
                              .c_str()),
              0);
    std::ifstream status(statusPath);
    std::string code;
    status >> code;
    // Death by SIGPIPE would have left 141 here, 128 plus signal 13. A 1 shows that the tool
    // handled the closed pipe itself and came to a normal end.
    EXPECT_EQ(code, "1");
    unlink(statusPath);
}

// A nosepiece that takes 200 ms to move, driven back to back: each query
// reports the position the move before it reached.
TEST(Tool, ASlowNosepieceIsReportedWhereItIs)
{
    emulator::NosepieceOptions options;
    options.moveTime = std::chrono::milliseconds(200);
    emulator::EmulatedNosepiece device(options);
    setenv("OPTISWAP_COM61", device.SlavePath().c_str(), 1);
    // Each set waits for the device's confirmation, so the get right after it finds the new
    // position: "set 4" gives 5 and "set 1" gives 2. A set that returned early would let get
    // report the place the nosepiece was leaving. No --wait-ms is needed, the default being far
    // above 200 ms.
    const Outcome outcome = RunTool("--device nikon --port 61 set 4 get set 1 get get");
    EXPECT_EQ(outcome.out, "connect: ok\nset 4: ok\nget: 5\nset 1: ok\nget: 2\nget: 2\ndisconnect: ok\n");
    EXPECT_EQ(outcome.status, 0);
}

TEST(Tool, APortHeldElsewhereIsNamedAsSuch)
{
    emulator::EmulatedNosepiece device;
    setenv("OPTISWAP_COM62", device.SlavePath().c_str(), 1);
    CSerial holder;
    // The test process itself is the other program: it holds the port open through the library for
    // the whole run, and holder gives it up when the test ends.
    ASSERT_EQ(holder.Open(L"COM62"), 0);
    const Outcome outcome = RunTool("--device nikon --port 62 get");
    // The first line of a session is normally "connect: ok" on standard output; here the failure
    // moves it to standard error and nothing remains.
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "connect: failed (COM62: held by another program)\nget: failed (not connected)\n");
    EXPECT_EQ(outcome.status, 1);
}

TEST(Tool, HelpShowsEveryOptionAndOperationWithAnExample)
{
    const Outcome outcome = RunTool("--help");
    EXPECT_EQ(outcome.status, 0);
    // Fragments and not the whole text, so that the wording can change without the test while each
    // option, operation and default must stay mentioned.
    for (const char* word : {"--device KIND", "--port PORT", "--emulate", "--trace", "--json", "--misbehave HOW",
                             "--wait-ms MS", "default 5000", "--positions N", "--version", "set N", "get", "forward", "backward", "twice",
                             "home", "wait", "optiswap --device nikon --emulate --trace set 2 get"})
        EXPECT_NE(outcome.out.find(word), std::string::npos) << word;
    // Types by what they mean, not by how CLI11 stores them.
    for (const char* word : {"TEXT", "INT", "=5000", ":{"})
        EXPECT_EQ(outcome.out.find(word), std::string::npos) << word;

    // The word help is accepted in place of the option and must print the very same text to the
    // same stream.
    const Outcome helpCommand = RunTool("help");
    EXPECT_EQ(helpCommand.status, 0);
    EXPECT_EQ(helpCommand.out, outcome.out);
    EXPECT_EQ(helpCommand.err, "");
}

// Frames stand indented below their step, first what was sent, then what came back, each as
// readable text and as the bytes in hex. "set 2" shows as cRDC3, whose last digit before the CR is
// the byte 33, and get then reads the 3 back.
TEST(Tool, TracesEveryFrameUnderTheStepThatMadeIt)
{
    const Outcome outcome = RunTool("--device nikon --emulate --trace set 2 get");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out,
              "connect: ok\n"
              "set 2: ok\n"
              "  COM1 -> cRDC3\\r        63 52 44 43 33 0d\n"
              "  COM1 <- oRDC\\r\\n       6f 52 44 43 0d 0a\n"
              "get: 3\n"
              "  COM1 -> rRAR\\r         72 52 41 52 0d\n"
              "  COM1 <- aRAR3\\r\\n      61 52 41 52 33 0d 0a\n"
              "disconnect: ok\n");
}

TEST(Tool, AnUnwritableTraceFileIsAUsageError)
{
    // The folder does not exist, so the file cannot be created whatever rights the test runs with.
    setenv("OPTISWAP_TRACE", "/nonexistent/trace.log", 1);
    const Outcome outcome = RunTool("--device simulation get");
    unsetenv("OPTISWAP_TRACE");
    // Status 2 and no output: the trace file is opened before any step runs, and a run that could
    // not be traced as asked is not begun.
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "optiswap: OPTISWAP_TRACE: cannot write the trace to /nonexistent/trace.log (No such file "
                           "or directory)\nsee optiswap --help\n");
}

// OPTISWAP_TRACE=PATH: every frame on a plain pseudo-terminal port, with its
// time, its port and its direction.
TEST(Tool, TracesToTheFileTheEnvironmentNames)
{
    emulator::TurretOptions options;
    emulator::EmulatedTurret device(options);
    setenv("OPTISWAP_COM65", device.SlavePath().c_str(), 1);
    char tracePath[] = "/tmp/optiswap_trace.XXXXXX";
    // Creates the file and closes it at once; the tool opens it again by the name in the variable.
    close(mkstemp(tracePath));
    setenv("OPTISWAP_TRACE", tracePath, 1);
    const Outcome outcome = RunTool("--device turret --port 65 set 2 home");
    // Removed right after the run, since the programs started by later tests inherit this
    // process's environment.
    unsetenv("OPTISWAP_TRACE");
    EXPECT_EQ(outcome.status, 0);
    std::ifstream trace(tracePath);
    std::vector<std::string> frames;
    for (std::string line; std::getline(trace, line);) {
        // "2026-12-23 04:39:18.123456 COM65 -> ..."
        ASSERT_GT(line.size(), 27u) << line;
        // The stamp is 26 characters long, 10 for the date, one space, 8 for the time, a dot and 6
        // digits. So the dot stands at 19 and a space at 26, and the frame starts at 27. The size
        // check before it keeps these indexes inside the line.
        EXPECT_EQ(line[4], '-');
        EXPECT_EQ(line[19], '.');
        EXPECT_EQ(line[26], ' ');
        frames.push_back(line.substr(27));
    }
    unlink(tracePath);
    // Homing is two commands, "kl" and then "xq##gh", so a session of two operations leaves four
    // frames with the greeting. Nothing points back from the device, as the turret does not
    // answer.
    EXPECT_EQ(frames, (std::vector<std::string>{
                          "COM65 -> mo\\r           6d 6f 0d",
                          "COM65 -> xq##t2\\r       78 71 23 23 74 32 0d",
                          "COM65 -> kl\\r           6b 6c 0d",
                          "COM65 -> xq##gh\\r       78 71 23 23 67 68 0d",
                      }));
}

// One run of the emulator program that ends by itself, through help, the version or an error, so
// that no device is left running.
struct EmulatorCase {
    const char* arguments;
    int status;
    const char* out;  // what its output begins with
    const char* err;
};

// Apart from ToolSession because the output is compared by its beginning only.
class EmulatorProgram : public testing::TestWithParam<EmulatorCase> {};

TEST_P(EmulatorProgram, ExitsAsTheToolDoes)
{
    const EmulatorCase& c = GetParam();
    const Outcome outcome = RunProgram(OPTISWAP_EMU, c.arguments);
    EXPECT_EQ(outcome.status, c.status);
    // Cuts the output to the expected length before comparing. Help texts are long and only their
    // first words matter; an empty expectation therefore accepts any output, and the failure
    // message shows the whole of it.
    EXPECT_EQ(outcome.out.substr(0, std::string(c.out).size()), c.out) << outcome.out;
    EXPECT_EQ(outcome.err, c.err);
}

// Status 2 is for arguments that are wrong in themselves, such as "--com 0" or an instrument file
// whose changer is of another kind. Status 1 is for a run that was asked for correctly but cannot
// be set up, such as a Wine prefix that does not exist. The hint names the subcommand's own help
// when the subcommand found the fault.
INSTANTIATE_TEST_SUITE_P(
    Tool, EmulatorProgram,
    testing::Values(
        EmulatorCase{"--version", 0, "optiswap-emu " OPTISWAP_VERSION "\n", ""},
        EmulatorCase{"--help", 0, "Runs an emulated lens changer", ""},
        EmulatorCase{"nikon --help", 0, "Nikon nosepiece\n", ""},
        EmulatorCase{"", 2, "", "optiswap-emu: A subcommand is required\nsee optiswap-emu --help\n"},
        EmulatorCase{"nikon --com 0", 2, "",
                     "optiswap-emu: --com: takes a port number of 1 or more, not '0'\nsee optiswap-emu --help\n"},
        EmulatorCase{"nikon --com 0x3", 2, "",
                     "optiswap-emu: --com: takes a port number of 1 or more, not '0x3'\nsee optiswap-emu --help\n"},
        EmulatorCase{"turret --answer-ms 3", 2, "",
                     "optiswap-emu: The following arguments were not expected: 3 --answer-ms\nsee optiswap-emu --help\n"},
        EmulatorCase{"described", 1, "", "optiswap-emu: a described changer needs its description\n"},
        EmulatorCase{"nikon --instrument " OPTISWAP_EXAMPLES "/wheel.toml", 2, "",
                     "optiswap-emu: filters is a described changer, which nikon does not play\n"
                     "see optiswap-emu nikon --help\n"},
        EmulatorCase{"nikon --instrument " OPTISWAP_EXAMPLES "/microscope.toml", 2, "",
                     "optiswap-emu: --changer NAME picks one of " OPTISWAP_EXAMPLES "/microscope.toml's (objectives, "
                     "filters)\nsee optiswap-emu nikon --help\n"},
        EmulatorCase{"nikon --com 3 --wine-prefix /nonexistent", 1, "",
                     "optiswap-emu: cannot make /nonexistent/dosdevices/com3 (No such file or directory); is "
                     "/nonexistent a Wine prefix?\n"}));

TEST(Tool, EmulatorHelpShowsItsOptionsPlainlyWithExamples)
{
    // Two levels are checked: the general help with its examples, then that of one device with its
    // options and their defaults.
    const std::string help = RunProgram(OPTISWAP_EMU, "--help").out;
    for (const char* word : {"Examples:", "optiswap-emu nikon --com 3", "--wine-prefix", "Exit status"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
    const std::string nikon = RunProgram(OPTISWAP_EMU, "nikon --help").out;
    for (const char* word : {"--com N", "default 1", "--positions N", "default 6", "--move-ms MS", "--answer-ms MS"})
        EXPECT_NE(nikon.find(word), std::string::npos) << word;
    // The placeholder must be a word such as N or MS; INT would be the option parser's name for
    // the type.
    EXPECT_EQ(nikon.find("INT"), std::string::npos) << nikon;
}

// Stopped as a person or a script stops it, once it has said where it is.
TEST(Tool, EmulatorStoppedBySigtermExitsZero)
{
    // Starts the emulator in the background and polls its log for the "slave: " line, which tells
    // that it is up. The kill -0 test ends the loop also when the emulator has died, so a failed
    // start cannot hang the test. The final wait hands the emulator's own exit status to the
    // shell, and so to std::system.
    const std::string script = "log=$(mktemp); " + std::string(OPTISWAP_EMU) +
                               " turret --com 5 >\"$log\" & pid=$!;"
                               " until grep -q '^slave: ' \"$log\" || ! kill -0 $pid; do sleep 0.01; done;"
                               " rm -f \"$log\"; kill -TERM $pid; wait $pid";
    const int status = std::system(script.c_str());
    // Zero means that the emulator caught the signal and ended in order; had the signal killed it,
    // the shell would report 143, that is 128 plus 15.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The port a pseudo-terminal's peer has, by its path, and the trace names it so.
TEST(Tool, ReachesAPortByItsPath)
{
    emulator::EmulatedNosepiece device;
    // No variable is set here: the path itself serves as the port's name.
    const Outcome outcome = RunTool("--device nikon --port " + device.SlavePath() + " --trace get");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the output begins with the text. The rest of the frame's line is left out, as its padding is
    // not the point.
    EXPECT_EQ(outcome.out.rfind("connect: ok\nget: 1\n  " + device.SlavePath() + " -> rRAR\\r", 0), 0u) << outcome.out;
}

// A TCP port on this machine where nothing listens: the connection is refused.
TEST(Tool, ARefusedConnectionIsNamedAsSuch)
{
    // Finds a free port by asking the system for one: the zeroed address has port 0, bind then
    // picks a port, and getsockname reads back which.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = sockaddr_in();
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    // Closed without ever listening, so a connection to this port is refused at once and the test
    // needs no network beyond the loopback.
    close(listener);
    const std::string port = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const Outcome outcome = RunTool("--json --device nikon --port " + port + " get");
    EXPECT_EQ(outcome.status, 1);
    // The reason has a number and a text of its own, apart from a host that is not found or a port
    // that does not exist.
    EXPECT_EQ(JsonSteps(outcome.out),
              (std::vector<nlohmann::json>{
                  {{"operation", "connect"}, {"ok", false}, {"error", 1225}, {"error_text", "connection refused"}},
                  {{"operation", "get"}, {"ok", false}, {"error", nullptr}, {"error_text", "not connected"}},
              }))
        << outcome.out;
}

namespace {

// An instrument file in a folder of its own under the system's temporary one.
class InstrumentFile {
public:
    // Each instance gets a fresh folder, so several files can exist side by side in one test, all
    // with the same file name.
    explicit InstrumentFile(const std::string& text)
    {
        char folder[] = "/tmp/optiswap_instrument.XXXXXX";
        m_folder = mkdtemp(folder);
        m_path = m_folder + "/microscope.toml";
        // The stream is a temporary, closed and flushed at the end of the statement, so the tool
        // started next reads the complete text.
        std::ofstream(m_path) << text;
    }
    ~InstrumentFile()
    {
        // The file goes first, as rmdir removes only an empty folder.
        unlink(m_path.c_str());
        rmdir(m_folder.c_str());
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_folder;
    std::string m_path;
};

// Two kinds that differ in what matters to the tests: the nosepiece reports its position and
// counts set from 0, the turret reports nothing and counts from 1. Tests that use real ports must
// map COM71 and COM72 first; those with --emulate need not.
const char kTwoChangers[] = "[changers.objectives]\nkind = \"nikon\"\nport = \"71\"\n"
                            "labels = [\"4x\", \"10x\", \"20x\", \"40x\", \"60x oil\", \"100x oil\"]\n\n"
                            "[changers.filters]\nkind = \"turret\"\nport = \"72\"\npositions = 4\n"
                            "labels = [\"DAPI\", \"GFP\", \"RFP\", \"Cy5\"]\n";

// The texts alone, without the times. For a device that does not answer, wait until it has handled
// the expected count before calling this.
std::vector<std::string> FramesOf(const emulator::EmulatedDevice& device)
{
    std::vector<std::string> frames;
    for (const emulator::ReceivedFrame& frame : device.Received())
        frames.push_back(frame.text);
    return frames;
}

}

// Each changer of the file by its name, on its own port, a lens by its label
// or a position by SetPosition's number, as everywhere.
TEST(ToolInstrument, DrivesEachChangerByNameAndEachLensByLabel)
{
    // Both devices live for the whole test, so positions carry over from one run of the tool to
    // the next.
    emulator::EmulatedNosepiece nosepiece;
    emulator::EmulatedTurret turret;
    setenv("OPTISWAP_COM71", nosepiece.SlavePath().c_str(), 1);
    setenv("OPTISWAP_COM72", turret.SlavePath().c_str(), 1);
    const InstrumentFile file(kTwoChangers);

    // Mixes both ways of naming a position. The label 40x is the fourth, so position 4 is sent;
    // the number 1 is SetPosition's and counts from 0, so position 2 is sent, which is 10x.
    const Outcome objectives = RunTool("--instrument " + file.Path() + " --changer objectives set 40x get set 1 get");
    EXPECT_EQ(objectives.status, 0) << objectives.err;
    EXPECT_EQ(objectives.out, "connect: ok\nset 40x: ok\nget: 4 (40x)\nset 1: ok\nget: 2 (10x)\ndisconnect: ok\n");
    // The frames prove which position was asked for, apart from what the tool prints. Each get
    // adds one query.
    EXPECT_EQ(FramesOf(nosepiece), (std::vector<std::string>{"cRDC4", "rRAR", "cRDC2", "rRAR"}));

    const Outcome filters = RunTool("--instrument " + file.Path() + " --changer filters set GFP get");
    EXPECT_EQ(filters.status, 0) << filters.err;
    // GFP is the turret's second label. As the turret cannot confirm it, the note on the
    // position's origin shares the brackets with the label.
    EXPECT_EQ(filters.out,
              "connect: ok\nset GFP: ok\nget: 2 (GFP; the last position sent; the turret reports none)\ndisconnect: ok\n");
    // The tool does not hear when the turret has read a command, so the test waits for both
    // frames.
    ASSERT_TRUE(turret.WaitUntilHandled(2, std::chrono::seconds(10)));
    EXPECT_EQ(FramesOf(turret), (std::vector<std::string>{"mo", "xq##t2"}));

    // Both in one line each; the nosepiece is where the first run left it.
    const Outcome status = RunTool("--instrument " + file.Path() + " status");
    EXPECT_EQ(status.status, 0) << status.err;
    // The turret was moved by an earlier run, but each run remembers only what it sent itself, so
    // this one knows no position and prints -1, without a label.
    EXPECT_EQ(status.out, "objectives: 2 (10x)\nfilters: -1 (the last position sent; the turret reports none)\n");

    // In JSON the changer's name and the label are fields of their own, so a script need not take
    // the text in brackets apart.
    const Outcome json = RunTool("--instrument " + file.Path() + " --changer objectives --json get");
    ASSERT_EQ(json.status, 0) << json.err;
    std::istringstream lines(json.out);
    std::string line;
    std::getline(lines, line);  // connect
    std::getline(lines, line);
    const nlohmann::json get = nlohmann::json::parse(line);
    EXPECT_EQ(get["operation"], "get");
    EXPECT_EQ(get["changer"], "objectives");
    EXPECT_EQ(get["position"], 2);
    EXPECT_EQ(get["label"], "10x");
    // Cleared so that later tests do not inherit a mapping to pseudo-terminals that end with this
    // one.
    unsetenv("OPTISWAP_COM71");
    unsetenv("OPTISWAP_COM72");
}

// With --emulate every changer of the file gets its own emulated device, on
// COM1, COM2, ... in the file's order, with the file's count of positions.
TEST(ToolInstrument, EmulatesEveryChangerOfTheFile)
{
    const InstrumentFile file(kTwoChangers);
    const Outcome status = RunTool("--instrument " + file.Path() + " --emulate --trace status");
    EXPECT_EQ(status.status, 0) << status.err;
    // The port numbers come from the order in the file, not from its port entries, 71 and 72. The
    // turret's only frame is the greeting sent on connecting, listed under its status line.
    EXPECT_EQ(status.out, "objectives: 1 (4x)\n"
                          "  COM1 -> rRAR\\r         72 52 41 52 0d\n"
                          "  COM1 <- aRAR1\\r\\n      61 52 41 52 31 0d 0a\n"
                          "filters: -1 (the last position sent; the turret reports none)\n"
                          "  COM2 -> mo\\r           6d 6f 0d\n");
    // The single quotes are for the shell: the label holds a space and must reach the tool as one
    // word.
    const Outcome last = RunTool("--instrument " + file.Path() + " --emulate --changer objectives set '100x oil' get");
    EXPECT_EQ(last.out, "connect: ok\nset 100x oil: ok\nget: 6 (100x oil)\ndisconnect: ok\n") << last.err;
    // The same 2 that set would take for the third position means the second here, since move
    // counts as the changer does: the result is 10x.
    const Outcome moved =
        RunTool("--instrument " + file.Path() + " --emulate --changer objectives move '60x oil' get move 2 get");
    EXPECT_EQ(moved.out, "connect: ok\nmove 60x oil: ok\nget: 5 (60x oil)\nmove 2: ok\nget: 2 (10x)\ndisconnect: ok\n")
        << moved.err;
}

// What cannot run is a usage error before anything is connected.
TEST(ToolInstrument, RefusesWhatCannotRun)
{
    // One good file and three for special cases: a label given twice, a count above what the kind
    // can carry, and a single changer that needs no name.
    const InstrumentFile file(kTwoChangers);
    const InstrumentFile bad("[changers.a]\nkind = \"nikon\"\nport = \"3\"\nlabels = [\"x\", \"x\"]\n");
    const InstrumentFile many("[changers.objectives]\nkind = \"nikon\"\nport = \"3\"\npositions = 12\n");
    const InstrumentFile one("[changers.lone]\nkind = \"simulation\"\nlabels = [\"a\", \"b\"]\n");
    const std::string f = " --instrument " + file.Path();
    const struct {
        std::string arguments;
        std::string reason;
    } cases[] = {
        {" --instrument " + bad.Path() + " status", bad.Path() + ":4: changer \"a\": label \"x\" appears twice"},
        {" --instrument " + many.Path() + " get", many.Path() + ":1: changer \"objectives\": the nosepiece has at most 9 positions"},
        {f + " get", file.Path() + " has 2 changers: --changer NAME picks one (objectives, filters)"},
        {f + " --changer eyepiece get", "--changer: " + file.Path() + " has no changer 'eyepiece' (objectives, filters)"},
        {f + " --changer filters set UV", "set UV: filters has no label 'UV' (DAPI, GFP, RFP, Cy5)"},
        {f + " --changer filters set 5", "set 5: the turret's positions are 1 to 4 (--positions N for another count)"},
        {f + " --changer filters move UV", "move UV: filters has no label 'UV' (DAPI, GFP, RFP, Cy5)"},
        {f + " --changer objectives move 7", "move 7: the nosepiece's positions are 1 to 6 (--positions N for another count)"},
        {f + " --changer filters --settle-ms 5 get", "--settle-ms excludes --instrument"},
        {f + " --device nikon get", "--device excludes --instrument"},
        {f + " --changer filters --positions 6 get", "--positions excludes --instrument"},
        {f + " status get", "'status' takes no operations"},
        {" --device nikon --emulate status", "'status' needs --instrument FILE"},
        {" --device nikon --emulate --changer x get", "--changer requires --instrument"},
    };
    // The same frame as for any usage error, so a file's error reads like an option's.
    for (const auto& c : cases) {
        const Outcome outcome = RunTool(c.arguments);
        EXPECT_EQ(outcome.status, 2) << c.arguments;
        EXPECT_EQ(outcome.out, "") << c.arguments;
        EXPECT_EQ(outcome.err, "optiswap: " + c.reason + "\nsee optiswap --help\n") << c.arguments;
    }
    // One changer needs no --changer; a number keeps SetPosition's meaning.
    const Outcome lone = RunTool(" --instrument " + one.Path() + " set b set 1 get");
    // The label b and the number 1 are both taken, and the simulation confirms each step with a
    // plain ok, having no position to print.
    EXPECT_EQ(lone.out, "connect: ok\nset b: ok\nset 1: ok\nget: ok\ndisconnect: ok\n") << lone.err;
}

// A nosepiece that answers its query 120 ms late, past its kind's 50 ms: an
// answer time from the file or the command line lets the tool read it.
TEST(ToolInstrument, WaitsTheAnswerTimeItIsGiven)
{
    // One device serves all three cases below. Its delay of 120 ms lies between the 50 ms the kind
    // waits by itself and the 200 ms that the first two cases allow.
    emulator::NosepieceOptions options;
    options.answerDelay = std::chrono::milliseconds(120);
    emulator::EmulatedNosepiece nosepiece(options);
    setenv("OPTISWAP_COM75", nosepiece.SlavePath().c_str(), 1);
    const InstrumentFile given("[changers.objectives]\nkind = \"nikon\"\nport = \"75\"\nanswer-ms = 200\n");
    const InstrumentFile kinds("[changers.objectives]\nkind = \"nikon\"\nport = \"75\"\n");
    // The first two cases give the same time by different ways, the file and the option. The third
    // gives none and must time out, which shows that the delay really is past the kind's own
    // limit.
    const struct {
        std::string arguments;
        const char* out;
        const char* err;
        int status;
    } cases[] = {
        {"--instrument " + given.Path(), "connect: ok\nget: 1\ndisconnect: ok\n", "", 0},
        {"--device nikon --port 75 --answer-ms 200", "connect: ok\nget: 1\ndisconnect: ok\n", "", 0},
        {"--instrument " + kinds.Path(), "connect: ok\ndisconnect: ok\n", "get: failed (COM75: timed out)\n", 1},
    };
    // Grows by one query a case, because the device's record is never cleared between the runs.
    std::vector<std::string> sent;
    for (const auto& c : cases) {
        const Outcome outcome = RunTool(c.arguments + " get");
        EXPECT_EQ(outcome.out, c.out) << c.arguments;
        EXPECT_EQ(outcome.err, c.err) << c.arguments;
        EXPECT_EQ(outcome.status, c.status) << c.arguments;
        // Its late answer written before the next case opens the line.
        sent.push_back("rRAR");
        // The timed out run ends before its answer is written. Going on at once could let that
        // answer arrive in the next run's session and be taken for its own.
        ASSERT_TRUE(nosepiece.WaitUntilHandled(sent.size(), std::chrono::seconds(10))) << c.arguments;
        EXPECT_EQ(FramesOf(nosepiece), sent) << c.arguments;
    }
    unsetenv("OPTISWAP_COM75");
}

namespace {

// The whole of a file.
std::string ReadAll(const std::string& path)
{
    // A file that cannot be opened gives an empty text, so a missing file shows as a failed
    // comparison.
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// The tool started on its own, its output going to files, so that a test
// can signal it while it runs.
class RunningTool {
public:
    // RunProgram returns only after the program has ended; this class splits that into a start, a
    // signal and an end. Finish must be called once, as the destructor removes the files but does
    // not wait for the process.
    explicit RunningTool(const std::string& arguments)
    {
        close(mkstemp(m_outPath));
        close(mkstemp(m_errPath));
        // With exec the shell turns into the tool and keeps its process number, so m_pid is the
        // tool itself. Without it the signal would reach the shell and leave the tool running.
        const std::string command = "exec " + std::string(OPTISWAP_TOOL) + " " + arguments + " >" + m_outPath +
                                    " 2>" + m_errPath;
        m_pid = fork();
        if (m_pid == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            // Reached only when the shell cannot be started. _exit ends the child without running
            // the test program's own exit handlers a second time.
            _exit(127);
        }
    }
    ~RunningTool()
    {
        unlink(m_outPath);
        unlink(m_errPath);
    }

    void Signal(int signal) const { kill(m_pid, signal); }

    // Waits for its end.
    Outcome Finish() const
    {
        int status = 0;
        // Blocks until the tool is gone, so both files are complete when they are read.
        waitpid(m_pid, &status, 0);
        // A tool that the signal kills outright gives -1 here. The 130 and its like in the table
        // are therefore statuses the tool returned by its own exit.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(m_outPath), ReadAll(m_errPath)};
    }

private:
    // Room for the 30 characters of the name and the closing zero. mkstemp writes over the six X
    // in place, so this cannot be a constant.
    char m_outPath[31] = "/tmp/optiswap_tool_test.XXXXXX";
    char m_errPath[31] = "/tmp/optiswap_tool_test.XXXXXX";
    pid_t m_pid = -1;
};

// The frames a device receives, as its tracer hands them over, for a test to wait for.
class FramesSeen {
public:
    // The returned function points back to this object, so the object must outlive the device that
    // calls it: declare it before the device.
    emulator::Tracer Tracer()
    {
        return [this](emulator::Direction direction, const std::string& bytes) {
            // Answers are dropped, so that a test waits only for what the tool has sent.
            if (direction != emulator::Direction::kToDevice)
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_frames.push_back(bytes);
            m_arrived.notify_all();
        };
    }

    // False when `frame` did not come within 10 s.
    bool WaitFor(const std::string& frame)
    {
        // Looks at the whole list and not just the newest frame, so a frame that came before the
        // call counts as well. The predicate also covers wake-ups without a new frame.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(m_frames.begin(), m_frames.end(), frame) != m_frames.end();
        });
    }

private:
    // Guards m_frames, which the tracer fills while the test's own thread waits on it.
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::string> m_frames;
};

// One signal, the operations it interrupts and what the tool must print before it exits. Each case
// has to contain "set 2", as the test waits for that command's frame before it sends the signal.
struct StopCase {
    const char* name;
    int signal;
    const char* arguments;  // after the port
    const char* out;
    const char* err;
    int status;
};

// Groups the cases by signal; the devices are made in the test body, anew for each case.
class ToolStop : public testing::TestWithParam<StopCase> {};

}

// Stopped once its move is on the line, in a move that takes far longer
// than the test may: the wait is cut, the step printed as interrupted, the
// rest not begun, the changer disconnected and its line left free.
TEST_P(ToolStop, CutsTheStepDisconnectsAndExitsWithTheSignal)
{
    const StopCase& c = GetParam();
    FramesSeen frames;
    emulator::NosepieceOptions options;
    // Together with --wait-ms 120000 this rules out other endings: neither the move nor the
    // timeout can come before the signal does.
    options.moveTime = std::chrono::seconds(60);
    options.tracer = frames.Tracer();
    emulator::EmulatedNosepiece device(options);
    setenv("OPTISWAP_COM73", device.SlavePath().c_str(), 1);
    const RunningTool tool("--device nikon --port 73 --wait-ms 120000 " + std::string(c.arguments));
    // Proves that the move is under way, where a fixed pause would only make it likely. The CR is
    // part of the text because the tracer hands over raw bytes, while the device's list of
    // received frames leaves it out.
    ASSERT_TRUE(frames.WaitFor("cRDC3\r"));
    tool.Signal(c.signal);
    const Outcome outcome = tool.Finish();
    EXPECT_EQ(outcome.status, c.status);
    // An expectation that starts with a brace is JSON. Both sides then go through JsonSteps, which
    // takes out the "ms" values, so the zeros in the table are only placeholders.
    if (std::string(c.out).rfind("{", 0) == 0) {
        EXPECT_EQ(JsonSteps(outcome.out), JsonSteps(c.out)) << outcome.out;
    } else {
        EXPECT_EQ(outcome.out, c.out);
    }
    EXPECT_EQ(outcome.err, c.err);
    // A second run can open the port and gets its answer, so the interrupted one left neither a
    // lock nor the device in a state that blocks it.
    EXPECT_EQ(RunTool("--device nikon --port 73 home").out, "connect: ok\nhome: ok\ndisconnect: ok\n");
    unsetenv("OPTISWAP_COM73");
}

// The status is 128 plus the signal's number, as shells report it: 130 for SIGINT (2), 143 for
// SIGTERM (15), 129 for SIGHUP (1). The interrupted step counts as failed, so its line goes to
// standard error, or stays in the JSON with a null error; the steps after it do not appear at all.
INSTANTIATE_TEST_SUITE_P(
    Tool, ToolStop,
    testing::Values(
        StopCase{"CtrlC", SIGINT, "set 2 get", "connect: ok\ndisconnect: ok\n", "set 2: interrupted\n", 130},
        StopCase{"Sigterm", SIGTERM, "set 2 get", "connect: ok\ndisconnect: ok\n", "set 2: interrupted\n", 143},
        StopCase{"HangUp", SIGHUP, "get set 2 wait", "connect: ok\nget: 1\ndisconnect: ok\n", "set 2: interrupted\n",
                 129},
        StopCase{"Json", SIGINT, "--json set 2 get",
                 "{\"operation\":\"connect\",\"ok\":true,\"ms\":0}\n"
                 "{\"operation\":\"set 2\",\"ok\":false,\"error\":null,\"error_text\":\"interrupted\",\"ms\":0}\n"
                 "{\"operation\":\"disconnect\",\"ok\":true,\"ms\":0}\n",
                 "", 130}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

namespace {

// Bytes no shell quoting of popen's sh can carry: printf makes them.
const char kTitleAndClear[] = "\"$(printf '\\033]0;title\\007\\033[2J')\"";
// The same text as the tool must show it: each control byte as a backslash, an x and two hex
// digits, the printable rest untouched.
const char kShownTitleAndClear[] = "\\x1b]0;title\\x07\\x1b[2J";

// Every byte of the output the tool made: line ends, and no other control
// character, C1's (U+0080 to U+009F, C2 80 to C2 9F in UTF-8) included.
void ExpectNoControlCharacter(const Outcome& outcome)
{
    // Walks both streams byte by byte. In UTF-8 a C1 control is C2 followed by a byte below A0, so
    // the pair C2 9B is caught, while C2 B5, the micro sign, passes. DEL (7F) is a control
    // character above the space and needs its own test.
    for (const std::string* text : {&outcome.out, &outcome.err})
        for (std::size_t i = 0; i < text->size(); ++i) {
            const unsigned char c = static_cast<unsigned char>((*text)[i]);
            const bool c1 = c == 0xC2 && i + 1 < text->size() && static_cast<unsigned char>((*text)[i + 1]) < 0xA0;
            EXPECT_TRUE((c == '\n' || c >= 0x20) && c != 0x7F && !c1) << *text;
        }
}

}

// Text from outside (a port's name, an operation's word, what the system
// says of a port, an instrument file's labels) is shown with its control
// characters escaped: none of them reaches the terminal.
TEST(Tool, ShowsOutsideTextEscaped)
{
    const std::string title = kTitleAndClear;
    const std::string shown = kShownTitleAndClear;
    // The mapping's target holds a real escape byte; it is used further down, in the list of
    // ports.
    setenv("OPTISWAP_COM63", "/dev/\033[2J", 1);
    // Each row brings the same hostile text in by another way, a port's name, a position and an
    // operation. The second row tells bytes apart: C2 9B and FF must be escaped, while the valid
    // character C2 B5 right after them must come through as it is.
    const struct {
        std::string arguments;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {"--device nikon --port " + title + " get", "",
         "connect: failed (" + shown + ": invalid port name)\nget: failed (not connected)\n", 1},
        // C1 controls, a byte of no UTF-8 character; other characters as they are.
        {"--device nikon --port \"$(printf 'x\\302\\233\\377\\302\\265')\" get", "",
         "connect: failed (x\\xc2\\x9b\\xff\302\265: invalid port name)\nget: failed (not connected)\n", 1},
        {"--device nikon --emulate set " + title, "",
         "optiswap: set takes a decimal number, not '" + shown + "'\nsee optiswap --help\n", 2},
        {"--device nikon --emulate " + title, "", "optiswap: no operation '" + shown + "'\nsee optiswap --help\n", 2},
    };
    for (const auto& c : cases) {
        const Outcome outcome = RunTool(c.arguments);
        EXPECT_EQ(outcome.out, c.out) << c.arguments;
        EXPECT_EQ(outcome.err, c.err) << c.arguments;
        EXPECT_EQ(outcome.status, c.status) << c.arguments;
    }
    const Outcome ports = RunTool("ports");
    unsetenv("OPTISWAP_COM63");
    // The path from the environment is escaped as well, although the tool did not get it as an
    // argument.
    EXPECT_NE(ports.out.find("\nCOM63   /dev/\\x1b[2J  (OPTISWAP_COM63)\n"), std::string::npos) << ports.out;
    ExpectNoControlCharacter(ports);
}

// Labels that would retitle the window, clear the screen, or do so by C1's
// CSI: in a line escaped, in JSON as the escapes that give them back.
TEST(ToolInstrument, ShowsLabelsEscaped)
{
    // The escapes are TOML's own, so the file is plain text and the control characters only come
    // into being when the reader parses it.
    const InstrumentFile file("[changers.objectives]\nkind = \"nikon\"\n"
                              "labels = [\"\\u001b]0;title\\u0007\", \"\\u001b[2J\", \"\\u009b2J\"]\n");
    // The shell's printf makes the real bytes ESC [ 2 J, so the argument equals the second label
    // and has to be found by it.
    const Outcome text = RunTool("--instrument " + file.Path() + " --emulate set \"$(printf '\\033[2J')\" get");
    ExpectNoControlCharacter(text);
    // The octal pair 302 233 is U+009B in UTF-8, so this names the third label. An octal escape
    // ends after three digits, which keeps the 2 of 2J apart.
    const Outcome json = RunTool("--instrument " + file.Path() + " --emulate --json set \"$(printf '\\302\\2332J')\" get");
    ExpectNoControlCharacter(json);
    if (text.status == 2)
        return;  // a reader that refuses such labels: its line is escaped too
    EXPECT_EQ(text.out, "connect: ok\nset \\x1b[2J: ok\nget: 2 (\\x1b[2J)\ndisconnect: ok\n") << text.err;
    // Checked in the raw line, before parsing: the control character must be written as an escape
    // there, not as its two bytes.
    EXPECT_NE(json.out.find("\"label\":\"\\u009b2J\""), std::string::npos) << json.out;
    const std::vector<nlohmann::json> steps = JsonSteps(json.out);
    // Fatal, as the next lines index the steps: connect, set, get, disconnect.
    ASSERT_EQ(steps.size(), 4u) << json.out;
    // Once parsed, the escape gives back the very label, so a script can use it for the next
    // command.
    EXPECT_EQ(steps[1]["operation"], "set \u009b2J");
    EXPECT_EQ(steps[2]["label"], "\u009b2J");
}

namespace {

// A five-position filter wheel, the test's own, on a pseudo-terminal: "M<n>"
// CR is answered "OK" CR LF, or "E2" CR LF for a position it does not have,
// "P?" CR with "P<n>" CR LF, anything else with "E1". It keeps every byte it
// is sent, and the line's settings as they were when its first command came.
class Wheel {
public:
    // Starts serving at once. The thread uses the other members, so m_thread has to stay the last
    // one declared: members are built in that order, and the rest must exist before Serve runs.
    Wheel() : m_thread([this] { Serve(); }) {}
    ~Wheel()
    {
        // The flag is seen after at most one poll of 20 ms or one short sleep, so the join does
        // not take long. It must happen before the members go, as the thread still uses them.
        m_stopping = true;
        m_thread.join();
    }

    const std::string& SlavePath() const { return m_terminal.SlavePath(); }

    // Waits until exactly `expected` has come, and says what came.
    std::string WaitReceived(const std::string& expected)
    {
        // Waits for the length and returns everything there is, so wrong or surplus bytes show in
        // the caller's comparison. An empty expectation returns at once, and after 10 s it returns
        // what has come so far.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived.wait_for(lock, std::chrono::seconds(10), [&] { return m_received.size() >= expected.size(); });
        return m_received;
    }
    std::string TakeReceived()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Empties the record, so that the next run is compared with its own bytes only. It also
        // makes the next command count as a first one, at which Serve notes the line's settings
        // again.
        return std::exchange(m_received, "");
    }
    termios Line()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_line;
    }

private:
    void Serve()
    {
        std::string pending;
        while (!m_stopping) {
            // The short timeout is there for the stop flag: a blocking read would keep the thread
            // from ever looking at it.
            pollfd master{m_terminal.Master(), POLLIN, 0};
            char chunk[256];
            const ssize_t got = poll(&master, 1, 20) > 0 ? read(m_terminal.Master(), chunk, sizeof chunk) : 0;
            if (got <= 0) {
                if (got < 0)
                    usleep(10000);  // no slave open: nobody to answer
                continue;
            }
            pending.append(chunk, static_cast<std::size_t>(got));
            // A read may end in the middle of a command or bring several. Only text up to a CR is
            // taken as a command; what follows the last CR stays in pending for the next read.
            for (std::size_t end; (end = pending.find('\r')) != std::string::npos; pending.erase(0, end + 1)) {
                const std::string command = pending.substr(0, end);
                int wanted = 0;
                std::string answer = "E1\r\n";
                if (command == "P?") {
                    answer = "P" + std::to_string(m_position) + "\r\n";
                } else if (command.size() > 1 && command[0] == 'M' && emulated::ParseInteger(command.substr(1), wanted)) {
                    // Position 6 is answered "E2" and leaves the wheel where it was; 3 is answered
                    // "OK" and taken at once, as this wheel needs no time to move.
                    answer = wanted >= 1 && wanted <= 5 ? "OK\r\n" : "E2\r\n";
                    m_position = wanted >= 1 && wanted <= 5 ? wanted : m_position;
                }
                {
                    // The command is recorded before its answer is written. A tool that has its
                    // answer has therefore left its bytes here already, and a test may look as
                    // soon as the tool ends.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    if (m_received.empty())
                        tcgetattr(m_terminal.Master(), &m_line);
                    m_received += command + "\r";
                }
                m_arrived.notify_all();
                WriteAll(m_terminal.Master(), answer.data(), answer.size());
            }
        }
    }

    PseudoTerminal m_terminal{PseudoTerminal::kRaw};
    // Set by the test's thread and read by the wheel's without the mutex, hence atomic.
    std::atomic<bool> m_stopping{false};
    // Used by the serving thread alone, so it needs no lock.
    int m_position = 1;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::string m_received;
    termios m_line{};
    std::thread m_thread;
};

// The wheel's instrument file: `positions` (the wheel has 5) on `port`.
std::string WheelFile(const std::string& port, int positions)
{
    // The protocol section describes the wheel above in the file's terms. The count is a parameter
    // so that a file can claim a sixth position: the tool then lets "move 6" through and the
    // wheel's own refusal can be tested.
    return "[changers.filters]\nkind = \"described\"\nport = \"" + port + "\"\npositions = " +
           std::to_string(positions) +
           "\nlabels = [\"open\", \"DAPI\", \"GFP\", \"RFP\", \"Cy5\"]\n\n"
           "[changers.filters.protocol]\nline = \"19200 8N1\"\nend = \"\\r\"\nanswer-end = \"\\r\\n\"\n"
           "move = \"M{n}\"\nmoved = \"OK\"\nrefused = \"E{e}\"\nquery = \"P?\"\nposition = \"P{n}\"\n";
}

// One run of the tool and the bytes it must put on the line, greeting or none included.
struct WheelCase {
    const char* operations;
    const char* out;
    const char* err;
    int status;
    const char* sent;  // what the wheel receives
};

}

// A changer described only in the file, moved by label through the tool,
// refused with its device's error number, its line set as described.
TEST(ToolInstrument, DrivesADescribedWheelByLabel)
{
    Wheel wheel;
    setenv("OPTISWAP_COM74", wheel.SlavePath().c_str(), 1);
    // Six positions against the wheel's five, so that position 6 passes the tool's check and fails
    // at the device.
    const InstrumentFile file(WheelFile("74", 6));
    const WheelCase cases[] = {
        {"move GFP get", "connect: ok\nmove GFP: ok\nget: 3 (GFP)\ndisconnect: ok\n", "", 0, "M3\rP?\r"},
        {"move 6 get", "connect: ok\nget: 3 (GFP)\ndisconnect: ok\n", "move 6: refused by the device (error 2)\n", 1,
         "M6\rP?\r"},
        {"set 1 get wait", "connect: ok\nset 1: ok\nget: 1 (open)\nwait: ok\ndisconnect: ok\n", "", 0, "M1\rP?\r"},
        {"forward", "connect: ok\ndisconnect: ok\n", "forward: failed (the changer cannot step)\n", 1, ""},
    };
    // The cases share one wheel and build on each other: the refused "move 6" of the second leaves
    // it at 3, where the first had put it, and its get must say so. A described changer's set
    // counts from 1, as "set 1" sends M1, and wait sends nothing. The record is emptied after each
    // case.
    for (const WheelCase& c : cases) {
        const Outcome outcome = RunTool("--instrument " + file.Path() + " " + c.operations);
        EXPECT_EQ(outcome.out, c.out) << c.operations;
        EXPECT_EQ(outcome.err, c.err) << c.operations;
        EXPECT_EQ(outcome.status, c.status) << c.operations;
        EXPECT_EQ(wheel.WaitReceived(c.sent), c.sent) << c.operations;
        wheel.TakeReceived();
    }
    const termios line = wheel.Line();
    // The settings come from the last run that sent something. "19200 8N1" must show as that speed
    // and, in the control flags, as eight data bits with parity and the second stop bit off.
    EXPECT_EQ(cfgetospeed(&line), B19200);
    EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), static_cast<tcflag_t>(CS8));

    // The label is the fifth, so M5 goes out, and the step is reported under the label as it was
    // typed.
    const Outcome json = RunTool("--instrument " + file.Path() + " --json move Cy5");
    ASSERT_EQ(json.status, 0) << json.err;
    std::istringstream steps(json.out);
    std::string step;
    std::getline(steps, step);  // connect
    std::getline(steps, step);
    const nlohmann::json moved = nlohmann::json::parse(step);
    EXPECT_EQ(moved["operation"], "move Cy5");
    EXPECT_EQ(moved["changer"], "filters");
    EXPECT_EQ(moved["ok"], true);
    EXPECT_EQ(wheel.WaitReceived("M5\r"), "M5\r");
    unsetenv("OPTISWAP_COM74");
}

// The same file with --emulate: a device made from its description, in the
// process; and optiswap-emu's, on a pseudo-terminal, refusing what it has not.
TEST(ToolInstrument, EmulatesADescribedWheelFromItsDescription)
{
    const InstrumentFile file(WheelFile("74", 5));
    const Outcome moved = RunTool("--instrument " + file.Path() + " --emulate --trace move GFP get");
    EXPECT_EQ(moved.status, 0) << moved.err;
    // The emulated device is built from the same description the tool speaks, so its answers
    // follow the file: "OK" for moved and "P3" for the query, each with the CR LF of answer-end.
    EXPECT_EQ(moved.out, "connect: ok\n"
                         "move GFP: ok\n"
                         "  COM1 -> M3\\r           4d 33 0d\n"
                         "  COM1 <- OK\\r\\n         4f 4b 0d 0a\n"
                         "get: 3 (GFP)\n"
                         "  COM1 -> P?\\r           50 3f 0d\n"
                         "  COM1 <- P3\\r\\n         50 33 0d 0a\n"
                         "disconnect: ok\n");

    const Outcome garbled = RunTool("--instrument " + file.Path() + " --emulate --misbehave garbage move 2");
    EXPECT_EQ(garbled.out, "connect: ok\ndisconnect: ok\n");
    EXPECT_EQ(garbled.err, "move 2: failed (COM1: unreadable answer)\n");

    // The same wheel described with six positions and on another port; the emulator below plays
    // the file with five, so the two disagree about position 6 on purpose.
    const InstrumentFile six(WheelFile("75", 6));
    // Runs both programs against each other. The shell waits for the emulator's "slave: " line,
    // takes the path after it as COM75 and runs the tool on that. The tool's status is saved
    // first, because the clean-up that follows would replace it, and becomes the script's own at
    // the end.
    const std::string script = "log=$(mktemp); " + std::string(OPTISWAP_EMU) + " described --instrument " +
                               file.Path() + " >\"$log\" & pid=$!;"
                               " until grep -q '^slave: ' \"$log\" || ! kill -0 $pid; do sleep 0.01; done;"
                               " export OPTISWAP_COM75=$(sed -n 's/^slave: //p' \"$log\"); " +
                               OPTISWAP_TOOL + " --instrument " + six.Path() + " move Cy5 move 6; status=$?;"
                               " rm -f \"$log\"; kill -TERM $pid; wait $pid; exit $status";
    // The brackets make the script one command, so the redirection that RunProgram appends covers
    // both programs and not just the last word.
    const Outcome served = RunProgram("(" + script + ")", "");
    EXPECT_EQ(served.out, "connect: ok\nmove Cy5: ok\ndisconnect: ok\n");
    EXPECT_EQ(served.err, "move 6: refused by the device (error 2)\n");
    // The 1 is the tool's, for its refused step; the emulator's status after SIGTERM is not looked
    // at here.
    EXPECT_EQ(served.status, 1);
}
