#pragma once

namespace TestCommon {

/// Makes failed assertions on this thread throw Common::AssertFailure while it lives.
class ThrowOnAssertScope {
public:
    ThrowOnAssertScope();
    ~ThrowOnAssertScope();
    ThrowOnAssertScope(const ThrowOnAssertScope&) = delete;
    ThrowOnAssertScope& operator=(const ThrowOnAssertScope&) = delete;

private:
    bool previous;
};

} // namespace TestCommon
