#pragma once

// Programs for the pipeline cache's tests and benchmark: llvm-mc output wrapped as the
// console's shader binaries in host memory the translator reads, and the registers of a draw
// of a vertex and a pixel program.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>
#include "render/amdgpu/guest_memory.h"
#include "render/amdgpu/registers.h"

namespace Render::Vk::PipelinePrograms {

using namespace AmdGpu::Regs;

/// The words of a built program (`dir`/`name`.bin); empty when it cannot be read.
inline std::vector<u32> ReadProgramWords(const std::string& dir, const std::string& name) {
    std::ifstream in{dir + "/" + name + ".bin", std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>{in}, {}};
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

/// A program as the console stores it: the marker word whose literal places the binary
/// information block behind the code, the code, the block. 256-byte aligned, as program
/// addresses are.
class ShaderBinary {
public:
    ShaderBinary(AmdGpu::GuestMemory& memory_, const std::vector<u32>& body, u64 hash)
        : memory{memory_} {
        const u32 literal = static_cast<u32>(body.size() + 1) / 2;
        const u32 code_words = literal * 2 + 2;
        words_count = code_words + 6;
        words = static_cast<u32*>(std::aligned_alloc(256, ((words_count * 4 + 255) / 256) * 256));
        std::fill(words, words + words_count, 0xBF810000u); // s_endpgm
        words[0] = 0xBEEB03FF;
        words[1] = literal;
        std::copy(body.begin(), body.end(), words + 2);
        u32* block = words + code_words;
        std::memcpy(block, "OrbShdr", 7);
        block[2] = (code_words * 4) << 8;
        block[3] = 0;
        std::memcpy(block + 4, &hash, 8);
        memory.AddHostRegion(words, words_count * 4);
    }
    ~ShaderBinary() {
        memory.RemoveHostRegion(words);
        std::free(words);
    }
    ShaderBinary(const ShaderBinary&) = delete;
    ShaderBinary& operator=(const ShaderBinary&) = delete;

    u64 Address() const { return reinterpret_cast<u64>(words); }

private:
    AmdGpu::GuestMemory& memory;
    u32* words = nullptr;
    std::size_t words_count = 0;
};

/// The registers of a draw of the two programs (one colour target of 8_8_8_8 unorm).
inline AmdGpu::RegisterFile DrawRegs(u64 vs, u64 ps, u32 primitive) {
    AmdGpu::RegisterFile regs;
    regs[SPI_SHADER_PGM_LO_VS] = static_cast<u32>(vs >> 8);
    regs[SPI_SHADER_PGM_LO_VS + 1] = static_cast<u32>(vs >> 40);
    regs[SPI_SHADER_PGM_RSRC1_VS] = 1;
    regs[SPI_SHADER_PGM_LO_PS] = static_cast<u32>(ps >> 8);
    regs[SPI_SHADER_PGM_HI_PS] = static_cast<u32>(ps >> 40);
    regs[SPI_SHADER_PGM_RSRC1_PS] = 1;
    regs[SPI_SHADER_PGM_RSRC2_PS] = 1 << 1; // one user register (m0)
    regs[SPI_PS_INPUT_ENA] = regs[SPI_PS_INPUT_ADDR] = 1 << 1;
    regs[SPI_PS_IN_CONTROL] = 2;
    regs[SPI_PS_INPUT_CNTL_0] = 0;
    regs[SPI_PS_INPUT_CNTL_0 + 1] = 1;
    regs[VGT_PRIMITIVE_TYPE] = primitive;
    regs[CB_COLOR_CONTROL] = 1 << 4 | 0xCC << 16;
    regs[CB_TARGET_MASK] = 0xF;
    regs[CB_SHADER_MASK] = 0xF;
    regs[SPI_SHADER_COL_FORMAT] = 9; // 32-bit ABGR
    regs[ColorTarget(0)] = 0x1000;
    regs[ColorTarget(0) + 4] = 10 << 2 | 0 << 8; // 8_8_8_8 unorm
    return regs;
}

/// A raw buffer descriptor: 32-bit float elements, selects X, Y, Z, W.
inline std::array<u32, 4> RawBuffer(u64 address, u32 size, u32 stride = 0) {
    return {static_cast<u32>(address), static_cast<u32>(address >> 32) | stride << 16, size,
            4 | 5 << 3 | 6 << 6 | 7 << 9 | 4 << 12 | 4 << 15};
}

/// Compute registers of a program at `address` with eight lanes and user data.
inline std::array<u32, 80> ComputeRegs(u64 address, std::span<const u32> user_data) {
    std::array<u32, 80> cs{};
    cs[COMPUTE_PGM_LO - ComputeBase] = static_cast<u32>(address >> 8);
    cs[COMPUTE_PGM_HI - ComputeBase] = static_cast<u32>(address >> 40);
    cs[COMPUTE_PGM_RSRC1 - ComputeBase] = 1; // 8 VGPRs
    cs[COMPUTE_PGM_RSRC2 - ComputeBase] = static_cast<u32>(user_data.size()) << 1 | 1 << 7;
    cs[COMPUTE_NUM_THREAD_X - ComputeBase] = 8;
    cs[COMPUTE_NUM_THREAD_Y - ComputeBase] = 1;
    cs[COMPUTE_NUM_THREAD_Z - ComputeBase] = 1;
    std::copy(user_data.begin(), user_data.end(),
              cs.begin() + (COMPUTE_USER_DATA_0 - ComputeBase));
    return cs;
}

} // namespace Render::Vk::PipelinePrograms
