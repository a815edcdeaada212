// The test programs through the whole translation, and the compute programs on through the
// SPIR-V back end into the validator.

#include "common/assert.h"
#include "common/throw_scope.h"
#include "gcn_programs.h"
#include "shader_translator/backend/bindings.h"
#include "shader_translator/backend/spirv/emit_spirv.h"
#include "support/log_capture.h"
#include "support/spirv_check.h"
#include "translate_test_support.h"
#include <gtest/gtest.h>

namespace Shader {
namespace {

TEST(CorpusTranslateTest, EveryProgramTranslatesAndValidates) {
    TranslatorPools pools;
    for (const std::string& name : Shader::Test::ProgramNames()) {
        if (name.starts_with("draw_")) {
            continue; // a draw's stages, run with their own stage records by the device test
        }
        SCOPED_TRACE(name);
        Shader::Test::Translation t;
        t.info.stage = HwStage::Compute;
        t.info.l_stage = SwStage::Compute;
        t.runtime_info.stage = HwStage::Compute;
        t.runtime_info.l_stage = SwStage::Compute;
        t.runtime_info.num_user_data = 16;
        t.runtime_info.compute.workgroup_size = {64, 1, 1};
        const std::vector<u32> user_data(16, 0);
        t.info.user_data[CurrentUserDataSlot()].user_data = user_data;
        TranslationResult result = TranslateProgram(Shader::Test::LoadProgram(name), pools, t.info,
                                                    t.runtime_info, t.profile);
        if (name == "llc_ifelse") {
            // Its s_or_saveexec_b64 has no translator.
            EXPECT_FALSE(result.Ok());
            EXPECT_NE(result.error.find("S_OR_SAVEEXEC_B64"), std::string::npos) << result.error;
            continue;
        }
        ASSERT_TRUE(result.Ok()) << result.error;
        const TestCommon::ThrowOnAssertScope throws;
        try {
            Backend::Bindings bindings;
            const std::vector<u32> module =
                Backend::SPIRV::BuildModule(t.profile, t.runtime_info, *result.program, bindings);
            EXPECT_EQ(::Test::ValidateSpirv(module), "");
        } catch (const Common::AssertFailure& failure) {
            ADD_FAILURE() << failure.Message();
        }
    }
}

} // namespace
} // namespace Shader
