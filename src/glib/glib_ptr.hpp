#pragma once
// RAII for GLib: a move-only owner for plain GLib allocations and boxed values,
// and a reference-counted pointer for GObjects that can adopt a reference or add one.
#include <glib-object.h>

#include <memory>
#include <utility>

namespace quorel::glib {

// Move-only owner of a pointer released by Free (g_free, g_error_free, g_variant_unref, ...).
template <class T, auto Free>
class Owned {
public:
    Owned() = default;
    explicit Owned(T* raw) : ptr_(raw) {}
    Owned(Owned&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(std::exchange(other.ptr_, nullptr));
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    T* release() { return std::exchange(ptr_, nullptr); }
    void reset(T* raw = nullptr) {
        if (T* old = std::exchange(ptr_, raw)) Free(old);
    }
    // For out-parameters such as GError**: the previous value is released first.
    T** out() {
        reset();
        return &ptr_;
    }

private:
    T* ptr_ = nullptr;
};

inline void free_chars(char* p) { g_free(p); }
using Chars = Owned<char, free_chars>;
using Error = Owned<GError, g_error_free>;
using Variant = Owned<GVariant, g_variant_unref>;

// Reference-counted pointer to a GObject (or any type whose ref/unref are g_object_ref/unref).
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller owns (a "transfer full" return value).
    static Ref adopt(T* raw) { return Ref(raw); }
    // Adds a reference of its own (a "transfer none" value).
    static Ref add(T* raw) {
        if (raw) g_object_ref(raw);
        return Ref(raw);
    }
    Ref(const Ref& other) : ptr_(other.ptr_) {
        if (ptr_) g_object_ref(ptr_);
    }
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Ref() {
        if (ptr_) g_object_unref(ptr_);
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    T* release() { return std::exchange(ptr_, nullptr); }

private:
    explicit Ref(T* raw) : ptr_(raw) {}
    T* ptr_ = nullptr;
};

// A signal connection that is disconnected with its owner.
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {
        if (instance_) g_object_add_weak_pointer(static_cast<GObject*>(instance_), &instance_);
    }
    SignalConnection(SignalConnection&& other) noexcept
        : instance_(nullptr), id_(std::exchange(other.id_, 0)) {
        move_weak_from(other);
    }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            id_ = std::exchange(other.id_, 0);
            move_weak_from(other);
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (instance_) {
            if (id_ != 0) g_signal_handler_disconnect(instance_, id_);
            g_object_remove_weak_pointer(static_cast<GObject*>(instance_), &instance_);
            instance_ = nullptr;
        }
        id_ = 0;
    }

private:
    void move_weak_from(SignalConnection& other) {
        if (other.instance_) {
            g_object_remove_weak_pointer(static_cast<GObject*>(other.instance_), &other.instance_);
            instance_ = std::exchange(other.instance_, nullptr);
            g_object_add_weak_pointer(static_cast<GObject*>(instance_), &instance_);
        }
    }
    gpointer instance_ = nullptr;
    gulong id_ = 0;
};

// Connects `handler` and keeps the handler id, to be disconnected with the returned object.
template <class Handler>
SignalConnection connect(gpointer instance, const char* signal, Handler handler, gpointer data) {
    return SignalConnection(instance, g_signal_connect(instance, signal, G_CALLBACK(handler), data));
}

}  // namespace quorel::glib
