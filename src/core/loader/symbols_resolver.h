#pragma once

#include "common/types.h"
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Core::Loader {

enum class SymbolType : u32 {
    Unknown = 0,
    Function = 1,
    Object = 2,
    Tls = 3,
    NoType = 4,
};

/// One exported symbol: what a game import of (nid, library, module) is bound to.
struct SymbolRecord {
    std::string nid;
    std::string name; ///< Left empty by registration; filled for records the linker reports.
    std::string library;
    u16 library_version = 0;
    std::string module;
    SymbolType type = SymbolType::Unknown;
    u64 address = 0;
};

/// The table of symbols that imports are resolved against, in the order of registration.
/// Filled on one thread before the game runs; lookups afterwards may come from any thread as
/// long as nothing is added at the same time (the linker serialises late registrations).
class SymbolsResolver {
public:
    /// Appends one record; duplicates are kept (a NID may be registered under several
    /// libraries, and the first matching record wins at lookup).
    void AddSymbol(std::string_view nid, std::string_view library, u16 library_version,
                   std::string_view module, u64 address, SymbolType type);
    void AddSymbol(SymbolRecord record);

    /// The first record whose NID, library and module all equal the given ones; the library
    /// version and the name are not compared.
    const SymbolRecord* FindSymbol(std::string_view nid, std::string_view library,
                                   std::string_view module) const;

    const std::vector<SymbolRecord>& GetSymbols() const { return symbols; }
    std::size_t Size() const { return symbols.size(); }

private:
    std::vector<SymbolRecord> symbols;
    /// Record positions per NID, in registration order.
    std::unordered_map<std::string, std::vector<u32>> by_nid;
};

} // namespace Core::Loader
