// Reads a param.sfo, queries every entry, encodes it and reads the encoding back.
#include "core/file_format/psf.h"
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PSF psf;
    if (!psf.Open(std::span<const u8>{data, size})) {
        return 0;
    }
    for (const auto& entry : psf.GetEntries()) {
        switch (entry.fmt) {
        case PSFEntryFmt::Binary:
            psf.GetBinary(entry.key);
            break;
        case PSFEntryFmt::Text:
            psf.GetString(entry.key);
            break;
        case PSFEntryFmt::Integer:
            psf.GetInteger(entry.key);
            break;
        }
    }
    const auto encoded = psf.Encode();
    if (!encoded) {
        return 0;
    }
    PSF again;
    // What the encoder writes must read back with the same entries.
    if (!again.Open(*encoded) || again.GetEntries().size() != psf.GetEntries().size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < psf.GetEntries().size(); ++i) {
        const auto& a = psf.GetEntries()[i];
        const auto& b = again.GetEntries()[i];
        if (a.key != b.key || a.fmt != b.fmt || a.max_len != b.max_len) {
            std::abort();
        }
    }
    return 0;
}
