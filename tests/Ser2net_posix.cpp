/*
 * Runs one ser2net child process for each object, from a temporary YAML file that routes two
 * loopback ports to the same device. The constructor picks the ports, writes the file, forks the
 * server and polls the kernel's socket table until both ports listen. That wait gives up after
 * five seconds without an error, so Up() tells whether the server started. The destructor stops
 * the child before it removes the file.
 */
#include "Ser2net.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A port on 127.0.0.1 that nothing listens on, as far as this moment goes.
int FreePort()
{
    // The port stays 0 in the zeroed address, so bind lets the kernel choose one and getsockname
    // reads it back. A failure of either gives 0.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = sockaddr_in();
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(s);
    return port;
}

// Whether something listens on 127.0.0.1:`port`, as /proc/net/tcp says.
bool ListeningOn(int port)
{
    char local[32];
    // The table shows address and port in hex, so port 8080 is looked for as "0100007F:1F90".
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line))
        if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
            return true;
    return false;
}

}

Ser2net::Ser2net(const std::string& device, const std::string& line)
    : m_tcpPort(FreePort()), m_rfc2217Port(FreePort())
{
    // ser2net reads a file as YAML by its name.
    char path[] = "/tmp/optiswap_test_ser2net.XXXXXX.yaml";
    // The 5 is the length of ".yaml", which mkstemps keeps behind the letters it fills in.
    const int fd = mkstemps(path, 5);
    close(fd);
    m_config = path;
    std::ofstream(m_config) << "connection: &raw\n"
                               "  accepter: tcp,127.0.0.1,"
                            << m_tcpPort << "\n  connector: serialdev," << device << "," << line
                            << ",local\n"
                               "connection: &telnet\n"
                               "  accepter: telnet(rfc2217),tcp,127.0.0.1,"
                            << m_rfc2217Port << "\n  connector: serialdev," << device << "," << line << ",local\n";
    m_pid = fork();
    if (m_pid == 0) {
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        execlp("ser2net", "ser2net", "-n", "-d", "-c", m_config.c_str(), static_cast<char*>(nullptr));
        // Reached only if execlp fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Up() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Ser2net::~Ser2net()
{
    Stop();
    unlink(m_config.c_str());
}

bool Ser2net::Installed() { return std::system("command -v ser2net >/dev/null 2>&1") == 0; }

bool Ser2net::Up() const { return ListeningOn(m_tcpPort) && ListeningOn(m_rfc2217Port); }

std::string Ser2net::Target(const std::string& scheme) const
{
    return scheme + "://127.0.0.1:" + std::to_string(scheme == "tcp" ? m_tcpPort : m_rfc2217Port);
}

void Ser2net::Stop()
{
    // Without this guard a second Stop(), or one after a failed fork, would call kill with -1,
    // which signals every process it may.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
}
