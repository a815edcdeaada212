#pragma once

// The pipeline cache's threads turn a failed check during a translation or a pipeline build
// into an exception that fails that one shader, not the program.

#include "common/assert.h"

namespace Render::Vk {

/// Sets ThrowOnAssert for one scope, so that a report from a guest-state read or a back-end
/// step comes back as an exception the caller turns into a skipped draw or a failed shader.
class ThrowOnAssertScope {
public:
    [[gnu::noinline]] ThrowOnAssertScope() : previous{Common::ThrowOnAssert} {
        Common::ThrowOnAssert = true;
    }
    [[gnu::noinline]] ~ThrowOnAssertScope() { Common::ThrowOnAssert = previous; }
    ThrowOnAssertScope(const ThrowOnAssertScope&) = delete;
    ThrowOnAssertScope& operator=(const ThrowOnAssertScope&) = delete;

private:
    bool previous;
};

} // namespace Render::Vk
