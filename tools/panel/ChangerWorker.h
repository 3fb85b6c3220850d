// The changer's thread: takes one operation at a time from the server and
// hands each outcome back, so that a move never holds up the page, the log, a
// refusal or another changer.
#ifndef OPTISWAP_TOOLS_PANEL_CHANGER_WORKER_H
#define OPTISWAP_TOOLS_PANEL_CHANGER_WORKER_H

#include "PanelChanger.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace panel {

class ChangerWorker {
public:
    // Called on the changer's thread once the operation is done.
    using Done = std::function<void(const Outcome&, double ms)>;

    explicit ChangerWorker(PanelChanger& changer);
    // Finishes the operation it runs, then ends its thread.
    ~ChangerWorker();

    void Start(Operation operation, int position, Done done);
    // From now on the changer is tended between operations (PanelChanger::Tend);
    // `news` gets what that changes, on this thread.
    void Tend(std::function<void(const Outcome&)> news);

private:
    struct Job {
        Operation operation;
        int position;
        Done done;
    };

    void Loop();

    PanelChanger& m_changer;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<Job> m_job;
    std::function<void(const Outcome&)> m_news;
    bool m_stopping = false;
    std::thread m_thread;
};

}

#endif
