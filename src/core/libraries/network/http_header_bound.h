#pragma once

// The bounds on a response's header block. cpp-httplib keeps reading header lines for as long
// as the server sends them, each into memory, and waits for each read no longer than its read
// time-out, so a server that trickles its header lines would hold the exchange without end.
// The clients made here read through a stream that counts the header bytes and fails its reads
// once they pass the size bound, or once the block as a whole took longer than its time: the
// exchange then ends with a read error, told apart by the state's flags.

#include "common/types.h"
#include <chrono>
#include <memory>
#include <string>

namespace httplib {
class ClientImpl;
}

namespace Libraries::Http {

/// The bound when the game set none (its response_header_max is 0).
constexpr u64 DefaultResponseHeaderMax = 64 * 1024;
/// The host's own ceiling on the bound a game sets.
constexpr u64 MaxResponseHeaderMax = 16 * 1024 * 1024;

/// The bound for a game's response_header_max setting.
constexpr u64 ResponseHeaderLimit(u64 setting) {
    return setting == 0 ? DefaultResponseHeaderMax
                        : (setting < MaxResponseHeaderMax ? setting : MaxResponseHeaderMax);
}

struct HeaderBoundState {
    u64 limit = DefaultResponseHeaderMax;
    /// The longest the header block may take, from the first read of the response on; each
    /// read waits no longer than what is left of it.
    std::chrono::microseconds time{std::chrono::seconds{120}};
    /// Set when a response's header block passed the limit (the reads failed from there).
    bool over = false;
    /// Set when the header block was not complete within its time.
    bool timed_out = false;
};

/// A plain (or TLS, when https) client for host:port whose responses are read through the
/// bounds; state outlives the client.
std::unique_ptr<httplib::ClientImpl> MakeHeaderBoundClient(bool https, const std::string& host,
                                                           int port, HeaderBoundState& state);

} // namespace Libraries::Http
