// What the server of an rfc2217:// port sends, read byte by byte: telnet's
// commands (RFC 854) and the COM port option's answers (RFC 2217) are taken
// out and answered, the rest is the line's data. It holds no socket: the port
// (Rfc2217Port.cpp) hands it what arrives and sends what it queues.
#ifndef OPTISWAP_RFC2217_TELNET_H
#define OPTISWAP_RFC2217_TELNET_H

#include "PortKind.h"

#include <cstddef>
#include <string>

class Rfc2217Telnet {
public:
    // Received data held for the host, as much as a serial driver holds:
    // what comes beyond it is dropped, and counted.
    static constexpr std::size_t kInputBufferBytes = 4096;
    // Negotiation answers waiting for a server that does not read them.
    static constexpr std::size_t kLongestUnsent = 4096;
    // No answer of the COM port option is longer; a longer subnegotiation is cut.
    static constexpr std::size_t kLongestSubnegotiation = 16;

    // Queues the asks for the options the port needs: the COM port option,
    // and binary and no go-ahead both ways.
    void AskForOptions();
    // Takes one byte from the server.
    void Interpret(unsigned char byte);
    // Whether the server has agreed to the COM port option, or refused it.
    bool ComPortEnabled() const { return m_ourComPort.enabled; }
    bool ComPortRefused() const { return m_comPortRefused; }
    // The answers still to come for a command from SET-BAUDRATE (1) to SET-STOPSIZE (4).
    int& Awaited(unsigned char command) { return awaited[command - 1]; }

    std::string data;    // data received and not read yet
    std::string unsent;  // answers, and the rest of a command or an escaped byte: these go first
    bool agreed = false;      // the port is open: data is the host's from now on; before, it is dropped
    std::size_t dropped = 0;  // data bytes dropped since the trace last asked
    SerialLineSettings settings = kUnknownSettings;  // as the server last told them
    int awaited[4] = {0, 0, 0, 0};

private:
    // One side's view of an option: whether it is on, and whether we asked for it.
    struct OptionState {
        bool enabled = false;
        bool asked = false;
    };
    enum class Parse { kData, kCommand, kOption, kSubnegotiation, kSubnegotiationCommand };

    void AnswerNegotiation(unsigned char verb, unsigned char option);
    void Subnegotiation();
    // Ask for an option: ours (WILL) or the server's (DO).
    void Ask(unsigned char verb, unsigned char option);
    OptionState* Ours(unsigned char option);
    OptionState* Theirs(unsigned char option);
    // Keeps one received data byte for the host, or drops it.
    void KeepData(unsigned char byte);
    // Queues a negotiation answer, unless too many wait already.
    void QueueAnswer(unsigned char verb, unsigned char option);

    Parse m_parse = Parse::kData;
    unsigned char m_verb = 0;
    std::string m_subnegotiation;
    OptionState m_ourBinary, m_ourSuppressGoAhead, m_ourComPort, m_theirBinary, m_theirSuppressGoAhead;
    bool m_comPortRefused = false;
};

#endif
