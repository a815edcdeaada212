// The header block is the status line and the header lines up to the first empty line, with
// any "100 Continue" block before it (cpp-httplib skips those and reads on). cpp-httplib reads
// header lines a byte at a time, so the stream sees exactly where the block ends and counts
// nothing of the body. The block's time runs from the first read of the response: while it
// runs, every wait for the socket ends when it does. cpp-httplib's own streams wait a whole
// read time-out each time, so both clients read through streams of their own here (the plain
// one with a read buffer, as cpp-httplib's has; the TLS one over the library's connection),
// with the client's time-outs for each read and write.
//
// A chunked body's lines are read the same way, a byte at a time, each into memory: past the
// header the stream follows the framing as cpp-httplib's chunked reader splits it (a size line,
// that many bytes, the line that ends the chunk; after the zero chunk, the trailer lines up to
// an empty one) and holds each chunk line to MaxChunkLine and the trailers as a whole to the
// header's limit. Every byte after the header, framing included, counts against the body's
// limit, and the body has its time as the header has (from the header's end on): framing
// alone, 1-byte chunks each with a long size line, or a body trickled in, would otherwise
// hold the exchange while the payload stays under the receiver's cap. cpp-httplib takes no
// trailer after the zero chunk, so the stream reads the trailer itself and hands it only the
// empty line that ends it.

#include "core/libraries/network/http_header_bound.h"
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <httplib.h>
#include <optional>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>

namespace Libraries::Http {

namespace {

using Clock = std::chrono::steady_clock;

struct Timeouts {
    time_t read_sec, read_usec, write_sec, write_usec;
};

std::chrono::milliseconds ToMs(time_t sec, time_t usec) {
    return std::chrono::milliseconds{static_cast<long long>(sec) * 1000 +
                                     static_cast<long long>(usec) / 1000};
}

bool WaitSocket(socket_t sock, short events, std::chrono::milliseconds limit) {
    pollfd fd{sock, events, 0};
    const int ms = static_cast<int>(std::clamp<long long>(limit.count(), 0, INT_MAX));
    int result = 0;
    do {
        result = poll(&fd, 1, ms);
    } while (result < 0 && errno == EINTR);
    return result > 0 && (fd.revents & (events | POLLHUP | POLLERR)) != 0;
}

/// A connection as a stream whose reads wait for the socket at most the read time-out, and
/// no later than the deadline while one is set; writes wait at most the write time-out.
class TimedStream : public httplib::Stream {
public:
    TimedStream(socket_t sock_, const Timeouts& timeouts_) : sock{sock_}, timeouts{timeouts_} {}

    /// The time by which reads give up (none: only the read time-out).
    void SetReadDeadline(std::optional<Clock::time_point> until) { deadline = until; }
    /// Whether the next read is served from bytes already received, without the socket.
    virtual bool Buffered() const = 0;

    bool is_writable() const override {
        return WaitSocket(sock, POLLOUT, ToMs(timeouts.write_sec, timeouts.write_usec));
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Address(getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Address(getsockname, ip, port);
    }
    socket_t socket() const override { return sock; }

protected:
    bool SocketReadable() const {
        auto limit = ToMs(timeouts.read_sec, timeouts.read_usec);
        if (deadline) {
            // Rounded up, so a wait never ends just before the deadline and spins.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            limit = std::min(limit, left);
            if (limit.count() <= 0) {
                return false;
            }
        }
        return WaitSocket(sock, POLLIN, limit);
    }

    socket_t sock;

private:
    void Address(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        char host[NI_MAXHOST] = {};
        char service[NI_MAXSERV] = {};
        if (query(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof(host), service,
                        sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(service);
        }
    }

    Timeouts timeouts;
    std::optional<Clock::time_point> deadline;
};

/// A plain connection. Header lines are read a byte at a time, so reads go through a buffer:
/// one receive serves many of them.
class PlainStream final : public TimedStream {
public:
    using TimedStream::TimedStream;

    bool Buffered() const override { return begin < end; }
    bool is_readable() const override { return begin < end || SocketReadable(); }
    ssize_t read(char* ptr, size_t size) override {
        if (begin == end) {
            if (!SocketReadable()) {
                return -1;
            }
            // A large read goes straight to the caller.
            if (size >= buffer.size()) {
                return Receive(ptr, size);
            }
            const ssize_t got = Receive(buffer.data(), buffer.size());
            if (got <= 0) {
                return got;
            }
            begin = 0;
            end = static_cast<size_t>(got);
        }
        const size_t n = std::min(size, end - begin);
        std::memcpy(ptr, buffer.data() + begin, n);
        begin += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        ssize_t sent = 0;
        do {
            sent = ::send(sock, ptr, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
    }

private:
    ssize_t Receive(char* ptr, size_t size) {
        ssize_t got = 0;
        do {
            got = ::recv(sock, ptr, size, 0);
        } while (got < 0 && errno == EINTR);
        return got;
    }

    std::array<char, 4096> buffer{};
    size_t begin = 0;
    size_t end = 0;
};

/// A TLS connection: a record that is not complete yet is waited for a while (at most a
/// second, and never past the read limits).
class TlsStream final : public TimedStream {
public:
    TlsStream(socket_t sock_, SSL* ssl_, const Timeouts& timeouts_)
        : TimedStream{sock_, timeouts_}, ssl{ssl_} {}

    bool Buffered() const override { return SSL_pending(ssl) > 0; }
    bool is_readable() const override { return SSL_pending(ssl) > 0 || SocketReadable(); }
    ssize_t read(char* ptr, size_t size) override {
        const int wanted = static_cast<int>(std::min<size_t>(size, INT_MAX));
        if (SSL_pending(ssl) == 0 && !is_readable()) {
            return -1;
        }
        return Retry(
            SSL_ERROR_WANT_READ, [&] { return SSL_read(ssl, ptr, wanted); },
            [this] { return is_readable(); });
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        const int wanted = static_cast<int>(std::min<size_t>(size, INT_MAX));
        return Retry(
            SSL_ERROR_WANT_WRITE, [&] { return SSL_write(ssl, ptr, wanted); },
            [this] { return is_writable(); });
    }

private:
    /// Repeats a call that wants its socket again, a millisecond apart, while the socket
    /// gets ready in time (at most a thousand times).
    template <typename Call, typename Ready>
    int Retry(int wanting, Call call, Ready ready) const {
        int ret = call();
        for (int tries = 0; ret <= 0 && tries < 1000; ++tries) {
            if (SSL_get_error(ssl, ret) != wanting || !ready()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
            ret = call();
        }
        return ret;
    }

    SSL* ssl;
};

class HeaderBoundStream final : public httplib::Stream {
public:
    HeaderBoundStream(TimedStream& inner_, HeaderBoundState& state_)
        : inner{inner_}, state{state_} {}

    bool is_readable() const override { return end_left > 0 || inner.is_readable(); }
    bool is_writable() const override { return inner.is_writable(); }
    ssize_t read(char* ptr, size_t size) override {
        if (framing == Framing::Trailer || end_left > 0) {
            return ReadTrailer(ptr, size);
        }
        return ReadCounted(ptr, size);
    }
    ssize_t write(const char* ptr, size_t size) override { return inner.write(ptr, size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        inner.get_remote_ip_and_port(ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        inner.get_local_ip_and_port(ip, port);
    }
    socket_t socket() const override { return inner.socket(); }

private:
    /// cpp-httplib's chunked reader takes the empty line right after the zero chunk and fails
    /// on anything else, a trailer among them. The trailer's lines are read here (bounded as
    /// the header is) and dropped, and the reader is handed the empty line that ends them.
    ssize_t ReadTrailer(char* ptr, size_t size) {
        while (framing == Framing::Trailer) {
            char c = 0;
            const ssize_t n = ReadCounted(&c, 1);
            if (n <= 0) {
                return n;
            }
            if (framing == Framing::Done) {
                end_left = 2;
            }
        }
        if (end_left == 0 || size == 0) {
            return 0;
        }
        const size_t n = std::min<size_t>(size, end_left);
        std::memcpy(ptr, "\r\n" + (2 - end_left), n);
        end_left -= n;
        return static_cast<ssize_t>(n);
    }

    /// Reads from the connection and counts what came against the bounds.
    ssize_t ReadCounted(char* ptr, size_t size) {
        if (Failed()) {
            return -1;
        }
        if (!deadline) {
            deadline = Deadline(Clock::now(), state.time);
            inner.SetReadDeadline(deadline);
        } else if (!inner.Buffered() && Clock::now() >= *deadline) {
            // A read the connection already holds bytes for is not timed: lines are read a
            // byte at a time, and a clock read each was most of what 1-byte chunks cost. Every
            // read that goes to the socket is, and waits no later than the deadline.
            (in_header ? state.timed_out : state.body_timed_out) = true;
            return -1;
        }
        const ssize_t n = inner.read(ptr, size);
        if (n > 0) {
            size_t header_part = 0;
            if (in_header) {
                header_part = Count(ptr, static_cast<size_t>(n));
                if (!in_header) {
                    deadline = Deadline(Clock::now(), state.body_time);
                    inner.SetReadDeadline(deadline);
                }
            }
            if (!in_header && header_part < static_cast<size_t>(n)) {
                Body(ptr + header_part, static_cast<size_t>(n) - header_part);
            }
        } else if (n < 0 && Clock::now() >= *deadline) {
            (in_header ? state.timed_out : state.body_timed_out) = true;
        }
        return Failed() ? -1 : n;
    }

    bool Failed() const {
        return state.over || state.timed_out || state.framing_over || state.body_over ||
               state.body_timed_out;
    }

    static Clock::time_point Deadline(Clock::time_point now, std::chrono::microseconds time) {
        // A time past what the clock can hold is no deadline at all.
        const auto room =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - now);
        return time >= room ? Clock::time_point::max() : now + time;
    }

    /// Counts the bytes after the header against the body's limit, and follows the framing.
    void Body(const char* data, size_t size) {
        body_bytes += size;
        if (body_bytes > state.body_limit) {
            state.body_over = true;
            return;
        }
        Frame(data, size);
    }

    /// Counts header bytes up to the header's end; returns how many of data were the header's.
    size_t Count(const char* data, size_t size) {
        size_t i = 0;
        for (; i < size && in_header; ++i) {
            if (++bytes > state.limit) {
                state.over = true;
                return size;
            }
            const char c = data[i];
            if (c == '\n') {
                if (line_length == 0) {
                    in_header = continue_block; // a 100 block: the real one follows
                    continue_block = false;
                    status_line = true;
                } else if (status_line) {
                    continue_block = status == "100";
                    status_line = false;
                }
                line_length = 0;
                spaces = 0;
                status.clear();
            } else if (c != '\r') {
                ++line_length;
                if (status_line) {
                    if (c == ' ') {
                        ++spaces;
                    } else if (spaces == 1 && status.size() < 4) {
                        status.push_back(c);
                    }
                }
            }
        }
        return i;
    }

    /// Where a chunked body's reader is: its lines are read a byte at a time (cpp-httplib's
    /// line reader), a chunk's bytes in reads of at most what is left of it.
    enum class Framing {
        Unknown,  ///< the header was read; whether the body is chunked is not looked at yet
        SizeLine, ///< a chunk's size in hex, any extensions, the line end
        Data,     ///< the chunk's bytes
        ChunkEnd, ///< the line after them; anything but an empty line ends the reader
        Trailer,  ///< after the zero chunk: trailer lines up to an empty one
        Done,     ///< not chunked, or the reader stops here
    };

    /// Follows the body's framing as cpp-httplib reads it; a line past its bound fails the
    /// reads from there.
    void Frame(const char* data, size_t size) {
        if (framing == Framing::Unknown) {
            framing = state.chunked ? Framing::SizeLine : Framing::Done;
        }
        for (size_t i = 0; i < size && framing != Framing::Done;) {
            if (framing == Framing::Data) {
                const u64 n = std::min<u64>(chunk_left, size - i);
                chunk_left -= n;
                i += static_cast<size_t>(n);
                if (chunk_left == 0) {
                    framing = Framing::ChunkEnd;
                }
                continue;
            }
            const char c = data[i++];
            const u64 bound = framing == Framing::Trailer ? state.limit : MaxChunkLine;
            if (framing == Framing::Trailer ? ++trailer_bytes > bound : line.size() >= bound) {
                state.framing_over = true;
                return;
            }
            if (framing != Framing::Trailer || line.size() < 2) {
                line.push_back(c); // a trailer line is kept only to see whether it is empty
            }
            if (c == '\n') {
                EndLine();
            }
        }
    }

    void EndLine() {
        const bool empty = line.size() == 2 && line[0] == '\r' && line[1] == '\n';
        switch (framing) {
        case Framing::SizeLine: {
            // The size as cpp-httplib reads it: strtoul in base 16, no digits or ULONG_MAX
            // ending its reader.
            char* end = nullptr;
            const unsigned long size = std::strtoul(line.c_str(), &end, 16);
            if (end == line.c_str() || size == ULONG_MAX) {
                framing = Framing::Done;
            } else if (size == 0) {
                framing = Framing::Trailer;
            } else {
                chunk_left = size;
                framing = Framing::Data;
            }
            break;
        }
        case Framing::ChunkEnd:
            framing = empty ? Framing::SizeLine : Framing::Done;
            break;
        case Framing::Trailer:
            // The trailer ends at an empty line, a bare line feed's as well.
            framing =
                empty || (line.size() == 1 && line[0] == '\n') ? Framing::Done : Framing::Trailer;
            break;
        default:
            break;
        }
        line.clear();
    }

    TimedStream& inner;
    HeaderBoundState& state;
    Framing framing = Framing::Unknown;
    std::string line;
    u64 chunk_left = 0;
    u64 trailer_bytes = 0;
    /// What is left to hand on of the empty line that ends the trailer.
    size_t end_left = 0;
    u64 body_bytes = 0;
    u64 bytes = 0;
    bool in_header = true;
    bool status_line = true;
    bool continue_block = false;
    u64 line_length = 0;
    int spaces = 0;
    std::string status;
    std::optional<Clock::time_point> deadline;
};

class HeaderBoundClient final : public httplib::ClientImpl {
public:
    HeaderBoundClient(const std::string& host, int port, HeaderBoundState& state_)
        : ClientImpl(host, port), state{state_} {}

private:
    bool process_socket(const Socket& socket,
                        std::function<bool(httplib::Stream&)> callback) override {
        PlainStream plain{
            socket.sock,
            {read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_}};
        HeaderBoundStream bounded{plain, state};
        return callback(bounded);
    }

    HeaderBoundState& state;
};

class HeaderBoundTlsClient final : public httplib::SSLClient {
public:
    HeaderBoundTlsClient(const std::string& host, int port, HeaderBoundState& state_)
        : SSLClient(host, port), state{state_} {}

private:
    bool process_socket(const Socket& socket,
                        std::function<bool(httplib::Stream&)> callback) override {
        if (socket.ssl == nullptr) {
            return false;
        }
        TlsStream tls{
            socket.sock,
            socket.ssl,
            {read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_}};
        HeaderBoundStream bounded{tls, state};
        return callback(bounded);
    }

    HeaderBoundState& state;
};

} // namespace

void WatchBodyFraming(httplib::Request& req, HeaderBoundState& state) {
    // cpp-httplib calls this once the header is read, before it reads the body, and reads it
    // in chunks when the first Transfer-Encoding is "chunked" in any case.
    req.response_handler = [&state](const httplib::Response& res) {
        state.chunked =
            strcasecmp(res.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
        return true;
    };
}

std::unique_ptr<httplib::ClientImpl> MakeHeaderBoundClient(bool https, const std::string& host,
                                                           int port, HeaderBoundState& state) {
    if (https) {
        return std::make_unique<HeaderBoundTlsClient>(host, port, state);
    }
    return std::make_unique<HeaderBoundClient>(host, port, state);
}

} // namespace Libraries::Http
