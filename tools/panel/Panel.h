// optiswap panel: a page in the browser that draws a lens changer, or every
// changer of an instrument file, moves it on a click and shows every frame on
// its line, served on a local address.
#ifndef OPTISWAP_TOOLS_PANEL_H
#define OPTISWAP_TOOLS_PANEL_H

#include "ChangerSession.h"

#include <string>

namespace panel {

struct Settings {
    std::string device;  // simulation, dualtube, turret or nikon
    std::string port;    // the port text, as the record takes it: "3" is COM3
    int positions = 0;   // 0: the kind's usual count
    int waitMs = 0;      // how long a nosepiece move may take
    ChangerTimes times;  // --settle-ms and --answer-ms; none: the kind's
    std::string listen;  // HOST:PORT, port 0 for a free one
    // An instrument file: its changers in place of device, port and positions.
    std::string instrument;
    bool emulate = false;  // with an instrument file: emulate each of its changers
};

// Empty when `listen` is an IP address and port, else why not.
std::string CheckListen(const std::string& listen);

// Connects the changer (or every changer of the instrument), serves the
// panel until SIGINT (Ctrl-C), then disconnects. Prints the page's address and token as the first line of
// standard output. Returns the tool's exit status.
int Run(const Settings& settings);

}

#endif
