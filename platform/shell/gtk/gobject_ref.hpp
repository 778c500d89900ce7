// Owning references to GObject instances and GLib-allocated memory.
//
// Model: a `GObjectRef<T>` holds exactly one strong reference and drops it in its destructor; copies are deleted so
// a reference is never dropped twice. Floating references (fresh GTK widgets) are sunk on adoption, so the holder
// owns the widget until it lets go. Not thread-safe beyond what GObject's own refcounting is.
#pragma once

#include <glib-object.h>

#include <utility>

namespace platform::shell::gtk {

template<typename T>
class GObjectRef {
public:
    GObjectRef() = default;

    // Takes over a reference the caller owns (a `_new` result); sinks a floating one.
    [[nodiscard]] static GObjectRef adopt(T* object)
    {
        if (object && g_object_is_floating(object))
            g_object_ref_sink(object);
        return GObjectRef(object);
    }
    // Adds a reference of its own.
    [[nodiscard]] static GObjectRef retain(T* object)
    {
        if (object)
            g_object_ref_sink(object);
        return GObjectRef(object);
    }

    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    GObjectRef(GObjectRef&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) { }
    GObjectRef& operator=(GObjectRef&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    ~GObjectRef() { reset(); }

    void reset() noexcept
    {
        if (auto* object = std::exchange(m_object, nullptr))
            g_object_unref(object);
    }

    [[nodiscard]] T* get() const { return m_object; }
    [[nodiscard]] explicit operator bool() const { return m_object != nullptr; }

private:
    explicit GObjectRef(T* object) : m_object(object) { }
    T* m_object = nullptr;
};

// A string allocated by GLib (g_free).
class GCharPtr {
public:
    explicit GCharPtr(char* text = nullptr) : m_text(text) { }
    GCharPtr(const GCharPtr&) = delete;
    GCharPtr& operator=(const GCharPtr&) = delete;
    GCharPtr(GCharPtr&& other) noexcept : m_text(std::exchange(other.m_text, nullptr)) { }
    GCharPtr& operator=(GCharPtr&& other) noexcept
    {
        if (this != &other) {
            g_free(m_text);
            m_text = std::exchange(other.m_text, nullptr);
        }
        return *this;
    }
    ~GCharPtr() { g_free(m_text); }
    [[nodiscard]] const char* get() const { return m_text; }
    [[nodiscard]] explicit operator bool() const { return m_text != nullptr; }

private:
    char* m_text;
};

}
