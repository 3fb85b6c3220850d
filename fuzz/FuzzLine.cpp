// The fuzz build's port kind in place of serial_port/EmulatedPort.cpp: a name
// emulate:fuzz<n> opens the FuzzLine for port n, if there is one.
#include "FuzzLine.h"
#include "PortKind.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {

// Keeps a process-wide table from target names such as fuzz7 to live FuzzLine objects and opens
// ports onto them. A FuzzLine enters itself and points OPTISWAP_COM<n> at its name; opening that
// name leads to OpenEmulatedPort, which finds the line, takes the claim and hands out a FuzzPort.
// Port and line then share the line's buffers: Read takes what the target queued, and Write
// records what TakeWrites returns. The line must outlive its port, which holds only a reference to
// it.
std::map<std::string, FuzzLine*>& Lines()
{
    // Built by the first FuzzLine's constructor, so it is destroyed after static lines, whose
    // destructors still erase from it.
    static std::map<std::string, FuzzLine*> lines;
    return lines;
}

std::string TargetOf(int portNumber) { return "fuzz" + std::to_string(portNumber); }

}

class FuzzPort : public SerialPortKind {
public:
    explicit FuzzPort(FuzzLine& line) : m_line(line) { m_line.m_open = true; }
    ~FuzzPort() override { m_line.m_open = false; }

    // The line has no wire: it tells no setting and takes every one.
    int GetSettings(SerialLineSettings&) override { return CSerial::EResultSuccess; }
    int ChangeSettings(const SerialLineSettings&) override { return CSerial::EResultSuccess; }

    int Write(const void* data, std::size_t length, std::size_t& written, Deadline&) override
    {
        m_line.m_writes.emplace_back(static_cast<const char*>(data), length);
        // One armed reply serves one write, and it queues behind bytes not yet read.
        if (m_line.m_replyPending) {
            m_line.m_incoming += m_line.m_reply;
            m_line.m_replyPending = false;
        }
        written = length;
        return CSerial::EResultSuccess;
    }

    int Read(void* buffer, std::size_t length, std::size_t& received) override
    {
        // With 5 bytes waiting and a length of 3, three are taken and two stay for the next read.
        received = std::min(length, m_line.m_incoming.size());
        std::memcpy(buffer, m_line.m_incoming.data(), received);
        m_line.m_incoming.erase(0, received);
        return CSerial::EResultSuccess;
    }

    // Everything the device sends is there at once: waiting would bring nothing more.
    int ReadWait(void* buffer, std::size_t length, std::size_t& received, int) override
    {
        return Read(buffer, length, received);
    }

    int Purge() override
    {
        // A reply still armed survives this and arrives with the next write.
        m_line.m_incoming.clear();
        return CSerial::EResultSuccess;
    }

private:
    FuzzLine& m_line;
};

FuzzLine::FuzzLine(int portNumber) : m_portNumber(portNumber)
{
    if (!Lines().emplace(TargetOf(portNumber), this).second)
        FuzzFault("two lines for one port");
    const std::string variable = "OPTISWAP_COM" + std::to_string(portNumber);
    const std::string value = "emulate:" + TargetOf(portNumber);
    const char* current = std::getenv(variable.c_str());
    // Skipped when a former line for this port already set the value; the destructor leaves the
    // variable in place.
    if (current == nullptr || value != current)
        setenv(variable.c_str(), value.c_str(), 1);
}

FuzzLine::~FuzzLine()
{
    if (m_open)
        FuzzFault("a line went away under the port that holds it");
    Lines().erase(TargetOf(m_portNumber));
}

CLensChangeControlInfo FuzzLine::Record() const
{
    CLensChangeControlInfo info(0);
    info.m_strPortNo = std::to_wstring(m_portNumber);
    return info;
}

void FuzzLine::Send(const std::string& bytes) { m_incoming += bytes; }

void FuzzLine::ReplyToNextWrite(const std::string& bytes)
{
    m_reply = bytes;
    m_replyPending = true;
}

std::vector<std::string> FuzzLine::TakeWrites()
{
    std::vector<std::string> writes;
    writes.swap(m_writes);
    return writes;
}

int OpenEmulatedPort(const std::string& target, unsigned long, unsigned long, LineClaim& claim, PortKindPointer& port)
{
    // Looked up before claiming, so an unknown name fails without taking a claim.
    const auto line = Lines().find(target);
    if (line == Lines().end())
        return CSerial::EResultNoSuchPort;
    const int claimed = claim.Claim("emulate:" + target);
    if (claimed != CSerial::EResultSuccess)
        return claimed;
    // The core's claim owns exclusivity: a second opener must never get this far.
    if (line->second->IsOpen())
        FuzzFault("a line was opened twice");
    port.reset(new FuzzPort(*line->second));
    return CSerial::EResultSuccess;
}
