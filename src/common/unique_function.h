/*
 * Hides a callable's type behind a virtual interface: construction moves or copies it into a
 * heap-allocated Model, and calls reach it through the one owning pointer.
 */
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace Common {

/// A move-only callable wrapper: holds any callable (also move-only ones) taking Args and
/// returning R. Invoking an empty wrapper is a programming error.
template <typename R, typename... Args>
class UniqueFunction {
public:
    UniqueFunction() = default;

    // Excluding UniqueFunction itself keeps moves from wrapping a wrapper in another. Invocability
    // is tested on F& because the stored callable is called as an lvalue.
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> &&
                 std::is_invocable_r_v<R, F&, Args...>)
    UniqueFunction(F&& f) : callable{std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))} {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;

    // Dereferences without a check, so test with operator bool first; a moved-from wrapper is
    // empty too. Const does not extend to the callable, whose state may change.
    R operator()(Args... args) const { return callable->Invoke(std::forward<Args>(args)...); }

    explicit operator bool() const noexcept { return callable != nullptr; }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual R Invoke(Args... args) = 0;
    };
    template <typename F>
    struct Model final : Concept {
        explicit Model(F&& f) : fn{std::move(f)} {}
        explicit Model(const F& f) : fn{f} {}
        R Invoke(Args... args) override { return fn(std::forward<Args>(args)...); }
        F fn;
    };

    std::unique_ptr<Concept> callable;
};

} // namespace Common
