// The one deadline type of the port layer and the controllers: a time on the
// monotonic clock by which a wait must end, so that no change of the wall
// clock lengthens or shortens a wait.
#ifndef OPTISWAP_DEADLINE_H
#define OPTISWAP_DEADLINE_H

#include <chrono>
#include <climits>

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // Ends `span` from now.
    explicit Deadline(Clock::duration span) : m_span(span), m_started(true), m_end(Clock::now() + span) {}

    // Ends `span` after the first question, so that an operation that never
    // has to wait never reads the clock.
    static Deadline FromFirstWait(Clock::duration span) { return Deadline(span, false); }

    // What is left, in whole milliseconds rounded up and capped to an int; 0 once it has passed.
    int MillisecondsLeft() { return MillisecondsLeftAt(Clock::now()); }
    int MillisecondsLeftAt(Clock::time_point now)
    {
        Start(now);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_end - now).count();
        if (left <= 0)
            return 0;
        return left < INT_MAX ? static_cast<int>(left) : INT_MAX;
    }

    bool Passed() { return MillisecondsLeft() == 0; }

    Clock::time_point End()
    {
        Start(Clock::now());
        return m_end;
    }

    // Starts the same span afresh from now.
    void Restart()
    {
        m_started = false;
        Start(Clock::now());
    }

private:
    Deadline(Clock::duration span, bool) : m_span(span), m_started(false) {}

    void Start(Clock::time_point now)
    {
        if (!m_started) {
            m_end = now + m_span;
            m_started = true;
        }
    }

    Clock::duration m_span;
    bool m_started;
    Clock::time_point m_end;
};

#endif
