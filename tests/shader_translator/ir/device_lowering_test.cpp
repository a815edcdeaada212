// The lowering passes on the CPU Vulkan device: programs built in IR, lowered by the passes
// the translator runs, emitted by the back end and run, against results worked out here.
// The device's subgroups are narrower than a console wave, its shared memory smaller than
// some console shaders declare and it cannot view shared memory at several widths.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iostream>
#include <vector>
#include <fmt/format.h>
#include <vulkan/vulkan.h>
#include "shader_translator/backend/compute_program.h"
#include "shader_translator/ir/passes/passes.h"
#include "wave_operations.h"

namespace Test::IR {
namespace {

// Each test emits IR into the single block, applies the lowering under test, then calls RunWith,
// which collects the shader info, builds and validates the module and runs it on the device.
// Lowering has to come before RunWith, since it changes the instructions and sometimes the buffer
// list that the info describes.
class DeviceLoweringTest : public ComputeProgramTest {
protected:
    DeviceLoweringTest() {
        runtime.compute.workgroup_size = {64, 1, 1};
    }

    /// A fresh program and shader info for the next case.
    void Restart() {
        info = Shader::Info{};
        // A default Info has lost both stages, so they are set again before the block is rebuilt.
        info.stage = Shader::HwStage::Compute;
        info.l_stage = Shader::SwStage::Compute;
        Reset();
    }
    /// The syntax list of the one-block program, for the passes that read it.
    void OneBlockList() {
        AbstractSyntaxNode node{};
        node.type = AbstractSyntaxNode::Type::Block;
        node.data.block = block;
        program.syntax_list = {node};
    }

    /// The passes every finished program goes through last, then the module. The program is
    /// the one block of the fixture.
    std::vector<u32> Finish() {
        // Set by hand: a lone block is its own post order. The info pass below needs the list
        // filled.
        program.post_order_blocks = {block};
        CollectShaderInfoPass(program, profile);
        const std::vector<u32> words = Build();
        const std::string report = ::Test::ValidateSpirv(words);
        EXPECT_EQ(report, "");
        // An empty result tells RunWith not to hand an invalid module to the device.
        return report.empty() ? words : std::vector<u32>{};
    }

    /// Runs the finished program with one storage buffer per buffer of the program, each of
    /// the given size in bytes (or contents, when given), and gives them back.
    std::vector<std::vector<u8>> RunWith(std::vector<std::vector<u8>> buffers, u32 groups = 1) {
        const std::vector<u32> words = Finish();
        // Checked after Finish because a lowering may have appended a buffer; the caller passes
        // one entry for each buffer in the final list, in the same order.
        EXPECT_EQ(buffers.size(), info.buffers.size());
        ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
        EXPECT_NE(gpu, nullptr) << ::Test::Lavapipe::Unavailable();
        // The EXPECT above records the failure but does not stop the function. The empty return
        // does, and callers assert the buffer count before they index the result.
        if (!gpu || words.empty()) {
            return {};
        }
        const auto result = gpu->RunComputeBuffers(words, buffers, groups);
        EXPECT_TRUE(result.ok) << result.messages;
        return buffers;
    }

    static std::vector<u32> Words(const std::vector<u8>& bytes) {
        // Whole words only: 10 bytes would give 2 words and drop the last 2 bytes.
        std::vector<u32> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    }

    /// out[base * stride + k] = value, a 32-bit store into buffer `out`.
    void Store(IREmitter& ir, u32 out, const U32& base, u32 stride, u32 k, const U32& value) {
        // The address counts words, not bytes: base 2, stride 5 and k 3 give word 13, which the
        // test finds at got[13].
        const U32 address{ir.IAdd(ir.IMul(base, ir.Imm32(stride)), ir.Imm32(k))};
        ir.StoreBufferU32(1, Value{out}, address, value, {});
    }
};

TEST_F(DeviceLoweringTest, WaveOperationsSpanTheDevicesSubgroups) {
    // With subgroups of 64 or more, a wave would fit in one subgroup and the test would show
    // nothing about spanning several.
    ASSERT_LT(profile.subgroup_size, 64u) << "the device runs whole waves";
    // 128 invocations hold two 64-lane waves in one workgroup, so results that leak from one wave
    // into the other show up as well.
    for (const u32 invocations : {64u, 128u}) {
        SCOPED_TRACE(invocations);
        Restart();
        runtime.compute.workgroup_size = {invocations / 2, 2, 1};
        const u32 out = AddBuffer(Type::U32, true);
        IREmitter ir = Emitter();
        u32 k = 0;
        // k numbers the results in the order the callback receives them. The stride of 5 and the
        // buffer size both rely on five results per invocation; a sixth would land in the next
        // invocation's slots.
        EmitWaveOperations(ir, 45, [&](const U32& index, const U32& value) {
            Store(ir, out, index, 5, k++, value);
        });
        OneBlockList();
        LowerWave64BallotPass(program, runtime, profile);

        const auto buffers = RunWith({std::vector<u8>(invocations * 5 * 4)});
        ASSERT_EQ(buffers.size(), 1u);
        const std::vector<u32> got = Words(buffers[0]);
        for (u32 i = 0; i < invocations; ++i) {
            // The same 45 goes to the emitted operations and to the expected results, so the two
            // have to change together.
            const auto results = WaveOperationsResults(i, 45);
            const std::vector<u32> want(results.begin(), results.end());
            const std::vector<u32> have(got.begin() + i * 5, got.begin() + i * 5 + 5);
            EXPECT_EQ(have, want) << "invocation " << i;
        }
    }
}

TEST_F(DeviceLoweringTest, SharedMemoryPastTheDeviceLimitLivesInTheStorageBuffer) {
    constexpr u32 Size = 48 * 1024;
    ASSERT_LT(profile.max_shared_memory_size, Size);
    runtime.compute.shared_memory_size = Size;
    const u32 out = AddBuffer(Type::U32, true);
    IREmitter ir = Emitter();
    const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0u);
    const U32 group = ir.GetAttributeU32(Attribute::WorkgroupId, 0u);
    // Low words grow up from address 0 and top words grow down from the last word, so both ends of
    // the memory are used without overlap: invocation 0 takes bytes 0 and 49148, invocation 63
    // takes 252 and 48896.
    const auto low_word = [&](const U32& i) { return U32{ir.IMul(i, ir.Imm32(4u))}; };
    const auto top_word = [&](const U32& i) {
        return U32{ir.ISub(ir.Imm32(Size - 4), ir.IMul(i, ir.Imm32(4u)))};
    };
    // The group sits in the high half, so a value that came from the other group is recognizable:
    // group 1, index 5 writes 0x10005.
    const U32 value{ir.BitwiseOr(ir.ShiftLeftLogical(group, ir.Imm32(16u)), index)};
    ir.WriteShared(32, value, low_word(index));
    // Indices stop at 63, so adding 0x8000 only sets bit 15 and marks the value as a top word
    // without a carry into the group.
    ir.WriteShared(32, ir.IAdd(value, ir.Imm32(0x8000u)), top_word(index));
    // Each invocation goes on to read what its neighbour wrote; without the barrier that write
    // might not have happened yet.
    ir.Barrier();
    // The mask wraps invocation 63 round to 0.
    const U32 next{ir.BitwiseAnd(ir.IAdd(index, ir.Imm32(1u)), ir.Imm32(63u))};
    // Output slots are numbered across both groups: group 1 starts at slot 64, with two words per
    // slot.
    const U32 slot{ir.IAdd(ir.IMul(group, ir.Imm32(64u)), index)};
    Store(ir, out, slot, 2, 0, U32{ir.LoadShared(32, low_word(next))});
    Store(ir, out, slot, 2, 1, U32{ir.LoadShared(32, top_word(next))});
    LowerSharedMemoryTo32BitPass(program, profile);
    SharedMemoryToStoragePass(program, runtime, profile);
    // The new buffer is appended after `out`, so index 0 in the stores already emitted stays
    // right.
    ASSERT_EQ(info.buffers.size(), 2u);
    EXPECT_EQ(info.buffers[1].buffer_type, Shader::BufferType::SharedMemory);

    // Shared memory is private to a workgroup, but the buffer serves the whole dispatch, so it
    // needs Size bytes for each of the two groups.
    const auto buffers = RunWith({std::vector<u8>(2 * 64 * 2 * 4), std::vector<u8>(2 * Size)}, 2);
    ASSERT_EQ(buffers.size(), 2u);
    const std::vector<u32> got = Words(buffers[0]);
    const std::vector<u32> memory = Words(buffers[1]);
    for (u32 w = 0; w < 2; ++w) {
        for (u32 i = 0; i < 64; ++i) {
            const u32 mine = (w << 16) | i;
            const u32 next = (w << 16) | ((i + 1) & 63);
            // Group w owns the bytes from w * Size on: group 1, invocation 3 is at byte 49164,
            // word 12291. A group that used the other's region would fail here.
            EXPECT_EQ(memory[(w * Size + 4 * i) / 4], mine) << w << " " << i;
            EXPECT_EQ(memory[(w * Size + Size - 4 - 4 * i) / 4], mine + 0x8000) << w << " " << i;
            EXPECT_EQ(got[(w * 64 + i) * 2], next) << w << " " << i;
            EXPECT_EQ(got[(w * 64 + i) * 2 + 1], next + 0x8000) << w << " " << i;
        }
    }
}

TEST_F(DeviceLoweringTest, SixteenAndSixtyFourBitSharedAccessesBecomeWords) {
    ASSERT_FALSE(profile.supports_workgroup_explicit_layout)
        << "the device mixes widths; nothing to lower";
    // Exactly what the program touches: 64 halves fill bytes 0 to 127, and 64 pairs of 8 bytes
    // follow up to 640.
    runtime.compute.shared_memory_size = 640;
    const u32 out = AddBuffer(Type::U32, true);
    IREmitter ir = Emitter();
    const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0u);
    // Every invocation writes one half of a word that its neighbour writes the other half of,
    // all at once.
    const U32 half_address{ir.IMul(index, ir.Imm32(2u))};
    // Invocations 0 and 1 share word 0, at bytes 0 and 2. A lowering that loads the word, changes
    // one half and stores it back without atomicity could lose the neighbour's half.
    ir.WriteShared(16, ir.UConvert(16, ir.IAdd(index, ir.Imm32(0x1000u))), half_address);
    const auto wide_address = [&](const U32& i) {
        return U32{ir.IAdd(ir.Imm32(128u), ir.IMul(i, ir.Imm32(8u)))};
    };
    // The two words differ, so a swapped or missing half is noticed: index 5 gives 5 and
    // 0xFFFFFFFA.
    const Value pair = ir.CompositeConstruct(index, ir.BitwiseNot(index));
    ir.WriteShared(64, ir.PackUint2x32(pair), wide_address(index));
    ir.Barrier();
    const U32 next{ir.BitwiseAnd(ir.IAdd(index, ir.Imm32(1u)), ir.Imm32(63u))};
    Store(ir, out, index, 4, 0,
          U32{ir.UConvert(32, ir.LoadShared(16, U32{ir.IMul(next, ir.Imm32(2u))}))});
    const Value wide = ir.UnpackUint2x32(U64{ir.LoadShared(64, wide_address(next))});
    Store(ir, out, index, 4, 1, U32{ir.CompositeExtract(wide, 0)});
    Store(ir, out, index, 4, 2, U32{ir.CompositeExtract(wide, 1)});
    // Rounds down to the word that holds the half: invocation 5 goes from byte 10 to byte 8 and
    // reads 0x10051004, the halves of invocations 4 and 5 together.
    const U32 word_address{ir.BitwiseAnd(half_address, ir.Imm32(~3u))};
    Store(ir, out, index, 4, 3, U32{ir.LoadShared(32, word_address)});
    LowerSharedMemoryTo32BitPass(program, profile);
    SharedMemoryToStoragePass(program, runtime, profile);
    EXPECT_EQ(info.buffers.size(), 1u) << "one width left: shared memory stays";

    const auto buffers = RunWith({std::vector<u8>(64 * 4 * 4)});
    ASSERT_EQ(buffers.size(), 1u);
    // The info pass inside RunWith fills this in, so the check has to follow the run. Equality
    // with the U32 bit alone shows that no 16-bit or 64-bit shared access is left.
    EXPECT_EQ(info.shared_types, static_cast<u32>(Type::U32));
    const std::vector<u32> got = Words(buffers[0]);
    for (u32 i = 0; i < 64; ++i) {
        const u32 next = (i + 1) & 63;
        const u32 even = i & ~1u;
        const std::vector<u32> want{0x1000 + next, next, ~next,
                                    (0x1000 + even) | ((0x1000 + even + 1) << 16)};
        const std::vector<u32> have(got.begin() + i * 4, got.begin() + i * 4 + 4);
        EXPECT_EQ(have, want) << "invocation " << i;
    }
}

/// 64-bit atomics from every invocation at three shared addresses, read back after a barrier.
class Atomics64Test : public DeviceLoweringTest {
protected:
    // Builds and lowers but does not finish the program, so that the caller can look at the buffer
    // list and change the profile before the module is built. It starts from Restart and can be
    // called again with another size.
    void Program(u32 shared_size) {
        Restart();
        runtime.compute.shared_memory_size = shared_size;
        out = AddBuffer(Type::U32, true);
        IREmitter ir = Emitter();
        const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0u);
        for (u32 a = 0; a < 3; ++a) {
            // Shared memory has no defined content at the start. Every invocation writes the same
            // zeros, so their order does not matter.
            ir.WriteShared(64, ir.Imm64(u64{0}), ir.Imm32(8 * a));
        }
        // Without this barrier a late zero could wipe out an atomic that had already run.
        ir.Barrier();
        // Puts the index in both halves, which is index * 0x100000001, so each half of the 64-bit
        // results is tested.
        const U64 wide{ir.PackUint2x32(ir.CompositeConstruct(index, index))};
        ir.SharedAtomicIAdd(ir.Imm32(0u), wide);
        ir.SharedAtomicIMax(ir.Imm32(8u), ir.ShiftLeftLogical(wide, ir.Imm32(8u)), false);
        // The memory starts at zero and the operands are zero or negative, so only a signed
        // comparison gets below zero; an unsigned one would leave 0.
        ir.SharedAtomicIMin(ir.Imm32(16u), ir.INeg(wide), true);
        // All atomics must have finished before anyone reads the totals.
        ir.Barrier();
        for (u32 a = 0; a < 3; ++a) {
            const Value parts = ir.UnpackUint2x32(U64{ir.LoadShared(64, ir.Imm32(8 * a))});
            Store(ir, out, index, 6, 2 * a, U32{ir.CompositeExtract(parts, 0)});
            Store(ir, out, index, 6, 2 * a + 1, U32{ir.CompositeExtract(parts, 1)});
        }
        LowerSharedMemoryTo32BitPass(program, profile);
        SharedMemoryToStoragePass(program, runtime, profile);
    }
    void Check(const std::vector<u32>& got) {
        // The indices 0 to 63 add up to 2016, so both halves hold 0x7E0 and nothing carries from
        // the low half into the high one.
        const u64 sum = u64{63 * 64 / 2} * 0x100000001ull;
        // The multiplication binds before the shift: the result is 0x00003F0000003F00.
        const u64 max = u64{63} * 0x100000001ull << 8;
        // The negated operand of invocation 63: 0xFFFFFFC0FFFFFFC1.
        const u64 min = static_cast<u64>(-static_cast<s64>(u64{63} * 0x100000001ull));
        // The reads come after the barrier, so every invocation has to see the same six words.
        for (u32 i = 0; i < 64; ++i) {
            const std::vector<u32> want{static_cast<u32>(sum), static_cast<u32>(sum >> 32),
                                        static_cast<u32>(max), static_cast<u32>(max >> 32),
                                        static_cast<u32>(min), static_cast<u32>(min >> 32)};
            const std::vector<u32> have(got.begin() + i * 6, got.begin() + i * 6 + 6);
            EXPECT_EQ(have, want) << "invocation " << i;
        }
    }
    u32 out = 0;
};

TEST_F(Atomics64Test, InSharedMemoryAndInTheStorageBuffer) {
    // Three 64-bit values and nothing more.
    Program(24);
    ASSERT_EQ(info.buffers.size(), 1u) << "64-bit accesses only: shared memory stays";
    if (profile.supports_shared_int64_atomics) {
        const auto buffers = RunWith({std::vector<u8>(64 * 6 * 4)});
        ASSERT_EQ(buffers.size(), 1u);
        Check(Words(buffers[0]));
    }
    // Cleared by hand, so the report is tested even on a device that supports these atomics.
    profile.supports_shared_int64_atomics = false;
    // RunWith may have been skipped above, and Finish would validate a module that is not expected
    // to be built, so its first two steps are repeated here.
    program.post_order_blocks = {block};
    CollectShaderInfoPass(program, profile);
    EXPECT_EQ(ReportOf([&] { Build(); }),
              "Assertion Failed!\nShader requires support for atomic Int64 shared memory "
              "operations that your Vulkan instance does not advertise");

    // Brings back the device's real abilities; otherwise the second program would be lowered with
    // the flag still cleared.
    profile = ::Test::Lavapipe::Get()->Profile();
    constexpr u32 Size = 48 * 1024;
    // The same program, which still touches only the first 24 bytes: the declared size alone moves
    // the memory to the buffer.
    Program(Size);
    ASSERT_EQ(info.buffers.size(), 2u) << "past the device limit: moved to the buffer";
    if (profile.supports_buffer_int64_atomics) {
        const auto buffers = RunWith({std::vector<u8>(64 * 6 * 4), std::vector<u8>(Size)});
        ASSERT_EQ(buffers.size(), 2u);
        Check(Words(buffers[0]));
    }
    // This time the buffer flag is the one that matters, and the report names buffer operations,
    // since the atomics no longer act on shared memory.
    profile.supports_buffer_int64_atomics = false;
    program.post_order_blocks = {block};
    CollectShaderInfoPass(program, profile);
    EXPECT_EQ(ReportOf([&] { Build(); }),
              "Assertion Failed!\nShader requires support for atomic Int64 buffer operations "
              "that your Vulkan instance does not advertise");
}

/// Descriptor word 3 of data format d and number format n with the selectors x, y, z, w.
constexpr u32 FormatWord(u32 d, u32 n) {
    // Four 3-bit selectors fill bits 0 to 11, the number format starts at bit 12 and the data
    // format at bit 15. Data format 10 with number format 4 gives 0x54FAC.
    return 4 | (5 << 3) | (6 << 6) | (7 << 9) | (n << 12) | (d << 15);
}

struct FormatRow {
    u32 data_format;
    u32 number_format;
    VkFormat format; ///< the texel-buffer format that reads the same bytes
    u32 bytes;       ///< per element
    // Only this many components are compared; what a load fills in for the others is not checked.
    u32 components;
};

/// The console buffer formats that a texel-buffer format of the device reads alike.
std::vector<FormatRow> FormatRows() {
    std::vector<FormatRow> rows;
    // Element size and component count belong to the data format, so one call covers all its
    // number formats.
    const auto add = [&](u32 data_format, u32 bytes, u32 components,
                         std::initializer_list<std::pair<u32, VkFormat>> formats) {
        for (const auto& [number_format, format] : formats) {
            rows.push_back({data_format, number_format, format, bytes, components});
        }
    };
    // Number formats: 0 unorm, 1 snorm, 2 uscaled, 3 sscaled, 4 uint, 5 sint, 7 float.
    add(1, 1, 1,
        {{0, VK_FORMAT_R8_UNORM}, {1, VK_FORMAT_R8_SNORM}, {2, VK_FORMAT_R8_USCALED},
         {3, VK_FORMAT_R8_SSCALED}, {4, VK_FORMAT_R8_UINT}, {5, VK_FORMAT_R8_SINT}});
    add(2, 2, 1,
        {{0, VK_FORMAT_R16_UNORM}, {1, VK_FORMAT_R16_SNORM}, {2, VK_FORMAT_R16_USCALED},
         {3, VK_FORMAT_R16_SSCALED}, {4, VK_FORMAT_R16_UINT}, {5, VK_FORMAT_R16_SINT},
         {7, VK_FORMAT_R16_SFLOAT}});
    add(3, 2, 2,
        {{0, VK_FORMAT_R8G8_UNORM}, {1, VK_FORMAT_R8G8_SNORM}, {2, VK_FORMAT_R8G8_USCALED},
         {3, VK_FORMAT_R8G8_SSCALED}, {4, VK_FORMAT_R8G8_UINT}, {5, VK_FORMAT_R8G8_SINT}});
    // Vulkan has no normalized or scaled formats with 32-bit components, which leaves uint, sint
    // and float here and in the wider 32-bit rows.
    add(4, 4, 1, {{4, VK_FORMAT_R32_UINT}, {5, VK_FORMAT_R32_SINT}, {7, VK_FORMAT_R32_SFLOAT}});
    add(5, 4, 2,
        {{0, VK_FORMAT_R16G16_UNORM}, {1, VK_FORMAT_R16G16_SNORM},
         {2, VK_FORMAT_R16G16_USCALED}, {3, VK_FORMAT_R16G16_SSCALED},
         {4, VK_FORMAT_R16G16_UINT}, {5, VK_FORMAT_R16G16_SINT}, {7, VK_FORMAT_R16G16_SFLOAT}});
    // Vulkan names packed formats from the highest bits down, so red is in the lowest bits here
    // and in the A2B10G10R10 rows.
    add(6, 4, 3, {{7, VK_FORMAT_B10G11R11_UFLOAT_PACK32}});
    add(9, 4, 4,
        {{0, VK_FORMAT_A2B10G10R10_UNORM_PACK32}, {1, VK_FORMAT_A2B10G10R10_SNORM_PACK32},
         {2, VK_FORMAT_A2B10G10R10_USCALED_PACK32}, {3, VK_FORMAT_A2B10G10R10_SSCALED_PACK32},
         {4, VK_FORMAT_A2B10G10R10_UINT_PACK32}, {5, VK_FORMAT_A2B10G10R10_SINT_PACK32}});
    add(10, 4, 4,
        {{0, VK_FORMAT_R8G8B8A8_UNORM}, {1, VK_FORMAT_R8G8B8A8_SNORM},
         {2, VK_FORMAT_R8G8B8A8_USCALED}, {3, VK_FORMAT_R8G8B8A8_SSCALED},
         {4, VK_FORMAT_R8G8B8A8_UINT}, {5, VK_FORMAT_R8G8B8A8_SINT}});
    add(11, 8, 2,
        {{4, VK_FORMAT_R32G32_UINT}, {5, VK_FORMAT_R32G32_SINT}, {7, VK_FORMAT_R32G32_SFLOAT}});
    add(12, 8, 4,
        {{0, VK_FORMAT_R16G16B16A16_UNORM}, {1, VK_FORMAT_R16G16B16A16_SNORM},
         {2, VK_FORMAT_R16G16B16A16_USCALED}, {3, VK_FORMAT_R16G16B16A16_SSCALED},
         {4, VK_FORMAT_R16G16B16A16_UINT}, {5, VK_FORMAT_R16G16B16A16_SINT},
         {7, VK_FORMAT_R16G16B16A16_SFLOAT}});
    add(13, 12, 3,
        {{4, VK_FORMAT_R32G32B32_UINT}, {5, VK_FORMAT_R32G32B32_SINT},
         {7, VK_FORMAT_R32G32B32_SFLOAT}});
    add(14, 16, 4,
        {{4, VK_FORMAT_R32G32B32A32_UINT}, {5, VK_FORMAT_R32G32B32A32_SINT},
         {7, VK_FORMAT_R32G32B32A32_SFLOAT}});
    return rows;
}

/// Element bytes that reach the format's corners: zeros, ones, the signed extremes and a
/// mixed pattern, then pseudo-random bytes.
std::vector<u8> FormatBytes(u32 element_bytes, u32 count) {
    std::vector<u8> bytes(std::size_t{element_bytes} * count);
    // A fixed seed: every run tests the same bytes, so a failure can be repeated.
    u32 state = 0x2545F491u;
    for (u32 e = 0; e < count; ++e) {
        for (u32 b = 0; b < element_bytes; ++b) {
            u8& byte = bytes[std::size_t{e} * element_bytes + b];
            switch (e) {
            case 0:
                byte = 0x00;
                break;
            case 1:
                byte = 0xFF;
                break;
            case 2:
                // Elements are little-endian, so the last byte holds the sign of the last
                // component. Two 16-bit components read 0 and 0x8000 here, and 0xFFFF and 0x7FFF
                // in the next case.
                byte = b + 1 == element_bytes ? 0x80 : 0x00; // most negative
                break;
            case 3:
                byte = b + 1 == element_bytes ? 0x7F : 0xFF; // most positive
                break;
            default:
                // Wraps modulo 2^32. The top byte is used because the low bits of such a generator
                // repeat after short periods.
                state = state * 1664525u + 1013904223u;
                byte = static_cast<u8>(state >> 24);
            }
        }
    }
    return bytes;
}

/// Equal as the texel buffer reads them: integers bit for bit, floats to a few units in the
/// last place of the normalized conversions, NaN against NaN.
bool SameComponent(u32 mine, u32 device, ::Test::Lavapipe::TexelKind kind) {
    // Identical bits pass at once, which matters for infinities: the difference of two equal
    // infinities is NaN and would fail the tolerance below.
    if (kind != ::Test::Lavapipe::TexelKind::Float || mine == device) {
        return mine == device;
    }
    const float a = std::bit_cast<float>(mine);
    const float b = std::bit_cast<float>(device);
    if (std::isnan(a) || std::isnan(b)) {
        // The payload bits of a NaN may differ.
        return std::isnan(a) && std::isnan(b);
    }
    // Absolute up to magnitude 1 and relative above it: 4e-7 near 0.5, but 4e-4 near 1000.
    return std::fabs(a - b) <= 4e-7f * std::max(1.0f, std::fabs(b));
}

// Each format is tested twice, once taken from the descriptor and once from the instruction. The
// program loads buffer 0, writes the components to buffer 1 and stores them in the same format to
// buffer 2. A texel fetch of the same bytes by the device is the reference for the load, and a
// texel fetch of buffer 2 checks the store.
TEST_F(DeviceLoweringTest, FormatLoadsAndStoresMatchATexelBufferOfTheirFormat) {
    constexpr u32 Count = 32;
    ::Test::Lavapipe* gpu = ::Test::Lavapipe::Get();
    ASSERT_NE(gpu, nullptr) << ::Test::Lavapipe::Unavailable();
    runtime.compute.workgroup_size = {Count, 1, 1};
    std::string unread;
    for (const FormatRow& row : FormatRows()) {
        for (const bool typed : {false, true}) {
            SCOPED_TRACE(fmt::format("data format {} number format {}{}", row.data_format,
                                     row.number_format, typed ? " typed" : ""));
            Restart();
            Shader::BufferResource data{};
            data.source = Shader::SharpSource::WordByWord;
            // A typed access leaves the descriptor word zero, so the right format can only come
            // from the instruction's flags.
            data.inline_words = {0, 0, 0, typed ? 0 : FormatWord(row.data_format, row.number_format)};
            data.used_types = static_cast<u32>(Type::U8 | Type::U16 | Type::U32 | Type::F32);
            data.format_may_vary = 1;
            info.buffers.push_back(data);
            const u32 out = AddBuffer(Type::U32, true);
            IREmitter ir = Emitter();
            const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0u);
            // The address unit of a format access: bytes for 8-bit formats, halves for
            // 16-bit ones, dwords for the rest.
            const u32 unit = row.data_format == 1 ? 1 : row.data_format <= 3 ? 2 : 4;
            // Elements are packed without gaps: data format 13 has 12 bytes, or 3 dwords, so
            // element 5 starts at dword 15.
            const U32 address{ir.IMul(index, ir.Imm32(row.bytes / unit))};
            BufferInstInfo flags{};
            if (typed) {
                flags.is_format = 1;
                flags.data_format = row.data_format;
                flags.number_format = row.number_format;
            }
            // Buffer 2 has the descriptor of buffer 0: what a format store writes there reads
            // back alike.
            Shader::BufferResource copy = data;
            copy.is_written = 1;
            // Push order sets the indices: source 0, `out` 1, copy 2. The IR operands and the list
            // given to RunWith both depend on it.
            info.buffers.push_back(copy);
            const F32x4 loaded = ir.LoadBufferFormat(Value{u32{0}}, address, flags);
            for (u32 k = 0; k < 4; ++k) {
                // Stores the raw bits, because for integer formats the float-typed component
                // carries the integer's bits, which are compared exactly.
                Store(ir, out, index, 4, k, ir.BitCastU32F32(F32{ir.CompositeExtract(loaded, k)}));
            }
            ir.StoreBufferFormat(Value{u32{2}}, address, loaded, flags);
            // Takes the formats from info, so all three buffers have to be registered by now.
            LowerBufferFormatInsts(program, info);

            const std::vector<u8> bytes = FormatBytes(row.bytes, Count);
            const auto buffers =
                RunWith({bytes, std::vector<u8>(Count * 16), std::vector<u8>(bytes.size())});
            ASSERT_EQ(buffers.size(), 3u);
            // Normalized and scaled formats are read as floats too; only number formats 4 and 5
            // are fetched as integers.
            const ::Test::Lavapipe::TexelKind kind = row.number_format == 4 ? ::Test::Lavapipe::TexelKind::Uint
                                             : row.number_format == 5
                                                 ? ::Test::Lavapipe::TexelKind::Sint
                                                 : ::Test::Lavapipe::TexelKind::Float;
            const auto reference = gpu->RunTexelFetch(row.format, kind, bytes, Count);
            // The device cannot read this format from a texel buffer, so there is nothing to
            // compare with. The program has still been built, validated and run. The format is
            // noted on the untyped round only, so it is listed once.
            if (!reference.ok) {
                if (!typed) {
                    unread += fmt::format(" {}", static_cast<u32>(row.format));
                }
                continue;
            }
            const auto stored = gpu->RunTexelFetch(row.format, kind, buffers[2], Count);
            ASSERT_TRUE(stored.ok) << stored.messages;
            const std::vector<u32> mine = Words(buffers[1]);
            const std::vector<u32> device = Words(reference.output);
            const std::vector<u32> written = Words(stored.output);
            for (u32 e = 0; e < Count; ++e) {
                for (u32 k = 0; k < row.components; ++k) {
                    // Both outputs hold four words per element, however few components the format
                    // has.
                    const u32 at = e * 4 + k;
                    EXPECT_TRUE(SameComponent(mine[at], device[at], kind))
                        << "load: element " << e << " component " << k << ": " << std::hex
                        << mine[at] << " against " << device[at];
                    // Compares the values read back rather than the stored bytes, because
                    // different bytes can mean the same value: in 8-bit snorm both 0x80 and 0x81
                    // are -1.
                    EXPECT_TRUE(SameComponent(written[at], device[at], kind))
                        << "store: element " << e << " component " << k << ": " << std::hex
                        << written[at] << " against " << device[at];
                }
            }
        }
    }
    // Skipped formats are printed, not failed, so the log shows what the comparison did not cover.
    if (!unread.empty()) {
        std::cout << "formats the device reads from no texel buffer:" << unread << "\n";
    }
}

} // namespace
} // namespace Test::IR
