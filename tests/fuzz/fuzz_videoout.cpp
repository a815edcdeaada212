// The video-out calls a game makes, in any order with any arguments: each input is a sequence
// of calls (one byte picks the call, the next bytes its arguments) on a port driven by the
// vertical-blank thread with a presenter that shows nothing. Records the calls fill are the
// harness's own; the ports the input opened are closed again at its end.
#include "common/elf_info.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/presenter.h"
#include "core/libraries/videoout/video_out.h"
#include "fuzz_support.h"
#include "fuzz_support_bytes.h"
#include <array>
#include <memory>
#include <vector>

using namespace Libraries::VideoOut;

namespace {

u64 EventQueue() {
    static const u64 eq = [] {
        // As after a start: the game's parameters are read (its attributes allow HDR, so the
        // HDR calls reach the presenter).
        Common::GameParams params;
        params.title_id = "CUSA51807";
        params.attributes = 0x20000000;
        Common::ElfInfo::Instance().Fill(params);
        static NullPresenter presenter;
        SetDriver(std::make_unique<VideoOutDriver>(1280, 720, presenter, VblankConfig{}));
        u64 queue = 0;
        Libraries::Kernel::sceKernelCreateEqueue(&queue, "fuzz");
        return queue;
    }();
    return eq;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const u64 real_queue = EventQueue();
    Fuzz::Bytes in{data, size};
    std::vector<s32> opened;
    const auto handle = [&] { return static_cast<s32>(in.Take<u8>() % 4); };
    for (int call = 0; call < 64 && !in.Empty(); ++call) {
        const u8 op = in.Take<u8>() % 16;
        switch (op) {
        case 0: {
            const s32 user = in.Take<u8>() == 0 ? 255 : in.Take<s32>();
            const s32 result = sceVideoOutOpen(user, in.Take<u8>() % 3, in.Take<u8>() % 2, nullptr);
            if (result > 0) {
                opened.push_back(result);
            }
            break;
        }
        case 1:
            sceVideoOutClose(handle());
            break;
        case 2: {
            std::array<VAddr, 16> addresses{};
            for (VAddr& address : addresses) {
                address = 0x10000000 + 0x1000000 * (&address - addresses.data());
            }
            BufferAttribute attribute = in.Take<BufferAttribute>();
            const s32 h = handle();
            const s32 start = in.Take<s8>();
            const s32 count = in.Take<s8>();
            // The game's array holds as many addresses as it says (at most the 16 a port has).
            sceVideoOutRegisterBuffers(h, start, addresses.data(),
                                       count >= 0 && count <= 16 ? count : 16, &attribute);
            break;
        }
        case 3:
            sceVideoOutUnregisterBuffers(handle(), in.Take<s8>());
            break;
        case 4:
            sceVideoOutSubmitFlip(handle(), in.Take<s8>(), in.Take<u8>() % 4, in.Take<s64>());
            break;
        case 5: {
            FlipStatus status{};
            sceVideoOutGetFlipStatus(handle(), &status);
            break;
        }
        case 6:
            sceVideoOutIsFlipPending(handle());
            break;
        case 7: {
            VblankStatus status{};
            sceVideoOutGetVblankStatus(handle(), &status);
            break;
        }
        case 8: {
            ResolutionStatus status{};
            sceVideoOutGetResolutionStatus(handle(), &status);
            break;
        }
        case 9:
            sceVideoOutSetFlipRate(handle(), in.Take<s8>());
            break;
        case 10:
        case 11: {
            const bool flip = op == 10;
            const u64 eq = (in.Take<u8>() & 1) != 0 ? real_queue : in.Take<u64>();
            const s32 h = handle();
            flip ? sceVideoOutAddFlipEvent(eq, h, nullptr) : sceVideoOutAddVblankEvent(eq, h, nullptr);
            break;
        }
        case 12: {
            const u64 eq = (in.Take<u8>() & 1) != 0 ? real_queue : in.Take<u64>();
            const s32 h = handle();
            (in.Take<u8>() & 1) != 0 ? sceVideoOutDeleteFlipEvent(eq, h)
                                     : sceVideoOutDeleteVblankEvent(eq, h);
            break;
        }
        case 13: {
            u64 label = 0;
            sceVideoOutGetBufferLabelAddress(handle(), &label);
            break;
        }
        case 14:
            sceVideoOutSetWindowModeMargins(handle(), in.Take<s32>(), in.Take<s32>());
            break;
        default: {
            std::array<u8, 64> mode{};
            const auto given = in.Take<std::array<u8, 16>>();
            std::copy(given.begin(), given.end(), mode.begin());
            sceVideoOutConfigureOutputMode_(handle(), in.Take<s32>(), mode.data(), nullptr);
            break;
        }
        }
    }
    for (const s32 h : opened) {
        sceVideoOutClose(h);
    }
    return 0;
}
