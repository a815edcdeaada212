#include "common/assert.h"
#include "common/throw_scope.h"
#include "shader_translator/info.h"
#include <gtest/gtest.h>

namespace {

TEST(ShaderInfo, EachThreadUsesItsOwnUserDataSlot) {
    Shader::Info info;
    EXPECT_EQ(Shader::CurrentUserDataSlot(), 0u);
    Shader::SetCurrentUserDataSlot(3);
    EXPECT_EQ(&info.CurrentSlot(), &info.user_data[3]);
    Shader::SetCurrentUserDataSlot(Shader::NumUserDataSlots);
    {
        TestCommon::ThrowOnAssertScope scope;
        try {
            (void)info.CurrentSlot();
            ADD_FAILURE() << "no report";
        } catch (const Common::AssertFailure& failure) {
            EXPECT_EQ(failure.Message(), "Assertion Failed!\nUser data slot 9 out of range");
        }
    }
    Shader::SetCurrentUserDataSlot(0);
    EXPECT_EQ(info.flat_buffer_size, 16u);
    EXPECT_EQ(info.tess_consts_buffer, -1);
    EXPECT_EQ(info.tess_consts_ptr_sgpr, 104u);
}

TEST(ShaderInfo, AFullResourceListThrows) {
    Shader::Info info;
    for (int i = 0; i < 40; ++i) {
        info.buffers.push_back(Shader::BufferResource{});
    }
    EXPECT_ANY_THROW(info.buffers.push_back(Shader::BufferResource{}));
    EXPECT_EQ(info.buffers.size(), 40u);
}

} // namespace
