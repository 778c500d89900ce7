/*
 * Provides a Backend with no real windowing: windows, trays and activation policies are kept as
 * records, and posted work runs on a queue. HeadlessBackend and Headless share one state through a
 * shared_ptr, guarded by m_mutex. The backend's run drains m_queue on the thread that calls it,
 * which becomes the main thread, until quit. Headless's own entry points (menu clicks, window
 * closes, page messages, asset requests) post tasks that call the registered callbacks on that
 * loop, and drain waits for what was queued before it. Failures makes chosen calls return errors
 * on demand.
 */
#include "platform/shell/headless/headless.hpp"

#include <algorithm>

namespace platform::shell::headless {

// Backend whose every call reads or changes the shared Headless state under its mutex.
class HeadlessBackend final : public Backend {
public:
    explicit HeadlessBackend(std::shared_ptr<Headless> state) : m(std::move(state)) { }

    void set_callbacks(BackendCallbacks callbacks) override
    {
        std::lock_guard lock(m->m_mutex);
        m->m_callbacks = std::move(callbacks);
    }

    void run(std::function<void()> on_ready) override
    {
        {
            std::lock_guard lock(m->m_mutex);
            m->m_main = std::this_thread::get_id();
            m->m_running = true;
            // Pushed to the front so on_ready runs before any task posted earlier.
            m->m_queue.push_front(std::move(on_ready));
        }
        std::unique_lock lock(m->m_mutex);
        while (!m->m_quit) {
            // Wakes for quit or a queued task; quit wins, and any tasks still queued are dropped
            // below.
            m->m_cv.wait(lock, [&] { return m->m_quit || !m->m_queue.empty(); });
            if (m->m_quit)
                break;
            auto task = std::move(m->m_queue.front());
            m->m_queue.pop_front();
            // The task runs without the lock, so it can post or call backend methods, which take
            // m_mutex themselves.
            lock.unlock();
            task();
            // The task's captures are released before the lock is taken again.
            task = nullptr;
            lock.lock();
            m->m_cv.notify_all();
        }
        m->m_running = false;
        // From here on post refuses new tasks.
        m->m_ended = true;
        // The leftover queue is moved out and destroyed after unlocking. A dropped
        // send_page_message task releases its promise, so that future reports broken_promise.
        auto dropped = std::move(m->m_queue);
        m->m_queue.clear();
        lock.unlock();
        dropped.clear();
        m->m_cv.notify_all();
    }

    // Also sets m_ended, so posts fail at once, even before run has left its loop.
    void quit() override
    {
        std::lock_guard lock(m->m_mutex);
        m->m_quit = true;
        m->m_ended = true;
        m->m_cv.notify_all();
    }

    bool post(std::function<void()> task) override { return m->post(std::move(task)); }

    bool is_main_thread() const override
    {
        std::lock_guard lock(m->m_mutex);
        return std::this_thread::get_id() == m->m_main;
    }

    void set_activation_policy(ActivationPolicy policy) override
    {
        std::lock_guard lock(m->m_mutex);
        m->m_policies.push_back(policy);
    }

    void set_default_window_icon(const Image&) override { }

    std::expected<void, std::string> validate_menu_item(const MenuItem& item) override
    {
        std::lock_guard lock(m->m_mutex);
        // Counts validations since the last set_failures: menu_item_at = 2 fails the third call.
        int index = m->m_items_validated++;
        if (m->m_failures.menu_item_at && *m->m_failures.menu_item_at == index)
            return std::unexpected(std::string("menu item creation failed"));
        // Only separators may lack an id.
        if (item.kind != MenuItem::Kind::Separator && item.id.empty())
            return std::unexpected(std::string("menu item without id"));
        return {};
    }

    std::expected<void, std::string> create_tray(const TraySpec& spec) override
    {
        std::lock_guard lock(m->m_mutex);
        if (m->m_failures.create_tray)
            return std::unexpected(*m->m_failures.create_tray);
        // Creating a tray under an existing id replaces its record and resets both replacement
        // counters to 0.
        m->m_trays[spec.id] = TrayRecord { spec, spec.icon, spec.icon_is_template, spec.menu, 0, 0 };
        return {};
    }

    std::expected<void, std::string> set_tray_menu(const std::string& id, const Menu& menu) override
    {
        std::lock_guard lock(m->m_mutex);
        if (m->m_failures.set_tray_menu)
            return std::unexpected(*m->m_failures.set_tray_menu);
        auto it = m->m_trays.find(id);
        if (it == m->m_trays.end())
            return std::unexpected(std::string("no such tray"));
        it->second.menu = menu;
        ++it->second.menu_replacements;
        return {};
    }

    std::expected<void, std::string> set_tray_icon(
        const std::string& id, const Image& icon, IconIsTemplate is_template) override
    {
        std::lock_guard lock(m->m_mutex);
        if (m->m_failures.set_tray_icon)
            return std::unexpected(*m->m_failures.set_tray_icon);
        auto it = m->m_trays.find(id);
        if (it == m->m_trays.end())
            return std::unexpected(std::string("no such tray"));
        it->second.icon = icon;
        it->second.icon_is_template = is_template;
        ++it->second.icon_replacements;
        return {};
    }

    std::expected<void, std::string> create_window(const WindowSpec& spec) override
    {
        std::lock_guard lock(m->m_mutex);
        if (m->m_failures.create_window)
            return std::unexpected(*m->m_failures.create_window);
        WindowRecord record;
        record.spec = spec;
        m->m_windows[spec.label] = std::move(record);
        m->m_window_order.push_back(spec.label);
        return {};
    }

    std::expected<void, std::string> unminimize_window(const std::string& label) override
    {
        // with_window fails with "no such window" for unknown labels and leaves every counter
        // untouched.
        return with_window(label, [](WindowRecord& w) {
            ++w.unminimize_requests;
            w.minimized = false;
            w.requests.push_back("unminimize");
        });
    }

    std::expected<void, std::string> show_window(const std::string& label) override
    {
        return with_window(label, [](WindowRecord& w) {
            ++w.show_requests;
            w.visible = true;
            w.requests.push_back("show");
        });
    }

    std::expected<void, std::string> focus_window(const std::string& label) override
    {
        return with_window(label, [](WindowRecord& w) {
            ++w.focus_requests;
            w.requests.push_back("focus");
        });
    }

    std::expected<void, std::string> destroy_window(const std::string& label) override
    {
        // The callback is copied under the lock and called after it is released, so it can call
        // back into the backend.
        std::function<void(const std::string&)> destroyed;
        {
            std::lock_guard lock(m->m_mutex);
            if (!m->m_windows.erase(label))
                return std::unexpected(std::string("no such window"));
            // std::erase removes every entry equal to the label.
            std::erase(m->m_window_order, label);
            m->m_destroyed.push_back(label);
            destroyed = m->m_callbacks.on_window_destroyed;
        }
        if (destroyed)
            destroyed(label);
        return {};
    }

    // A script for an unknown label is dropped without an error.
    void evaluate_script(const std::string& label, const std::string& script) override
    {
        (void)with_window(label, [&](WindowRecord& w) { w.scripts.push_back(script); });
    }

private:
    template<typename F>
    std::expected<void, std::string> with_window(const std::string& label, F&& f)
    {
        std::lock_guard lock(m->m_mutex);
        auto it = m->m_windows.find(label);
        if (it == m->m_windows.end())
            return std::unexpected(std::string("no such window"));
        f(it->second);
        return {};
    }

    std::shared_ptr<Headless> m;
};

// shared_from_this requires this Headless to be owned by a shared_ptr, otherwise it throws
// bad_weak_ptr.
std::unique_ptr<Backend> Headless::make_backend()
{
    return std::make_unique<HeadlessBackend>(shared_from_this());
}

// Returns false and drops the task once run has ended or quit was called.
bool Headless::post(std::function<void()> task)
{
    std::lock_guard lock(m_mutex);
    if (m_ended)
        return false;
    m_queue.push_back(std::move(task));
    m_cv.notify_all();
    return true;
}

std::optional<TrayRecord> Headless::tray(const std::string& id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_trays.find(id);
    if (it == m_trays.end())
        return std::nullopt;
    return it->second;
}

std::optional<WindowRecord> Headless::window(const std::string& label)
{
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> Headless::window_labels()
{
    std::lock_guard lock(m_mutex);
    return m_window_order;
}

std::vector<std::string> Headless::destroyed_windows()
{
    std::lock_guard lock(m_mutex);
    return m_destroyed;
}

std::optional<ActivationPolicy> Headless::last_activation_policy()
{
    std::lock_guard lock(m_mutex);
    if (m_policies.empty())
        return std::nullopt;
    return m_policies.back();
}

std::vector<ActivationPolicy> Headless::activation_policy_history()
{
    std::lock_guard lock(m_mutex);
    return m_policies;
}

// True only between the start of run and quit.
bool Headless::loop_running()
{
    std::lock_guard lock(m_mutex);
    return m_running && !m_quit;
}

void Headless::set_failures(Failures failures)
{
    std::lock_guard lock(m_mutex);
    m_failures = std::move(failures);
    // Resets the counter, so menu_item_at counts from the next validation.
    m_items_validated = 0;
}

void Headless::click_menu_item(const std::string& tray_id, const std::string& item_id)
{
    (void)post([self = shared_from_this(), tray_id, item_id] {
        std::function<void(const std::string&, const std::string&)> click;
        {
            std::lock_guard lock(self->m_mutex);
            click = self->m_callbacks.on_menu_click;
        }
        if (click)
            click(tray_id, item_id);
    });
}

void Headless::close_window(const std::string& label)
{
    (void)post([self = shared_from_this(), label] {
        std::function<void(const std::string&)> destroyed;
        {
            std::lock_guard lock(self->m_mutex);
            if (!self->m_windows.erase(label))
                return;
            std::erase(self->m_window_order, label);
            self->m_destroyed.push_back(label);
            destroyed = self->m_callbacks.on_window_destroyed;
        }
        if (destroyed)
            destroyed(label);
    });
}

void Headless::minimize_window(const std::string& label)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_windows.find(label); it != m_windows.end())
        it->second.minimized = true;
}

std::future<std::pair<bool, std::string>> Headless::send_page_message(
    const std::string& label, const std::string& page_uri, const std::string& text)
{
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    (void)post([self = shared_from_this(), label, page_uri, text, promise] {
        decltype(self->m_callbacks.on_page_message) handler;
        {
            std::lock_guard lock(self->m_mutex);
            handler = self->m_callbacks.on_page_message;
        }
        // Makes the reply first-wins: later calls are ignored, so set_value never runs twice on
        // one promise.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        PageReply reply = [promise, answered](bool ok, std::string json) {
            if (!answered->exchange(true))
                promise->set_value({ ok, std::move(json) });
        };
        // With no handler, the reply is destroyed unused and the promise goes with the task, so
        // the future reports broken_promise.
        if (handler)
            handler(label, page_uri, text, std::move(reply));
    });
    return future;
}

std::future<AssetResponse> Headless::request_asset(const std::string& path)
{
    auto promise = std::make_shared<std::promise<AssetResponse>>();
    auto future = promise->get_future();
    (void)post([self = shared_from_this(), path, promise] {
        decltype(self->m_callbacks.serve_asset) serve;
        {
            std::lock_guard lock(self->m_mutex);
            serve = self->m_callbacks.serve_asset;
        }
        // Without serve_asset the answer is a 404 with empty fields.
        promise->set_value(serve ? serve(path) : AssetResponse { 404, {}, {} });
    });
    return future;
}

bool Headless::drain(std::chrono::milliseconds timeout)
{
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // A refused post means the loop has ended, so nothing is left to wait for and the result is
    // true.
    if (!post([done] { done->set_value(); }))
        return true;
    // The queue is first-in first-out after on_ready, so a ready marker means every task posted
    // before it has run, though not tasks those tasks posted later.
    return future.wait_for(timeout) == std::future_status::ready;
}

}
