// A line the user may not open, on Linux: the user is told so, and cannot
// keep anyone who may open it out. The test runs as root; the user who may
// not open the line is `nobody`, in a child process that drops to it.
#include <Optiswap.h>
#include <OptiswapC.h>
#include <gtest/gtest.h>

#include "PseudoTerminal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <string>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The text a user who may not open `device` reads.
std::string Denied(const std::string& user, const std::string& device)
{
    return "permission denied: user " + user + " may not open " + device +
           "; on Debian add the user to the group dialout";
}

// The line's file in /tmp, as every host names it: each byte of its key but
// letters, digits and ".-_" as %XX.
std::string LockFilePath(const std::string& device)
{
    std::string path = "/tmp/optiswap-line-";
    for (const char c : "serial:" + device) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
        path += plain ? std::string(1, c) : hex;
    }
    return path;
}

// Runs `work` as `nobody` in a child process, which reports on `report`
// and may wait on `go` for the parent. The child stays until Finish().
class AsNobody {
public:
    explicit AsNobody(const std::function<std::string(int go)>& work)
    {
        int reports[2], gos[2];
        if (pipe(reports) != 0 || pipe(gos) != 0)
            throw std::runtime_error("pipe");
        m_child = fork();
        if (m_child == 0) {
            close(reports[0]);
            close(gos[1]);
            const passwd* nobody = getpwnam("nobody");
            std::string said = "could not become nobody";
            if (nobody != nullptr && setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 &&
                setuid(nobody->pw_uid) == 0)
                said = work(gos[0]);
            said += '\n';
            if (write(reports[1], said.data(), said.size()) < 0)
                _exit(2);
            char wait;
            while (read(gos[0], &wait, 1) > 0) {
            }
            _exit(0);
        }
        close(reports[1]);
        close(gos[0]);
        m_report = reports[0];
        m_go = gos[1];
    }
    ~AsNobody() { Finish(); }

    // The child's first line of report.
    std::string Report()
    {
        std::string line;
        char c;
        while (read(m_report, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    void Finish()
    {
        if (m_child <= 0)
            return;
        close(m_go);
        close(m_report);
        waitpid(m_child, nullptr, 0);
        m_child = -1;
    }

private:
    pid_t m_child = -1;
    int m_report = -1;
    int m_go = -1;
};

class LinePermission : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to be another user than nobody";
        // A device only its owner may open, as a serial port is to a user not in dialout.
        ASSERT_EQ(chmod(m_line.SlavePath().c_str(), 0600), 0);
        unlink(LockFilePath(m_line.SlavePath()).c_str());
    }
    void TearDown() override { unlink(LockFilePath(m_line.SlavePath()).c_str()); }

    PseudoTerminal m_line;
};

// Connects a nosepiece to `device` through C: 1 or 0, the last error and its text.
std::string ConnectThroughC(const std::string& device)
{
    OptiswapChanger* changer = optiswap_create(OPTISWAP_NIKON, 0);
    OptiswapRecord record;
    optiswap_record_init(&record, 0);
    record.port_no = device.c_str();
    const int connected = optiswap_connect(changer, &record);
    const std::string said = std::to_string(connected) + " " + std::to_string(optiswap_last_error(changer)) + " " +
                             optiswap_last_error_text(changer);
    optiswap_destroy(changer);
    return said;
}

}

TEST_F(LinePermission, AUserWhoMayNotOpenALineIsToldSoWithCodeFive)
{
    const std::string device = m_line.SlavePath();
    AsNobody nobody([&device](int) {
        const std::string c = ConnectThroughC(device);
        CLensChangeControl_Nikon control(0);
        CLensChangeControlInfo info(0);
        info.m_strPortNo.assign(device.begin(), device.end());
        control.Connect(info);
        return c + "|" + std::to_string(control.GetLastPortError()) + " " + control.GetLastPortErrorText();
    });
    EXPECT_EQ(nobody.Report(), "0 5 " + Denied("nobody", device) + "|5 " + Denied("nobody", device));
    // Root may open it, and a line held by another program still says that.
    CLensChangeControl_Nikon holder(0);
    CLensChangeControlInfo info(0);
    info.m_strPortNo.assign(device.begin(), device.end());
    ASSERT_EQ(holder.Connect(info), 1);
    EXPECT_EQ(ConnectThroughC(device), "0 5 held by another program");
}

// Whatever a user who may not open the line leaves in /tmp, one who may opens it.
TEST_F(LinePermission, AUserWhoMayNotOpenALineCannotHoldIt)
{
    struct Case {
        const char* what;
        mode_t rootsFile;  // a file of root's there first, readable by others (0: none)
        int openFlags;     // how nobody opens the line's file
        short lockType;
        bool madeAfresh;   // root takes the name for a file of its own, which Wine hosts meet
    };
    const Case cases[] = {
        {"nobody's own file, locked", 0, O_RDWR | O_CREAT, F_WRLCK, true},
        {"root's file, read-locked by nobody", 0644, O_RDONLY, F_RDLCK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string device = m_line.SlavePath();
        const std::string path = LockFilePath(device);
        unlink(path.c_str());
        if (c.rootsFile != 0) {
            const int made = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, c.rootsFile);
            ASSERT_GE(made, 0);
            fchmod(made, c.rootsFile);
            close(made);
        }
        AsNobody nobody([&](int) {
            const int fd = open(path.c_str(), c.openFlags | O_CLOEXEC, 0666);
            if (fd < 0)
                return std::string("open: ") + std::strerror(errno);
            fchmod(fd, 0666);
            struct flock lock = {};
            lock.l_type = c.lockType;
            lock.l_whence = SEEK_SET;
            lock.l_len = 1;
            if (fcntl(fd, F_OFD_SETLK, &lock) != 0)
                return std::string("lock: ") + std::strerror(errno);
            // It may not open the line, and holds nothing when it tries.
            return "locked; " + ConnectThroughC(device);
        });
        ASSERT_EQ(nobody.Report(), "locked; 0 5 " + Denied("nobody", device));
        CLensChangeControl_Nikon root(0);
        CLensChangeControlInfo info(0);
        info.m_strPortNo.assign(device.begin(), device.end());
        EXPECT_EQ(root.Connect(info), 1) << root.GetLastPortErrorText();
        struct stat file;
        if (c.madeAfresh) {
            EXPECT_TRUE(stat(path.c_str(), &file) == 0 && file.st_uid == 0 && (file.st_mode & 0777) == 0600);
        }
        // A second host of root's is still kept out while the first holds the line.
        EXPECT_EQ(ConnectThroughC(device), "0 5 held by another program");
        root.Disconnect();
        nobody.Finish();
    }
}
