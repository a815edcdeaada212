#pragma once

#include "common/types.h"
#include "core/loader/symbols_resolver.h"
#include <span>
#include <string_view>
#include <type_traits>

// Registration of the emulated libraries. Each library ends its source with one registration
// function, `void RegisterLib(Core::Loader::SymbolsResolver* sym)`, that walks a table of rows
// and adds each under the NID of its console name:
//
//     static const Libraries::Export Exports[] = {
//         LIB_FUNCTION(sceFooOpen),
//         LIB_FUNCTION(Func_4774D83BB4DDBF9A), // a NID without a known name
//         LIB_OBJECT(__stack_chk_guard),
//     };
//     Libraries::RegisterExports(sym, Exports, "libSceFoo", "libSceFoo");
//
// The build scans these rows for the names of the built-in NID table, so keep one row per
// LIB_FUNCTION/LIB_OBJECT/LIB_NAMED. Registered functions are entered straight from guest code
// with the System V convention; no C++ exception may leave them.
namespace Libraries {

struct Export {
    std::string_view name;
    u64 address;
    Core::Loader::SymbolType type;
};

template <typename T>
u64 ExportAddress(T* target) {
    return reinterpret_cast<u64>(target);
}

namespace Detail {

/// A function whose result is an integer narrower than 32 bits leaves the register's upper
/// bits as they were; the guest may read the whole register. Its entry returns the result
/// zero-extended (unsigned, bool) or sign-extended (signed) to 64 bits instead.
template <typename R>
constexpr bool IsNarrowInteger() {
    if constexpr (std::is_integral_v<R>) {
        return sizeof(R) < sizeof(u32);
    } else {
        return false;
    }
}

template <auto Function, typename F = decltype(Function)>
struct Widened {
    static constexpr bool Needed = false;
};
template <auto Function, typename R, typename... Args>
struct Widened<Function, R (*)(Args...)> {
    static constexpr bool Needed = IsNarrowInteger<R>();
    using Wide = std::conditional_t<std::is_signed_v<R>, s64, u64>;
    static Wide Call(Args... args) { return static_cast<Wide>(Function(args...)); }
};
template <auto Function, typename R, typename... Args>
struct Widened<Function, R (*)(Args...) noexcept> {
    static constexpr bool Needed = IsNarrowInteger<R>();
    using Wide = std::conditional_t<std::is_signed_v<R>, s64, u64>;
    static Wide Call(Args... args) noexcept { return static_cast<Wide>(Function(args...)); }
};

} // namespace Detail

/// The address a function is entered at from guest code.
template <auto Function>
u64 FunctionExportAddress() {
    if constexpr (Detail::Widened<Function>::Needed) {
        return reinterpret_cast<u64>(&Detail::Widened<Function>::Call);
    } else {
        return reinterpret_cast<u64>(Function);
    }
}

/// Adds every row under the NID of its name (a "Func_" name stands for the NID its 16
/// hexadecimal digits spell), in order, with the library, module and library version.
void RegisterExports(Core::Loader::SymbolsResolver* sym, std::span<const Export> exports,
                     std::string_view library, std::string_view module, u16 version = 1);

} // namespace Libraries

#define LIB_FUNCTION(function)                                                                     \
    ::Libraries::Export {                                                                          \
#function, ::Libraries::FunctionExportAddress<&function>(),                                \
            ::Core::Loader::SymbolType::Function                                               \
    }
#define LIB_OBJECT(object)                                                                         \
    ::Libraries::Export {                                                                          \
#object, ::Libraries::ExportAddress(&object), ::Core::Loader::SymbolType::Object           \
    }
/// A row whose console name is not a C++ identifier of the program (or is shared by another
/// function): the name as text and the function that answers it.
#define LIB_NAMED(name, function)                                                                  \
    ::Libraries::Export {                                                                          \
        name, ::Libraries::FunctionExportAddress<&function>(),                                     \
            ::Core::Loader::SymbolType::Function                                                   \
    }

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries {

/// Registers every emulated library, in the order of its table, except those whose console
/// module the game ships in the system-modules folder under its serial (logged as "{} LLEd").
void InitHLELibs(Core::Loader::SymbolsResolver* sym);

/// Whether the game ships its own module of a library: for "libX.sprx", "libX.prx" or
/// "libX.sprx" in the game's module folder.
bool GameShipsModule(std::string_view module_file);

} // namespace Libraries
