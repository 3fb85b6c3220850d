// How much longer than the device itself an answer takes to come back over a
// networked port, learnt from the answers as TCP learns its retransmission
// time-out (Jacobson/Karels): a smoothed answer time and its variation, the
// allowance being the one plus four times the other. Whatever stands between
// the host and the device (the socket's own link, a tunnel, a proxy on this
// machine) shows in the answers, where the socket's round trip sees only its
// own link.
#ifndef OPTISWAP_ANSWER_TIME_H
#define OPTISWAP_ANSWER_TIME_H

#include <algorithm>
#include <chrono>

class AnswerTimeEstimate {
public:
    using Micros = std::chrono::microseconds;
    using Millis = std::chrono::milliseconds;

    // Before any answer, a cautious allowance, TCP's initial time-out, so
    // that the first query through a slow tunnel is answered too.
    static constexpr Millis kFirst{1000};
    // The longest allowance: a line slower than this is no line to drive a
    // changer over.
    static constexpr Millis kLongest{2000};
    // The least variation counted, as TCP's clock granularity.
    static constexpr Micros kGranularity{1000};

    // The allowance, in whole ms rounded up: before the first answer kFirst,
    // or the link's round trip as the system measures it when that is longer;
    // then the smoothed time plus four times its variation. At most kLongest.
    Millis Allowance(Millis linkRoundTrip) const
    {
        const Micros allowance =
            m_learnt ? m_smoothed + std::max(kGranularity, 4 * m_variation) : Micros(std::max(kFirst, linkRoundTrip));
        return std::min<Millis>(kLongest, std::chrono::ceil<Millis>(allowance));
    }

    // Takes in how long one answer took, from when it was due until it was
    // read. One that took longer than kLongest counts as kLongest, so that a
    // late answer read long after (a host that asks seldom) teaches no more
    // than the longest allowance.
    void Learn(Micros answerTime)
    {
        const Micros sample = std::clamp<Micros>(answerTime, Micros(0), kLongest);
        if (!m_learnt) {
            m_smoothed = sample;
            m_variation = sample / 2;
            m_learnt = true;
            return;
        }
        const Micros error = sample > m_smoothed ? sample - m_smoothed : m_smoothed - sample;
        m_variation = (3 * m_variation + error) / 4;
        m_smoothed = (7 * m_smoothed + sample) / 8;
    }

private:
    bool m_learnt = false;
    Micros m_smoothed{0};
    Micros m_variation{0};
};

#endif
