// Folds requests for the same piece of work into as few runs as keep it up to date.
//
// Model: at most one run at a time, on a task of the async runtime, and at most one more run owed. `request` starts a
// run when none is going; while one is going, the request becomes the run owed, replacing an earlier one that has not
// started. A run owed starts on the same worker as soon as the current one ends. Work that reads its inputs when it
// starts therefore covers every request made before it started, so a burst of N requests costs at most two runs. The
// state is shared with the running worker, so dropping the object while a run is going is safe; the run owed, if any,
// still happens. No lock is held while a run runs.
#pragma once

#include <functional>
#include <memory>

namespace platform::runtime {

class CoalescedTask {
public:
    CoalescedTask();
    ~CoalescedTask();
    CoalescedTask(const CoalescedTask&) = delete;
    CoalescedTask& operator=(const CoalescedTask&) = delete;

    // Never waits.
    void request(std::function<void()> run);
    // Returns once a run that started after this request has ended (this one, or a later one that replaced it).
    // Never from a run of the same object, nor from a thread that the runs wait for.
    void request_and_wait(std::function<void()> run);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}
