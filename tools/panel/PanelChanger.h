// The changer behind the panel: one controller, used by one thread at a time.
#ifndef OPTISWAP_TOOLS_PANEL_CHANGER_H
#define OPTISWAP_TOOLS_PANEL_CHANGER_H

#include <Optiswap.h>

#include <memory>
#include <optional>
#include <string>

namespace panel {

enum class Operation { kMove, kForward, kBackward, kHome };

struct Outcome {
    bool ok = false;
    bool refused = false;           // the device said no
    std::string message;            // for the status line, after the operation's name
    std::optional<int> position;    // where the changer is now, when known
};

class PanelChanger {
public:
    PanelChanger(const std::string& device, const std::string& port, int waitMs);

    // "ok" or why not.
    std::string Connect();
    void Disconnect();

    // Positions are the changer's own numbers, 1 to N, as GetPosition reports them.
    Outcome Perform(Operation operation, int position);
    // What the changer reports now; nothing when it reports no position.
    std::optional<int> Query();

    bool CanStep() const { return m_turret == nullptr; }
    // Whether a position comes from the device itself.
    const char* PositionSource() const;

private:
    Outcome Failed(bool sent) const;
    std::string Reason() const;
    const CSerialLensChangeControl* Serial() const;

    const std::string m_port;
    const int m_waitMs;
    const int m_firstPosition;  // SetPosition's number for position 1
    std::unique_ptr<CLensChangeControl> m_control;
    CLensChangeControl_LinearTurret* m_turret = nullptr;
    CLensChangeControl_Nikon* m_nikon = nullptr;
};

}

#endif
