// The patcher decodes each offset once and keeps what it found; the model here is the plain
// form that decodes everything again in every pass (collect the branch targets of the stretch,
// follow them, repeat, then sweep). Both must change the same bytes and count the same.
#include "core/code_patcher.h"
#include "support/test_env.h"
#include <Zydis/Zydis.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<u8>;

class ModelPatcher {
public:
    ModelPatcher(Bytes& code) : code{code}, base{reinterpret_cast<VAddr>(code.data())} {
        ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    }

    Core::CodePatchStats Run(const Core::CodeHints* hints) {
        if (!hints) {
            Sweep(0, code.size());
            return stats;
        }
        const auto ranges = hints->eh_frame_hdr
                                ? Core::FindUnwindCodeRanges(code, base, hints->eh_frame_hdr)
                                : std::vector<Core::CodeRange>{};
        if (ranges.empty() && hints->entry_points.empty()) {
            Sweep(0, code.size());
            return stats;
        }
        u64 lo = code.size(), hi = 0;
        if (!ranges.empty()) {
            lo = ranges.front().begin - base;
            for (const auto& range : ranges) {
                hi = std::max(hi, range.end - base);
            }
        }
        std::vector<u64> seeds;
        for (const VAddr entry : hints->entry_points) {
            if (entry >= base && entry - base < code.size()) {
                seeds.push_back(entry - base);
            }
        }
        for (u32 round = 0; round < 16; ++round) {
            const u64 known_lo = lo, known_hi = hi;
            for (u64 offset = lo; lo < hi && offset < hi;) {
                if (!Decode(offset)) {
                    ++offset;
                    continue;
                }
                if (const auto target = Target(offset); target && (*target < lo || *target >= hi)) {
                    seeds.push_back(*target);
                }
                offset += insn.length;
            }
            std::vector<bool> seen(code.size());
            while (!seeds.empty()) {
                u64 offset = seeds.back();
                seeds.pop_back();
                while (offset < code.size() && !(offset >= known_lo && offset < known_hi) &&
                       !seen[offset] && Decode(offset)) {
                    seen[offset] = true;
                    lo = std::min(lo, offset);
                    hi = std::max(hi, offset + insn.length);
                    if (const auto target = Target(offset)) {
                        seeds.push_back(*target);
                    }
                    const auto m = insn.mnemonic;
                    if (m == ZYDIS_MNEMONIC_RET || m == ZYDIS_MNEMONIC_JMP ||
                        m == ZYDIS_MNEMONIC_UD0 || m == ZYDIS_MNEMONIC_UD1 ||
                        m == ZYDIS_MNEMONIC_UD2 || m == ZYDIS_MNEMONIC_INT3 ||
                        m == ZYDIS_MNEMONIC_HLT) {
                        break;
                    }
                    offset += insn.length;
                }
            }
            if (lo == known_lo && hi == known_hi) {
                break;
            }
        }
        if (lo < hi) {
            Sweep(lo, hi);
        }
        return stats;
    }

private:
    bool Decode(u64 offset) {
        return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code.data() + offset,
                                                   code.size() - offset, &insn, operands));
    }

    std::optional<u64> Target(u64 offset) const {
        const auto category = insn.meta.category;
        if (category != ZYDIS_CATEGORY_COND_BR && category != ZYDIS_CATEGORY_UNCOND_BR &&
            category != ZYDIS_CATEGORY_CALL) {
            return std::nullopt;
        }
        for (u8 i = 0; i < insn.operand_count_visible; ++i) {
            ZyanU64 target = 0;
            if (operands[i].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && operands[i].imm.is_relative &&
                ZYAN_SUCCESS(
                    ZydisCalcAbsoluteAddress(&insn, &operands[i], base + offset, &target)) &&
                target >= base && target - base < code.size()) {
                return target - base;
            }
        }
        return std::nullopt;
    }

    void Sweep(u64 offset, u64 end) {
        while (offset < end) {
            if (!Decode(offset)) {
                ++stats.undecodable;
                ++offset;
                continue;
            }
            ++stats.instructions;
            bool fs = false;
            for (u8 i = 0; i < insn.operand_count; ++i) {
                fs |= (insn.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_FS) &&
                      operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY &&
                      operands[i].mem.segment == ZYDIS_REGISTER_FS;
            }
            if (fs) {
                for (u8 i = 0; i < insn.raw.prefix_count; ++i) {
                    if (insn.raw.prefixes[i].type == ZYDIS_PREFIX_TYPE_EFFECTIVE &&
                        insn.raw.prefixes[i].value == 0x64 && code[offset + i] == 0x64) {
                        code[offset + i] = 0x65;
                        ++stats.fs_to_gs;
                    }
                }
            } else if (insn.mnemonic == ZYDIS_MNEMONIC_SYSCALL) {
                code[offset + insn.length - 2] = 0x0F;
                code[offset + insn.length - 1] = 0x0B;
                ++stats.syscalls;
            }
            offset += insn.length;
        }
    }

    Bytes& code;
    VAddr base;
    ZydisDecoder decoder;
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    Core::CodePatchStats stats;
};

/// Hints given as segment offsets, turned into addresses of one copy.
struct HintOffsets {
    u64 eh_frame_hdr = 0; ///< 0 for none
    std::vector<u64> entries;

    Core::CodeHints For(const Bytes& code) const {
        const VAddr base = reinterpret_cast<VAddr>(code.data());
        Core::CodeHints hints{eh_frame_hdr ? base + eh_frame_hdr : 0, {}};
        for (const u64 entry : entries) {
            hints.entry_points.push_back(base + entry);
        }
        return hints;
    }
};

// Patches one copy with the patcher and another with the model, and compares.
void ExpectSameAsModel(const Bytes& original, const std::optional<HintOffsets>& hints) {
    Bytes patched = original;
    Bytes modelled = original;
    const VAddr base = reinterpret_cast<VAddr>(patched.data());
    Core::CodePatchStats got;
    Core::CodePatchStats want;
    if (hints) {
        got = Core::PatchGuestCode(base, patched.size(), hints->For(patched));
        const Core::CodeHints model_hints = hints->For(modelled);
        want = ModelPatcher{modelled}.Run(&model_hints);
    } else {
        got = Core::PatchGuestCode(base, patched.size());
        want = ModelPatcher{modelled}.Run(nullptr);
    }
    EXPECT_EQ(got.instructions, want.instructions);
    EXPECT_EQ(got.undecodable, want.undecodable);
    EXPECT_EQ(got.fs_to_gs, want.fs_to_gs);
    EXPECT_EQ(got.syscalls, want.syscalls);
    const auto mismatch = std::mismatch(patched.begin(), patched.end(), modelled.begin());
    EXPECT_TRUE(mismatch.first == patched.end())
        << "first differing byte at " << (mismatch.first - patched.begin());
}

Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    return Bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(CodePatcherModel, RealExecutableWithAndWithoutHints) {
    // The fixture's code segment: its SELF's second entry (see code_patcher_test.cpp).
    const Bytes file = ReadFile(::Test::FixturesDir() / "homebrew/quake/eboot.bin");
    ASSERT_GE(file.size(), 0xC00u + 0x8A2F0u);
    const Bytes code(file.begin() + 0xC00, file.begin() + 0xC00 + 0x8A2F0);
    {
        SCOPED_TRACE("unwind table and entry points");
        ExpectSameAsModel(code, HintOffsets{0x8819C, {0x5F360, 0x6AB73, 0x5F409}});
    }
    {
        SCOPED_TRACE("entry points alone");
        ExpectSameAsModel(code, HintOffsets{0, {0x5F360, 0x6AB73, 0x5F409}});
    }
    {
        SCOPED_TRACE("plain sweep");
        ExpectSameAsModel(code, std::nullopt);
    }
}

TEST(CodePatcherModel, BuiltExecutable) {
    const Bytes elf = ReadFile(PATCHER_SAMPLE_ELF);
    ASSERT_GE(elf.size(), 64u + 4 * 56u);
    const auto field = [&](u64 at) {
        u64 value;
        std::memcpy(&value, elf.data() + at, 8);
        return value;
    };
    const u64 offset = field(64 + 8), filesz = field(64 + 32);
    ASSERT_LE(offset + filesz, elf.size());
    const Bytes code(elf.begin() + offset, elf.begin() + offset + filesz);
    ExpectSameAsModel(code, HintOffsets{field(64 + 3 * 56 + 16), {field(24)}});
}

TEST(CodePatcherModel, RandomCodeWithEntryPoints) {
    // Random bytes rich in branches, fs prefixes, system calls and returns, so that the passes
    // overlap, misalign and grow the stretch over several rounds.
    constexpr u8 kPieces[][6] = {
        {0xE8, 0x10, 0x00, 0x00, 0x00},       {0x74, 0x20}, {0xEB, 0xF0},
        {0x64, 0x48, 0x8B, 0x04, 0x25},       {0x0F, 0x05}, {0xC3},
        {0x0F, 0x84, 0x00, 0x01, 0x00, 0x00}, {0x90},       {0x48, 0x89, 0xC8},
    };
    std::mt19937 rng{12345};
    for (u32 round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Bytes code;
        const size_t size = 512 + rng() % 4096;
        while (code.size() < size) {
            if (rng() % 3 == 0) {
                code.push_back(static_cast<u8>(rng()));
                continue;
            }
            const u8* piece = kPieces[rng() % std::size(kPieces)];
            const size_t length = piece[0] == 0x90 || piece[0] == 0xC3   ? 1
                                  : piece[0] == 0x0F && piece[1] == 0x84 ? 6
                                  : piece[0] == 0xE8 || piece[0] == 0x64 ? 5
                                  : piece[0] == 0x48                     ? 3
                                                                         : 2;
            code.insert(code.end(), piece, piece + length);
        }
        HintOffsets hints;
        for (u32 i = 0; i < 1 + rng() % 6; ++i) {
            hints.entries.push_back(rng() % code.size());
        }
        ExpectSameAsModel(code, hints);
    }
}

} // namespace
