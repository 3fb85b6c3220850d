/*
 * Keeps each request connection in one standing and closes others when a new one needs room. Place
 * alone changes a standing, so that the two lists, m_busy and m_entry stay in step. Admit evicts
 * first by the share of the unproven, then by the total. Nothing here locks, so calls must come
 * one at a time.
 */
#include "ConnectionPolicy.h"

namespace panel {

// Requests counts at most 16 unproven, so closing one may not lower it at once: with 49 busy, none
// idle and 20 unproven it is 65, and five must go, down to 15, to reach 64.
void ConnectionPolicy::Admit(PolicedConnection& connection)
{
    Place(connection, Standing::kUnproven);
    connection.m_admitted = std::chrono::steady_clock::now();
    while (m_unproven.size() > kUnprovenSlots && EvictUnproven()) {
    }
    // Past the share the unproven hold, the rest are proven: the newcomer,
    // who may bring the token, takes the place of one that waits.
    while (Requests() > kRequestSlots && !(m_unproven.empty() && m_idle.empty()))
        EvictFirst(m_idle.empty() ? m_unproven : m_idle);
}

void ConnectionPolicy::Prove(PolicedConnection& connection)
{
    Place(connection, Standing::kBusy);
}

void ConnectionPolicy::Idle(PolicedConnection& connection)
{
    // An unproven connection, or one already evicted, stays as it is.
    if (connection.m_standing == Standing::kBusy)
        Place(connection, Standing::kIdle);
}

void ConnectionPolicy::Busy(PolicedConnection& connection)
{
    if (connection.m_standing == Standing::kIdle)
        Place(connection, Standing::kBusy);
}

void ConnectionPolicy::Leave(PolicedConnection& connection)
{
    Place(connection, Standing::kGone);
}

void ConnectionPolicy::Place(PolicedConnection& connection, Standing standing)
{
    // m_entry is valid only while in one of the two lists. Leaving kGone undoes nothing, so a
    // second Leave does no harm.
    switch (connection.m_standing) {
    case Standing::kUnproven:
        m_unproven.erase(connection.m_entry);
        break;
    case Standing::kIdle:
        m_idle.erase(connection.m_entry);
        break;
    case Standing::kBusy:
        --m_busy;
        break;
    case Standing::kGone:
        break;
    }
    connection.m_standing = standing;
    switch (standing) {
    case Standing::kUnproven:
        connection.m_entry = m_unproven.insert(m_unproven.end(), &connection);
        break;
    case Standing::kIdle:
        connection.m_entry = m_idle.insert(m_idle.end(), &connection);
        break;
    case Standing::kBusy:
        ++m_busy;
        break;
    case Standing::kGone:
        break;
    }
}

bool ConnectionPolicy::EvictUnproven()
{
    const auto graceStart = std::chrono::steady_clock::now() - kUnprovenGrace;
    PolicedConnection* silent = nullptr;  // the oldest without a request waiting
    for (PolicedConnection* connection : m_unproven) {
        if (connection->RequestWaiting())
            continue;
        if (connection->m_admitted < graceStart || connection->Answered()) {
            // This erases the entry the loop stands on, so the loop must end here.
            Evict(*connection);
            return true;
        }
        silent = silent != nullptr ? silent : connection;
    }
    if (m_unproven.size() <= kUnprovenLimit)
        return false;
    // When all of them have a request waiting, the oldest goes all the same.
    Evict(silent != nullptr ? *silent : *m_unproven.front());
    return true;
}

void ConnectionPolicy::EvictFirst(std::list<PolicedConnection*>& list)
{
    Evict(*list.front());
}

// Out of the policy first, so that its close does not come back here.
void ConnectionPolicy::Evict(PolicedConnection& connection)
{
    Leave(connection);
    connection.Evict();
}

}
