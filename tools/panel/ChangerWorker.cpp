/*
 * Runs one changer's operations on a thread of its own. Start and Tend leave a job or a callback
 * under m_mutex and wake Loop, which calls the changer and the callbacks with the mutex released,
 * so a callback may itself call Start. The destructor wakes Loop and joins it, so it must run on
 * another thread.
 */
#include "ChangerWorker.h"

#include <chrono>

namespace panel {

// m_thread is declared last, so Loop starts with the other members already built.
ChangerWorker::ChangerWorker(PanelChanger& changer) : m_changer(changer), m_thread([this] { Loop(); }) {}

ChangerWorker::~ChangerWorker()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void ChangerWorker::Start(Operation operation, int position, Done done)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One job waits at most: a second Start before Loop takes the first replaces it, and the
        // first's done is never called.
        m_job = Job{operation, position, std::move(done)};
    }
    m_wake.notify_one();
}

void ChangerWorker::Tend(std::function<void(const Outcome&)> news)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_news = std::move(news);
    }
    m_wake.notify_one();
}

void ChangerWorker::Loop()
{
    for (;;) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto asked = [this] { return m_stopping || m_job.has_value(); };
        // Between operations the changer is tended; with nothing to tend
        // the thread sleeps until woken: by a job, the end, or tending begun.
        if (!m_news || !m_changer.Tends()) {
            if (!asked())
                m_wake.wait(lock);
        } else if (!m_wake.wait_for(lock, PanelChanger::kReconnectEvery, asked)) {
            lock.unlock();
            if (const std::optional<Outcome> news = m_changer.Tend())
                m_news(*news);
            continue;
        }
        // Looked at before the job, so one still waiting at the end is dropped.
        if (m_stopping)
            return;
        if (!m_job)
            continue;
        Job job = std::move(*m_job);
        m_job.reset();
        lock.unlock();
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = m_changer.Perform(job.operation, job.position);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        job.done(outcome, took.count());
    }
}

}
