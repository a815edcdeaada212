/*
 * Builds a callable draw function inside a synthetic image and the arguments to call it with.
 * DrawCall stores its writer's address in the context; the emitted body picks it up from there and
 * calls WritePackets, which saves the arguments and copies the writer's words into the command
 * buffer. PlaceFakeInstancedDraw must have filled the image before DrawCall::Run, and SetBuffer
 * must have given the context a buffer with room for the words.
 */
#include "support/fake_instanced_draw.h"

#include "core/game_hooks/native_draws.h"
#include <cstring>
#include <xbyak/xbyak.h>

namespace Test {
namespace {

void WritePackets(const u8* state, u8* context, u64 third, u64 instances, const u8* values,
                  DrawWriter* writer) {
    DrawWriter& w = *writer;
    w.seen[0] = reinterpret_cast<uintptr_t>(state);
    w.seen[1] = reinterpret_cast<uintptr_t>(context);
    w.seen[2] = third;
    w.seen[3] = instances;
    w.seen[4] = reinterpret_cast<uintptr_t>(values);
    u8* write = nullptr;
    std::memcpy(&write, context + 0x18, 8);
    // There is no check against the end pointer. Three words move the write pointer on by 12
    // bytes.
    std::memcpy(write, w.words.data(), w.words.size() * 4);
    write += w.words.size() * 4;
    std::memcpy(context + 0x18, &write, 8);
    if (w.move_end) {
        u8* end = nullptr;
        std::memcpy(&end, context + 0x10, 8);
        end -= 0x100;
        std::memcpy(context + 0x10, &end, 8);
    }
}

// The body behind the prologue: the command buffer in r12, the packets written by a call
// out, then a jump to the end site's load (the expected bytes).
class Body : public Xbyak::CodeGenerator {
public:
    explicit Body(u8* at) : Xbyak::CodeGenerator(DrawEndSite - DrawBody, at) {
        // Saves the caller's r12, and also aligns the stack for the call: the return address and
        // the three registers the epilogue pops make 32 bytes.
        push(r12);
        lea(r12, ptr[rsi + 8]);
        // The first five arguments are still in their registers, so the writer goes in as the
        // sixth.
        mov(r9, qword[rsi + WriterSlot]);
        mov(rax, reinterpret_cast<uintptr_t>(&WritePackets));
        call(rax);
        jmp(at + (DrawEndSite - DrawBody), T_NEAR);
    }
};

} // namespace

void PlaceFakeInstancedDraw(SyntheticImage& image) {
    image.Place(Core::NativeDraws::EntryCode());
    image.Place(Core::NativeDraws::EndCode());
    // Constructing the body emits its code straight into the image; it has 0xDC bytes before the
    // end site.
    Body body(image.At(DrawBody));
    // pop r12; pop r15; pop rbp; ret
    const u8 epilogue[] = {0x41, 0x5C, 0x41, 0x5F, 0x5D, 0xC3};
    image.Write(DrawAfterEnd, epilogue);
    const u64 word = DrawLoadedValue;
    std::memcpy(image.At(DrawLoadedWord), &word, 8);
}

// Links the structures by raw pointers into this object's own members, which is why it cannot be
// copied. The shader pair holds u64 elements, so byte offset 0x38 is element 7.
DrawCall::DrawCall(DrawWriter& writer) {
    const u64 writer_address = reinterpret_cast<uintptr_t>(&writer);
    std::memcpy(context.data() + WriterSlot, &writer_address, 8);
    const u64 own = reinterpret_cast<uintptr_t>(context.data() + 8);
    std::memcpy(context.data() + 0xC1B8, &own, 8);
    const u64 pair_address = reinterpret_cast<uintptr_t>(pair.data());
    std::memcpy(draw_state.data() + 0x10, &pair_address, 8);
    const u64 vs_address = reinterpret_cast<uintptr_t>(vs.data());
    const u64 ps_address = reinterpret_cast<uintptr_t>(ps.data());
    std::memcpy(pair.data() + 0x38 / 8, &vs_address, 8);
    std::memcpy(pair.data() + 0x40 / 8, &ps_address, 8);
    const u64 index_address = IndexAddress;
    std::memcpy(values.data() + 0x58, &index_address, 8);
    const u32 index_count = IndexCount;
    std::memcpy(values.data() + 0x68, &index_count, 4);
}

void DrawCall::SetBuffer(u8* begin, u64 bytes, u64 skip) {
    u8* const write = begin + skip;
    u8* const end = begin + bytes;
    std::memcpy(context.data() + 0x08, &begin, 8);
    std::memcpy(context.data() + 0x10, &end, 8);
    std::memcpy(context.data() + 0x18, &write, 8);
}

u8* DrawCall::WritePosition() const {
    u8* write = nullptr;
    std::memcpy(&write, context.data() + 0x18, 8);
    return write;
}

u8* DrawCall::EndPointer() const {
    u8* end = nullptr;
    std::memcpy(&end, context.data() + 0x10, 8);
    return end;
}

// The draw moves pointers inside the context, hence the const_cast: even a const DrawCall changes
// when run.
void DrawCall::Run(const SyntheticImage& image, u32 instances, u64 third) const {
    FakeInstancedDraw(image)(draw_state.data(), const_cast<u8*>(context.data()), third,
                             instances, values.data());
}

} // namespace Test
