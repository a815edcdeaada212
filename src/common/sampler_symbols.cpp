// Names of code addresses for the sampler's reports: the program's own functions and lines
// from its debug information (libdw over the running process), other modules as file name plus
// offset (dladdr), and anything outside every module in hexadecimal. Used by the sampler thread
// and by the report thread that formats slow-frame reports: the caches and the libdw session
// sit under one lock of their own, and grow for the life of the process.

#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>
#include <mutex>
#include <unordered_map>
#include <fmt/format.h>
#include "common/sampler.h"

namespace Common::Sampler {

namespace {

struct Symbols {
    /// Held by every public lookup; they call each other.
    std::recursive_mutex mutex;
    Dwfl* dwfl = nullptr;
    bool tried = false;
    std::unordered_map<u64, std::string> names;
    std::unordered_map<u64, u64> starts;
    std::unordered_map<u64, std::string> modules;
    std::pair<u64, u64> own{0, 0};

    Dwfl* Session() {
        if (tried) {
            return dwfl;
        }
        tried = true;
        own = OwnImage();
        static char* debuginfo_path = nullptr;
        static const Dwfl_Callbacks callbacks{
            .find_elf = dwfl_linux_proc_find_elf,
            .find_debuginfo = dwfl_standard_find_debuginfo,
            .section_address = nullptr,
            .debuginfo_path = &debuginfo_path,
        };
        dwfl = dwfl_begin(&callbacks);
        if (dwfl && (dwfl_linux_proc_report(dwfl, getpid()) != 0 ||
                     dwfl_report_end(dwfl, nullptr, nullptr) != 0)) {
            dwfl_end(dwfl);
            dwfl = nullptr;
        }
        return dwfl;
    }

    bool Own(u64 address) const { return address >= own.first && address < own.second; }
};

Symbols& GetSymbols() {
    static auto* symbols = new Symbols; // lives to the end of the process
    return *symbols;
}

std::string BaseName(const char* path) {
    std::string_view text{path ? path : ""};
    const std::size_t slash = text.find_last_of("/\\");
    return std::string{slash == std::string_view::npos ? text : text.substr(slash + 1)};
}

} // namespace

std::string FunctionName(u64 address) {
    Symbols& s = GetSymbols();
    std::scoped_lock lock{s.mutex};
    Dwfl* dwfl = s.Session();
    if (!dwfl) {
        return {};
    }
    if (const auto it = s.names.find(address); it != s.names.end()) {
        return it->second;
    }
    std::string text;
    if (Dwfl_Module* module = dwfl_addrmodule(dwfl, address)) {
        GElf_Off offset = 0;
        GElf_Sym sym;
        if (const char* name = dwfl_module_addrinfo(module, address, &offset, &sym, nullptr,
                                                    nullptr, nullptr)) {
            text = offset == 0 ? std::string{name} : fmt::format("{}+{:#x}", name, offset);
            s.starts.emplace(address, address - offset);
        }
    }
    s.names.emplace(address, text);
    return text;
}

u64 FunctionStart(u64 address) {
    Symbols& s = GetSymbols();
    std::scoped_lock lock{s.mutex};
    if (const auto it = s.starts.find(address); it != s.starts.end()) {
        return it->second;
    }
    (void)FunctionName(address);
    const auto it = s.starts.find(address);
    if (it == s.starts.end()) {
        s.starts.emplace(address, address);
        return address;
    }
    return it->second;
}

std::string ModuleFileName(u64 address) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0) {
        return {};
    }
    Symbols& s = GetSymbols();
    std::scoped_lock lock{s.mutex};
    const u64 base = reinterpret_cast<u64>(info.dli_fbase);
    if (const auto it = s.modules.find(base); it != s.modules.end()) {
        return it->second;
    }
    std::string name = BaseName(info.dli_fname);
    if (name.empty() || !info.dli_fname || info.dli_fname[0] == '\0') {
        char path[4096];
        const ssize_t got = readlink("/proc/self/exe", path, sizeof(path) - 1);
        path[got > 0 ? got : 0] = '\0';
        name = BaseName(path); // the main program
    }
    s.modules.emplace(base, name);
    return name;
}

std::string SymbolText(u64 address) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0) {
        return fmt::format("{:#x}", address); // guest or generated code
    }
    const u64 offset = address - reinterpret_cast<u64>(info.dli_fbase);
    Symbols& s = GetSymbols();
    std::scoped_lock lock{s.mutex};
    s.Session();
    if (s.Own(address)) {
        if (const std::string name = FunctionName(address); !name.empty()) {
            return fmt::format("{} (+{:#x})", name, offset);
        }
    }
    return fmt::format("{}+{:#x}", ModuleFileName(address), offset);
}

} // namespace Common::Sampler
