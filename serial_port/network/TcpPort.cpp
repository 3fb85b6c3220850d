// A raw byte stream over TCP, as a serial-to-network server's raw TCP
// listener serves its serial port. The stream carries no line settings: the
// server's port keeps its own, so they read as unknown and a change of them
// succeeds without changing anything.
#include "PortKind.h"
#include "Socket.h"

#include <algorithm>
#include <new>

namespace {

class TcpPort : public SerialPortKind {
public:
    explicit TcpPort(std::unique_ptr<StreamSocket> socket) : m_socket(std::move(socket)) {}

    int GetSettings(SerialLineSettings& settings) override
    {
        settings = kUnknownSettings;
        return CSerial::EResultSuccess;
    }
    int ChangeSettings(const SerialLineSettings&) override { return CSerial::EResultSuccess; }
    int Write(const void* data, std::size_t length, std::size_t& written, Deadline& deadline) override;
    int Read(void* buffer, std::size_t length, std::size_t& received) override;
    int ReadWait(void* buffer, std::size_t length, std::size_t& received, int timeoutMs) override;
    int Purge() override;
    int RoundTripMs() override { return m_socket->RoundTripMs(); }
    bool Undelivered() override { return m_socket->Undelivered(); }

private:
    std::unique_ptr<StreamSocket> m_socket;
};

int TcpPort::Write(const void* data, std::size_t length, std::size_t& written, Deadline& deadline)
{
    const int result = m_socket->CheckConnected();
    if (result != CSerial::EResultSuccess)
        return result;
    return m_socket->SendWithin(data, length, written, deadline);
}

int TcpPort::Read(void* buffer, std::size_t length, std::size_t& received)
{
    if (length == 0)
        return CSerial::EResultSuccess;
    return m_socket->Receive(buffer, length, received);
}

int TcpPort::ReadWait(void* buffer, std::size_t length, std::size_t& received, int timeoutMs)
{
    bool ready = false;
    const int result = m_socket->WaitReadable(timeoutMs, ready);
    if (result != CSerial::EResultSuccess || !ready)
        return result;
    return Read(buffer, length, received);
}

// Discards what has arrived by now, and no more: a peer that keeps sending
// must not keep the purge going.
int TcpPort::Purge()
{
    std::size_t arrived = 0;
    int result = m_socket->CountArrived(arrived);
    char discarded[512];
    while (result == CSerial::EResultSuccess && arrived > 0) {
        std::size_t received = 0;
        result = m_socket->Receive(discarded, std::min(sizeof discarded, arrived), received);
        if (received == 0)
            break;
        arrived -= received;
    }
    return result;
}

}

int OpenTcpPort(const std::string& target, unsigned long, unsigned long, LineClaim& claim, PortKindPointer& port)
{
    std::unique_ptr<StreamSocket> socket;
    const int result = ConnectAndClaim(target, claim, socket);
    if (result != CSerial::EResultSuccess)
        return result;
    port.reset(new (std::nothrow) TcpPort(std::move(socket)));
    return port ? CSerial::EResultSuccess : CSerial::EResultNoMemory;
}
