// The device models on a clock of the test's own: bytes go in at given times,
// and the output is taken exactly when the model says it falls due.
#include "DeviceModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace emulated;
using std::chrono::milliseconds;

namespace {

// Test times are whole milliseconds counted from the clock's epoch, so no test here sleeps. MsOf
// undoes At, giving 22 for At(22), and drops any fraction of a millisecond.
TimePoint At(int ms) { return TimePoint() + milliseconds(ms); }
int MsOf(TimePoint time) { return static_cast<int>(std::chrono::duration_cast<milliseconds>(time - TimePoint()).count()); }

struct Timed {
    int ms;
    std::string bytes;
    bool operator==(const Timed& other) const { return ms == other.ms && bytes == other.bytes; }
};

// GoogleTest finds this operator when an EXPECT_EQ on these values fails. PrintToString escapes
// the CR and LF, which would otherwise break up the message.
std::ostream& operator<<(std::ostream& out, const Timed& timed)
{
    return out << "{" << timed.ms << " ms, " << testing::PrintToString(timed.bytes) << "}";
}

// The check is an EXPECT because an ASSERT can't be used in a function that returns a value. A
// refused spec therefore comes back as null, and the caller must test for it before using the
// model.
std::unique_ptr<DeviceModel> Make(const std::string& spec)
{
    std::string error;
    std::unique_ptr<DeviceModel> model = MakeDeviceModel(spec, error);
    EXPECT_NE(model, nullptr) << spec << ": " << error;
    return model;
}

// Drives the model as a port would: each input when its time comes, and the
// output whenever the model says something falls due. Returns what was sent,
// with when; `idleAt` is when the model had nothing more to do.
std::vector<Timed> Drive(DeviceModel& model, const std::vector<Timed>& inputs, int& idleAt)
{
    std::vector<Timed> sent;
    std::size_t next = 0;
    idleAt = 0;
    for (int steps = 0; steps < 1000; ++steps) {
        const std::optional<TimePoint> due = model.NextDue();
        // An input wins a tie with output due at the same time: bytes that come at 20 are received
        // before the output due at 20 is taken.
        if (next < inputs.size() && (!due || At(inputs[next].ms) <= *due)) {
            model.Receive(inputs[next].bytes, At(inputs[next].ms));
            // idleAt follows inputs as well as output, so a frame that takes no time, such as a
            // refusal at 0, still leaves the time it came.
            idleAt = inputs[next++].ms;
            continue;
        }
        if (!due)
            return sent;
        const std::string bytes = model.TakeDue(*due);
        idleAt = MsOf(*due);
        // A due time may yield no bytes, as when a turret's move ends or a silent nosepiece
        // swallows its answer. It still moves idleAt, but nothing is recorded as sent.
        if (!bytes.empty())
            sent.push_back({idleAt, bytes});
    }
    // The cap on steps turns a model that reports one due time after another without end into a
    // failure instead of a hang.
    ADD_FAILURE() << "the model never came to rest";
    return sent;
}

// Held as a std::string so that it can be an expected output and be appended to a literal.
const std::string kNoise = DeviceModel::kNoise;

struct OutputCase {
    const char* name;
    const char* spec;
    std::vector<Timed> inputs;
    std::vector<Timed> sent;
    // When the last input came in or the last due time was taken, whichever was later; with a
    // silent device it is the one sign of how long the work took.
    int idleAt;
    // The position once the model is at rest, counted from 1.
    int position;
};

class ModelOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(ModelOutput, ComesWhenDueInOrderOfTheCommands)
{
    const OutputCase& c = GetParam();
    const std::unique_ptr<DeviceModel> model = Make(c.spec);
    ASSERT_NE(model, nullptr);
    int idleAt = 0;
    EXPECT_EQ(Drive(*model, c.inputs, idleAt), c.sent);
    EXPECT_EQ(idleAt, c.idleAt);
    EXPECT_EQ(model->Position(), c.position);
    // Handled counts frames by their CRs, whether they were carried out, refused or empty. The
    // seven CRs of RefusalsAndStepsTakeNoTime thus make seven handled frames, the last of them
    // empty.
    std::size_t frames = 0;
    for (const Timed& input : c.inputs)
        frames += static_cast<std::size_t>(std::count(input.bytes.begin(), input.bytes.end(), '\r'));
    EXPECT_EQ(model->Handled(), frames);
}

// By default a move takes 20 ms, an answer 2 ms, and a late answer 250 ms more. Commands run one
// after another: a query that comes at 5 during a move from 0 starts at 20 and is answered at 22.
// In the Late case the move's answer is due at 20 + 250 = 270, and the query starts there and is
// answered at 270 + 2 + 250 = 522. Steps wrap around: one back from 1 gives 6 of six positions,
// and one on from 9 gives 1 of nine.
INSTANTIATE_TEST_SUITE_P(
    Models, ModelOutput,
    testing::Values(
        OutputCase{"QueryAnsweredAfterItsDelay", "nikon", {{0, "rRAR\r"}}, {{2, "aRAR1\r\n"}}, 2, 1},
        OutputCase{"QueryDuringAMoveWaitsForIt",
                   "nikon",
                   {{0, "cRDC4\r"}, {5, "rRAR\r"}},
                   {{20, "oRDC\r\n"}, {22, "aRAR4\r\n"}},
                   22,
                   4},
        OutputCase{"FramesOfOneWriteRunInTurn",
                   "nikon",
                   {{0, "cRDC2\rcRDC5\rrRAR\r"}},
                   {{20, "oRDC\r\n"}, {40, "oRDC\r\n"}, {42, "aRAR5\r\n"}},
                   42,
                   5},
        OutputCase{"AnIdleDeviceStartsWhenAFrameArrives",
                   "nikon",
                   {{0, "cRDC3\r"}, {100, "rRAR\r"}},
                   {{20, "oRDC\r\n"}, {102, "aRAR3\r\n"}},
                   102,
                   3},
        OutputCase{"AFrameArrivesWithItsCr", "nikon", {{0, "cRD"}, {7, "C2\r"}}, {{27, "oRDC\r\n"}}, 27, 2},
        OutputCase{"RefusalsAndStepsTakeNoTime",
                   "nikon",
                   {{0, "cRDC7\rcRDC0\rcRDCx\rcRDC\rcRCC\rcXYZ\r\r"}},
                   {{0, "nRDC2\r\nnRDC2\r\nnRDC2\r\nnRDC2\r\noRCC\r\nnXYZ1\r\nn1\r\n"}},
                   0,
                   6},
        OutputCase{"NosepieceOptions",
                   "nikon?positions=9&move-ms=100&answer-ms=0",
                   {{0, "cRDC9\rrRAR\rcRCW\r"}},
                   {{100, "oRDC\r\naRAR9\r\noRCW\r\n"}},
                   100,
                   1},
        OutputCase{"Silent", "nikon?misbehave=silent", {{0, "cRDC2\rrRAR\r"}}, {}, 22, 2},
        // The device goes on only once the late answer is out.
        OutputCase{"Late",
                   "nikon?misbehave=late",
                   {{0, "cRDC2\rrRAR\r"}},
                   {{270, "oRDC\r\n"}, {522, "aRAR2\r\n"}},
                   522,
                   2},
        OutputCase{"Garbage", "nikon?misbehave=garbage", {{0, "cRDC2\rrRAR\r"}}, {{20, kNoise}, {22, kNoise}}, 22, 2},
        OutputCase{"TurretMovesOnlyWithItsMotorOn", "turret", {{0, "xq##t2\rmo\rxq##t3\r"}}, {}, 20, 3},
        OutputCase{"TurretHomesAfterStopping", "turret", {{0, "mo\rxq##t3\rkl\rxq##gh\r"}}, {}, 40, 1},
        OutputCase{"TurretOptions", "turret?positions=9&move-ms=5", {{0, "mo\rxq##t9\rxq##t10\r"}}, {}, 5, 9},
        OutputCase{"TurretGarbageAlsoForFramesThatNeedNoAnswer",
                   "turret?misbehave=garbage",
                   {{0, "mo\rxq##t2\r"}},
                   {{0, kNoise}, {20, kNoise}},
                   20,
                   2},
        OutputCase{"TurretLateHasNothingToDelay", "turret?misbehave=late", {{0, "mo\rxq##t2\rxq##t3\r"}}, {}, 40, 3}),
    [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

TEST(DeviceModel, PositionsChangeWhenAMoveEnds)
{
    NosepieceModel nosepiece(NosepieceModel::Options{});
    nosepiece.Misbehave(Misbehaviour::kLate);
    nosepiece.Receive("cRDC3\r", At(0));
    EXPECT_EQ(nosepiece.NextDue(), At(20));
    // Asking a millisecond early returns nothing and must leave the move unfinished.
    EXPECT_EQ(nosepiece.TakeDue(At(19)), "");
    EXPECT_EQ(nosepiece.Position(), 1);
    // The move and its answer are two separate events when the answer is late. At 20 the position
    // changes with no output, and the answer then falls due at 20 + 250 = 270.
    EXPECT_EQ(nosepiece.TakeDue(At(20)), "");
    EXPECT_EQ(nosepiece.Position(), 3);
    EXPECT_EQ(nosepiece.Handled(), 0u) << "its late answer is still to come";
    EXPECT_EQ(nosepiece.NextDue(), At(270));

    // The turret sends nothing, yet says when its move ends.
    TurretModel turret(TurretModel::Options{});
    turret.Receive("mo\rxq##t2\r", At(0));
    EXPECT_TRUE(turret.MotorOn());
    EXPECT_EQ(turret.NextDue(), At(20));
    EXPECT_EQ(turret.TakeDue(At(19)), "");
    EXPECT_EQ(turret.Position(), 1);
    EXPECT_EQ(turret.TakeDue(At(20)), "");
    EXPECT_EQ(turret.Position(), 2);
    // With no answer to wait for, the end of the move leaves the turret with nothing due.
    EXPECT_EQ(turret.NextDue(), std::nullopt);
}

// A port that looks late gets everything that fell due meanwhile, in order,
// and is told it is due at once.
TEST(DeviceModel, OutputTakenLateIsAllThere)
{
    NosepieceModel nosepiece(NosepieceModel::Options{});
    nosepiece.Receive("cRDC2\r", At(0));
    nosepiece.Receive("rRAR\r", At(100));
    // Receiving at 100 doesn't hand over or drop the answer of the move that ended at 20, so the
    // earliest untaken output still sets the due time.
    EXPECT_EQ(nosepiece.NextDue(), At(20));
    // The query came at 100 to an idle device and was answered at 102, so both answers lie before
    // 500 and come back joined in one string.
    EXPECT_EQ(nosepiece.TakeDue(At(500)), "oRDC\r\naRAR2\r\n");
    EXPECT_EQ(nosepiece.NextDue(), std::nullopt);
}

TEST(DeviceModel, RecordsFramesWithTheirTimesAndTracesInTheOrderOfTheLine)
{
    NosepieceModel nosepiece(NosepieceModel::Options{});
    std::vector<std::pair<Direction, std::string>> traced;
    nosepiece.SetTracer([&](Direction direction, const std::string& bytes) { traced.emplace_back(direction, bytes); });
    // The first write holds one whole frame and the start of a second. The trace shows whole
    // frames, so the tail must wait for its CR.
    nosepiece.Receive("cRDC2\rrR", At(0));
    // The move's answer fell due at 20, before the query's CR came.
    nosepiece.Receive("AR\r", At(30));
    // Tracing the move's answer doesn't use it up: it was traced ahead of the query that came at
    // 30, yet it is still here to be taken.
    EXPECT_EQ(nosepiece.TakeDue(At(32)), "oRDC\r\naRAR2\r\n");
    nosepiece.Misbehave(Misbehaviour::kSilent);
    nosepiece.Receive("rRAR\r", At(40));
    // A swallowed answer is neither returned nor traced, which is why the expected trace ends with
    // a frame to the device.
    EXPECT_EQ(nosepiece.TakeDue(At(50)), "");

    const std::vector<std::pair<Direction, std::string>> expected = {{Direction::kToDevice, "cRDC2\r"},
                                                                     {Direction::kFromDevice, "oRDC\r\n"},
                                                                     {Direction::kToDevice, "rRAR\r"},
                                                                     {Direction::kFromDevice, "aRAR2\r\n"},
                                                                     {Direction::kToDevice, "rRAR\r"}};
    EXPECT_EQ(traced, expected);
    const std::vector<ReceivedFrame>& received = nosepiece.Received();
    ASSERT_EQ(received.size(), 3u);
    // A frame bears the time of its CR, so the query begun at 0 and completed at 30 is logged at
    // 30. The log leaves out the CR that the trace keeps.
    const std::vector<Timed> frames = {{MsOf(received[0].at), received[0].text},
                                       {MsOf(received[1].at), received[1].text},
                                       {MsOf(received[2].at), received[2].text}};
    EXPECT_EQ(frames, (std::vector<Timed>{{0, "cRDC2"}, {30, "rRAR"}, {40, "rRAR"}}));
}

// A misbehaviour decides the answers of the commands that start after it is set.
TEST(DeviceModel, MisbehaviourTakesEffectFromTheNextCommandToStart)
{
    NosepieceModel nosepiece(NosepieceModel::Options{});
    nosepiece.Receive("cRDC2\rrRAR\r", At(0));
    // The move started at 0, before this call, and keeps its proper answer. The query waits for
    // the move and starts at 20, so it is the first to be answered with noise.
    nosepiece.Misbehave(Misbehaviour::kGarbage);
    EXPECT_EQ(nosepiece.TakeDue(At(22)), "oRDC\r\n" + kNoise);
    nosepiece.Misbehave(Misbehaviour::kNone);
    nosepiece.Receive("rRAR\r", At(30));
    EXPECT_EQ(nosepiece.TakeDue(At(32)), "aRAR2\r\n");
}

// A busy nosepiece: each answer to a query comes 2 to 2 + 30 ms after the
// query starts, spread over that range, and the run repeats itself.
TEST(NosepieceModel, AnswerJitterSpreadsQueriesOverItsRange)
{
    const auto answerTimes = [] {
        // A fresh model for each run starts the jitter from the beginning, which the comparison of
        // the two runs relies on.
        std::unique_ptr<DeviceModel> model = Make("nikon?answer-jitter-ms=30");
        std::vector<int> times;
        for (int query = 0, now = 0; query < 200; ++query) {
            model->Receive("rRAR\r", At(now));
            const int due = MsOf(*model->NextDue());
            // Taking the output at the due time cut to whole milliseconds gets the answer only if
            // the jitter is in whole milliseconds too.
            EXPECT_EQ(model->TakeDue(At(due)), "aRAR1\r\n");
            times.push_back(due - now);
            // The next query goes out the moment the last is answered, so no query waits in the
            // queue and due - now is the answer's own delay.
            now = due;
        }
        return times;
    };
    const std::vector<int> times = answerTimes();
    // Both ends of the range must turn up among 200 queries: 2 with no jitter, 32 with the full
    // 30. As the run repeats itself, this can't pass one time and fail the next.
    EXPECT_EQ(*std::min_element(times.begin(), times.end()), 2);
    EXPECT_EQ(*std::max_element(times.begin(), times.end()), 32);
    EXPECT_EQ(answerTimes(), times);
}

TEST(MakeDeviceModel, AcceptsEveryOption)
{
    // These specs touch the limits: one position, times of zero, options in another order, and a
    // turret with more positions than the nosepiece's nine.
    for (const char* spec : {"nikon", "turret", "nikon?positions=1&move-ms=0&answer-ms=0&misbehave=silent",
                             "nikon?misbehave=late&positions=9", "turret?positions=12&move-ms=1000&misbehave=garbage"})
        EXPECT_NE(Make(spec), nullptr);
}

TEST(MakeDeviceModel, RefusesAndSaysWhy)
{
    // The devices as the factory's table has them, in order of name.
    std::string devices;
    const std::vector<const emulated::ModelKind*> kinds = emulated::ModelKinds();
    // Joins the names as a sentence would, so three names give "a, b or c" and a single name
    // stands alone. Taking them from the table keeps the expected text right when a device is
    // added.
    for (std::size_t i = 0; i < kinds.size(); ++i)
        devices += (i == 0 ? "" : i + 1 == kinds.size() ? " or " : ", ") + std::string(kinds[i]->name);
    ASSERT_NE(devices.find("nikon"), std::string::npos) << devices;
    const std::string noDevice = "\" is no device: " + devices;
    // An option needs a key before its equals sign, but an empty value gets past that check and is
    // refused as no number. The separators count too: a bare "?" or a trailing "&" leaves an empty
    // option behind. 99999999999 has digits only but is too large for a 32-bit int.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"" + noDevice},
        {"Nikon", "\"Nikon" + noDevice},
        {"turret2?positions=2", "\"turret2" + noDevice},
        {"nikon?", "\"\" is not key=value"},
        {"nikon?positions", "\"positions\" is not key=value"},
        {"nikon?=6", "\"=6\" is not key=value"},
        {"nikon?positions=6&", "\"\" is not key=value"},
        {"nikon?positions=6&positions=7", "positions is given twice"},
        {"nikon?speed=3", "speed is no option of nikon"},
        {"turret?answer-ms=2", "answer-ms is no option of turret"},
        {"turret?answer-jitter-ms=2", "answer-jitter-ms is no option of turret"},
        {"nikon?answer-jitter-ms=-1", "answer-jitter-ms must not be negative"},
        {"nikon?positions=six", "positions=six is not a whole number"},
        {"nikon?positions=", "positions= is not a whole number"},
        {"nikon?answer-ms=1.5", "answer-ms=1.5 is not a whole number"},
        {"nikon?move-ms=99999999999", "move-ms=99999999999 is not a whole number"},
        {"nikon?positions=0", "positions must be 1 to 9"},
        {"nikon?positions=10", "positions must be 1 to 9"},
        {"turret?positions=0", "positions must be at least 1"},
        {"nikon?move-ms=-1", "move-ms must not be negative"},
        {"nikon?answer-ms=-1", "answer-ms must not be negative"},
        {"turret?move-ms=-5", "move-ms must not be negative"},
        {"nikon?misbehave=rude", "misbehave=rude is not silent, late or garbage"},
    };
    for (const auto& [spec, why] : cases) {
        std::string error;
        EXPECT_EQ(MakeDeviceModel(spec, error), nullptr) << spec;
        EXPECT_EQ(error, why) << spec;
    }
    // Built directly, a model has no error string to fill, so options out of range throw.
    EXPECT_THROW(NosepieceModel(NosepieceModel::Options{10}), std::invalid_argument);
    EXPECT_THROW(TurretModel(TurretModel::Options{0}), std::invalid_argument);
}

}

// A line without a CR, a flood of commands and a long session each cost the
// model a bounded amount: the line is cut, the queue drops the overflow, the
// log keeps the latest frames.
TEST(DeviceModel, KeepsBoundedLinesQueuesAndLogs)
{
    NosepieceModel nosepiece(NosepieceModel::Options{});
    const TimePoint start = TimePoint() + std::chrono::hours(1);
    nosepiece.Receive(std::string(100000, '\xFF'), start);
    // The CR completes the overlong line, and READY becomes part of it rather than a frame of its
    // own.
    nosepiece.Receive("READY\r", start);
    ASSERT_EQ(nosepiece.Received().size(), 1u);
    EXPECT_EQ(nosepiece.Received()[0].text.size(), DeviceModel::kLongestLine);

    std::string flood;
    for (std::size_t i = 0; i < DeviceModel::kLongestQueue + 1000; ++i)
        flood += "cRDC2\r";
    nosepiece.Receive(flood, start);
    // The line that has started takes no place in the queue, hence the one extra. The last 1000
    // frames of the flood are dropped without being logged.
    EXPECT_EQ(nosepiece.Received().size(), 1 + DeviceModel::kLongestQueue) << "the cut line, started, and the first of the flood";

    TimePoint now = start;
    for (std::size_t i = 0; i < DeviceModel::kFramesKept + 1000; ++i) {
        now += std::chrono::seconds(1);
        nosepiece.Receive("rRAR\r", now);
        nosepiece.TakeDue(now);
    }
    // The loop takes output at the moment a query arrives, 2 ms before its answer is due. This
    // last call lets the final query finish, so that no waiting frame is left to swell the log.
    nosepiece.TakeDue(now + std::chrono::seconds(1));
    EXPECT_EQ(nosepiece.Received().size(), DeviceModel::kFramesKept);
    EXPECT_EQ(nosepiece.Received().back().text, "rRAR");
}

// An in-process device's log, which nobody reads, keeps only the frames still
// to be handled: a host's session of any length does not grow it.
TEST(DeviceModel, KeepsNoHandledFramesWhenToldNone)
{
    NosepieceModel nosepiece(NosepieceModel::Options{});
    nosepiece.KeepFrames(0);
    const TimePoint start = TimePoint() + std::chrono::hours(1);
    nosepiece.Receive("cRDC2\rrRAR\r", start);
    // The limit of zero applies to handled frames. The query must stay in the log until the move
    // ends and it can run.
    EXPECT_EQ(nosepiece.Received().back().text, "rRAR") << "waiting for the move";
    EXPECT_EQ(nosepiece.TakeDue(start + std::chrono::seconds(10)), "oRDC\r\naRAR2\r\n");
    EXPECT_TRUE(nosepiece.Received().empty());
    EXPECT_EQ(nosepiece.Position(), 2);
}
