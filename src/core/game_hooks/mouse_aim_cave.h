#pragma once

// The mouse-aim hook's cave and the game code it was made for (tests read both).

#include "core/game_hooks/hook_frame.h"

namespace Core::MouseAim {

/// The image size and camera-store bytes the hook needs.
const GameHooks::HookCode& CameraHookCode();

/// In front of the game's store of the camera's angles (vmovups [r13+0x330], xmm0): takes the
/// pending step, adds it to pan and tilt (lanes 0 and 1 of xmm0), clamps the tilt between the
/// limits of the objects in r12 and [rsp+0x50] unless the clamp is off, notes the angles and
/// the run in the mailbox, does the store and jumps back. Overwrites rax, r11, xmm2 to xmm5 and
/// the flags.
class CameraCave : public GameHooks::CaveGenerator {
public:
    CameraCave(u8* code, std::size_t capacity, u8* mailbox, bool clamp, const u8* back)
        : CaveGenerator(code, capacity) {
        Xbyak::Label store;
        mov(rax, reinterpret_cast<uintptr_t>(mailbox));
        xor_(r11d, r11d);
        xchg(ptr[rax], r11);
        test(r11, r11);
        jz(store, T_NEAR);
        vmovq(xmm2, r11);
        vaddps(xmm3, xmm0, xmm2);
        vblendps(xmm3, xmm3, xmm0, 0b1100); // lanes 2 and 3 exactly as they were
        if (clamp) {
            mov(r11, ptr[rsp + 0x50]);
            vmovq(xmm4, qword[r12 + 0x1C0]); // a: lowest, highest
            vmovq(xmm5, qword[r11 + 0x1C0]); // b
            vmaxss(xmm2, xmm4, xmm5);        // low = max(a.lowest, b.lowest)
            vmovshdup(xmm4, xmm4);
            vmovshdup(xmm5, xmm5);
            vminss(xmm4, xmm4, xmm5); // high = min(a.highest, b.highest)
            vmovshdup(xmm5, xmm0);    // t, the current tilt
            vminss(xmm2, xmm2, xmm5); // low' = min(low, t)
            vmaxss(xmm4, xmm4, xmm5); // high' = max(high, t)
            vmovshdup(xmm5, xmm3);    // the advanced tilt
            vminss(xmm5, xmm5, xmm4);
            vmaxss(xmm5, xmm5, xmm2);
            vinsertps(xmm0, xmm3, xmm5, 0x10); // lane 1 from the clamped tilt
        } else {
            vmovaps(xmm0, xmm3);
        }
        L(store);
        vmovq(qword[rax + 8], xmm0);
        inc(dword[rax + 16]);
        vmovups(ptr[r13 + 0x330], xmm0);
        JumpTo(back);
    }
};

} // namespace Core::MouseAim
