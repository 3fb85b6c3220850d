// A changer that its description alone defines: what it sends, what it
// answers, how its line is set.
#ifndef OPTISWAP_DESCRIBED_H
#define OPTISWAP_DESCRIBED_H

#include "ChangerDescription.h"
#include "Optiswap.h"

#include <string>

class CLensChangeControl_Described : public CSerialLensChangeControl {
public:
    // `description` has passed described::Read.
    CLensChangeControl_Described(int nIndex, const described::Description& description);
    CLensChangeControl_Described(const CLensChangeControl_Described& other);
    CLensChangeControl_Described& operator=(const CLensChangeControl_Described& other);
    ~CLensChangeControl_Described() override;

    // Opens the record's port, applies the description's line, discards what waits.
    int Connect(const CLensChangeControlInfo& info) override;
    int Backward() override;
    int Forward() override;
    // The device's answer to `query`; without one, the last position sent.
    int GetPosition(int& nPosition) override;
    // Sends `move` with the device's number of own position `nPosition`.
    int SetPosition(int nPosition) override;
    int GoHoming() override;
    // With `moved`: until every move sent is answered, up to `timeoutMs`;
    // without: until `settleMs` have passed since the last move was sent.
    int WaitForMove(int timeoutMs, int settleMs) override;

    // What this changer is and can do.
    const CLensChangerKind& Kind() const { return m_kind; }

private:
    // Sends `command` and its end; a move's command is remembered as sent now.
    int Send(const std::string& command, bool moves);
    long long* LastMoveSentNs();

    described::Description m_description;
    CLensChangerKind m_kind;
};

#endif
