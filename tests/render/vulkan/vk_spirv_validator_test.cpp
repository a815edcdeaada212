// The SPIR-V validator in its helper processes: its verdicts, a module it takes longer over than
// its time (the caller is answered at that time, and the next module is judged by a new
// helper), and callers on several threads at once.

#include "render/vulkan/vk_spirv_validator.h"
#include "support/nested_spirv.h"
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace Render::Vk {
namespace {

using namespace std::chrono_literals;

std::filesystem::path Helper() {
    const char* named = std::getenv("VANTOR_SPIRV_CHECK_PROGRAM");
    return named != nullptr ? named : "";
}

/// A module the validator takes many seconds over (2^27 visits of its walk), which the
/// program's own reader would refuse first.
const std::vector<u32>& SlowModule() {
    static const std::vector<u32> words = ::Test::NestedStructsModule(26);
    return words;
}

std::vector<u32> Broken() {
    std::vector<u32> words = ::Test::NestedStructsModule(2);
    words.resize(words.size() - 1); // OpFunctionEnd's word gone: the function never ends
    return words;
}

double SecondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SpirvValidator, JudgesModulesAndAnswersAtItsTimeForOneItHasNotJudged) {
    // A time that a helper's start on a busy machine stays well within.
    SpirvValidator validator{Helper(), 1s, 2};
    EXPECT_EQ(validator.Problem(::Test::NestedStructsModule(3)), "");
    EXPECT_THAT(validator.Problem(Broken()), testing::StartsWith("word "));
    std::string problem;
    const double slow = SecondsOf([&] { problem = validator.Problem(SlowModule()); });
    EXPECT_EQ(problem, "the validator has not judged it within 1000 ms");
    EXPECT_LT(slow, 4.0) << "the caller waited for the validator";
    // The helper that held it is gone; the next module goes to a new one.
    EXPECT_EQ(validator.Problem(::Test::NestedStructsModule(3)), "");
    EXPECT_EQ(validator.Problem(SlowModule()), "the validator has not judged it within 1000 ms");
    // Two modules not judged in time: no more goes to the validator.
    const double refused =
        SecondsOf([&] { problem = validator.Problem(::Test::NestedStructsModule(3)); });
    EXPECT_EQ(problem, "not validated: the validator did not judge 2 modules within 1000 ms");
    EXPECT_LT(refused, 0.1);
}

TEST(SpirvValidator, AModuleIsNotValidWhenNoHelperJudgesIt) {
    SpirvValidator missing{"/nonexistent/validator", 1s};
    EXPECT_THAT(missing.Problem(::Test::NestedStructsModule(3)),
                testing::StartsWith("not validated: its validator /nonexistent/validator cannot "
                                    "be started"));
    // A helper that ends at once (it is not the validator's) judges nothing.
    SpirvValidator wrong{"/bin/true", 1s};
    EXPECT_EQ(wrong.Problem(::Test::NestedStructsModule(3)), "the validator ended without judging it");
}

TEST(SpirvValidator, CallersOnSeveralThreadsEachHaveTheirAnswer) {
    SpirvValidator validator{Helper(), 10s};
    const std::vector<u32> valid = ::Test::NestedStructsModule(4);
    const std::vector<u32> broken = Broken();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const bool good = (i + t) % 2 == 0;
                const std::string problem = validator.Problem(good ? valid : broken);
                wrong += problem.empty() != good ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace Render::Vk
