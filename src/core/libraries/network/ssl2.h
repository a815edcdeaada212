#pragma once

#include "common/types.h"

namespace Core::Loader {
class SymbolsResolver;
}

// libSceSsl: present so that the game's imports resolve; no TLS work is done here (secure
// HTTP goes through the HTTP library's own transport).
namespace Libraries::Ssl {

inline constexpr s32 ORBIS_SSL_ERROR_INVALID_VALUE = static_cast<s32>(0x8095F007u);

/// One certificate of a CA list: its bytes and their count.
struct OrbisSslData {
    u8* ptr;
    u64 size;
};

/// The game's CA certificate list record.
struct OrbisSslCaCerts {
    OrbisSslData* certs;
    u64 num;
    void* pool;
};
static_assert(sizeof(OrbisSslCaCerts) == 24);

/// A new context id: 1, 2, 3 ... for the process.
s32 sceSslInit(u64 pool_size);
/// Fills the list with one placeholder certificate ("dummy" and its zero byte).
s32 sceSslGetCaCerts(s32 ssl_ctx_id, OrbisSslCaCerts* ca_certs);
/// Gives back a list sceSslGetCaCerts filled, and clears it; any other list is left alone.
s32 sceSslFreeCaCerts(s32 ssl_ctx_id, OrbisSslCaCerts* ca_certs);

void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::Ssl
