#include "core/loader/symbols_resolver.h"

namespace Core::Loader {

void SymbolsResolver::AddSymbol(std::string_view nid, std::string_view library,
                                u16 library_version, std::string_view module, u64 address,
                                SymbolType type) {
    symbols.push_back(SymbolRecord{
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
    symbols.push_back(std::move(record));
}

const SymbolRecord* SymbolsResolver::FindSymbol(std::string_view nid, std::string_view library,
                                                std::string_view module) const {
    for (const auto& record : symbols) {
        if (record.nid == nid && record.library == library && record.module == module) {
            return &record;
        }
    }
    return nullptr;
}

} // namespace Core::Loader
