#pragma once

// Row lists of a library's exports. A library's row list (an `.inc` file, one row a line)
// names each export once: `LIB_ROW(name)` for a function the library defines,
// `LIB_STUB_ROW(name)` for one that only pretends. The library includes the list twice: once
// with LIB_STUB_ROW defined as LIB_STUB(log class, name) to define the stubs, once with both
// defined as LIB_ROW_EXPORT to make its table. The NID table's generator reads the rows too.

#include "common/logging/log.h"
#include "core/libraries/libs.h"

#define LIB_ROW_EXPORT(name)                                                                       \
    ::Libraries::Export {                                                                          \
        #name, ::Libraries::FunctionExportAddress<&name>(), ::Core::Loader::SymbolType::Function   \
    }

/// A function that only logs "(STUBBED) called" and answers success without reading its
/// arguments.
#define LIB_STUB(log_class, name)                                                                  \
    s32 name() {                                                                                   \
        LOG_ERROR(log_class, "(STUBBED) called");                                                  \
        return 0;                                                                                  \
    }

/// A placeholder of a library family: logs "(STUBBED) called" under its own name when the class
/// admits errors (one comparison when it does not) and answers 0 in the whole result register.
#define LIB_PLACEHOLDER(log_class, name)                                                           \
    u64 name() {                                                                                   \
        LOG_ERROR(log_class, "(STUBBED) called");                                                  \
        return 0;                                                                                  \
    }

namespace Libraries {

/// A row of a family whose rows name their library: `LIB_ROW(name, library)`.
struct FamilyExport {
    std::string_view library;
    Export row;
};

/// Adds the rows in order, each under its own library and the family's one module.
inline void RegisterFamily(Core::Loader::SymbolsResolver* sym, std::span<const FamilyExport> rows,
                           std::string_view module) {
    for (const auto& row : rows) {
        RegisterExports(sym, std::span<const Export>{&row.row, 1}, row.library, module);
    }
}

} // namespace Libraries

#define LIB_FAMILY_EXPORT(name, library)                                                           \
    ::Libraries::FamilyExport {                                                                    \
#library, LIB_ROW_EXPORT(name)                                                             \
    }
