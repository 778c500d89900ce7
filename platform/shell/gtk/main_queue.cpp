// Model: see main_queue.hpp. The mutex guards the task list, the source id and the end flag; no task runs under it.
#include "platform/shell/gtk/main_queue.hpp"

#include "platform/log/guard.hpp"
#include "platform/log/log.hpp"

#include <exception>
#include <utility>

namespace platform::shell::gtk {

namespace {
constexpr platform::log::Target LOG { "platform::shell::gtk" };
}

bool MainQueue::post(std::function<void()> task)
{
    std::unique_lock lock(m_mutex);
    if (m_ended)
        return false;
    m_tasks.push_back(std::move(task));
    if (m_source == 0) {
        auto* closure = new std::shared_ptr<MainQueue>(shared_from_this());
        m_source = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::dispatch, closure,
            [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
    }
    return true;
}

gboolean MainQueue::dispatch(gpointer data) noexcept
{
    (*static_cast<std::shared_ptr<MainQueue>*>(data))->run_pending();
    return G_SOURCE_REMOVE;
}

void MainQueue::run_pending() noexcept
{
    std::deque<std::function<void()>> tasks;
    {
        std::unique_lock lock(m_mutex);
        m_source = 0;
        tasks.swap(m_tasks);
    }
    for (auto& task : tasks)
        platform::log::guarded(LOG, "A main-thread task", task);
}

void MainQueue::end()
{
    std::deque<std::function<void()>> dropped;
    guint source = 0;
    {
        std::unique_lock lock(m_mutex);
        m_ended = true;
        source = std::exchange(m_source, 0);
        dropped.swap(m_tasks);
    }
    if (source != 0)
        g_source_remove(source);
    // Tasks are destroyed here, outside the lock: their captures may post or log.
    dropped.clear();
}

bool MainQueue::has_ended() const
{
    std::unique_lock lock(m_mutex);
    return m_ended;
}

}
