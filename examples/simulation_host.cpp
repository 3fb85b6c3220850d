// A small host: drives a simulated lens changer through the public interface
// and prints each call with its result.
#include <Optiswap.h>

#include <cstdio>
#include <memory>

// Runs one simulated changer through connecting, moving, a position query, homing and
// disconnecting, all by way of a base-class pointer. It prints the results but acts on none of
// them, so the exit code is 0 whatever the calls return.
int main()
{
    std::unique_ptr<CLensChangeControl> changer(new CLensChangeControl_Simulation(0));

    CLensChangeControlInfo info(0);
    info.m_strPortNo = L"3";
    std::printf("Connect(port \"3\") -> %d\n", changer->Connect(info));
    std::printf("SetPosition(2) -> %d\n", changer->SetPosition(2));
    std::printf("Forward() -> %d\n", changer->Forward());
    std::printf("Backward() -> %d\n", changer->Backward());
    // Stays -1 through the query, because a simulation's GetPosition() succeeds without writing
    // its argument.
    int position = -1;
    const int result = changer->GetPosition(position);
    std::printf("GetPosition() -> %d, position %d (a simulation reports none)\n", result, position);
    std::printf("GoHoming() -> %d\n", changer->GoHoming());
    std::printf("GetIndex() -> %d, GetPortIndex() -> %d, GetBaudRate() -> %d, GetConnected() -> %d\n",
                changer->GetIndex(), changer->GetPortIndex(), changer->GetBaudRate(), changer->GetConnected());
    changer->Disconnect();
    std::printf("Disconnect()\n");
    return 0;
}
