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

    // Opens the record's port, applies the description's line and discards
    // what waits on it. 0 also when the port cannot take the line's settings.
    int Connect(const CLensChangeControlInfo& info) override;
    int Backward() override;
    int Forward() override;
    // The device's answer to `query`, within answer-ms or what SetAnswerMs()
    // set, when longer (plus what a networked port's answers have shown);
    // without a query, the last position sent.
    int GetPosition(int& nPosition) override;
    // Sends `move` with the device's number of own position `nPosition`;
    // returns once it is written.
    int SetPosition(int nPosition) override;
    int GoHoming() override;
    // With `moved`: waits up to `timeoutMs` for the answer of every motion
    // sent since Connect whose outcome no earlier call reported; a refusal
    // gives kDeviceRefused plus the device's number, an answer of no form it
    // has 13, one not come within move-ms of falling due 1460. Without
    // `moved`: until `settleMs` have passed since the last motion was sent.
    int WaitForMove(int timeoutMs, int settleMs) override;

    // What this changer is and can do.
    const CLensChangerKind& Kind() const { return m_kind; }

private:
    struct Line;
    enum QueryOutcome { kQueryOpen, kQueryAnswered, kQueryFailed };

    Line* TheLine();
    // Opens every operation: the line, or null (and nothing to do) when not
    // connected or the port is closed.
    Line* Begin();
    // Sends the motion `command` of `kind`, awaiting its answer when moves are confirmed.
    int SendMotion(int kind, const std::string& command);
    int Send(const std::string& command);
    // 1 when a command of `kind` may await its answer; before a motion it
    // takes in what has arrived, so that none of it is taken for the answer.
    int HasRoomFor(int kind);
    // Writes off the commands whose answers have not come within move-ms
    // (answer-ms, when longer) of falling due.
    void WriteOffOverdue(Line& line);
    // Reads what has arrived, waiting up to `timeoutMs` for a first byte, and takes it in.
    int TakeIn(int timeoutMs, QueryOutcome& outcome, int& position);
    // Takes in everything that has arrived, without waiting.
    int TakeInAll(QueryOutcome& outcome, int& position);
    // Settles what the answer `text`, which began at byte `from`, answers;
    // `cut`: it was longer than the line keeps.
    void TakeAnswer(Line& line, const std::string& text, bool cut, long long from, QueryOutcome& outcome,
                    int& position);

    described::Description m_description;
    CLensChangerKind m_kind;
};

#endif
