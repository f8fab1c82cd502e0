#pragma once
// GObjectPtr: the one owner of a GObject reference. Move-only; unrefs on
// destruction. Loop thread, like the objects it holds.

#include <glib-object.h>

#include <utility>

namespace qm::shell::gtk {

template <class T> class GObjectPtr {
public:
    GObjectPtr() = default;
    explicit GObjectPtr(T* object) : m_object(object) {} // takes the reference
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_object, nullptr));
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() { reset(); }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    void reset(T* object = nullptr) {
        if (m_object)
            g_object_unref(m_object);
        m_object = object;
    }

private:
    T* m_object = nullptr;
};

} // namespace qm::shell::gtk
