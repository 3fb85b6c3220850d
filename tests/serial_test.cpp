// The serial-port class and the two serial controllers, against a peer that
// holds the other end of the line. The class's contract over every kind of
// port is port_contract_test's; here is what the native line adds.
#include "SerialPeer.h"

#include <OptiswapC.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cwchar>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif


namespace {

using std::chrono::milliseconds;

// The position a serial controller remembers, which the nosepiece never reports.
struct PositionView : CLensChangeControl_Nikon {
    // The member pointer is named through the derived struct, so the protected member is
    // accessible, yet its type belongs to the class that declares it. It can therefore be applied
    // to any CSerialLensChangeControl, and no PositionView object has to exist.
    static int Of(const CSerialLensChangeControl& c) { return c.*&PositionView::m_nPosition; }
};

// ---- the serial-port class ----

TEST(Serial, OperationsOnAClosedPortAnswerNotOpen)
{
    CSerial port;
    char buffer[4] = {'a', 'b', 'c', 'd'};
    EXPECT_FALSE(port.IsOpen());
    // The codes are written as numbers here, while port_contract_test compares with
    // EResultNotOpen; renumbering the enumerator would pass there and fail here.
    EXPECT_EQ(port.Setup(CSerial::EBaud19200, CSerial::EData8, CSerial::EParNone, CSerial::EStop1), 6);
    EXPECT_EQ(port.SetupHandshaking(CSerial::EHandshakeOff), 6);
    EXPECT_EQ(port.Write("x", 1), 6);
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 6);
    EXPECT_EQ(std::string(buffer, 4), "abcd") << "a closed port leaves the buffer alone";
    EXPECT_EQ(port.Purge(), 6);
    // Close succeeds on a port that was never opened, so a caller may close without asking IsOpen
    // first.
    EXPECT_EQ(port.Close(), 0);
    EXPECT_EQ(port.GetBaudrate(), CSerial::EBaudUnknown);
}

TEST(Serial, OpenOfAMissingPortAnswersFileNotFound)
{
    CSerial port;
    EXPECT_EQ(port.Open(L"COM200"), 2);
    // Open itself does not insist on the COM form: LPT1x is looked up and not found, whereas a
    // controller's Connect turns a text such as "abc" away with 123 before it tries a port.
    EXPECT_EQ(port.Open(L"LPT1x"), 2);
    EXPECT_FALSE(port.IsOpen());
}

// A name matches one kind of port exactly: a prefix of no kind, or a second
// prefix after the first, is an invalid name, never a port of some kind.
TEST(Serial, ANameOfNoKindOrOfTwoIsInvalid)
{
    // Most of these begin with a prefix that is valid alone, so matching the first prefix and
    // handing on the rest would let them through. The last one hides its second prefix behind a
    // complete host and port.
    const wchar_t* const kNames[] = {L"emulate:tcp://127.0.0.1:1", L"emulate:emulate:nikon", L"tcp://rfc2217://127.0.0.1:1",
                                     L"rfc2217://emulate:nikon", L"udp://127.0.0.1:1", L"tcp://127.0.0.1:1/tcp://x:1"};
    for (const wchar_t* name : kNames) {
        CSerial port;
        EXPECT_EQ(port.Open(name), CSerial::EResultInvalidName) << std::wstring(name).size();
        EXPECT_FALSE(port.IsOpen());
    }
#if defined(_WIN32)
    _putenv_s("OPTISWAP_COM211", "emulate:tcp://127.0.0.1:1");
#else
    setenv("OPTISWAP_COM211", "emulate:tcp://127.0.0.1:1", 1);
#endif
    CSerial mapped;
    // COM211 is a well-formed name; the 123 comes from the text that the variable maps it to, so a
    // mapping cannot bring in a name that Open would refuse directly.
    EXPECT_EQ(mapped.Open(L"COM211"), 123) << "a mapping is read by the same rule";
    EXPECT_EQ(std::string(optiswap_error_text(123)), "invalid port name");
    // The same object opens here after its refusal, so a failed Open must leave nothing behind
    // that blocks the next one.
    EXPECT_EQ(mapped.Open(L"emulate:nikon"), 0) << "one prefix is a port";
}

TEST(Serial, AnXoffFromTheDeviceDoesNotStopWrites)
{
    SerialPeer peer;
    // This turns software flow control on where the peer can do so, the state in which an XOFF
    // matters. The result is not checked, because the exchange below must hold with any settings.
    peer.PresetOtherSettings();
    CSerial port;
    ASSERT_EQ(port.Open(peer.PortName().c_str()), 0);
    // 0x13 is XOFF, the character that asks a sender to pause under software flow control.
    peer.Send("\x13");
    // The XOFF needs time to reach the port's side before the write; otherwise the write could be
    // over before there was anything to stop it.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(port.Write("xq##t2\r", 7), 0);
    EXPECT_EQ(peer.ReadBytes(7), "xq##t2\r");
}

// ---- the port number in the record ----

#if !defined(_WIN32)
// Texts whose number the peer does not have: point that COM number at the peer.
TEST(PortNumber, TextBecomesTheComName)
{
    const struct {
        const wchar_t* text;
        // The number is what remains after leading blanks and one sign, up to the first character
        // that is not an ASCII digit: "  12" gives 12, "3x" gives 3. "-0" counts as zero and is
        // accepted, unlike "-1", which other tests here expect to be refused.
        int number;
    } cases[] = {{L"7", 7}, {L"  12", 12}, {L"+4", 4}, {L"3x", 3}, {L"-0", 0}, {L"\t+0", 0},
                 {L"2\u0663", 2}};  // digits are ASCII digits alone
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::wcslen(c.text)));
        SerialPeer peer;
        const std::string variable = "OPTISWAP_COM" + std::to_string(c.number);
        const OptiswapString peerNo = peer.PortNo();
        // The peer's own variable holds the device behind its COM number. Copying that value to
        // the wanted number makes, for example, COM7 lead to this peer, so the test needs no real
        // port of that number.
        setenv(variable.c_str(), std::getenv(("OPTISWAP_COM" + std::string(peerNo.begin(), peerNo.end())).c_str()), 1);
        CLensChangeControl_Nikon nikon(0);
        EXPECT_EQ(nikon.Connect(RecordFor(c.text)), 1);
        EXPECT_EQ(nikon.Forward(), 1);
        // Connect returning 1 shows only that some port opened; the frame arriving at this peer
        // shows that the text was read as the intended number.
        EXPECT_EQ(peer.ReadBytes(5), "cRCW\r");
        // Each case has its own peer, so a mapping left behind would point at a line that is gone.
        unsetenv(variable.c_str());
    }
}
#endif

TEST(PortNumber, TextsAroundThePeersNumber)
{
    SerialPeer peer;
    const OptiswapString n = peer.PortNo();
    // Reading stops at the first character that is no digit, and later digits are not joined on: n
    // followed by " 9" is still n.
    for (const OptiswapString& text : {n, L"  " + n, L"+" + n, n + L"x", n + L" 9", n + L"\u0663"}) {
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        // A new controller for each text: its destructor frees the port at the end of the pass,
        // without which the next Connect would find the line held.
        CLensChangeControl_Nikon nikon(0);
        ASSERT_EQ(nikon.Connect(RecordFor(text)), 1);
        EXPECT_EQ(nikon.Forward(), 1);
        EXPECT_EQ(peer.ReadBytes(5), "cRCW\r");
    }
}

// Text that does not begin with a sign or a digit names the port itself.
TEST(PortName, TextThatIsNoNumberNamesThePort)
{
    SerialPeer peer;
    const OptiswapString device = peer.DevicePath();
    // Blanks before a name are skipped just as they are before a number, which the second text
    // checks.
    for (const OptiswapString& text : {device, L" \t" + device, peer.PortName()}) {
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        CLensChangeControl_Nikon nikon(0);
        ASSERT_EQ(nikon.Connect(RecordFor(text)), 1);
        EXPECT_EQ(nikon.Forward(), 1);
        EXPECT_EQ(peer.ReadBytes(5), "cRCW\r");
        // The index stays 1 even for a device path that contains no usable number, so it cannot be
        // used to find out which port is open.
        EXPECT_EQ(nikon.GetPortIndex(), 1) << "not the port's number";
    }
    CLensChangeControl_Nikon emulated(0);
    ASSERT_EQ(emulated.Connect(RecordFor(L"emulate:nikon?answer-ms=0")), 1);
    // Starting from 0 makes sure that the 1 below was written by GetPosition and was not there
    // before.
    int position = 0;
    EXPECT_EQ(emulated.GetPosition(position), 1);
    EXPECT_EQ(position, 1);
}

// Every text that reaches no port says why, in its own code; those refused
// before any port is tried touch neither the open port nor the flag.
TEST(PortName, TextThatReachesNoPortKeepsItsReason)
{
    // Texts with embedded nulls are built with an explicit length, since a plain literal would end
    // at the null: "COM1", the null and "x" make 6 characters. The whole string has to be judged,
    // not the part before the null.
    const struct {
        OptiswapString text;
        int code;
        // False means that the form of the text alone decides, so an open connection survives the
        // refusal. True means that Open is really called and the result is its code.
        bool triesAPort;
    } cases[] = {
        {L"", 4306, false},
        {L" \t\r\n", 4306, false},
        {L"-1", 161, false},
        {L"abc", 123, false},
        {L"ttyUSB0", 123, false},
        {L"dev/ttyUSB0", 123, false},
        {L"./ttyUSB0", 123, false},
        {L"/", 123, false},
        {L"C:", 123, false},
        {L"\u0663", 123, false},  // an Arabic-Indic digit is no digit here
        {L"COM", 123, false},
        {L"COMx", 123, false},
        {OptiswapString(L"COM1\0x", 6), 123, false},  // the system would read COM1
        {OptiswapString(L"/dev/null\0x", 11), 123, false},
        {L"udp://127.0.0.1:1", 123, true},
        {L"emulat:nikon", 123, true},
        {L"tcp://127.0.0.1", 123, true},
        {L"emulate:floppy", 160, true},
        {L"emulate:nikon?positions=12", 160, true},
        {L"emulate:nikon?speed=3", 160, true},
        {L"COM200", 2, true},
        {L"com200", 2, true},
        {L"/dev/optiswap-no-such-device", 2, true},  // on Windows \\.\/dev/...: a path that is not there
        {L"/dev/null/optiswap", 2, true},             // a path through a file
        {L"/" + OptiswapString(300, L'x'), 206, true},  // longer than a name or a path may be
#if defined(_WIN32)
        {L"NUL", 1200, true},  // the null device, as /dev/null
        {L"nul", 1200, true},
#else
        {L"NUL", 123, false},
#endif
    };
    SerialPeer peer;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        CLensChangeControl_LinearTurret turret(0);
        // Each case starts from a working connection, so that there is a flag and an open port
        // which the refused text could disturb.
        ASSERT_EQ(turret.Connect(RecordFor(peer.PortNo())), 1);
        EXPECT_EQ(peer.ReadUntilQuiet(), "mo\r");
        // A Connect on an open controller fails whatever the text says. The port has to be closed
        // first, or the code below would not be the text's own.
        if (c.triesAPort)
            turret.Disconnect();
        CLensChangeControlInfo record = RecordFor(c.text);
        // 5 is a marker: reading it back after the failure shows that the record was stored before
        // the text was refused.
        record.m_nControlType = 5;
        EXPECT_EQ(turret.Connect(record), 0);
        EXPECT_EQ(turret.GetLastPortError(), c.code);
        EXPECT_EQ(turret.GetControlType(), 5) << "the record is kept all the same";
        // An attempt that reaches a port and fails clears the flag; a text refused earlier leaves
        // it at 1 from the first Connect.
        EXPECT_EQ(turret.GetConnected(), c.triesAPort ? 0 : 1);
        EXPECT_EQ(turret.IsOpen(), !c.triesAPort) << "the port is not touched";
    }
}

TEST(PortNumber, NegativeOrTooLargeNumbersTouchNothing)
{
    SerialPeer peer;
    // The last text is 2 to the power 32 plus 3. Cut to 32 bits it would become 3 and open COM3,
    // so the range must be checked before the value is narrowed.
    for (const wchar_t* text : {L"-1", L"-7", L"99999999999", L"-99999999999", L"4294967299"}) {
        SCOPED_TRACE(std::string(text, text + std::wcslen(text)));
        CLensChangeControl_LinearTurret turret(0);
        ASSERT_EQ(turret.Connect(RecordFor(peer.PortNo())), 1);
        CLensChangeControlInfo record = RecordFor(text);
        record.m_nControlType = 5;
        EXPECT_EQ(turret.Connect(record), 0);
        EXPECT_EQ(turret.GetConnected(), 1) << "the flag keeps its value";
        EXPECT_EQ(turret.GetControlType(), 5) << "the record is kept all the same";
        EXPECT_TRUE(turret.IsOpen()) << "the port is not touched";
        // Only the first Connect's greeting is on the line; the refused one sent nothing through
        // the port that is still open.
        EXPECT_EQ(peer.ReadUntilQuiet(), "mo\r");
    }
}

// ---- the linear turret ----

TEST(LinearTurret, ConnectSetsTheLineSendsMoAndPauses)
{
    SerialPeer peer;
    // The line starts with other settings where the peer can set them, so the values checked below
    // must come from Connect and not from a lucky default.
    peer.PresetOtherSettings();
    CLensChangeControl_LinearTurret turret(0);
    CLensChangeControlInfo record = RecordFor(peer.PortNo());
    // The record's rate differs from the 19200 the line gets. GetBaudRate returns this 9600, while
    // GetBaudrate, with a small r, returns the port's setting.
    record.m_nBaudRate = 9600;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(turret.Connect(record), 1);
    // The pause is part of Connect itself, so the caller need not wait before the first command.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
    EXPECT_EQ(peer.ReadUntilQuiet(), "mo\r");
    EXPECT_EQ(turret.GetConnected(), 1);
    EXPECT_EQ(turret.GetBaudRate(), 9600);
    EXPECT_EQ(turret.GetPortIndex(), 1);
    EXPECT_EQ(turret.GetBaudrate(), CSerial::EBaud19200);
    EXPECT_EQ(turret.GetDataBits(), CSerial::EData8);
    EXPECT_EQ(turret.GetParity(), CSerial::EParNone);
    EXPECT_EQ(turret.GetStopBits(), CSerial::EStop1);
    EXPECT_EQ(turret.GetHandshaking(), CSerial::EHandshakeOff);
    SerialPeer::LineView view;
    // Where the peer cannot see the line, the port's own getters above are the only check.
    if (peer.View(view)) {
        EXPECT_EQ(view.baud, 19200);
        EXPECT_EQ(view.dataBits, 8);
        EXPECT_EQ(view.parity, 'N');
        EXPECT_EQ(view.stopBits, 1);
        EXPECT_FALSE(view.flowControl);
        EXPECT_TRUE(view.raw);
    }
}

TEST(LinearTurret, SetPositionFramesAndTheirLimits)
{
    SerialPeer peer;
    CLensChangeControl_LinearTurret turret(0);
    ASSERT_EQ(turret.Connect(RecordFor(peer.PortNo())), 1);
    // Takes the greeting off the line, so that the comparisons below see one frame at a time.
    peer.ReadUntilQuiet();
    int position = 42;
    ASSERT_EQ(turret.GetPosition(position), 1);
    // GetPosition succeeds with -1 before any command. As -1 can also be commanded, that value
    // alone does not tell the two apart.
    EXPECT_EQ(position, -1) << "no position was commanded yet";

    // The accepted range is -99 to 999, the numbers that fit in three characters with the sign
    // counted. 1000 and -100 need four and are refused, not shortened.
    const struct {
        int position;
        const char* frame;  // null: refused, nothing on the line
    } cases[] = {{2, "xq##t2\r"},      {0, "xq##t0\r"},   {-1, "xq##t-1\r"}, {999, "xq##t999\r"},
                 {-99, "xq##t-99\r"},  {1000, nullptr},   {-100, nullptr},   {INT_MAX, nullptr},
                 {INT_MIN, nullptr}};
    int last = -1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(turret.SetPosition(c.position), c.frame ? 1 : 0);
        EXPECT_EQ(peer.ReadUntilQuiet(50), c.frame ? c.frame : "");
        if (c.frame)
            last = c.position;
        ASSERT_EQ(turret.GetPosition(position), 1);
        // A refused position must not be remembered: after -99 is accepted, the four refusals that
        // follow all still read back -99.
        EXPECT_EQ(position, last);
    }
}

TEST(LinearTurret, HomingSendsKlThenXqghAndKeepsThePosition)
{
    SerialPeer peer;
    CLensChangeControl_LinearTurret turret(0);
    ASSERT_EQ(turret.Connect(RecordFor(peer.PortNo())), 1);
    ASSERT_EQ(turret.SetPosition(3), 1);
    // Removes the greeting and the frame for position 3, leaving the homing commands alone to be
    // compared.
    peer.ReadUntilQuiet();
    EXPECT_EQ(turret.GoHoming(), 1);
    EXPECT_EQ(peer.ReadUntilQuiet(), "kl\rxq##gh\r");
    int position = 0;
    ASSERT_EQ(turret.GetPosition(position), 1);
    // The turret's position is the last one commanded, not one measured, and homing does not reset
    // it.
    EXPECT_EQ(position, 3);
}

TEST(LinearTurret, StatesOfTheChannel)
{
    SerialPeer peer;
    CLensChangeControl_LinearTurret turret(0);
    // 42 is a value no call here would produce, so finding it again shows that a failed
    // GetPosition did not write to its argument.
    int position = 42;
    // never connected
    EXPECT_EQ(turret.SetPosition(1), 0);
    EXPECT_EQ(turret.GoHoming(), 0);
    EXPECT_EQ(turret.GetPosition(position), 0);
    EXPECT_EQ(position, 42);
    EXPECT_EQ(turret.Forward(), 0);
    EXPECT_EQ(turret.Backward(), 0);
    turret.Disconnect();
    EXPECT_EQ(turret.GetConnected(), 0);

    // connected: stepping is still refused
    ASSERT_EQ(turret.Connect(RecordFor(peer.PortNo())), 1);
    EXPECT_EQ(turret.Forward(), 0);
    EXPECT_EQ(turret.Backward(), 0);
    ASSERT_EQ(turret.SetPosition(3), 1);

    // a second Connect while open clears the flag and keeps the port
    EXPECT_EQ(turret.Connect(RecordFor(peer.PortNo())), 0);
    EXPECT_EQ(turret.GetConnected(), 0);
    EXPECT_TRUE(turret.IsOpen());
    EXPECT_EQ(turret.SetPosition(4), 0);
    EXPECT_EQ(turret.GetPosition(position), 0);
    // Position 4 is missing from what arrived: with the flag clear, SetPosition stops before it
    // writes.
    EXPECT_EQ(peer.ReadUntilQuiet(), "mo\rxq##t3\r");

    // reconnect, then disconnect with the flag set
    turret.Disconnect();
    ASSERT_EQ(turret.Connect(RecordFor(peer.PortNo())), 1);
    EXPECT_EQ(peer.ReadUntilQuiet(), "mo\r");
    turret.Disconnect();
    turret.Disconnect();
    // Disconnect does not clear the flag, so 1 here does not mean that the port is open; IsOpen
    // tells that.
    EXPECT_EQ(turret.GetConnected(), 1);
    EXPECT_EQ(turret.SetPosition(5), 0);
    EXPECT_EQ(turret.GoHoming(), 0);
    // GetPosition needs only the flag, as it answers from memory. SetPosition and GoHoming above
    // need the port and fail.
    ASSERT_EQ(turret.GetPosition(position), 1);
    EXPECT_EQ(position, 3) << "the position survives reconnecting";
    EXPECT_EQ(turret.Forward(), 0);
    EXPECT_EQ(peer.ReadUntilQuiet(), "");
}

// ---- the nosepiece ----

TEST(Nikon, CommandFramesAndTheirLimits)
{
    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    EXPECT_EQ(peer.ReadUntilQuiet(), "") << "Connect sends nothing";
    EXPECT_EQ(nikon.Forward(), 1);
    EXPECT_EQ(peer.ReadUntilQuiet(), "cRCW\r");
    EXPECT_EQ(nikon.Backward(), 1);
    // One step back is the same command sent twice, and both frames must reach the line.
    EXPECT_EQ(peer.ReadUntilQuiet(), "cRCC\rcRCC\r");
    EXPECT_EQ(nikon.GoHoming(), 1);
    // Homing reports success here but is no command on the nosepiece's line.
    EXPECT_EQ(peer.ReadUntilQuiet(50), "");

    // The frame carries the position plus one: 0 becomes 1 and -5 becomes -4. At most four
    // characters fit, so 9998 goes out as 9999 while 9999 would need 10000 and is refused. INT_MAX
    // plus one would overflow an int, so the limit must be decided before adding.
    const struct {
        int position;
        const char* frame;
    } cases[] = {{0, "cRDC1\r"},         {-1, "cRDC0\r"},   {4, "cRDC5\r"},    {-5, "cRDC-4\r"},
                 {9998, "cRDC9999\r"},   {-1000, "cRDC-999\r"}, {9999, nullptr}, {-1001, nullptr},
                 {INT_MAX, nullptr},     {INT_MIN, nullptr}};
    // Taken from the controller instead of assumed, because the steps above may have changed what
    // it remembers.
    int last = PositionView::Of(nikon);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(nikon.SetPosition(c.position), c.frame ? 1 : 0);
        EXPECT_EQ(peer.ReadUntilQuiet(50), c.frame ? c.frame : "");
        if (c.frame)
            last = c.position;
        EXPECT_EQ(PositionView::Of(nikon), last);
    }
}

TEST(Nikon, ConnectLeavesTheLineSettingsAlone)
{
    SerialPeer peer;
    if (!peer.PresetOtherSettings())
        GTEST_SKIP() << "the peer of this platform cannot set or see the line settings";
    CLensChangeControl_Nikon nikon(0);
    CLensChangeControlInfo record = RecordFor(peer.PortNo());
    // A rate unlike the preset 9600, so that the check on the line would notice if Connect applied
    // the record.
    record.m_nBaudRate = 19200;
    ASSERT_EQ(nikon.Connect(record), 1);
    SerialPeer::LineView view;
    ASSERT_TRUE(peer.View(view));
    EXPECT_EQ(view.baud, 9600);
    EXPECT_EQ(view.stopBits, 2);
    EXPECT_TRUE(view.flowControl);
    EXPECT_TRUE(view.raw);
    // The record's 19200 shows up neither on the line nor here; the turret, by contrast, returns
    // the rate in its record.
    EXPECT_EQ(nikon.GetBaudRate(), 9600);
}

TEST(Nikon, StatesOfTheChannel)
{
    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    int position = 42;
    EXPECT_EQ(nikon.Forward(), 0);
    EXPECT_EQ(nikon.Backward(), 0);
    EXPECT_EQ(nikon.SetPosition(1), 0);
    EXPECT_EQ(nikon.GetPosition(position), 0);
    // GoHoming returns 1 with no port at all, so its result says nothing about the connection.
    EXPECT_EQ(nikon.GoHoming(), 1);
    EXPECT_EQ(position, 42);

    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    EXPECT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 0);
    EXPECT_EQ(nikon.GetConnected(), 0);
    EXPECT_EQ(nikon.Forward(), 0);
    nikon.Disconnect();
    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    nikon.Disconnect();
    EXPECT_EQ(nikon.GetConnected(), 1);
    EXPECT_EQ(nikon.Forward(), 0);
    EXPECT_EQ(nikon.SetPosition(2), 0);
    // The flag is 1 here, yet this fails: the nosepiece's position is asked for over the line,
    // where the turret would answer from memory.
    EXPECT_EQ(nikon.GetPosition(position), 0);
    EXPECT_EQ(nikon.GoHoming(), 1);
    EXPECT_EQ(position, 42);
    // Two Connects succeeded in this test and still nothing was sent, because each command met
    // either a clear flag or a closed port.
    EXPECT_EQ(peer.ReadUntilQuiet(), "");
}

// The peer's answer to one position query: what it sends first, unasked,
// then the pieces it answers with, each after its delay.
struct QueryCase {
    // It becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    std::string unasked;
    // Empty means that the peer stays silent and the query has to end by its own time limit.
    std::vector<AnswerPiece> answer;
    int result;
    int position;  // 42: left as it was
};

class NikonQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(NikonQuery, ReadsTheFreshAnswerOnly)
{
    const QueryCase& c = GetParam();
    SerialPeer peer;
    CLensChangeControl_Nikon nikon(0);
    ASSERT_EQ(nikon.Connect(RecordFor(peer.PortNo())), 1);
    // Wine makes a process's first waiting read of a COM port slowly, near
    // the whole of the query's budget: that one is made here, untimed.
    char nothing;
    std::size_t received = 0;
    ASSERT_EQ(nikon.ReadWait(&nothing, 1, &received, 1), 0);
    if (!c.unasked.empty()) {
        peer.Send(c.unasked);
        // The stale bytes must be waiting before the query starts. If they came later they would
        // look like part of its answer, and in the stale case position 9 could be read instead of
        // 3.
        std::this_thread::sleep_for(milliseconds(100));
    }
    // The pair holds GetPosition's result and the position variable after it, which a failed query
    // must leave at 42.
    const std::pair<int, int> got = QueryWhileAnswering(peer, nikon, c.answer);
    EXPECT_EQ(got.first, c.result);
    EXPECT_EQ(got.second, c.position);
}

// The cases fix what counts as an answer: a digit after "aRAR", put together from pieces if need
// be, with an acknowledgement before it skipped. An answer sent after 150 ms is too late.
INSTANTIATE_TEST_SUITE_P(
    Answers, NikonQuery,
    ::testing::Values(
        QueryCase{"Digit", "", {{0, "aRAR7\r\n"}}, 1, 7},
        QueryCase{"DigitZero", "", {{0, "aRAR0\r\n"}}, 1, 0},
        QueryCase{"NotADigit", "", {{0, "aRARx\r\n"}}, 0, 42},
        QueryCase{"CarriageReturnForDigit", "", {{0, "aRAR\r\n"}}, 0, 42},
        QueryCase{"ErrorAnswer", "", {{0, "nRAR1\r\n"}}, 0, 42},
        QueryCase{"ShortAnswer", "", {{0, "aRA"}}, 0, 42},
        QueryCase{"Silence", "", {}, 0, 42},
        QueryCase{"StaleBytesBeforeTheQuery", "aRAR9\r\noRDC\r\n", {{0, "aRAR3\r\n"}}, 1, 3},
        QueryCase{"AcknowledgementBeforeTheAnswer", "", {{0, "oRDC\r\n"}, {5, "aRAR4\r\n"}}, 1, 4},
        QueryCase{"AnswerInTwoPieces", "", {{0, "aR"}, {10, "AR5\r\n"}}, 1, 5},
        QueryCase{"AnswerAfterTheBudget", "", {{150, "aRAR6\r\n"}}, 0, 42}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

// ---- ownership of the port ----

// Refused by the class's own list of open ports, and on POSIX and under Wine
// by the line's lock file and on Windows by the system too (one_owner_test.sh
// takes other processes, other names and other Wine prefixes).
TEST(Ownership, APortHeldByAnotherControllerIsRefused)
{
    SerialPeer peer;
    CLensChangeControl_Nikon first(0);
    CLensChangeControl_Nikon second(1);
    ASSERT_EQ(first.Connect(RecordFor(peer.PortNo())), 1);
    CSerial port;
    // A bare port object is refused like a controller, since ownership belongs to the line and not
    // to the kind of object that opened it.
    EXPECT_EQ(port.Open(peer.PortName().c_str()), 5);
    EXPECT_EQ(second.Connect(RecordFor(peer.PortNo())), 0);
    EXPECT_EQ(second.GetConnected(), 0);
}

#if defined(_WIN32)
// What another program creates cannot make a free port look held: the
// system refuses a second opener itself (and under Wine the lock is a file's).
TEST(Ownership, ANamedObjectOfAnotherProgramHoldsNoPort)
{
    SerialPeer peer;
    // The mutex is created as already owned, under a name built from the port's; an Open that
    // relied on such a name would take the port for held.
    const HANDLE squatter = CreateMutexW(nullptr, TRUE, (L"Global\\Optiswap." + peer.PortName()).c_str());
    CSerial port;
    EXPECT_EQ(port.Open(peer.PortName().c_str()), 0);
    CloseHandle(squatter);
}
#endif

// An emulated port's name picks a device it knows and its options; the
// device answers as the changer would (the rest of its contract is
// port_contract_test's).
TEST(Ownership, AnEmulatedPortIsTheDeviceItsNameSays)
{
    CSerial port;
    EXPECT_EQ(port.Open(L"emulate:floppy"), CSerial::EResultBadEmulation);
    EXPECT_EQ(port.Open(L"emulate:nikon?positions=12"), CSerial::EResultBadEmulation);
    ASSERT_EQ(port.Open(L"emulate:nikon?answer-ms=0"), 0);
    char answer[16];
    std::size_t received = 0;
    // Two commands in one write, 6 and 5 bytes long. The device has to split them at each CR and
    // answer them in order.
    ASSERT_EQ(port.Write("cRDC3\rrRAR\r", 11), 0);
    std::string bytes;
    // The answers are 6 and 7 bytes, 13 together, and may come in several reads. Ten waits of 100
    // ms keep a silent device from hanging the test.
    for (int tries = 0; tries < 10 && bytes.size() < 13; ++tries) {
        ASSERT_EQ(port.ReadWait(answer, sizeof answer, &received, 100), 0);
        bytes.append(answer, received);
    }
    EXPECT_EQ(bytes, "oRDC\r\naRAR3\r\n");
}

TEST(Ownership, DestroyingAConnectedControllerFreesThePortAtOnce)
{
    SerialPeer peer;
    // Held through the base class, so the reset below also shows that deleting by a base pointer
    // runs the destructor that closes the port.
    std::unique_ptr<CLensChangeControl> first(new CLensChangeControl_LinearTurret(0));
    ASSERT_EQ(first->Connect(RecordFor(peer.PortNo())), 1);
    first.reset();
    CLensChangeControl_Nikon second(1);
    EXPECT_EQ(second.Connect(RecordFor(peer.PortNo())), 1);
}

TEST(Ownership, CopiesNeverShareAnOpenPort)
{
    SerialPeer peer;
    CLensChangeControl_Nikon source(3);
    ASSERT_EQ(source.Connect(RecordFor(peer.PortNo())), 1);
    ASSERT_EQ(source.SetPosition(2), 1);

    CLensChangeControl_Nikon copy(source);
    EXPECT_FALSE(copy.IsOpen());
    // The copy takes over the flag, index and position but not the port, so it claims to be
    // connected while its commands fail.
    EXPECT_EQ(copy.GetConnected(), 1);
    EXPECT_EQ(copy.GetIndex(), 3);
    EXPECT_EQ(PositionView::Of(copy), 2);
    EXPECT_EQ(copy.Forward(), 0) << "the copy's write meets its closed port";

    CLensChangeControl_Nikon target(4);
    target = source;
    EXPECT_FALSE(target.IsOpen());
    // The assignment overwrites the flag with the temporary's 0 but leaves the port open, so the
    // line stays held by a controller that reports no connection.
    source = CLensChangeControl_Nikon(5);
    EXPECT_TRUE(source.IsOpen()) << "assignment keeps the target's own port";
    EXPECT_EQ(source.GetConnected(), 0);
    // One frame in all, from SetPosition(2) on the source; the copy's Forward did not reach the
    // line through a shared port.
    EXPECT_EQ(peer.ReadUntilQuiet(), "cRDC3\r");
}

TEST(Ownership, ACopyStartsWithNoPortErrorAndAnAssignmentKeepsItsOwn)
{
    CLensChangeControl_Nikon failed(0);
    // "200" is read as COM200, which is not there, and this gives the controller a port error of 2
    // to copy.
    ASSERT_EQ(failed.Connect(RecordFor(L"200")), 0);
    ASSERT_EQ(failed.GetLastPortError(), 2);
    EXPECT_EQ(CLensChangeControl_Nikon(failed).GetLastPortError(), 0);
    CLensChangeControl_Nikon target(1);
    target = failed;
    EXPECT_EQ(target.GetLastPortError(), 0);
    failed = target;
    // Checked in both directions: an assignment neither brings in an error, as above, nor wipes
    // out the target's own.
    EXPECT_EQ(failed.GetLastPortError(), 2);
}

// Hosts built against an earlier 1.x header allocate the controllers with
// these sizes; the library must not write past them.
TEST(Layout, EveryControllerKeepsItsSize)
{
    static_assert(sizeof(void*) == 8, "the sizes are those of 64-bit builds");
    // A new member has to fit in space the class already has. Growth in the base class would also
    // move what the derived classes add, so every size is checked and not just the base's.
    EXPECT_EQ(sizeof(CLensChangeControl), 144u);
    EXPECT_EQ(sizeof(CLensChangeControl_Simulation), 144u);
    EXPECT_EQ(sizeof(CLensChangeControl_DualTube), 144u);
    EXPECT_EQ(sizeof(CLensChangeControl_LinearTurret), 160u);
    EXPECT_EQ(sizeof(CLensChangeControl_Nikon), 160u);
}

TEST(Failure, AWriteThatFailsReportsZeroAndChangesNothing)
{
    SerialPeer peer;
    CLensChangeControl_LinearTurret turret(0);
    ASSERT_EQ(turret.Connect(RecordFor(peer.PortNo())), 1);
    ASSERT_EQ(turret.SetPosition(2), 1);
    if (!peer.Vanish())
        GTEST_SKIP() << "the peer of this platform cannot hang up the line";
    // The frame cannot be written, so 3 must not be remembered; the position below is still the 2
    // that went out.
    EXPECT_EQ(turret.SetPosition(3), 0);
    EXPECT_EQ(turret.GoHoming(), 0);
    int position = 0;
    ASSERT_EQ(turret.GetPosition(position), 1);
    EXPECT_EQ(position, 2);
    // A lost line does not clear the flag, so a caller learns of it from the failing commands and
    // not from GetConnected.
    EXPECT_EQ(turret.GetConnected(), 1);
    turret.Disconnect();
}

}
