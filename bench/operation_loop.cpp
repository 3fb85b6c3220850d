// Runs one device operation COUNT times on a pseudo-terminal, for counting its
// system calls (strace) and instructions (callgrind):
//   operation_loop set-position|forward|backward|get-position|connect-disconnect|c-set-position COUNT
// set-position drives the linear turret, the others the nosepiece; get-position
// asks the nosepiece emulator of tools/, answering at once; c-set-position is
// set-position through the C interface.
#include "Terminals.h"
#include "emulator/EmulatedDevices.h"

#include <OptiswapC.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

enum Operation { kSetPosition, kForward, kBackward, kGetPosition, kConnectDisconnect, kCSetPosition };

const char* const kOperationNames[] = {"set-position",       "forward",       "backward", "get-position",
                                       "connect-disconnect", "c-set-position"};

// The COM number routed to the terminal.
const int kPort = 72;

// Kept out of line: callgrind collects from its entry to its return.
__attribute__((noinline)) int Repeat(Operation operation, long count, CLensChangeControl& controller,
                                     const CLensChangeControlInfo& record, OptiswapChanger* changer)
{
    for (long i = 0; i < count; ++i) {
        int position = 0;
        int succeeded = 0;
        switch (operation) {
        case kSetPosition: succeeded = controller.SetPosition(2); break;
        case kForward: succeeded = controller.Forward(); break;
        case kBackward: succeeded = controller.Backward(); break;
        case kGetPosition: succeeded = controller.GetPosition(position); break;
        case kConnectDisconnect:
            succeeded = controller.Connect(record);
            controller.Disconnect();
            break;
        case kCSetPosition: succeeded = optiswap_set_position(changer, 2); break;
        }
        if (!succeeded) {
            std::fprintf(stderr, "%s failed in call %ld\n", kOperationNames[operation], i + 1);
            return 1;
        }
    }
    return 0;
}

int Run(Operation operation, long count)
{
    // The position query needs a device that answers; the other operations only write.
    std::unique_ptr<emulator::EmulatedNosepiece> device;
    std::unique_ptr<DrainedTerminal> terminal;
    if (operation == kGetPosition) {
        emulator::NosepieceOptions answersAtOnce;
        answersAtOnce.answerDelay = std::chrono::milliseconds(0);
        device = std::make_unique<emulator::EmulatedNosepiece>(answersAtOnce);
        RouteComPort(kPort, device->SlavePath());
    } else {
        terminal = std::make_unique<DrainedTerminal>(kPort);
    }
    const CLensChangeControlInfo record = RecordFor(kPort);
    CLensChangeControl_LinearTurret turret(0);
    CLensChangeControl_Nikon nosepiece(0);
    CLensChangeControl& controller = operation == kSetPosition ? static_cast<CLensChangeControl&>(turret) : nosepiece;
    OptiswapChanger* changer = nullptr;
    const std::string portNo = std::to_string(kPort);
    if (operation == kCSetPosition) {
        changer = optiswap_create(OPTISWAP_LINEAR_TURRET, 0);
        OptiswapRecord cRecord;
        optiswap_record_init(&cRecord, 0);
        cRecord.port_no = portNo.c_str();
        if (!optiswap_connect(changer, &cRecord))
            return 1;
    } else if (operation != kConnectDisconnect && !controller.Connect(record)) {
        return 1;
    }
    // A system call nothing else makes marks where the loop starts and ends in a trace.
    getppid();
    const int result = Repeat(operation, count, controller, record, changer);
    getppid();
    controller.Disconnect();
    optiswap_destroy(changer);
    return result;
}

}

int main(int argc, char** argv)
{
    if (argc == 3) {
        for (int operation = kSetPosition; operation <= kCSetPosition; ++operation)
            if (std::strcmp(argv[1], kOperationNames[operation]) == 0)
                return Run(static_cast<Operation>(operation), std::atol(argv[2]));
    }
    std::fprintf(stderr,
                 "usage: operation_loop set-position|forward|backward|get-position|connect-disconnect|c-set-position "
                 "COUNT\n");
    return 2;
}
