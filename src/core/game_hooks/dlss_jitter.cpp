/*
 * Feeds the game camera offsets from a prepared table and marks each frame with the point it used.
 * Install fills the shared block, builds both caves, patches the two sites and only then publishes
 * the block. From then on OffsetCave picks a point when the game's phase changes and notes it per
 * phase, and IndicesCave looks that note up to add the point's tag. SetPhaseCount steers the first
 * cave through the block's count, and PointOfTag turns a tag back into a point number.
 */
#include "core/game_hooks/dlss_jitter.h"

#include "common/logging/log.h"
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

namespace Core::DlssJitter {

namespace {

using namespace GameHooks;

// Each return address is the end of the replaced code: 20 bytes at the offset site, 8 at the index
// site. The image must reach the end of the later one.
constexpr u64 OffsetSite = 0x472994;
constexpr u64 OffsetReturn = 0x4729A8;
constexpr u64 IndexSite = 0x472252;
constexpr u64 IndexReturn = 0x47225A;
constexpr u64 MinImageSize = 0x4729A8;
// Below rsp lies the game function's red zone; the caves step over it before they push.
constexpr s32 RedZone = 128;

constexpr u8 ExpectedOffset[] = {0x83, 0x7A, 0x08, 0x01, 0x74, 0x06, 0xC5, 0xF8, 0x28, 0xCA,
                                 0xEB, 0x08, 0xC5, 0xF8, 0x28, 0xC8, 0xC5, 0xF8, 0x28, 0xC2};
constexpr u8 ExpectedIndex[] = {0xC5, 0xFA, 0x7F, 0x85, 0xE0, 0xF7, 0xFF, 0xFF};
constexpr CodeBytes Ranges[] = {{OffsetSite, ExpectedOffset}, {IndexSite, ExpectedIndex}};

std::atomic<Block*> g_block{nullptr};

constexpr int Field(std::size_t offset) {
    return static_cast<int>(offset);
}

} // namespace

OffsetCave::OffsetCave(u8* code, std::size_t capacity, Block* block, const u8* back)
    : CaveGenerator(code, capacity) {
    Xbyak::Label on, off_phase1, same, in_range;
    // The phase is read before anything else, since this load overwrites the pointer it came from.
    mov(edx, dword[rdx + 8]);
    mov(rsi, reinterpret_cast<uintptr_t>(block));
    cmp(dword[rsi + Field(offsetof(Block, phase_count))], 0);
    jne(on, T_NEAR);
    // Off: the phase's index reads "no point", and the game's own choice.
    mov(dword[rsi + Field(offsetof(Block, last_parity))], 2);
    cmp(edx, 1);
    je(off_phase1, T_NEAR);
    mov(dword[rsi + Field(offsetof(Block, index))], NoPoint);
    vmovaps(xmm1, xmm2);
    JumpTo(back);
    L(off_phase1);
    mov(dword[rsi + Field(offsetof(Block, index) + 4)], NoPoint);
    // xmm0 moves to xmm1 before xmm2 replaces it; the other order would lose it.
    vmovaps(xmm1, xmm0);
    vmovaps(xmm0, xmm2);
    JumpTo(back);

    L(on);
    cmp(edx, 1);
    sete(dl);
    movzx(edx, dl);
    // Calls within one phase share a point. The 2 left by the off path equals neither 0 nor 1, so
    // the first call after switching on takes a new point.
    cmp(edx, dword[rsi + Field(offsetof(Block, last_parity))]);
    je(same, T_NEAR);
    mov(dword[rsi + Field(offsetof(Block, last_parity))], edx);
    lea(rsp, ptr[rsp - RedZone]);
    push(rax);
    mov(eax, dword[rsi + Field(offsetof(Block, position))]);
    inc(eax);
    // With 8 points, position 7 becomes 8 and wraps to 0. The unsigned compare also wraps a
    // position left beyond a count that was lowered meanwhile, so the index stays inside the
    // table.
    cmp(eax, dword[rsi + Field(offsetof(Block, phase_count))]);
    jb(in_range, T_NEAR);
    xor_(eax, eax);
    L(in_range);
    mov(dword[rsi + Field(offsetof(Block, position))], eax);
    mov(dword[rsi + rdx * 4 + Field(offsetof(Block, index))], eax);
    pop(rax);
    lea(rsp, ptr[rsp + RedZone]);
    L(same);
    mov(edx, dword[rsi + rdx * 4 + Field(offsetof(Block, index))]);
    vmovss(xmm1, dword[rsi + rdx * 8 + Field(offsetof(Block, offset))]);
    vmovss(xmm0, dword[rsi + rdx * 8 + Field(offsetof(Block, offset) + 4)]);
    JumpTo(back);
}

IndicesCave::IndicesCave(u8* code, std::size_t capacity, Block* block, const u8* back)
    : CaveGenerator(code, capacity) {
    Xbyak::Label done;
    // lea moves the stack pointer without touching the flags, which pushfq has yet to save.
    lea(rsp, ptr[rsp - RedZone]);
    pushfq();
    push(rsi);
    push(rdx);
    // Lane 0 is tested by its bits; a vector with 0.0 there is stored without a tag.
    vmovd(edx, xmm0);
    test(edx, edx);
    jz(done, T_NEAR);
    mov(rsi, reinterpret_cast<uintptr_t>(block));
    cmp(edx, 0x40000000); // 2.0f: phase 1
    sete(dl);
    movzx(edx, dl);
    mov(edx, dword[rsi + rdx * 4 + Field(offsetof(Block, index))]);
    // The selector 0x30 writes lane 3 alone. A phase without a point has index 72, whose tag is 0.
    vinsertps(xmm0, xmm0, dword[rsi + rdx * 4 + Field(offsetof(Block, tag))], 0x30);
    L(done);
    pop(rdx);
    pop(rsi);
    popfq();
    lea(rsp, ptr[rsp + RedZone]);
    vmovdqu(ptr[rbp - 0x820], xmm0);
    JumpTo(back);
}

// For n = 6 in base 2 (110) the sum is 0 + 0.25 + 0.125 = 0.375. The base must be at least 2, or
// the loop wouldn't end.
double RadicalInverse(u32 n, u32 base) {
    double result = 0.0;
    double scale = 1.0 / base;
    while (n != 0) {
        result += (n % base) * scale;
        n /= base;
        scale /= base;
    }
    return result;
}

// Counting from index + 1 leaves out the sequence's zero, which would give the corner (1, -1).
// Index 0 gives (0, -1/3), index 1 gives (0.5, 1/3).
std::pair<float, float> PointOffset(u32 index) {
    return {static_cast<float>(1.0 - 2.0 * RadicalInverse(index + 1, 2)),
            static_cast<float>(2.0 * RadicalInverse(index + 1, 3) - 1.0)};
}

// A tag of 3/1024 gives 3, so the result is one above the table index; values outside 1 to 72
// count as no point.
u32 PointOfTag(float tag) {
    const long value = std::lround(tag * 1024.0f);
    return value >= 1 && value <= static_cast<long>(MaxPoints) ? static_cast<u32>(value) : 0;
}

const GameHooks::HookCode& HookCode() {
    static constexpr GameHooks::HookCode code{"DLSS jitter", MinImageSize, Ranges};
    return code;
}

Block* GetBlock() {
    return g_block.load(std::memory_order_acquire);
}

void SetPhaseCount(u32 count) {
    if (Block* const block = GetBlock()) {
        // The caves read this word with plain loads while any thread may store it, and no other
        // data depends on its order.
        std::atomic_ref<u32>(block->phase_count)
            .store(std::min(count, MaxPoints), std::memory_order_relaxed);
    }
}

void Install(u8* base, u64 image_size) {
    if (GetBlock() != nullptr || image_size < MinImageSize) {
        return;
    }
    if (!CodeMatches(base, image_size, Ranges)) {
        LOG_INFO(Core,
                 "DLSS jitter: not the expected game code, the game's own two positions stay");
        return;
    }
    auto* const block = reinterpret_cast<Block*>(AllocHostBlock(sizeof(Block)));
    u8* const offset_piece = block ? TakeTrampoline(base + OffsetSite, 256) : nullptr;
    u8* const index_piece = offset_piece ? TakeTrampoline(base + IndexSite, 128) : nullptr;
    if (index_piece == nullptr) {
        LOG_WARNING(Core, "DLSS jitter: no memory for the hooks");
        return;
    }
    block->last_parity = 2;
    block->index[0] = NoPoint;
    block->index[1] = NoPoint;
    for (u32 i = 0; i < MaxPoints; ++i) {
        block->tag[i] = static_cast<float>(i + 1) / 1024.0f;
        const auto [x, y] = PointOffset(i);
        block->offset[i][0] = x;
        block->offset[i][1] = y;
    }
    block->tag[MaxPoints] = 0.0f;
    std::size_t size = 0;
    int error = GenerateCave<OffsetCave>(size, offset_piece, 256, block, base + OffsetReturn);
    if (error == 0) {
        error = GenerateCave<IndicesCave>(size, index_piece, 128, block, base + IndexReturn);
    }
    if (error != 0) {
        LOG_WARNING(Core, "DLSS jitter: hooks failed ({})", error);
        return;
    }
    // The index site goes first: until the offset cave runs, both indices are NoPoint and the
    // vectors get tag 0.
    if (PatchJump(base + IndexSite, index_piece, Nop3) != PatchResult::Ok ||
        PatchJump(base + OffsetSite, offset_piece, Nop15) != PatchResult::Ok) {
        LOG_WARNING(Core, "DLSS jitter: the game's code couldn't be changed");
        return;
    }
    // The release store pairs with GetBlock's acquire, so whoever sees the block also sees its
    // filled tables.
    g_block.store(block, std::memory_order_release);
    LOG_INFO(Core, "DLSS jitter: hooks in");
}

void ResetForTesting() {
    g_block.store(nullptr);
}

} // namespace Core::DlssJitter
