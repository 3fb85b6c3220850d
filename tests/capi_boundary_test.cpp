// Every exported function of the C interface with the arguments a careless or
// hostile host passes: NULL, negative, huge and malformed. Run in the
// sanitizer builds (AddressSanitizer with UndefinedBehaviorSanitizer, and
// ThreadSanitizer for the threaded case), a fault here is a report there.
#include <OptiswapC.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Calls the C interface with NULL handles, extreme numbers and malformed text, checking the
// promised results where there are some and otherwise that the calls come back at all.
// EveryOperation is the shared core: it runs the operations of one handle and ends with a
// disconnect, so a changer passed to it comes back closed. The tests apply it to NULL, to a
// changer of each kind, to changers given odd records, and from several threads that each own
// their changer.
const int kOddInts[] = {INT_MIN, INT_MIN + 1, -1000000, -2, -1, 0, 1, 2, 9, 10, 99, 1000000, INT_MAX - 1, INT_MAX};

// Replaces a value already set. The environment belongs to the whole process, so a route set here
// outlives the test that set it.
void SetVariable(const std::string& name, const std::string& value)
{
#if defined(_WIN32)
    _putenv_s(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

// Records a host may pass: bad UTF-8, huge texts, odd numbers everywhere.
std::vector<std::string> OddTexts()
{
    // Among these are a byte UTF-8 never uses, a lead byte with nothing after it, an encoded
    // surrogate, a code point above U+10FFFF, and 2147483648, one more than a 32-bit int holds.
    return {"", "\xff", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "3\xff", std::string(100000, '9'),
            std::string(5000, '\xe2'), "COM3\n", "-1", "2147483648", "emulate:nikon", "\\\\.\\COM3", "0x3"};
}

// Every operation of a changer, with odd arguments; `changer` may be NULL.
void EveryOperation(OptiswapChanger* changer, int odd)
{
    int position = 12345;
    optiswap_backward(changer);
    optiswap_forward(changer);
    optiswap_get_position(changer, &position);
    optiswap_get_position(changer, nullptr);
    optiswap_set_position(changer, odd);
    optiswap_go_homing(changer);
    // Positive numbers become 0, because a wait of INT_MAX milliseconds could hold the test up;
    // negative ones go through unchanged.
    optiswap_wait_for_move(changer, odd < 0 ? odd : 0);
    optiswap_get_index(changer);
    optiswap_get_control_type(changer);
    optiswap_get_port_index(changer);
    optiswap_get_baud_rate(changer);
    optiswap_get_connected(changer);
    // The pointer is made from the number and points at no object, so a call that read through it
    // would fault here.
    optiswap_set_parent(changer, reinterpret_cast<void*>(static_cast<std::intptr_t>(odd)));
    EXPECT_NE(optiswap_error_text(optiswap_last_error(changer)), nullptr);
    optiswap_disconnect(changer);
}

}

TEST(CBoundary, EveryFunctionTakesNullAndOddNumbers)
{
    optiswap_record_init(nullptr, INT_MIN);
    optiswap_destroy(nullptr);
    EXPECT_EQ(optiswap_connect(nullptr, nullptr), 0);
    for (int odd : kOddInts) {
        EveryOperation(nullptr, odd);
        // An unknown kind makes no changer; a known one takes any index.
        OptiswapKindInfo info;
        // Some of the odd numbers, such as 0, are real kinds; the refusal is expected just for
        // those the library has no row for.
        if (optiswap_kind_info(odd, &info) == 0) {
            EXPECT_EQ(optiswap_create(odd, odd), nullptr) << odd;
        }
        // Kinds count up from 0 without gaps, so the first number without a row ends the loop.
        for (int kind = 0; optiswap_kind_info(kind, &info) == 1; ++kind) {
            OptiswapChanger* changer = kind == OPTISWAP_DESCRIBED ? optiswap_create_described("move = \"M{n}\"", odd)
                                                                  : optiswap_create(kind, odd);
            ASSERT_NE(changer, nullptr);
            // A NULL record is refused, so the operations that follow run on a changer that was
            // never connected.
            EXPECT_EQ(optiswap_connect(changer, nullptr), 0);
            EveryOperation(changer, odd);
            optiswap_destroy(changer);
        }
        const char* text = optiswap_error_text(odd);
        ASSERT_NE(text, nullptr) << odd;
        EXPECT_GT(std::strlen(text), 0u) << odd;
    }
}

TEST(CBoundary, RecordsOfAnyTextAndNumbersAreRefusedOrTried)
{
    SetVariable("OPTISWAP_COM71", "emulate:nikon");
    for (int kind : {OPTISWAP_SIMULATION, OPTISWAP_LINEAR_TURRET, OPTISWAP_NIKON}) {
        for (const std::string& text : OddTexts()) {
            OptiswapChanger* changer = optiswap_create(kind, 0);
            OptiswapRecord record;
            optiswap_record_init(&record, INT_MAX);
            // The record holds bare pointers into text, which lives until the end of this round.
            record.port_no = text.c_str();
            record.text = text.c_str();
            // The length picks the extreme: the empty text gets INT_MIN, a one-byte text INT_MAX.
            record.baud_rate = text.size() % 2 == 0 ? INT_MIN : INT_MAX;
            record.control_type = record.param1 = record.param2 = record.param3 = record.param4 = -1;
            const int connected = optiswap_connect(changer, &record);
            // A simulation connects without a line and still reports itself as not connected, so
            // the two results agree just for the kinds with a port.
            if (kind != OPTISWAP_SIMULATION) {
                EXPECT_EQ(connected, optiswap_get_connected(changer)) << text.size();
            }
            EveryOperation(changer, INT_MIN);
            optiswap_destroy(changer);
        }
    }
}

TEST(CBoundary, ThePortListTakesAnyCapacity)
{
    OptiswapPort guard[3];
    // The pattern makes a stray write visible: the bytes are compared with a copy after each
    // refused capacity.
    std::memset(guard, 0x5A, sizeof guard);
    const std::vector<unsigned char> untouched(reinterpret_cast<unsigned char*>(guard),
                                               reinterpret_cast<unsigned char*>(guard) + sizeof guard);
    for (int capacity : {INT_MIN, -1000000, -1}) {
        EXPECT_EQ(optiswap_list_ports(guard, capacity), -1) << capacity;
        EXPECT_EQ(optiswap_list_ports(nullptr, capacity), -1) << capacity;
        EXPECT_EQ(std::memcmp(guard, untouched.data(), sizeof guard), 0) << "capacity " << capacity << " wrote";
    }
    const int count = optiswap_list_ports(nullptr, 0);
    EXPECT_GE(count, 0);
    EXPECT_EQ(optiswap_list_ports(nullptr, INT_MAX), count) << "NULL takes nothing whatever the capacity";
    // One slot more than needed keeps the array from being empty when there are no ports, and
    // shows that the result is the number of ports, not the capacity.
    std::vector<OptiswapPort> ports(static_cast<std::size_t>(count) + 1);
    EXPECT_EQ(optiswap_list_ports(ports.data(), static_cast<int>(ports.size())), count);
    for (int i = 0; i < count; ++i)
        EXPECT_LT(std::strlen(ports[static_cast<std::size_t>(i)].device), sizeof ports[0].device);
}

namespace {

// A trace receiver that drops its lines, so that the tracing code runs without output.
void Ignore(void*, const char*) {}

}

// Threads on their own changers and on shared stateless calls, with the
// trace switched under them: ThreadSanitizer reports any race.
TEST(CBoundary, ManyThreadsAtOnce)
{
    const int kThreads = 8;
    // Routes are set before the first thread starts, since changing the environment while another
    // thread reads it is a race. Even numbers get a nosepiece and odd ones a turret, matching the
    // kinds created below.
    for (int t = 0; t < kThreads; ++t)
        SetVariable("OPTISWAP_COM" + std::to_string(80 + t), t % 2 == 0 ? "emulate:nikon" : "emulate:turret");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string portNo = std::to_string(80 + t);
            for (int round = 0; round < 20; ++round) {
                OptiswapChanger* changer = optiswap_create(t % 2 == 0 ? OPTISWAP_NIKON : OPTISWAP_LINEAR_TURRET, t);
                OptiswapRecord record;
                optiswap_record_init(&record, t);
                record.port_no = portNo.c_str();
                optiswap_connect(changer, &record);
                // Twenty rounds over fourteen numbers: round 14 starts again at INT_MIN.
                EveryOperation(changer, kOddInts[static_cast<std::size_t>(round) % (sizeof kOddInts / sizeof kOddInts[0])]);
                optiswap_destroy(changer);
                optiswap_error_text(round - 10);
                optiswap_version();
                optiswap_list_ports(nullptr, 0);
                // One thread turns the trace on in even rounds and off in odd ones, while the
                // others may be in the middle of tracing.
                if (t == 0)
                    optiswap_set_trace(round % 2 == 0 ? Ignore : nullptr, nullptr);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    optiswap_set_trace(nullptr, nullptr);
}
