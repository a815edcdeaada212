#pragma once

// The bounds on the lines of a response. cpp-httplib keeps reading a line (a header, a chunk's
// size line, what follows the last chunk) for as long as the server sends it, into memory, and
// waits for each read no longer than its read time-out, so a server that trickles its header
// lines would hold the exchange without end. The clients made here read through a stream that
// counts the header bytes and fails its reads once they pass the size bound, or once the block
// as a whole took longer than its time; past the header, it follows a chunked body's framing
// and fails its reads once a chunk's line or the trailers pass their bounds, and once the
// bytes after the header pass the body's limit or the body its time. The exchange then ends
// with a read error, told apart by the state's flags.

#include "common/types.h"
#include <chrono>
#include <memory>
#include <string>

namespace httplib {
class ClientImpl;
struct Request;
} // namespace httplib

namespace Libraries::Http {

/// The bound when the game set none (its response_header_max is 0).
constexpr u64 DefaultResponseHeaderMax = 64 * 1024;
/// The host's own ceiling on the bound a game sets.
constexpr u64 MaxResponseHeaderMax = 16 * 1024 * 1024;

/// The longest line of a chunked body's framing: a chunk's size with its extensions, or the
/// line that ends a chunk, its line end included.
constexpr u64 MaxChunkLine = 4 * 1024;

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
    /// Set once the header is read when the body comes in chunks (see WatchBodyFraming).
    bool chunked = false;
    /// Set when a chunk's line passed MaxChunkLine, or the trailers the limit.
    bool framing_over = false;
    /// The most bytes received after the header (a chunked body's framing included).
    u64 body_limit = ~u64{0};
    /// The longest the body may take, from the end of the header on.
    std::chrono::microseconds body_time = std::chrono::microseconds::max();
    /// Set when more than body_limit bytes followed the header (the reads failed from there).
    bool body_over = false;
    /// Set when the body was not complete within its time.
    bool body_timed_out = false;
};

/// Has the header of req's response tell state whether its body comes in chunks, by the
/// rule cpp-httplib's reader follows; without it a chunked body's lines are not bounded.
void WatchBodyFraming(httplib::Request& req, HeaderBoundState& state);

/// A plain (or TLS, when https) client for host:port whose responses are read through the
/// bounds; state outlives the client.
std::unique_ptr<httplib::ClientImpl> MakeHeaderBoundClient(bool https, const std::string& host,
                                                           int port, HeaderBoundState& state);

} // namespace Libraries::Http
