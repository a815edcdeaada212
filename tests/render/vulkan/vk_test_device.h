#pragma once

#include <string>
#include <gtest/gtest.h>
#include "render/vulkan/vk_instance.h"
#include "support/log_capture.h"

namespace Render::Vk::Test {

/// Why the tests on the CPU device cannot run here, or empty when they can.
std::string Unavailable();

/// One instance on the CPU device with the validation layer for a whole test program. Every
/// test fails when the layers sent a message while it ran.
class VulkanDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static inline std::string* why = nullptr;
    static inline ::Test::LogCapture* log = nullptr;
    static inline Instance* instance = nullptr;
    u64 messages_before = 0;
};

} // namespace Render::Vk::Test
