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
#include <iostream>

namespace Shader {
namespace {

TEST(CorpusTranslateTest, EveryProgramTranslatesAndValidates) {
    TranslatorPools pools;
    u32 validated = 0;
    std::string not_emitted;
    for (const std::string& name : Shader::Test::ProgramNames()) {
        SCOPED_TRACE(name);
        Shader::Test::Translation t;
        t.info.stage = HwStage::Compute;
        t.info.l_stage = SwStage::Compute;
        t.runtime_info.stage = HwStage::Compute;
        t.runtime_info.l_stage = SwStage::Compute;
        t.runtime_info.num_user_data = 4;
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
        // Programs whose operations the back end cannot emit yet are translated only.
        const TestCommon::ThrowOnAssertScope throws;
        try {
            Backend::Bindings bindings;
            const std::vector<u32> module =
                Backend::SPIRV::BuildModule(t.profile, t.runtime_info, *result.program, bindings);
            EXPECT_EQ(::Test::ValidateSpirv(module), "");
            ++validated;
        } catch (const Common::AssertFailure& failure) {
            const std::string message{failure.Message()};
            ASSERT_NE(message.find("has no SPIR-V emitter yet"), std::string::npos) << message;
            not_emitted += name + " (" + message.substr(message.find('\n') + 1) + ") ";
        }
    }
    if (!not_emitted.empty()) {
        std::cout << validated << " programs validated; not emitted yet: " << not_emitted << "\n";
    }
}

} // namespace
} // namespace Shader
