// What the controllers whose devices answer every command share: the
// commands still awaiting their answers, in the order they were sent, and
// when an answer is overdue. How an answer is read off the line is each
// controller's own. Fixed in size, for the open port's line memory:
// nothing is allocated between calls.
#ifndef OPTISWAP_AWAITED_COMMANDS_H
#define OPTISWAP_AWAITED_COMMANDS_H

#include "Optiswap.h"

struct AwaitedCommands {
    // How many runs may await their answers at once.
    enum { kCapacity = CLensChangeControl_Nikon::kAwaitedLimit };
    // Commands of one kind sent one after another. Queries never join a run:
    // each has its answer to wait for.
    struct Run {
        int kind;
        long long count;
        long long lastSentNs;
        long long from;  // `received` when its first command was sent: no earlier byte begins its answer
    };

    // `queryKind` is the kind of the question for the position; every other
    // kind is a motion. Nothing settled for `writeOffNs` after an answer fell
    // due writes off what was sent before then.
    AwaitedCommands(int queryKind, long long writeOffNs) : queryKind(queryKind), writeOffNs(writeOffNs) {}

    Run runs[kCapacity];
    const int queryKind;
    long long writeOffNs;
    int first = 0;
    int count = 0;                   // runs
    long long headDueNs = 0;         // from when the oldest command's answer is due
    long long received = 0;          // bytes taken in since Connect
    bool motionUnsettled = false;    // a motion was refused or never answered, not yet reported
    bool strayAnswersMayCome = true; // answers no command awaits may be on the line: an earlier session's, the lost ones'

    Run& At(int i) { return runs[(first + i) % kCapacity]; }
    const Run& At(int i) const { return runs[(first + i) % kCapacity]; }

    // Whether a query (`query`), or a motion, awaits its answer.
    bool Awaits(bool query) const
    {
        for (int i = 0; i < count; ++i)
            if ((At(i).kind == queryKind) == query)
                return true;
        return false;
    }

    // Room for one more command of `kind`: a run to join, or room for a new run.
    bool HasRoomFor(int kind) const { return count < kCapacity || At(count - 1).kind == kind; }

    void Push(int kind, long long nowNs)
    {
        if (count == 0)
            headDueNs = nowNs;
        if (count > 0 && At(count - 1).kind == kind && kind != queryKind) {
            ++At(count - 1).count;
            At(count - 1).lastSentNs = nowNs;
            return;
        }
        At(count++) = {kind, 1, nowNs, received};
    }

    // Takes the oldest command off, answered or not.
    void Unqueue()
    {
        if (--At(0).count > 0)
            return;
        first = (first + 1) % kCapacity;
        --count;
    }

    // Takes the oldest run off as never answered: its answers may still come.
    void Drop()
    {
        strayAnswersMayCome = true;
        if (At(0).kind != queryKind)
            motionUnsettled = true;
        At(0).count = 1;
        Unqueue();
    }

    // The depth of the oldest awaited command of a kind that `matches`,
    // which an answer that began at byte `from` of the line settles; -1 when
    // it settles none. The device answers in order: an answer that began
    // before that command was sent is an earlier command's or session's, and
    // a query's answer while a motion sent before the query owes its own is
    // not the query's.
    template <typename Matches>
    int Answered(Matches matches, long long from) const
    {
        int depth = 0;
        while (depth < count && !matches(At(depth).kind))
            ++depth;
        if (depth == count || from < At(depth).from || (At(depth).kind == queryKind && depth > 0))
            return -1;
        return depth;
    }

    // Settles the command at `depth` (from Answered()); those before it lost
    // their answers. Returns since when its answer was due.
    long long Settle(int depth, long long nowNs)
    {
        for (; depth > 0; --depth)
            Drop();
        const long long dueNs = headDueNs > At(0).lastSentNs ? headDueNs : At(0).lastSentNs;
        Unqueue();
        // The next answer is due from now on, not from when its command was sent.
        headDueNs = nowNs;
        return dueNs;
    }

    // Nothing settled for so long after an answer fell due: the device is
    // not working on what was sent before that, whose answers are lost. While
    // what was written is `undelivered` (a network partition) nothing is due:
    // the device has not had it, and its answers are still to come.
    void WriteOffOverdue(long long nowNs, bool undelivered)
    {
        if (count > 0 && undelivered)
            headDueNs = nowNs;
        if (count == 0 || nowNs - headDueNs <= writeOffNs)
            return;
        // A run goes once its last command was sent that long ago.
        while (count > 0 && nowNs - At(0).lastSentNs > writeOffNs)
            Drop();
        headDueNs = nowNs;
    }
};

#endif
