// Opens an archive and reads every entry, as mounting a game from it would.
#include "core/file_sys/zar_reader.h"
#include "fuzz_support.h"
#include <vector>

using Core::FileSys::ZArchiveReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = Fuzz::WorkDir() / "input.zar";
    Fuzz::WriteFile(path, data, size);
    auto reader = ZArchiveReader::Open(path);
    if (!reader) {
        return 0;
    }
    // Walk the folders without recursion; entry names come from the archive.
    std::vector<std::string> pending{""};
    std::vector<u8> buffer(256 * 1024);
    u64 budget = 64_MB; // bytes read per input, so claimed sizes cannot stall the run
    u32 visited = 0;
    while (!pending.empty() && ++visited < 100'000) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        const auto entries = reader->ListDirectory(reader->Lookup(dir));
        if (!entries) {
            continue;
        }
        for (const auto& entry : *entries) {
            const std::string child = dir.empty() ? entry.name : dir + "/" + entry.name;
            if (entry.is_directory) {
                pending.push_back(child);
                continue;
            }
            const u32 node = reader->Lookup(child);
            for (u64 at = 0; at < reader->GetFileSize(node) && budget > 0;) {
                const s64 got = reader->ReadFile(node, at, buffer.data(), buffer.size());
                if (got <= 0) {
                    break;
                }
                at += static_cast<u64>(got);
                budget -= std::min<u64>(budget, static_cast<u64>(got));
            }
        }
    }
    reader->VerifyIntegrity();
    return 0;
}
