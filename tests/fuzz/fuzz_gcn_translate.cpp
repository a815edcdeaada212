// Translates a GCN program through the whole pass table; the first byte picks the stage.
// Every outcome is a result or a failure with a reason, never a stop.
#include "emulator/translator_faults.h"
#include "fuzz/fuzz_support.h"
#include "shader_translator/frontend/translate.h"
#include "shader_translator/info.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)Fuzz::WorkDir();
    // Walkers of tables read through null pointers are repaired as in the program.
    static Core::SrtWalkerFaults walker_faults;
    static const bool wired = (Shader::IR::SetSrtWalkerFaultHost(&walker_faults), true);
    (void)wired;
    if (size < 1) {
        return 0;
    }
    std::vector<u32> code((size - 1) / 4);
    if (!code.empty()) {
        std::memcpy(code.data(), data + 1, code.size() * 4);
    }
    static Shader::TranslatorPools pools;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info{};
    Shader::Profile profile{};
    const u8 stage = data[0] % 6;
    info.l_stage = static_cast<Shader::SwStage>(stage);
    info.stage = stage == 3 ? Shader::HwStage::Vertex : Shader::HwStage::Compute;
    runtime_info.l_stage = info.l_stage;
    runtime_info.stage = info.stage;
    runtime_info.num_user_data = data[0] >> 3;
    const std::vector<u32> user_data(16, 0);
    info.user_data[0].user_data = user_data;
    (void)Shader::TranslateProgram(code, pools, info, runtime_info, profile);
    return 0;
}
