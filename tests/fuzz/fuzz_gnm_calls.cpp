// The graphics driver's calls that take guest pointers and counts: command builders writing
// into a command buffer of the size the game gives (the buffer really has that size and ends
// at an allocation's edge, so a write past it is caught), the shader setters reading their
// register records, the flip-request check, and submission of buffer lists whose counts,
// addresses and sizes come from the input, on a command processor over a small memory.
#include "core/libraries/gnmdriver/gnm_commands.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/platform/irq_controller.h"
#include "fuzz_support.h"
#include "fuzz_support_bytes.h"
#include "render/amdgpu/liverpool.h"
#include "support/fake_gpu.h"
#include <array>
#include <memory>
#include <string>
#include <vector>

using namespace Libraries::GnmDriver;

namespace {

struct Gpu {
    Test::FakeGuestMemory memory{4_MB};
    Platform::IrqController irq;
    AmdGpu::Liverpool liverpool{memory, AmdGpu::LiverpoolConfig{}, irq};
    VAddr nops = 0; ///< 256 dwords of type-2 filler packets
    Gpu() {
        nops = memory.Alloc(1024);
        for (u32 i = 0; i < 256; ++i) {
            memory.Write32(nops + 4 * i, 0x80000000);
        }
        SetGpu(&liverpool, &memory);
    }
};

Gpu& TheGpu() {
    static Gpu* const gpu = new Gpu; // lives for the process: the driver keeps pointers to it
    return *gpu;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Gpu& gpu = TheGpu();
    Fuzz::Bytes in{data, size};
    const u32 dwords = in.Take<u8>();
    // The buffer ends where its allocation does: the address checker sees a write past it.
    std::unique_ptr<u32[]> cmdbuf{new u32[dwords == 0 ? 1 : dwords]};
    u32* const buf = dwords == 0 ? nullptr : cmdbuf.get();
    const auto regs = in.Take<std::array<u32, 64>>();
    const auto name_bytes = in.Take<std::array<char, 32>>();
    const std::string name{name_bytes.data(), strnlen(name_bytes.data(), name_bytes.size())};
    const u32 a = in.Take<u32>(), b = in.Take<u32>(), c = in.Take<u32>(), d = in.Take<u32>();
    const u64 address = in.Take<u64>();
    switch (in.Take<u8>() % 24) {
    case 0:
        sceGnmSetCsShader(buf, dwords, regs.data());
        break;
    case 1:
        sceGnmSetEsShader(buf, dwords, regs.data(), a);
        break;
    case 2:
        sceGnmSetGsShader(buf, dwords, regs.data());
        break;
    case 3:
        sceGnmSetHsShader(buf, dwords, regs.data(), a);
        break;
    case 4:
        sceGnmSetLsShader(buf, dwords, regs.data(), a);
        break;
    case 5:
        sceGnmSetPsShader350(buf, dwords, regs.data());
        break;
    case 6:
        sceGnmSetVsShader(buf, dwords, regs.data(), a);
        break;
    case 7:
        sceGnmUpdatePsShader(buf, dwords, regs.data());
        break;
    case 8:
        sceGnmSetEmbeddedVsShader(buf, dwords, a, b);
        break;
    case 9:
        sceGnmDrawIndex(buf, dwords, a, address, b, c);
        break;
    case 10:
        sceGnmDrawIndexAuto(buf, dwords, a, b);
        break;
    case 11:
        sceGnmDrawIndexOffset(buf, dwords, a, b, c);
        break;
    case 12:
        sceGnmDrawIndirectMulti(buf, dwords, a, b, c & 7, d, c >> 8, c >> 16);
        break;
    case 13:
        sceGnmDrawIndexIndirectCountMulti(buf, dwords, a, b, address, c & 7, d, c >> 8, c >> 16);
        break;
    case 14:
        sceGnmDispatchDirect(buf, dwords, a, b, c, d);
        break;
    case 15:
        sceGnmDispatchIndirectOnMec(buf, dwords, address, a);
        break;
    case 16:
        sceGnmInsertPushColorMarker(buf, dwords, name.c_str(), a);
        break;
    case 17:
        sceGnmInsertSetMarker(buf, dwords, name.c_str());
        break;
    case 18:
        sceGnmComputeWaitOnAddress(buf, dwords, address, a, b, c);
        break;
    case 19:
        sceGnmSetVgtControl(buf, dwords, a, b, c);
        break;
    case 20:
        if (buf != nullptr) {
            for (u32 i = 0; i < dwords; ++i) {
                buf[i] = regs[i % regs.size()];
            }
            if (CheckFlipRequest({buf, dwords}, a) == 0) {
                PatchFlipRequest({buf, dwords}, address);
            }
        }
        break;
    default: {
        // A list of as many buffers as the game says, each at the filler packets or anywhere.
        const u32 count = a % 24;
        std::vector<VAddr> dcb(count), ccb(count);
        std::vector<u32> dcb_size(count), ccb_size(count);
        for (u32 i = 0; i < count; ++i) {
            const u8 pick = in.Take<u8>();
            dcb[i] = (pick & 1) != 0 ? gpu.nops : in.Take<u64>();
            dcb_size[i] = (pick & 2) != 0 ? 4 * (in.Take<u8>() % 257) : in.Take<u32>();
            ccb[i] = (pick & 4) != 0 ? 0 : gpu.nops;
            ccb_size[i] = (pick & 8) != 0 ? 0 : 4 * (in.Take<u8>() % 257);
        }
        sceGnmSubmitCommandBuffers(count, dcb.data(), dcb_size.data(),
                                   (b & 1) != 0 ? nullptr : ccb.data(), ccb_size.data());
        sceGnmSubmitDone();
        break;
    }
    }
    return 0;
}
