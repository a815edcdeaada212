// The shader translator reads fetch shaders from guest memory through the memory manager's
// mapped ranges while the program's binding lives, and from nowhere once it is unbound.

#include "core/memory/memory_fixture.h"
#include "emulator/translator_memory.h"
#include "shader_translator/frontend/gcn_encode.h"
#include "shader_translator/frontend/translate_test_support.h"
#include "shader_translator/info.h"
#include "shader_translator/ir/dump.h"
#include "shader_translator/profile.h"
#include "shader_translator/runtime_info.h"
#include <cstring>

namespace Test {
namespace {

using namespace Shader::Test;

class TranslatorMemoryTest : public MemoryTest {
protected:
    /// A vertex shader that calls the fetch shader whose address is in s[0:1]; its
    /// descriptor table is in s[2:3].
    Shader::TranslationResult Translate(VAddr fetch_address, VAddr table_address) {
        user_data = {static_cast<u32>(fetch_address), static_cast<u32>(fetch_address >> 32),
                     static_cast<u32>(table_address), static_cast<u32>(table_address >> 32),
                     0, 0, 0, 0};
        info = Shader::Info{};
        info.stage = Shader::HwStage::Vertex;
        info.l_stage = Shader::SwStage::Vertex;
        info.user_data[Shader::CurrentUserDataSlot()].user_data = user_data;
        Shader::RuntimeInfo runtime_info{};
        runtime_info.stage = Shader::HwStage::Vertex;
        runtime_info.l_stage = Shader::SwStage::Vertex;
        runtime_info.num_user_data = 8;
        const Words code = Join({Sop1("S_SWAPPC_B64", 6, 0), Sopp("S_ENDPGM")});
        return Shader::TranslateProgram(code, pools, info, runtime_info, Shader::Profile{},
                                        Shader::Test::PassesNamed({"translate blocks"}));
    }

    /// Writes the words at address, inside a mapping made by the test.
    void Place(VAddr address, PAddr phys, const Words& words) {
        std::memcpy(mm->GetAddressSpace().BackingBase() + phys + (address - Base), words.data(),
                    words.size() * 4);
    }

    Shader::TranslatorPools pools;
    Shader::Info info;
    std::vector<u32> user_data;
};

/// One XYZW attribute from the descriptor at dword 4 of the table, into v[4:7].
const Words FetchShader = Join(
    {Smrd("S_LOAD_DWORDX4", 8, 1, true, 4), Sopp("S_WAITCNT"),
     Mubuf("BUFFER_LOAD_FORMAT_XYZW", {.idxen = true, .vaddr = 0, .vdata = 4, .srsrc = 2}),
     Sopp("S_WAITCNT"), Sop1("S_SETPC_B64", 0, 0)});

TEST_F(TranslatorMemoryTest, FetchShaderInMappedMemoryIsReadAndUnmappedOneFailsTheShader) {
    const PAddr phys = AllocateDirect(Page);
    MustMap(Base, Page, Core::VMAType::Direct, phys);
    Place(Base, phys, FetchShader);
    Words table(16, 0);
    table[4 + 3] = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 7 << 12 | 14 << 15; // XYZW, 32-bit float
    Place(Base + 0x100, phys, table);

    Core::TranslatorGuestMemory binding{*mm};
    const Shader::TranslationResult read = Translate(Base, Base + 0x100);
    ASSERT_TRUE(read.Ok()) << read.error;
    // The attribute's four components land in v4 to v7.
    const std::string text = Shader::IR::DumpProgramText(*read.program);
    EXPECT_NE(text.find("Param0"), std::string::npos) << text;

    // The page after the mapping is free, and so is an address far from every mapping.
    for (const VAddr unmapped : {Base + Page, VAddr{0x7F0000000000}}) {
        const Shader::TranslationResult failed = Translate(unmapped, Base + 0x100);
        ASSERT_FALSE(failed.Ok());
        EXPECT_NE(failed.error.find("Unreadable guest memory"), std::string::npos)
            << failed.error;
    }
    // A fetch shader that runs into the free page.
    const VAddr last_words = Base + Page - 8;
    Place(last_words, phys, Join({Sopp("S_WAITCNT"), Sopp("S_WAITCNT")}));
    EXPECT_FALSE(Translate(last_words, Base + 0x100).Ok());

    binding.Unbind();
    const Shader::TranslationResult unbound = Translate(Base, Base + 0x100);
    ASSERT_FALSE(unbound.Ok());
    EXPECT_NE(unbound.error.find("Unreadable guest memory"), std::string::npos) << unbound.error;
}

} // namespace
} // namespace Test
