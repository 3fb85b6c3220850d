// The optiswap program as a user runs it: its output lines and exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome RunTool(const std::string& arguments)
{
    char errPath[] = "/tmp/optiswap_tool_test.XXXXXX";
    const int errFd = mkstemp(errPath);
    close(errFd);
    Outcome outcome;
    FILE* pipe = popen((std::string(OPTISWAP_TOOL) + " " + arguments + " 2>" + errPath).c_str(), "r");
    char chunk[256];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        outcome.out.append(chunk, got);
    const int status = pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ostringstream err;
    err << std::ifstream(errPath).rdbuf();
    outcome.err = err.str();
    unlink(errPath);
    return outcome;
}

struct SessionCase {
    const char* name;
    const char* arguments;
    const char* out;
    int status;
};

class ToolSession : public testing::TestWithParam<SessionCase> {};

}

TEST_P(ToolSession, PrintsOneLinePerStep)
{
    const SessionCase& c = GetParam();
    unsetenv("OPTISWAP_COM99");  // so that COM99 is a port that is not there
    const Outcome outcome = RunTool(c.arguments);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Tool, ToolSession,
    testing::Values(
        SessionCase{"NikonSetAndGet", "--device nikon --emulate set 2 get",
                    "connect: ok\nset 2: ok\nget: 3\ndisconnect: ok\n", 0},
        SessionCase{"NikonSteps", "--device nikon --emulate forward get backward get home",
                    "connect: ok\nforward: ok\nget: 2\nbackward: ok\nget: 6\nhome: ok\ndisconnect: ok\n", 0},
        SessionCase{"SilentNikon", "--device nikon --emulate --misbehave silent get set 1",
                    "connect: ok\nget: failed\nset 1: ok\ndisconnect: ok\n", 1},
        SessionCase{"GarbledNikon", "--device nikon --emulate --misbehave garbage get",
                    "connect: ok\nget: failed\ndisconnect: ok\n", 1},
        SessionCase{"Turret", "--device turret --emulate get set -1 get forward home",
                    "connect: ok\nget: -1\nset -1: ok\nget: -1\nforward: failed\nhome: ok\ndisconnect: ok\n", 1},
        SessionCase{"Simulation", "--device simulation --emulate set 2 get forward backward home",
                    "connect: ok\nset 2: ok\nget: ok\nforward: ok\nbackward: ok\nhome: ok\ndisconnect: ok\n", 0},
        SessionCase{"DualTubeOnAPort", "--device dualtube --port 99 get",
                    "connect: ok\nget: ok\ndisconnect: ok\n", 0},
        SessionCase{"MissingPort", "--device nikon --port 99 get",
                    "connect: failed\nget: failed\ndisconnect: ok\n", 1}),
    [](const testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

class ToolUsage : public testing::TestWithParam<const char*> {};

TEST_P(ToolUsage, IsRefusedWithTheUsageOnStandardError)
{
    const Outcome outcome = RunTool(GetParam());
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("Usage:"), std::string::npos) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Tool, ToolUsage,
                         testing::Values("", "--device nikon get", "--device nikon --port 3 --emulate get",
                                         "--device nikon --emulate", "--device nikon --emulate jump",
                                         "--device nikon --emulate set", "--device nikon --emulate set x",
                                         "--device nikon --emulate set 2x", "--device floppy --port 3 get",
                                         "--device nikon --port 0 get", "--device nikon --port 3 --trace get",
                                         "--device nikon --port 3 --misbehave silent get",
                                         "--device nikon --emulate --misbehave loud get"));

TEST(Tool, HelpShowsEveryOptionAndOperationWithAnExample)
{
    const Outcome outcome = RunTool("--help");
    EXPECT_EQ(outcome.status, 0);
    for (const char* word : {"--device", "--port", "--emulate", "--trace", "--misbehave", "set N", "get", "forward",
                             "backward", "home", "optiswap --device nikon --emulate --trace set 2 get"})
        EXPECT_NE(outcome.out.find(word), std::string::npos) << word;
}

TEST(Tool, TracesEveryFrameAsTextAndHex)
{
    const Outcome outcome = RunTool("--device nikon --emulate --trace set 2 get");
    EXPECT_EQ(outcome.status, 0);
    const std::string& out = outcome.out;
    for (const char* line : {"  -> cRDC3\\r        63 52 44 43 33 0d\n", "set 2: ok\n",
                             "  -> rRAR\\r         72 52 41 52 0d\n", "  <- oRDC\\r\\n       6f 52 44 43 0d 0a\n",
                             "  <- aRAR3\\r\\n      61 52 41 52 33 0d 0a\n", "get: 3\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\nin\n" << out;
    // An answer is traced before it is sent, so before the step it ends.
    EXPECT_LT(out.find("  <- aRAR3"), out.find("get: 3")) << out;
}
