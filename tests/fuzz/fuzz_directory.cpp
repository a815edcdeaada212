// Guest directory reads: a listing made from the input's names, then the input's sequence of
// read, readv, preadv, getdents and lseek calls with buffers of exactly the size given.
#include "core/file_sys/directories/normal_directory.h"
#include "core/file_sys/directories/pfs_directory.h"
#include <memory>
#include <vector>

using namespace Core::Directories;

namespace {

// Turns the input into a directory listing and then into a run of calls on it, taking bytes from
// the front through one shared cursor. The first byte picks the directory type, the next ones the
// names, and the rest the calls with their sizes and offsets. No result is checked, so a failure
// shows only as a crash or a sanitizer report.
struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t Byte() {
        // An exhausted input reads as zeros, so callers may ask for more than is left; the loops
        // test `size` themselves to stop.
        if (size == 0) {
            return 0;
        }
        --size;
        return *data++;
    }
    // The top byte is widened first because a value such as 0x80 shifted by 24 does not fit in an
    // int.
    uint32_t Word() { return Byte() | (Byte() << 8) | (Byte() << 16) | (uint32_t(Byte()) << 24); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const bool pfs = in.Byte() & 1;
    std::vector<std::pair<std::string, bool>> names;
    for (int count = in.Byte() % 64; count > 0 && in.size > 0; --count) {
        const uint8_t length = in.Byte();
        std::string name;
        for (uint8_t i = 0; i < length && in.size > 0; ++i) {
            // Bytes go in unfiltered, so a name may be empty or contain zeros and slashes.
            name.push_back(static_cast<char>(in.Byte()));
        }
        names.emplace_back(std::move(name), in.Byte() & 1);
    }
    std::unique_ptr<BaseDirectory> dir;
    if (pfs) {
        dir = std::make_unique<PfsDirectory>(names);
    } else {
        dir = std::make_unique<NormalDirectory>(names);
    }
    for (int ops = 0; ops < 256 && in.size > 0; ++ops) {
        const uint8_t op = in.Byte();
        const uint32_t length = in.Word() % 8192;
        std::vector<uint8_t> buffer(length);
        // Null is passed only with a zero length: op 0x84 is 132, and 132 % 6 = 0, so it can
        // become read(nullptr, 0).
        void* target = length == 0 && (op & 0x80) ? nullptr : buffer.data();
        s64 base = 0;
        switch (op % 6) {
        case 0:
            dir->read(target, length);
            break;
        case 1:
            dir->getdents(target, length, (op & 0x40) ? &base : nullptr);
            break;
        case 2:
            // The cast lets large words become negative offsets.
            dir->lseek(static_cast<s32>(in.Word()), in.Byte() % 4);
            break;
        case 3:
        case 4: {
            // Up to four pieces of the buffer.
            Core::FileSys::OrbisKernelIovec iov[4];
            const int count = 1 + in.Byte() % 4;
            uint32_t at = 0;
            for (int i = 0; i < count; ++i) {
                // Pieces lie end to end and never exceed the buffer: with length 100 and a first
                // piece of 60, the next is at most 40.
                const uint32_t piece = length == 0 ? 0 : in.Word() % (length - at + 1);
                iov[i] = {length == 0 ? target : buffer.data() + at, piece};
                at += piece;
            }
            if (op % 6 == 3) {
                dir->readv(iov, count);
            } else {
                dir->preadv(iov, count, static_cast<s32>(in.Word()));
            }
            break;
        }
        case 5: {
            Core::FileSys::OrbisKernelStat stat{};
            dir->fstat(&stat);
            break;
        }
        }
    }
    return 0;
}
