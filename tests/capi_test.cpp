// The C interface: its guards against NULL and bad text, its error codes, and
// the exact bytes a session through it puts on a real line.
#include <OptiswapC.h>

#include "PercentEncoded.h"
#include "SerialPeer.h"
#include "capi_c99.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <thread>
#include <vector>


namespace {

// Holds the C interface to its results, error codes and line bytes, mostly against a SerialPeer in
// the part of the device. A test makes an owned handle with Create, fills a record with
// RecordNaming, connects, and then reads from the peer after a command, so that bytes left over do
// not turn up in the next comparison. Where a call blocks until the device answers, a second
// thread plays the device. The last test uses emulated devices instead and counts traced frames
// through FrameLog, which takes the library's one trace hook while it lives.
struct Destroy {
    void operator()(OptiswapChanger* changer) const { optiswap_destroy(changer); }
};
using Changer = std::unique_ptr<OptiswapChanger, Destroy>;

// A five-position wheel that confirms its moves and reports its position.
const char* const kWheel = "line = \"9600 8N1\"\nend = \"\\r\"\nanswer-end = \"\\r\\n\"\nmove = \"M{n}\"\n"
                           "moved = \"OK\"\nrefused = \"E{e}\"\nquery = \"P?\"\nposition = \"P{n}\"\n";

// A changer of `kind`; of the kind "described", the wheel.
Changer Create(int kind)
{
    // The handle is empty when the library refuses the kind, so callers assert on it before use.
    return Changer(kind == OPTISWAP_DESCRIBED ? optiswap_create_described(kWheel, 0) : optiswap_create(kind, 0));
}

// Keeps one char for each wide character, which suits the ASCII port names used here. The result
// has to be kept in a variable, because a record stores just the pointer to its text.
std::string Narrow(const OptiswapString& text) { return std::string(text.begin(), text.end()); }

// A record naming `portNo`, which must outlive it.
OptiswapRecord RecordNaming(const char* portNo)
{
    OptiswapRecord record;
    // Starting from the library's defaults leaves 9600 baud and zeros elsewhere, so a test sets
    // just the fields it is about.
    optiswap_record_init(&record, 0);
    record.port_no = portNo;
    return record;
}

}

// Eight is one each for connect, set position, wait, forward, backward and homing, one for a
// position query that leaves -7 alone, and one for the index 4. A changer that could not be made
// gives -1.
TEST(CInterface, CompiledAsCItLinksAndRuns) { EXPECT_EQ(SimulationSessionFromC(), 8); }

TEST(CInterface, VersionsAndRecordDefaults)
{
    EXPECT_EQ(optiswap_api_version(), OPTISWAP_C_API_VERSION);
    // The number is written out so that raising the version makes this line fail and be looked at
    // again.
    EXPECT_EQ(OPTISWAP_C_API_VERSION, 6) << "version 6 added the answer time and the described changer";
    EXPECT_STREQ(optiswap_version(), OPTISWAP_EXPECTED_VERSION);
    // The header's macros, from the same version as the library's.
    EXPECT_STREQ(OPTISWAP_VERSION, OPTISWAP_EXPECTED_VERSION);
    // The three number macros joined with dots have to spell the version string, so none can be
    // raised alone.
    EXPECT_EQ(std::to_string(OPTISWAP_VERSION_MAJOR) + "." + std::to_string(OPTISWAP_VERSION_MINOR) + "." +
                  std::to_string(OPTISWAP_VERSION_PATCH),
        OPTISWAP_VERSION);

    OptiswapRecord record;
    // Filled with a pattern first, so that the zeros and NULLs below must have been written by the
    // call and were not just lying in memory.
    std::memset(&record, 0x5A, sizeof record);
    optiswap_record_init(&record, 7);
    EXPECT_EQ(record.info_index, 7);
    EXPECT_EQ(record.text, nullptr);
    EXPECT_EQ(record.port_no, nullptr);
    EXPECT_EQ(record.baud_rate, 9600);
    // The OR of the five fields is zero only when each of them is zero.
    EXPECT_EQ(record.control_type | record.param1 | record.param2 | record.param3 | record.param4, 0);
}

TEST(CInterface, NullPointersGiveZeroAndUnknownKindsNoChanger)
{
    optiswap_record_init(nullptr, 0);
    optiswap_destroy(nullptr);
    optiswap_disconnect(nullptr);
    optiswap_set_parent(nullptr, nullptr);
    OptiswapRecord record;
    optiswap_record_init(&record, 0);
    // 42 is a marker: a call that fails, or has nothing to report, must leave the caller's int as
    // it was.
    int position = 42;
    EXPECT_EQ(optiswap_connect(nullptr, &record), 0);
    EXPECT_EQ(optiswap_backward(nullptr), 0);
    EXPECT_EQ(optiswap_forward(nullptr), 0);
    EXPECT_EQ(optiswap_get_position(nullptr, &position), 0);
    EXPECT_EQ(optiswap_set_position(nullptr, 1), 0);
    EXPECT_EQ(optiswap_go_homing(nullptr), 0);
    EXPECT_EQ(optiswap_wait_for_move(nullptr, 0), 0);
    EXPECT_EQ(optiswap_get_index(nullptr), 0);
    EXPECT_EQ(optiswap_get_control_type(nullptr), 0);
    EXPECT_EQ(optiswap_get_port_index(nullptr), 0);
    EXPECT_EQ(optiswap_get_baud_rate(nullptr), 0);
    EXPECT_EQ(optiswap_get_connected(nullptr), 0);
    EXPECT_EQ(optiswap_last_error(nullptr), 0);
    EXPECT_STREQ(optiswap_last_error_text(nullptr), "no error");
    EXPECT_EQ(position, 42);

    OptiswapKindInfo info;
    int kinds = 0;
    // When the loop ends, kinds is the first number without a row, which serves below as the
    // nearest kind too large to create.
    for (; optiswap_kind_info(kinds, &info) == 1; ++kinds) {
        const int kind = kinds;
        Changer changer = Create(kind);
        ASSERT_NE(changer, nullptr) << kind;
        EXPECT_EQ(optiswap_connect(changer.get(), nullptr), 0) << kind;
        EXPECT_EQ(optiswap_get_position(changer.get(), nullptr), 0) << kind;
        // Not connected: only the changers without a line have nothing to wait for.
        const int nothingToWaitFor = (info.capabilities & OPTISWAP_CAP_PORT) == 0;
        for (int timeout : {0, -1, INT_MIN})
            EXPECT_EQ(optiswap_wait_for_move(changer.get(), timeout), nothingToWaitFor) << kind;
    }
    // One below the first kind, one past the last, and both ends of int.
    for (int kind : {-1, kinds, INT_MAX, INT_MIN})
        EXPECT_EQ(optiswap_create(kind, 0), nullptr) << kind;
}

TEST(CInterface, GettersShowTheController)
{
    Changer tube(optiswap_create(OPTISWAP_DUAL_TUBE, 12));
    EXPECT_EQ(optiswap_get_index(tube.get()), 12);
    // Port index 1 is what a changer shows before a record has named a port.
    EXPECT_EQ(optiswap_get_port_index(tube.get()), 1);
    EXPECT_EQ(optiswap_get_baud_rate(tube.get()), 9600);
    OptiswapRecord record = RecordNaming("3");
    record.control_type = 5;
    record.text = "Tubus \xC3\xBC";  // valid UTF-8 text is taken
    ASSERT_EQ(optiswap_connect(tube.get(), &record), 1);
    EXPECT_EQ(optiswap_get_control_type(tube.get()), 5) << "the dual tube keeps its record";
    // Connecting succeeded, yet there is no open line to report: a dual tube has no port of its
    // own.
    EXPECT_EQ(optiswap_get_connected(tube.get()), 0);
    int position = 42;
    // Success with the int untouched is how a changer says it has no position to give, so a caller
    // has to set its int beforehand.
    EXPECT_EQ(optiswap_get_position(tube.get(), &position), 1);
    EXPECT_EQ(position, 42) << "a dual tube reports no position";
}

TEST(CInterface, TextThatIsNotUtf8OpensNothing)
{
    // The peer's port exists and is free, so for the texts that contain its number the encoding is
    // the one reason left to fail.
    SerialPeer peer;
    const std::string port = Narrow(peer.PortNo());
    const std::string cases[] = {
        port + "\xFF",                 // a byte that UTF-8 never has
        "\xC0\xB3",                    // "3" in an overlong form
        port + "\xE2\x82",             // cut short
        "\xED\xA0\x80" + port,         // a surrogate
        port + "\xF4\x90\x80\x80",     // above U+10FFFF
        "\x80" + port,                 // a continuation byte alone
    };
    for (const std::string& portNo : cases) {
        Changer nikon = Create(OPTISWAP_NIKON);
        const OptiswapRecord record = RecordNaming(portNo.c_str());
        EXPECT_EQ(optiswap_connect(nikon.get(), &record), 0);
        EXPECT_EQ(optiswap_last_error(nikon.get()), 1113);
        EXPECT_EQ(optiswap_get_connected(nikon.get()), 0);
        EXPECT_EQ(optiswap_forward(nikon.get()), 0);
        // Opened while the refused changer still lives, so a port that the failed connect had kept
        // would show here. It closes again at the end of the round.
        CSerial other;
        EXPECT_EQ(other.Open(peer.PortName().c_str()), 0) << "the port was left free";
    }
    Changer nikon = Create(OPTISWAP_NIKON);
    OptiswapRecord record = RecordNaming(port.c_str());
    // 0xC3 announces a second byte, but 0x28 is a plain parenthesis and not a continuation byte.
    // The port number itself is good this time.
    record.text = "\xC3\x28";
    EXPECT_EQ(optiswap_connect(nikon.get(), &record), 0) << "bad text in the free text too";
    // One read at the end covers all seven refused connects: none of them wrote to the line.
    EXPECT_EQ(peer.ReadUntilQuiet(50), "");
}

TEST(CInterface, LastErrorNamesWhyThePortFailed)
{
    Changer missing = Create(OPTISWAP_NIKON);
    const OptiswapRecord nowhere = RecordNaming("200");
    EXPECT_EQ(optiswap_connect(missing.get(), &nowhere), 0);
    EXPECT_EQ(optiswap_last_error(missing.get()), 2);
    // The text can be had by way of the code or straight from the changer, and both have to agree.
    EXPECT_STREQ(optiswap_error_text(optiswap_last_error(missing.get())), "no such port");
    EXPECT_STREQ(optiswap_last_error_text(missing.get()), "no such port");

    Changer negative = Create(OPTISWAP_LINEAR_TURRET);
    const OptiswapRecord minus = RecordNaming("-3");
    EXPECT_EQ(optiswap_connect(negative.get(), &minus), 0);
    EXPECT_EQ(optiswap_last_error(negative.get()), 161);

    SerialPeer peer;
    const std::string port = Narrow(peer.PortNo());
    const OptiswapRecord record = RecordNaming(port.c_str());
    Changer first = Create(OPTISWAP_NIKON);
    ASSERT_EQ(optiswap_connect(first.get(), &record), 1);
    EXPECT_EQ(optiswap_last_error(first.get()), 0);
    // Wine lets a COM port be opened twice, so there the second connect would succeed.
    if (!UnderWine()) {
        Changer second = Create(OPTISWAP_LINEAR_TURRET);
        EXPECT_EQ(optiswap_connect(second.get(), &record), 0);
        EXPECT_EQ(optiswap_last_error(second.get()), 5);
        EXPECT_STREQ(optiswap_last_error_text(second.get()), "held by another program");
    }
    // The peer never answers the query.
    int position = 42;
    EXPECT_EQ(optiswap_get_position(first.get(), &position), 0);
    EXPECT_EQ(optiswap_last_error(first.get()), 1460);
    EXPECT_STREQ(optiswap_last_error_text(first.get()), "timed out");
    EXPECT_EQ(position, 42);
    // A later connect starts with no error.
    optiswap_disconnect(first.get());
    // The same handle connects again after a disconnect, and the time-out of its former session is
    // not carried over.
    ASSERT_EQ(optiswap_connect(first.get(), &record), 1);
    EXPECT_EQ(optiswap_last_error(first.get()), 0);
    EXPECT_STREQ(optiswap_last_error_text(first.get()), "no error");

    // A simulation opens no port, so the record that names a missing one does it no harm.
    Changer simulation = Create(OPTISWAP_SIMULATION);
    EXPECT_EQ(optiswap_connect(simulation.get(), &nowhere), 1);
    EXPECT_EQ(optiswap_last_error(simulation.get()), 0);
}

// port_no as a host fills it: a number, the port's own name, or text that
// reaches no port, each with its own code and text.
TEST(CInterface, PortNoNamesThePortOrSaysWhyNot)
{
    SerialPeer peer;
    const std::string device = Narrow(peer.DevicePath());
    // Both texts are accepted where a number usually stands. Neither holds one, so the port index
    // stays at 1.
    for (const std::string& portNo : {device, std::string("emulate:nikon")}) {
        Changer nikon = Create(OPTISWAP_NIKON);
        const OptiswapRecord record = RecordNaming(portNo.c_str());
        ASSERT_EQ(optiswap_connect(nikon.get(), &record), 1) << portNo;
        EXPECT_EQ(optiswap_get_port_index(nikon.get()), 1) << "not the port's number";
    }
    const struct {
        const char* portNo;
        int code;
        const char* text;
    } cases[] = {
        {nullptr, 4306, "no port given"},
        {"  ", 4306, "no port given"},
        {"-2", 161, "invalid port number"},
        {"abc", 123, "invalid port name"},
        {"udp://127.0.0.1:1", 123, "invalid port name"},
        {"rfc2217://127.0.0.1:1", 1225, "connection refused"},  // a kind's name with digits
        {"emulate:nikon?positions=12", 160, "bad emulate: device or option"},
        {"tcp://optiswap-no-such-host.invalid:1", 11001, "host not found"},
        {"COM200", 2, "no such port"},
    };
    // The texts are printed through a check for NULL, since streaming a null char pointer is
    // undefined.
    for (const auto& c : cases) {
        Changer nikon = Create(OPTISWAP_NIKON);
        const OptiswapRecord record = RecordNaming(c.portNo);
        EXPECT_EQ(optiswap_connect(nikon.get(), &record), 0) << (c.portNo ? c.portNo : "NULL");
        EXPECT_EQ(optiswap_last_error(nikon.get()), c.code) << (c.portNo ? c.portNo : "NULL");
        EXPECT_STREQ(optiswap_error_text(optiswap_last_error(nikon.get())), c.text);
        // The text's form alone, without opening: only a name's reading fails.
        const bool formal = c.code == 4306 || c.code == 161 || c.code == 123;
        EXPECT_EQ(optiswap_check_port_no(c.portNo), formal ? c.code : 0) << (c.portNo ? c.portNo : "NULL");
    }
    EXPECT_EQ(optiswap_check_port_no(device.c_str()), 0);
    // Two literals, because a hex escape takes in the digits after it: written as one, the 3 would
    // become part of the escape.
    EXPECT_EQ(optiswap_check_port_no("\xff" "3"), 1113);
}

TEST(CInterface, ErrorTextsAreShortAndNeverNull)
{
    // Codes without a text of their own, negative ones included, share "system error", so a host
    // can print whatever number it holds.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "no error"},           {2, "no such port"},        {5, "held by another program"},
        {161, "invalid port number"}, {1113, "text is not UTF-8"}, {1167, "the device hung up"},
        {1460, "timed out"},       {OPTISWAP_DEVICE_REFUSED + 2, "refused by the device"},
        {1225, "connection refused"}, {1231, "network unreachable"}, {1232, "host unreachable"},
        {1200, "not a serial port"}, {1, "system error"},      {12345, "system error"},
        {-1, "system error"},      {INT_MIN, "system error"},
    };
    for (const auto& entry : cases)
        EXPECT_STREQ(optiswap_error_text(entry.code), entry.text) << entry.code;
}

TEST(CInterface, NosepieceSessionPutsTheControllersBytesOnTheLine)
{
    SerialPeer peer;
    const std::string port = Narrow(peer.PortNo());
    const OptiswapRecord record = RecordNaming(port.c_str());
    Changer nikon = Create(OPTISWAP_NIKON);
    ASSERT_EQ(optiswap_connect(nikon.get(), &record), 1);
    EXPECT_EQ(optiswap_get_connected(nikon.get()), 1);
    // The nosepiece counts from 1 and the caller from 0, so position 2 goes out as 3. The query
    // further down is not shifted back: an answer of 4 is given as 4.
    EXPECT_EQ(optiswap_set_position(nikon.get(), 2), 1);
    EXPECT_EQ(peer.ReadBytes(6), "cRDC3\r");
    EXPECT_EQ(optiswap_forward(nikon.get()), 1);
    EXPECT_EQ(peer.ReadBytes(5), "cRCW\r");
    // A step back takes two frames, and the device acknowledges each of them.
    EXPECT_EQ(optiswap_backward(nikon.get()), 1);
    EXPECT_EQ(peer.ReadBytes(10), "cRCC\rcRCC\r");
    // Homing succeeds without sending anything. That, and the refused 9999, is proved by the next
    // five bytes on the line being the query.
    EXPECT_EQ(optiswap_go_homing(nikon.get()), 1);
    EXPECT_EQ(optiswap_set_position(nikon.get(), 9999), 0) << "out of the frame";

    std::string query;
    // The query blocks until it is answered, so the device has to run on a thread of its own.
    std::thread device([&] {
        query = peer.ReadBytes(5);
        // Four acknowledgements are still owed: one for the set position, one for forward and two
        // for backward. The query has to get past them to find its own answer, aRAR4.
        peer.Send("oRDC\r\noRCW\r\noRCC\r\noRCC\r\naRAR4\r\n");
    });
    int position = 42;
    EXPECT_EQ(optiswap_get_position(nikon.get(), &position), 1);
    // Joined before query is read, because the thread writes that string.
    device.join();
    EXPECT_EQ(query, "rRAR\r");
    EXPECT_EQ(position, 4);
    optiswap_disconnect(nikon.get());
    EXPECT_EQ(optiswap_forward(nikon.get()), 0);
    EXPECT_EQ(peer.ReadUntilQuiet(50), "");
}

TEST(CInterface, TurretSessionAndDestroyFreesThePort)
{
    SerialPeer peer;
    const std::string port = Narrow(peer.PortNo());
    const OptiswapRecord record = RecordNaming(port.c_str());
    Changer turret = Create(OPTISWAP_LINEAR_TURRET);
    ASSERT_EQ(optiswap_connect(turret.get(), &record), 1);
    // Connecting a turret sends this frame by itself. It is taken off the line here so that the
    // next read starts at the move.
    EXPECT_EQ(peer.ReadBytes(3), "mo\r");
    EXPECT_EQ(optiswap_set_position(turret.get(), 3), 1);
    EXPECT_EQ(peer.ReadBytes(7), "xq##t3\r");
    int position = 0;
    // The turret is not asked: the 3 comes from the last position set, and the next bytes on the
    // line are those of homing.
    EXPECT_EQ(optiswap_get_position(turret.get(), &position), 1);
    EXPECT_EQ(position, 3);
    EXPECT_EQ(optiswap_go_homing(turret.get()), 1);
    EXPECT_EQ(peer.ReadBytes(10), "kl\rxq##gh\r");
    EXPECT_EQ(optiswap_forward(turret.get()), 0) << "a turret does not step";
    // With no settle time a wait of 0 ms succeeds straight after homing; with the default it would
    // run out.
    ASSERT_EQ(optiswap_set_settle_ms(turret.get(), 0), 1);
    EXPECT_EQ(optiswap_wait_for_move(turret.get(), 0), 1) << "a turret has nothing to confirm";
    turret.reset();  // destroyed while connected

    // The same port is connected again to show that destroying the handle was enough, without a
    // disconnect before it.
    Changer next = Create(OPTISWAP_NIKON);
    EXPECT_EQ(optiswap_connect(next.get(), &record), 1);
}

// A nosepiece slow to answer is given the answer time set, over every
// connect; an answer later than that fails its query and is never taken for
// the next one's.
TEST(CInterface, NosepieceQueryWaitsItsAnswerTime)
{
    EXPECT_STREQ(optiswap_check_answer_ms(OPTISWAP_NIKON, 49), "must be 50 to 60000 ms, not 49");
    // 1 shifted left by 40 keeps none of its bits in a 32-bit int, so the full number in the
    // message shows that the value is checked before it is narrowed.
    EXPECT_STREQ(optiswap_check_answer_ms(OPTISWAP_NIKON, 1LL << 40), "must be 50 to 60000 ms, not 1099511627776");
    EXPECT_EQ(optiswap_check_answer_ms(OPTISWAP_NIKON, 60000), nullptr);
    EXPECT_STREQ(optiswap_check_answer_ms(OPTISWAP_LINEAR_TURRET, 100),
                 "is for a changer that reports its position: the turret reports nothing");
    Changer turret = Create(OPTISWAP_LINEAR_TURRET);
    EXPECT_EQ(optiswap_set_answer_ms(turret.get(), 100), 0);
    EXPECT_EQ(optiswap_answer_ms(turret.get()), 0);
    EXPECT_EQ(optiswap_set_answer_ms(nullptr, 100), 0);
    EXPECT_EQ(optiswap_answer_ms(nullptr), 0);

    SerialPeer peer;
    const std::string port = Narrow(peer.PortNo());
    const OptiswapRecord record = RecordNaming(port.c_str());
    Changer nikon = Create(OPTISWAP_NIKON);
    EXPECT_EQ(optiswap_answer_ms(nikon.get()), 50) << "the kind's row gives it";
    ASSERT_EQ(optiswap_set_answer_ms(nikon.get(), 2000), 1);
    // 49 and 60001 lie just outside the range of 50 to 60000.
    for (const int refused : {49, 60001, INT_MAX})
        EXPECT_EQ(optiswap_set_answer_ms(nikon.get(), refused), 0) << refused;
    EXPECT_EQ(optiswap_answer_ms(nikon.get()), 2000) << "a refused time changes nothing";

    // The device answers `answer` once the query has come: after `delayMs`,
    // or (-1) only once the query has failed.
    const auto query = [&](int delayMs, const std::string& answer, int& position) {
        // Shared by both threads, hence atomic: in the -1 case the device spins on it until the
        // query has given up.
        std::atomic<bool> failed{false};
        std::thread device([&] {
            EXPECT_EQ(peer.ReadBytes(5), "rRAR\r");
            if (delayMs >= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            else
                while (!failed)
                    std::this_thread::yield();
            peer.Send(answer);
        });
        const int result = optiswap_get_position(nikon.get(), &position);
        // Lets a waiting device send its late answer. The join after it makes sure the answer has
        // been sent before the next query starts.
        failed = result == 0;
        device.join();
        return result;
    };
    int position = 0;
    // Two sessions, since the answer time is set once and has to survive a disconnect and a new
    // connect. An answer after 150 ms would miss the default of 50 ms but fits well within 2000.
    for (int session = 0; session < 2; ++session) {
        ASSERT_EQ(optiswap_connect(nikon.get(), &record), 1);
        EXPECT_EQ(query(150, "aRAR3\r\n", position), 1) << "past the nosepiece's 50 ms, within the time set";
        EXPECT_EQ(position, 3);
        optiswap_disconnect(nikon.get());
    }

    ASSERT_EQ(optiswap_connect(nikon.get(), &record), 1);
    // Set while connected, so the new time has to hold for the very next query.
    ASSERT_EQ(optiswap_set_answer_ms(nikon.get(), 300), 1);
    const auto before = std::chrono::steady_clock::now();
    position = 42;
    EXPECT_EQ(query(-1, "aRAR3\r\n", position), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
    EXPECT_EQ(optiswap_last_error(nikon.get()), 1460);
    EXPECT_EQ(position, 42);
    // The late 3 is on the line before this query is sent. Taking the first answer found would
    // give 3, so 5 shows that the old one was dropped.
    EXPECT_EQ(query(0, "aRAR5\r\n", position), 1);
    EXPECT_EQ(position, 5) << "the late answer belongs to the query that failed";
}

// The turret answers nothing: a wait for its moves lasts until its settle
// time has passed since the last command of a move was written.
TEST(CInterface, TurretWaitsItsSettleTimeAfterTheLastCommand)
{
    using Clock = std::chrono::steady_clock;
    // Longer than the 100 ms wait that must run out and far shorter than the 5000 ms waits that
    // must succeed.
    const int kSettleMs = 300;
    SerialPeer peer;
    const std::string port = Narrow(peer.PortNo());
    const OptiswapRecord record = RecordNaming(port.c_str());
    Changer turret = Create(OPTISWAP_LINEAR_TURRET);
    EXPECT_EQ(optiswap_settle_ms(turret.get()), 1000) << "the kind's row gives it";
    ASSERT_EQ(optiswap_set_settle_ms(turret.get(), kSettleMs), 1);
    // One below the range, one above it, and the largest int. The time set before has to stand
    // after each refusal.
    for (const int refused : {-1, 60001, INT_MAX}) {
        EXPECT_EQ(optiswap_set_settle_ms(turret.get(), refused), 0) << refused;
        EXPECT_EQ(optiswap_settle_ms(turret.get()), kSettleMs) << "a refused time changes nothing";
    }
    EXPECT_STREQ(optiswap_check_settle_ms(OPTISWAP_LINEAR_TURRET, 60001), "must be 0 to 60000 ms, not 60001");
    EXPECT_STREQ(optiswap_check_settle_ms(OPTISWAP_LINEAR_TURRET, 1LL << 40),
                 "must be 0 to 60000 ms, not 1099511627776") << "no int cuts it short";
    EXPECT_EQ(optiswap_check_settle_ms(OPTISWAP_LINEAR_TURRET, 60000), nullptr);
    EXPECT_EQ(optiswap_check_settle_ms(OPTISWAP_SIMULATION, 0), nullptr);
    EXPECT_STREQ(optiswap_check_settle_ms(OPTISWAP_NIKON, 100),
                 "is for a changer that confirms nothing: the nosepiece confirms its moves");
    Changer nikon = Create(OPTISWAP_NIKON);
    EXPECT_EQ(optiswap_set_settle_ms(nikon.get(), 100), 0);
    EXPECT_EQ(optiswap_settle_ms(nikon.get()), 0);
    EXPECT_EQ(optiswap_set_settle_ms(nullptr, 100), 0);
    EXPECT_EQ(optiswap_settle_ms(nullptr), 0);

    ASSERT_EQ(optiswap_connect(turret.get(), &record), 1);
    EXPECT_EQ(peer.ReadBytes(3), "mo\r");
    EXPECT_EQ(optiswap_wait_for_move(turret.get(), 0), 1) << "no move sent yet: nothing to settle";

    // A wait shorter than what is left of the settle time runs out.
    ASSERT_EQ(optiswap_set_position(turret.get(), 2), 1);
    EXPECT_EQ(peer.ReadBytes(7), "xq##t2\r");
    // About 300 ms are left to settle and just 100 ms are allowed, so the wait fails with the
    // time-out code. The move itself stays pending.
    EXPECT_EQ(optiswap_wait_for_move(turret.get(), 100), 0);
    EXPECT_EQ(optiswap_last_error(turret.get()), 1460);

    // The next move starts the settle time afresh from its own command.
    const Clock::time_point beforeLast = Clock::now();
    ASSERT_EQ(optiswap_set_position(turret.get(), 3), 1);
    EXPECT_EQ(peer.ReadBytes(7), "xq##t3\r");
    EXPECT_EQ(optiswap_wait_for_move(turret.get(), 5000), 1);
    EXPECT_GE(Clock::now() - beforeLast, std::chrono::milliseconds(kSettleMs));
    EXPECT_EQ(optiswap_wait_for_move(turret.get(), 0), 1) << "settled stays settled";

    // Homing's second command is its last.
    const Clock::time_point beforeHoming = Clock::now();
    ASSERT_EQ(optiswap_go_homing(turret.get()), 1);
    EXPECT_EQ(peer.ReadBytes(10), "kl\rxq##gh\r");
    EXPECT_EQ(optiswap_wait_for_move(turret.get(), 5000), 1);
    EXPECT_GE(Clock::now() - beforeHoming, std::chrono::milliseconds(kSettleMs));

    // A disconnect forgets the moves; one of 0 ms settles as soon as it is written.
    ASSERT_EQ(optiswap_set_settle_ms(turret.get(), 0), 1);
    ASSERT_EQ(optiswap_set_position(turret.get(), 4), 1);
    EXPECT_EQ(optiswap_wait_for_move(turret.get(), 0), 1);
}

// Eight threads share one turret's handle; each call's frames reach the line
// whole and together: a move, and a homing's two frames side by side.
TEST(CInterface, ThreadsSharingAChangerTakeTurnsOnTheLine)
{
    const int kThreads = 8;
    const int kRounds = 50;
    SerialPeer peer;
    const std::string port = Narrow(peer.PortNo());
    const OptiswapRecord record = RecordNaming(port.c_str());
    Changer turret = Create(OPTISWAP_LINEAR_TURRET);
    ASSERT_EQ(optiswap_connect(turret.get(), &record), 1);
    // Taken off first, so that what is read below consists of moves and homings alone.
    ASSERT_EQ(peer.ReadBytes(3), "mo\r");

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Thread t always moves to t + 1, which keeps the number to one digit and the frame to
            // seven bytes, and lets the count below tell the threads apart.
            for (int round = 0; round < kRounds; ++round) {
                int position = 0;
                // The three calls are not one unit: another thread may move between the set and
                // the get. So the position read need not be this thread's own, just one from 1 to
                // 8.
                if (optiswap_set_position(turret.get(), t + 1) != 1 ||
                    optiswap_get_position(turret.get(), &position) != 1 || optiswap_go_homing(turret.get()) != 1) {
                    ADD_FAILURE() << "thread " << t << " failed in round " << round << ": error "
                                  << optiswap_last_error(turret.get());
                    return;
                }
                EXPECT_TRUE(position >= 1 && position <= kThreads) << position;
            }
        });
    // Read while they write, so that no write waits for room on the line.
    const std::size_t length = kThreads * kRounds * (std::strlen("xq##t1\r") + std::strlen("kl\rxq##gh\r"));
    const std::string line = peer.ReadBytes(length, 60000);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(peer.ReadUntilQuiet(50), "") << "more than was sent";

    ASSERT_EQ(line.size(), length);
    std::map<std::string, int> moves;
    std::size_t at = 0;
    // Walks the bytes frame by frame. A homing is matched as a pair, so a kl whose partner was
    // separated by another thread's frame fits neither form and fails at its offset.
    while (at < line.size()) {
        if (line.compare(at, 10, "kl\rxq##gh\r") == 0) {
            at += 10;
            continue;
        }
        const std::string frame = line.substr(at, 7);
        // The size is tested first because substr gives fewer than seven bytes near the end, and
        // the indexes after it need all seven.
        ASSERT_TRUE(frame.size() == 7 && frame.compare(0, 5, "xq##t") == 0 && frame[5] >= '1' &&
                    frame[5] < '1' + kThreads && frame[6] == '\r')
            << "no whole frame at byte " << at << ": " << line.substr(at, 20);
        ++moves[frame];
        at += 7;
    }
    // Eight different frames of 50 each: none lost, doubled or mixed together.
    EXPECT_EQ(moves.size(), static_cast<std::size_t>(kThreads));
    for (const auto& [frame, count] : moves)
        EXPECT_EQ(count, kRounds) << frame;
}

// Each outcome of a move as the nosepiece answers it, confirmed from C.
TEST(CInterface, WaitForMoveConfirmsTheNosepiecesMoves)
{
    SerialPeer peer;
    const std::string port = Narrow(peer.PortNo());
    const OptiswapRecord record = RecordNaming(port.c_str());
    Changer nikon = Create(OPTISWAP_NIKON);
    ASSERT_EQ(optiswap_connect(nikon.get(), &record), 1);
    // With no move outstanding the result is 1 at once, even for a negative time-out.
    EXPECT_EQ(optiswap_wait_for_move(nikon.get(), -5), 1) << "nothing sent, nothing to wait for";

    const struct {
        const char* answer;  // what the nosepiece sends after the move, "" for nothing
        int timeoutMs;
        int confirmed;
        int lastError;
    } cases[] = {
        {"oRDC\r\n", 2000, 1, 0},
        {"nRDC2\r\n", 2000, 0, OPTISWAP_DEVICE_REFUSED + 2},
        {"", 100, 0, 1460},
        {"", -1, 0, 1460},  // a negative time-out waits for nothing
    };
    for (const auto& entry : cases) {
        ASSERT_EQ(optiswap_set_position(nikon.get(), 8), 1);
        // Read before answering, so that the answer never comes ahead of the move it confirms.
        EXPECT_EQ(peer.ReadBytes(6), "cRDC9\r");
        peer.Send(entry.answer);
        EXPECT_EQ(optiswap_wait_for_move(nikon.get(), entry.timeoutMs), entry.confirmed) << entry.answer;
        if (!entry.confirmed) {
            EXPECT_EQ(optiswap_last_error(nikon.get()), entry.lastError) << entry.answer;
        }
        // A time-out does not give the move up. It is answered here so that the next round starts
        // with nothing outstanding; otherwise this late answer could be taken for that round's.
        if (entry.answer[0] == '\0') {  // the move that timed out is answered after all
            peer.Send("oRDC\r\n");
            EXPECT_EQ(optiswap_wait_for_move(nikon.get(), 2000), 1);
        }
    }
    optiswap_disconnect(nikon.get());
    // Unlike the first wait above, a closed port gives 0 even though no move is pending.
    EXPECT_EQ(optiswap_wait_for_move(nikon.get(), 0), 0) << "the port is closed";
}

// A code belongs to the operation that failed: the next success clears it,
// a refused record's 1113 included.
TEST(CInterface, ALaterSuccessClearsTheLastError)
{
    SerialPeer peer;
    const std::string port = Narrow(peer.PortNo());
    const OptiswapRecord record = RecordNaming(port.c_str());
    Changer nikon = Create(OPTISWAP_NIKON);
    ASSERT_EQ(optiswap_connect(nikon.get(), &record), 1);
    int position = 42;
    EXPECT_EQ(optiswap_get_position(nikon.get(), &position), 0);  // nobody answers
    EXPECT_EQ(optiswap_last_error(nikon.get()), 1460);
    // The unanswered query is still on the line and is taken off so that the next read finds the
    // step forward.
    EXPECT_EQ(peer.ReadBytes(5), "rRAR\r");
    // Homing sends nothing here but counts as a success, which is enough to clear the code.
    EXPECT_EQ(optiswap_go_homing(nikon.get()), 1);
    EXPECT_EQ(optiswap_last_error(nikon.get()), 0);

    const OptiswapRecord notUtf8 = RecordNaming("\xC0\xB3");
    // The text is refused before the open port is touched, so a failed connect does not end the
    // session in progress.
    EXPECT_EQ(optiswap_connect(nikon.get(), &notUtf8), 0);
    EXPECT_EQ(optiswap_last_error(nikon.get()), 1113);
    EXPECT_EQ(optiswap_forward(nikon.get()), 1) << "the port opened before is still open";
    EXPECT_EQ(optiswap_last_error(nikon.get()), 0);
    EXPECT_EQ(peer.ReadBytes(5), "cRCW\r");

    // A position that cannot be put in a frame has a code of its own, 87, unlike a refusal by the
    // device, which comes with the wait for the move.
    EXPECT_EQ(optiswap_set_position(nikon.get(), 9999), 0);
    EXPECT_EQ(optiswap_last_error(nikon.get()), 87);
    EXPECT_EQ(optiswap_set_position(nikon.get(), 1), 1);
    EXPECT_EQ(optiswap_last_error(nikon.get()), 0);
}

TEST(CInterface, ANegativeCapacityListsNothingAndWritesNothing)
{
    SerialPeer peer;  // at least one port to list
    // A single element on the heap, so that an address sanitizer would report a write past it.
    std::unique_ptr<OptiswapPort[]> one(new OptiswapPort[1]);
    std::memset(one.get(), 0x5A, sizeof(OptiswapPort));
    for (int capacity : {-1, -2, INT_MIN}) {
        EXPECT_EQ(optiswap_list_ports(one.get(), capacity), -1) << capacity;
        EXPECT_EQ(optiswap_list_ports(nullptr, capacity), -1) << capacity;
    }
    for (std::size_t i = 0; i < sizeof(OptiswapPort); ++i)
        ASSERT_EQ(reinterpret_cast<const unsigned char*>(one.get())[i], 0x5A) << "byte " << i;
    // The result counts the ports found and can be larger than the capacity of 1, so a caller must
    // not take it for the number of entries filled.
    EXPECT_GE(optiswap_list_ports(one.get(), 1), 1);
}

// Every frame the library traces, as " -> " (sent) and " <- " (received) lines.
class FrameLog {
public:
    // The library gets this object's address, so a log has to stay where it was built, and two
    // logs at a time would take the hook from each other.
    FrameLog() { optiswap_set_trace(&FrameLog::Take, this); }
    // Takes the hook away while the members still exist, so later frames are not sent to a dead
    // object.
    ~FrameLog() { optiswap_set_trace(nullptr, nullptr); }

    // How many frames went out, and came in, since the last call.
    std::pair<int, int> TakeCounts()
    {
        // Reading and resetting under one lock keeps a frame traced on another thread from being
        // lost between the two.
        std::lock_guard<std::mutex> hold(m_lock);
        const std::pair<int, int> counts{m_sent, m_received};
        m_sent = m_received = 0;
        return counts;
    }

private:
    // Static because a C callback has no object of its own; the context pointer brings the log
    // back.
    static void Take(void* context, const char* line)
    {
        auto* log = static_cast<FrameLog*>(context);
        std::lock_guard<std::mutex> hold(log->m_lock);
        // The comparison adds 1 for a line with the arrow and 0 for one without it.
        log->m_sent += std::strstr(line, " -> ") != nullptr;
        log->m_received += std::strstr(line, " <- ") != nullptr;
    }

    std::mutex m_lock;
    int m_sent = 0;
    int m_received = 0;
};

namespace {

// What `changer` does on the device that `portNo` names, which has as many
// positions as `info` says: what its row says, and nothing it does not.
void DoesWhatItsRowSays(OptiswapChanger* changer, const OptiswapKindInfo& info, const std::string& portNo)
{
    const unsigned caps = info.capabilities;
    const bool port = (caps & OPTISWAP_CAP_PORT) != 0;
    const OptiswapRecord record = RecordNaming(portNo.c_str());
    FrameLog log;
    ASSERT_EQ(optiswap_connect(changer, &record), 1);
    EXPECT_EQ(optiswap_get_connected(changer), port ? 1 : 0);
    // Throws away what connecting sent, such as the turret's opening frame, so that the counts
    // below belong to the move alone.
    log.TakeCounts();

    // To the last position, in the changer's own numbers.
    ASSERT_EQ(optiswap_set_position(changer, info.positions - info.set_position_offset), 1);
    // Waiting before the frames are counted gives the answer time to come in, so the count of
    // received frames is settled.
    ASSERT_EQ(optiswap_wait_for_move(changer, 5000), 1);
    const auto moved = log.TakeCounts();
    EXPECT_EQ(moved.first, port ? 1 : 0);
    EXPECT_EQ(moved.second, (caps & OPTISWAP_CAP_CONFIRM) ? 1 : 0) << "a confirmed move is answered";

    // Starts at a number no device has, so a reported position must have been written by the call.
    int position = INT_MIN;
    EXPECT_EQ(optiswap_get_position(changer, &position), 1);
    if (caps & OPTISWAP_CAP_REPORT) {
        EXPECT_EQ(position, info.positions);
        EXPECT_EQ(log.TakeCounts(), std::make_pair(1, 1)) << "the device is asked";
    } else {
        // A changer that does not report still returns 1, but must do so without asking the
        // device.
        EXPECT_EQ(log.TakeCounts(), std::make_pair(0, 0));
    }

    const int stepped = optiswap_backward(changer);
    const auto step = log.TakeCounts();
    if (caps & OPTISWAP_CAP_STEP) {
        EXPECT_EQ(stepped, 1);
        // At least one, since a step back takes the nosepiece two frames.
        EXPECT_GE(step.first, 1);
        EXPECT_EQ(optiswap_wait_for_move(changer, 5000), 1);
    } else {
        // The result is not checked here because the kinds without steps differ in it: a turret
        // gives 0, a simulation 1. What they share is a quiet line.
        EXPECT_EQ(step.first, 0) << "nothing is sent for a step";
    }
    // Clears the answers to the step, so that homing starts from zero.
    log.TakeCounts();

    const int homed = optiswap_go_homing(changer);
    // Holds both ways: a kind with the capability has to send something, and a kind without it
    // must send nothing.
    EXPECT_EQ(log.TakeCounts().first > 0, (caps & OPTISWAP_CAP_HOME) != 0) << "homing is sent";
    if (caps & OPTISWAP_CAP_HOME) {
        EXPECT_EQ(homed, 1);
    }

    // The emulated device has the row's number of positions: one more is refused.
    if (caps & OPTISWAP_CAP_CONFIRM) {
        // The command itself succeeds, because the number still fits the frame. The device turns
        // it down, which shows when the move is waited for.
        ASSERT_EQ(optiswap_set_position(changer, info.positions + 1 - info.set_position_offset), 1);
        EXPECT_EQ(optiswap_wait_for_move(changer, 5000), 0);
        EXPECT_GE(optiswap_last_error(changer), OPTISWAP_DEVICE_REFUSED);
    }
}

}

// Each kind's row says what its controller does, on the device that
// `emulate:` plays for it: a capability it lacks puts nothing on the line.
// A described changer is held to its own row, the row "described" with what
// its description gives; one that confirms its moves and has `refused` is
// held to the rule of the kinds that confirm.
TEST(CInterface, EveryKindDoesWhatItsRowSays)
{
    OptiswapKindInfo info;
    EXPECT_EQ(optiswap_kind_info(-1, &info), 0);
    EXPECT_EQ(optiswap_kind_info(OPTISWAP_NIKON, nullptr), 0);
    // Chosen to differ in capabilities: the first confirms, reports, steps and homes, the second
    // just moves within a fixed time, and the third homes and reports but confirms nothing.
    const std::string descriptions[] = {
        std::string(kWheel) + "forward = \"F\"\nbackward = \"B\"\nhome = \"H\"\n",
        "move = \"GO {n}\"\nmove-ms = 20\n",
        "move = \"GO {n}\"\nhome = \"HOME\"\nquery = \"WHERE\"\nposition = \"AT {n}\"\nmove-ms = 20\n",
    };
    int kinds = 0;
    for (; optiswap_kind_info(kinds, &info) == 1; ++kinds) {
        SCOPED_TRACE(info.name);
        EXPECT_EQ(info.kind, kinds);
        EXPECT_GE(info.positions, 2);
        EXPECT_GE(info.most_positions, info.positions);
        const bool port = (info.capabilities & OPTISWAP_CAP_PORT) != 0;
        // Having a port and having an emulated device must go together, since the name below is
        // built from the one whenever the other is set.
        ASSERT_EQ(port, info.emulation != nullptr) << "a kind with a port has a device to emulate";
        const std::string portNo = port ? std::string("emulate:") + info.emulation : std::string();
        if (kinds != OPTISWAP_DESCRIBED) {
            Changer changer = Create(kinds);
            ASSERT_TRUE(changer);
            DoesWhatItsRowSays(changer.get(), info, portNo);
            continue;
        }
        for (const std::string& description : descriptions) {
            SCOPED_TRACE(description);
            Changer changer(optiswap_create_described(description.c_str(), 0));
            OptiswapKindInfo own;
            ASSERT_EQ(optiswap_changer_info(changer.get(), &own), 1);
            // The described kind's bits are a minimum: masking the changer's own bits with them
            // must give them back in full, while further bits are allowed.
            EXPECT_EQ(own.capabilities & info.capabilities, info.capabilities) << "what its kind has at the least";
            // The emulated device gets the same description and number of positions, so both ends
            // speak one protocol. The description holds quotes, spaces and line breaks, so it is
            // percent-encoded to travel as one option of the port name.
            DoesWhatItsRowSays(changer.get(), own,
                               portNo + "?positions=" + std::to_string(own.positions) +
                                   "&description=" + PercentEncoded(description));
        }
    }
    EXPECT_GT(kinds, OPTISWAP_NIKON) << "the C interface's constants name the first kinds";
}
