// Reads bytes as the generic compute store and as its index: a header the bytes start with is
// taken as the expected one, so the records behind it are reached. Nothing read may lie past
// the bytes, and every record read back must fit in them.
#include "render/vulkan/vk_generic_compute.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Render::Vk;
    if (size == 0) {
        return 0;
    }
    // The first byte says how long the expected header is.
    const std::size_t header_size = std::min<std::size_t>(data[0], size - 1);
    const std::span<const u8> header{data + 1, header_size};
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    for (const bool selective : {false, true}) {
        std::istringstream in{bytes};
        const std::unordered_set<u64> used{0, 1};
        const auto records = ReadGenericStoreRecords(in, header, used, selective);
        if (!records) {
            continue;
        }
        u64 total = 0;
        for (const GenericStoreRecord& r : *records) {
            total += r.serialized_info.size() + r.spirv.size() * 4;
            if (r.generic->store_words != 0 &&
                r.generic->store_offset + u64{r.generic->store_words} * 4 > bytes.size()) {
                std::abort(); // words left in the store past its end
            }
        }
        if (total > bytes.size()) {
            std::abort();
        }
    }
    // The index reader takes a path: the same bytes as a file, with the key they hold.
    struct TempFile {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("fuzz_generic_compute_index_" +
                                      std::to_string(::getpid()) + ".bin");
        ~TempFile() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    };
    static const TempFile file;
    const std::filesystem::path& path = file.path;
    std::ofstream{path, std::ios::binary | std::ios::trunc}.write(bytes.data(),
                                                                  static_cast<std::streamsize>(bytes.size()));
    u64 key = 0;
    if (bytes.size() >= 16) {
        std::memcpy(&key, bytes.data() + 8, 8);
    }
    const auto entries = ReadGenericComputeIndex(path, key);
    if (entries && entries->size() > MaxIndexEntries) {
        std::abort();
    }
    return 0;
}
