#pragma once

// A process-wide slot for an interface that a later subsystem installs. Until then, and after
// it uninstalls, the slot holds the interface's own null object, so callers always get an
// object and never test for null. The installed object outlives its installation. Any thread.

#include <atomic>

namespace Common {

template <typename Interface>
class HookSlot {
public:
    Interface& Get() const { return *current.load(std::memory_order_acquire); }

    /// Installs the object (null: the null object again).
    void Set(Interface* object) {
        current.store(object != nullptr ? object : &null_object, std::memory_order_release);
    }

private:
    Interface null_object;
    std::atomic<Interface*> current{&null_object};
};

} // namespace Common
