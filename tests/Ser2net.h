// ser2net in the foreground, serving one device on 127.0.0.1 through a raw
// TCP listener and an RFC 2217 one, for the tests of the networked ports.
// Linux only.
#ifndef OPTISWAP_TESTS_SER2NET_H
#define OPTISWAP_TESTS_SER2NET_H

#include <string>
#include <sys/types.h>

class Ser2net {
public:
    // Serves `device`, whose line ser2net sets to `line` (as "9600n82") when a client connects.
    explicit Ser2net(const std::string& device, const std::string& line = "9600n82");
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    static bool Installed();
    // Both listeners listen.
    bool Up() const;
    // The port name that reaches the device through `scheme`, "tcp" or "rfc2217".
    std::string Target(const std::string& scheme) const;
    // Ends the server, and with it every connection.
    void Stop();

private:
    std::string m_config;
    int m_tcpPort;
    int m_rfc2217Port;
    pid_t m_pid = -1;
};

#endif
