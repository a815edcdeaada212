// Decodes a GCN program and prints every instruction it decoded.
#include "shader_translator/frontend/decode.h"
#include "shader_translator/frontend/instruction_text.h"
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input's whole words, on the heap, so a read past the end is caught.
    std::vector<u32> code(size / 4);
    if (!code.empty()) {
        std::memcpy(code.data(), data, code.size() * 4);
    }
    std::vector<Shader::Gcn::GcnInst> out;
    std::size_t fault = 0;
    Shader::Gcn::DecodeProgram(code, out, &fault);
    for (const auto& inst : out) {
        (void)Shader::Gcn::FormatInstruction(inst);
    }
    return 0;
}
