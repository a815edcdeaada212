#include <gtest/gtest.h>
#include <cstring>
#include <span>
#include "core/libraries/gnmdriver/gnm_commands.h"
#include "embedded_shaders_assembled.h"

using namespace Libraries::GnmDriver;

namespace {

TEST(EmbeddedShaders, CodeIsWhatTheAssemblerEncodes) {
    struct Case {
        const char* name;
        EmbeddedShader shader;
        std::span<const u32> assembled;
        u32 literal;
        /// Dword of the export whose masked-off sources the assembler writes as 0, and the mask
        /// of the sources that count.
        u32 export_sources_at;
        u32 export_sources_mask;
    };
    const Case cases[] = {
        {"pixel 0", EmbeddedShader::Pixel0, AssembledPixel0, 3, 0, 0},
        {"pixel 1", EmbeddedShader::Pixel1, AssembledPixel1, 3, 4, 0x0000FFFF},
        {"vertex 0", EmbeddedShader::Vertex0, AssembledVertex0, 7, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto blob = EmbeddedShaderBlob(c.shader);
        ASSERT_EQ(reinterpret_cast<u64>(blob.data()) % 256, 0u);
        const auto& code = c.assembled;
        // The code ends with s_endpgm and the information block follows it.
        ASSERT_LT(code.size(), blob.size());
        EXPECT_EQ(std::memcmp(blob.data() + code.size(), "OrbShdr", 7), 0);
        // s_mov_b32 vcc_hi with a literal: the assembler was given a large one.
        EXPECT_EQ(blob[0], code[0]);
        EXPECT_EQ(code[1], 0x12345u);
        EXPECT_EQ(blob[1], c.literal);
        for (u32 i = 2; i < code.size(); i++) {
            if (i == c.export_sources_at && c.export_sources_at != 0) {
                EXPECT_EQ(blob[i] & c.export_sources_mask, code[i]) << "dword " << i;
            } else {
                EXPECT_EQ(blob[i], code[i]) << "dword " << i;
            }
        }
    }
    EXPECT_EQ(AssembledVertex0.size() - 2, 14u);
}

} // namespace
