/*
 * Stores symbol records in one vector and indexes their positions by NID, so a lookup hashes the
 * NID once and compares library and module only among the records that share it.
 */
#include "core/loader/symbols_resolver.h"

namespace Core::Loader {

void SymbolsResolver::AddSymbol(std::string_view nid, std::string_view library, u16 library_version,
                                std::string_view module, u64 address, SymbolType type) {
    AddSymbol(SymbolRecord{
        .nid = std::string(nid),
        .name = {},
        .library = std::string(library),
        .library_version = library_version,
        .module = std::string(module),
        .type = type,
        .address = address,
    });
}

void SymbolsResolver::AddSymbol(SymbolRecord record) {
    // The size before the push is the index the record is about to get. The NID is read here
    // because the record is moved from next.
    by_nid[record.nid].push_back(static_cast<u32>(symbols.size()));
    symbols.push_back(std::move(record));
}

const SymbolRecord* SymbolsResolver::FindSymbol(std::string_view nid, std::string_view library,
                                                std::string_view module) const {
    const auto it = by_nid.find(std::string(nid));
    if (it == by_nid.end()) {
        return nullptr;
    }
    for (const u32 index : it->second) {
        const auto& record = symbols[index];
        if (record.library == library && record.module == module) {
            // Points into the vector, so a later AddSymbol that makes it grow invalidates the
            // pointer.
            return &record;
        }
    }
    return nullptr;
}

} // namespace Core::Loader
