// The far end of a serial line, held by a test, so that the test sees the
// exact bytes a controller puts on the line and can answer it.
//
// Linux: a pseudo-terminal whose master the peer holds; the controller's
// COM<n> reaches its slave through OPTISWAP_COM<n>. Windows (under Wine): the
// test launcher maps socat pseudo-terminal pairs to COM3<->COM4 and
// COM5<->COM6; the controller opens COM3 or COM5 and the peer the partner.
#ifndef OPTISWAP_TESTS_SERIAL_PEER_H
#define OPTISWAP_TESTS_SERIAL_PEER_H

#include <Optiswap.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class SerialPeer {
public:
    // `line` picks one of the lines there are (0 or 1).
    explicit SerialPeer(int line = 0);
    ~SerialPeer();
    SerialPeer(const SerialPeer&) = delete;
    SerialPeer& operator=(const SerialPeer&) = delete;

    // The port number text a controller's record names to reach this line.
    OptiswapString PortNo() const;
    // The COM name of the controller's end, e.g. L"COM3".
    OptiswapString PortName() const;
    // The controller's end as the system names it: its /dev/pts/N on Linux,
    // \\.\COM3 on Windows.
    OptiswapString DevicePath() const;

    // Everything that arrives until the line has been quiet for `quietMs`:
    // only to show that nothing comes, which a slow machine cannot make fail.
    std::string ReadUntilQuiet(int quietMs = 100);
    // Waits up to `timeoutMs` for `count` bytes and returns what came.
    std::string ReadBytes(std::size_t count, int timeoutMs = 10000);
    // What arrives until it ends with `end`, or a generous ceiling has passed.
    std::string ReadThrough(const std::string& end)
    {
        std::string bytes;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((bytes.size() < end.size() || bytes.compare(bytes.size() - end.size(), end.size(), end) != 0) &&
               std::chrono::steady_clock::now() < giveUp)
            bytes += ReadBytes(4096, 20);
        return bytes;
    }
    // Waits for `count` bytes, then takes what follows them at once.
    std::string ReadAtLeast(std::size_t count)
    {
        std::string bytes = ReadBytes(count, 30000);
        return bytes + ReadUntilQuiet(50);
    }
    // Whether the bytes that arrive next are `expected` and no more: waits for
    // as many as it holds, then takes what follows them at once.
    ::testing::AssertionResult Receives(const std::string& expected)
    {
        const std::string got = ReadAtLeast(expected.size());
        if (got == expected)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the line got " << ::testing::PrintToString(got) << ", not "
                                             << ::testing::PrintToString(expected);
    }
    void Send(const std::string& bytes);

    // The line settings as the far end sees them. Only Linux lets the peer
    // see them (a pseudo-terminal's master reads its slave's termios); the
    // other platforms return false and tests read the controller's getters.
    struct LineView {
        int baud;
        int dataBits;
        char parity;  // 'N', 'O', 'E', 'M' or 'S'
        int stopBits;
        bool flowControl;  // RTS/CTS or XON/XOFF on
        bool raw;          // no echo, no line editing, no CR/NL translation, no signals
    };
    bool View(LineView& view) const;
    // Sets the line to 9600 bit/s, two stop bits and RTS/CTS, as a port left
    // configured by someone else would be; false where the peer cannot.
    bool PresetOtherSettings();
    // Closes the far end for good, so that the controller's writes fail;
    // false where the platform's peer cannot.
    bool Vanish();
    // Writes kFiller bytes into the controller's end of the line, through an
    // opener of its own, until the line takes no more: as a device that stops
    // reading leaves it. `filled` counts them. False where the platform's
    // peer cannot open the controller's end a second time.
    bool FillControllerSide(std::size_t& filled);
    static const char kFiller = '.';
    // Waits until at least `count` bytes that the peer sent wait unread at
    // the controller's end, looking through an opener of its own, with the
    // controller's port open or not. False where the platform's peer cannot
    // open that end, or when they did not come.
    bool AwaitUnreadAtController(std::size_t count);

private:
    struct Impl;
    Impl* m_impl;
};

// Whether this test runs under Wine, which lets some things pass that Windows refuses.
bool UnderWine();

// A record that names the port number text `portNo`, every other field at its default.
inline CLensChangeControlInfo RecordFor(const OptiswapString& portNo)
{
    CLensChangeControlInfo info(0);
    info.m_strPortNo = portNo;
    return info;
}

// A piece of the peer's answer to a position query, sent `delayMs` after the
// piece before it (the first: after the query has come).
struct AnswerPiece {
    int delayMs;
    std::string bytes;
};

// Queries the nosepiece's position while the peer answers with `answer` once
// the query has come, and checks that the query was "rRAR" CR. Gives the
// result and the caller's int, which starts at 42.
inline std::pair<int, int> QueryWhileAnswering(SerialPeer& peer, CLensChangeControl_Nikon& nikon,
                                               const std::vector<AnswerPiece>& answer)
{
    std::string query;
    std::thread device([&] {
        query = peer.ReadBytes(5);
        for (const AnswerPiece& piece : answer) {
            std::this_thread::sleep_for(std::chrono::milliseconds(piece.delayMs));
            peer.Send(piece.bytes);
        }
    });
    int position = 42;
    const int result = nikon.GetPosition(position);
    device.join();
    EXPECT_EQ(query, "rRAR\r");
    return {result, position};
}

#endif
