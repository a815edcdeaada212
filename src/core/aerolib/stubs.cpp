// Each stub is a small thunk, written with xbyak into one executable buffer, that passes the
// address of its import's description to a common handler and tail-jumps into it: the handler
// then returns 0 straight to the guest caller, whose stack is left exactly as a direct call
// would leave it.

#include "core/aerolib/stubs.h"
#include "common/logging/log.h"
#include "core/aerolib/aerolib.h"
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <xbyak/xbyak.h>

namespace Core::AeroLib {

namespace {

struct StubInfo {
    std::string nid;
    std::string name;
    std::string library;
    std::string module;
};

u64 UnresolvedHandler(const StubInfo* info) noexcept {
    try {
        LOG_ERROR(Core_Linker, "Unresolved import called: {} (library {}, module {}), returning 0",
                  info->name.empty() ? info->nid : info->name, info->library, info->module);
    } catch (...) {
        // Nothing may unwind into guest code.
    }
    return 0;
}

// Room for about 45,000 thunks of 23 bytes.
constexpr std::size_t CodeSize = 1_MB;

class StubPool {
public:
    u64 Get(std::string_view nid, std::string_view library, std::string_view module) {
        std::scoped_lock lock{mutex};
        auto key = std::make_tuple(std::string(nid), std::string(library), std::string(module));
        if (const auto it = stubs.find(key); it != stubs.end()) {
            return it->second;
        }
        if (!code) {
            code = std::make_unique<Xbyak::CodeGenerator>(CodeSize);
        }
        if (code->getSize() + 32 > CodeSize) {
            LOG_CRITICAL(Core_Linker, "Out of room for import stubs; {} ({}) stays unbound", nid,
                         library);
            return 0;
        }
        auto& info = infos.emplace_back();
        info.nid = nid;
        info.name = NidTable::FindName(nid);
        info.library = library;
        info.module = module;

        code->align(16);
        const auto address = reinterpret_cast<u64>(code->getCurr());
        code->mov(code->rdi, reinterpret_cast<u64>(&info));
        code->mov(code->rax, reinterpret_cast<u64>(&UnresolvedHandler));
        code->jmp(code->rax);
        stubs.emplace(std::move(key), address);
        addresses.insert(address);
        return address;
    }

    bool Contains(u64 address) {
        std::scoped_lock lock{mutex};
        return addresses.contains(address);
    }

private:
    std::mutex mutex;
    std::unique_ptr<Xbyak::CodeGenerator> code;
    std::deque<StubInfo> infos;
    std::map<std::tuple<std::string, std::string, std::string>, u64> stubs;
    std::set<u64> addresses;
};

StubPool& Pool() {
    static StubPool pool;
    return pool;
}

} // namespace

u64 GetUnresolvedStub(std::string_view nid, std::string_view library, std::string_view module) {
    return Pool().Get(nid, library, module);
}

bool IsUnresolvedStub(u64 address) {
    return Pool().Contains(address);
}

} // namespace Core::AeroLib
