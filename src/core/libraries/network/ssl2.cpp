// libSceSsl: context ids, the placeholder CA list, and stubs for the rest.

#include "core/libraries/network/ssl2.h"

#include "common/logging/log.h"
#include "core/guest_copy.h"
#include "core/libraries/lib_rows.h"
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Libraries::Ssl {

namespace {

std::atomic<u32> g_contexts{0};

/// A placeholder list handed out: the entry and the bytes it points at.
struct HandedOut {
    OrbisSslData entry{};
    u8 bytes[6] = {'d', 'u', 'm', 'm', 'y', 0};
};

std::mutex g_lists_mutex;
/// The lists handed out and not yet freed, by the address of their entry array; only these
/// are ever freed.
std::unordered_map<const OrbisSslData*, std::unique_ptr<HandedOut>> g_lists;

} // namespace

s32 sceSslInit(u64 pool_size) {
    LOG_ERROR(Lib_Ssl2, "(DUMMY) called poolSize = {}", pool_size);
    return static_cast<s32>(g_contexts.fetch_add(1) + 1);
}

s32 sceSslGetCaCerts(s32, OrbisSslCaCerts* ca_certs) {
    LOG_ERROR(Lib_Ssl2, "(DUMMY) called");
    if (ca_certs == nullptr) {
        return ORBIS_SSL_ERROR_INVALID_VALUE;
    }
    auto list = std::make_unique<HandedOut>();
    list->entry = {list->bytes, sizeof(list->bytes)};
    const OrbisSslCaCerts record{&list->entry, 1, nullptr};
    {
        std::scoped_lock lock{g_lists_mutex};
        g_lists.emplace(&list->entry, std::move(list));
    }
    if (!Core::WriteGuestRecord(ca_certs, record)) {
        std::scoped_lock lock{g_lists_mutex};
        g_lists.erase(record.certs);
        return ORBIS_SSL_ERROR_INVALID_VALUE;
    }
    return 0;
}

s32 sceSslFreeCaCerts(s32, OrbisSslCaCerts* ca_certs) {
    LOG_ERROR(Lib_Ssl2, "(DUMMY) called");
    OrbisSslCaCerts record{};
    if (ca_certs == nullptr || !Core::ReadGuestRecord(ca_certs, record)) {
        return ORBIS_SSL_ERROR_INVALID_VALUE;
    }
    if (record.certs == nullptr) {
        return 0;
    }
    std::unique_ptr<HandedOut> list;
    {
        std::scoped_lock lock{g_lists_mutex};
        if (const auto it = g_lists.find(record.certs); it != g_lists.end()) {
            list = std::move(it->second);
            g_lists.erase(it);
        }
    }
    if (!list) {
        // Not a list this library filled, or one already freed: nothing of it is ours.
        LOG_WARNING(Lib_Ssl2, "a CA list this library did not hand out is left alone");
        return 0;
    }
    const OrbisSslCaCerts cleared{};
    static_cast<void>(Core::WriteGuestRecord(ca_certs, cleared));
    return 0;
}

#define LIB_ROW(name, library)
#define LIB_STUB_ROW(name, library) LIB_STUB(Lib_Ssl2, name)
#include "core/libraries/network/ssl2_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_ROW

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    static const FamilyExport Exports[] = {
#define LIB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#define LIB_STUB_ROW(name, library) LIB_FAMILY_EXPORT(name, library),
#include "core/libraries/network/ssl2_exports.inc"
#undef LIB_STUB_ROW
#undef LIB_ROW
    };
    RegisterFamily(sym, Exports, "libSceSsl");
}

} // namespace Libraries::Ssl
