// What the server of an rfc2217:// port sends, through the port's telnet
// parser. The first input byte says whether the port is open yet (bit 0); the
// rest is what the server sends. The parser must hold what telnet's reading
// gives: data is every byte outside a command, IAC IAC being one 0xFF, kept
// up to the input buffer once the port is open and counted as dropped
// otherwise; IAC WILL, WONT, DO or DONT take one option byte; IAC SB opens a
// subnegotiation that IAC SE ends, in which IAC IAC is one 0xFF and any other
// IAC command ends it and counts as that command; any other IAC command is
// two bytes. A COM port answer (44, 101 to 104, its value: four bytes of bit
// rate, else one) settles one awaited setting. The COM port option is on
// exactly when the server's last word on it was DO, refused when DONT. What
// the parser queues to send is negotiations only, within its bound, and no
// more of them than the server sent: a server gets no more out of the port
// than it puts in.
#include "FuzzLine.h"
#include "network/Rfc2217Telnet.h"

#include <cstdint>
#include <string>

namespace {

const unsigned char kIac = 255, kDont = 254, kDo = 253, kWill = 251, kSb = 250, kSe = 240;
const unsigned char kComPort = 44;

struct Reading {
    std::string data;
    std::size_t dropped = 0;
    unsigned char lastComPortVerb = 0;  // DO or DONT, 0 for none
    std::size_t negotiations = 0;       // IAC WILL, WONT, DO or DONT, and an option
    int answers[4] = {0, 0, 0, 0};      // complete answers to SET-BAUDRATE .. SET-STOPSIZE
};

void CountAnswer(const std::string& sub, Reading& reading)
{
    if (sub.size() < 3 || static_cast<unsigned char>(sub[0]) != kComPort)
        return;
    const int command = static_cast<unsigned char>(sub[1]) - 100;
    if (command >= 1 && command <= 4 && (command != 1 || sub.size() >= 6))
        ++reading.answers[command - 1];
}

Reading Read(const std::string& in, bool open)
{
    Reading reading;
    const auto keep = [&](char byte) {
        if (open && reading.data.size() < Rfc2217Telnet::kInputBufferBytes)
            reading.data += byte;
        else
            ++reading.dropped;
    };
    std::size_t i = 0;
    const auto next = [&](unsigned char& byte) {
        if (i == in.size())
            return false;
        byte = static_cast<unsigned char>(in[i++]);
        return true;
    };
    unsigned char byte = 0;
    while (next(byte)) {
        if (byte != kIac) {
            keep(static_cast<char>(byte));
            continue;
        }
        unsigned char command = 0;
        if (!next(command))
            break;
        for (bool again = true; again;) {
            again = false;
            if (command == kIac) {
                keep(static_cast<char>(command));
            } else if (command >= kWill) {
                unsigned char option = 0;
                if (!next(option))
                    break;
                ++reading.negotiations;
                if (option == kComPort && (command == kDo || command == kDont))
                    reading.lastComPortVerb = command;
            } else if (command == kSb) {
                std::string sub;
                while (next(byte)) {
                    if (byte != kIac) {
                        sub += static_cast<char>(byte);
                    } else if (!next(command)) {
                        break;
                    } else if (command == kIac) {
                        sub += static_cast<char>(command);
                    } else {
                        CountAnswer(sub, reading);
                        again = command != kSe;  // ends it, and counts as that command
                        break;
                    }
                }
            }
        }
    }
    return reading;
}

void CheckNegotiations(const std::string& unsent)
{
    if (unsent.size() % 3 != 0 || unsent.size() > Rfc2217Telnet::kLongestUnsent + 2)
        FuzzFault("the parser queued what is not negotiations, or beyond its bound");
    for (std::size_t at = 0; at < unsent.size(); at += 3)
        if (static_cast<unsigned char>(unsent[at]) != kIac || static_cast<unsigned char>(unsent[at + 1]) < kWill)
            FuzzFault("the parser queued what is not a negotiation");
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool open = (data[0] & 1) != 0;
    const std::string in(data + 1, data + size);

    Rfc2217Telnet telnet;
    telnet.AskForOptions();
    const std::string asks = telnet.unsent;
    CheckNegotiations(asks);
    if (asks.size() != 15)
        FuzzFault("the port does not ask for its five options");
    telnet.unsent.clear();  // sent
    telnet.agreed = open;
    for (int& count : telnet.awaited)
        count = 1;
    for (const char byte : in)
        telnet.Interpret(static_cast<unsigned char>(byte));

    const Reading reading = Read(in, open);
    if (telnet.data != reading.data || telnet.dropped != reading.dropped)
        FuzzFault("the data kept or dropped is not the data that telnet's reading gives");
    if (telnet.ComPortEnabled() != (reading.lastComPortVerb == kDo) ||
        telnet.ComPortRefused() != (reading.lastComPortVerb == kDont))
        FuzzFault("the COM port option's state is not the server's last word on it");
    for (int command = 0; command < 4; ++command)
        if (telnet.awaited[command] != (reading.answers[command] > 0 ? 0 : 1))
            FuzzFault("an awaited setting is not settled by exactly its complete answers");

    CheckNegotiations(telnet.unsent);
    if (telnet.unsent.size() > 3 * reading.negotiations)
        FuzzFault("the parser answered more than the server negotiated");
    return 0;
}
