#include "throw_scope.h"
#include "common/assert.h"

namespace TestCommon {

// Out of line on purpose: touching the thread-local flag inline in test bodies full of
// exception edges trips a false null-pointer report of the undefined-behaviour checker.
[[gnu::noinline]] ThrowOnAssertScope::ThrowOnAssertScope() : previous{Common::ThrowOnAssert} {
    Common::ThrowOnAssert = true;
}

[[gnu::noinline]] ThrowOnAssertScope::~ThrowOnAssertScope() {
    Common::ThrowOnAssert = previous;
}

} // namespace TestCommon
