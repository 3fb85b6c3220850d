// What each system's file gives ListSerialPorts(): the ports the system has,
// and the OPTISWAP_COM<n> variables in the environment.
#ifndef OPTISWAP_PORT_LIST_H
#define OPTISWAP_PORT_LIST_H

#include "Optiswap.h"

#include <vector>

namespace port_list {

struct Mapping {
    int comNumber;
    OptiswapString target;
};

// The system's serial ports, each with the COM number the system gives it (0 for none).
std::vector<CSerialPortInfo> SystemPorts();
// Every OPTISWAP_COM<n>=TARGET in the environment, n written without leading zeros.
std::vector<Mapping> Mappings();
// The n of a variable's name OPTISWAP_COM<n>, or -1 for any other name.
int MappedComNumber(const OptiswapString& name);

}

#endif
