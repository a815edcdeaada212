// The translator's switches come from the settings into the profile, each from its own setting.

#include "core/emulator_settings.h"
#include "emulator/translator_switches.h"
#include "shader_translator/profile.h"
#include <gtest/gtest.h>

namespace {

TEST(TranslatorSwitches, EachSwitchFollowsItsSetting) {
    // GetInstance hands out settings that outlive this test, so the three values are saved here
    // and put back at the end. Otherwise later tests in the same process would run with the last
    // case's switches.
    const auto settings = EmulatorSettingsImpl::GetInstance();
    const bool inline_fetch = settings->GetInlineFetchShader();
    const bool dumps = settings->GetDumpShaders();
    const bool dma = settings->GetDirectMemoryAccessEnabled();
    struct Case {
        bool inline_fetch, dumps, dma;
    };
    // The first three cases turn on one switch alone, so crossed wiring shows: with {true, false,
    // false}, a dump_shaders fed from the inline fetch setting would come out true.
    for (const Case c : {Case{true, false, false}, Case{false, true, false},
                         Case{false, false, true}, Case{true, true, true}}) {
        settings->SetInlineFetchShader(c.inline_fetch);
        settings->SetDumpShaders(c.dumps);
        settings->SetDirectMemoryAccessEnabled(c.dma);
        Shader::Profile profile;
        profile.subgroup_size = 32;
        Core::ApplyTranslatorSwitches(profile);
        EXPECT_EQ(profile.inline_fetch_shader, c.inline_fetch);
        EXPECT_EQ(profile.dump_shaders, c.dumps);
        EXPECT_EQ(profile.direct_memory_access, c.dma);
        EXPECT_EQ(profile.subgroup_size, 32u); // the device's part untouched
    }
    // EXPECT_EQ lets the test run on after a mismatch, so this restore is reached even then.
    settings->SetInlineFetchShader(inline_fetch);
    settings->SetDumpShaders(dumps);
    settings->SetDirectMemoryAccessEnabled(dma);
}

} // namespace
