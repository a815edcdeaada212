// The header block is the status line and the header lines up to the first empty line, with
// any "100 Continue" block before it (cpp-httplib skips those and reads on). cpp-httplib reads
// header lines a byte at a time, so the stream sees exactly where the block ends and counts
// nothing of the body. The plain client reads through cpp-httplib's own socket stream; the TLS
// client's stream is not reachable from outside the library, so it has one of its own here,
// with the same time-outs and retries.

#include "core/libraries/network/http_header_bound.h"
#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <thread>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

namespace Libraries::Http {

namespace {

class HeaderBoundStream final : public httplib::Stream {
public:
    HeaderBoundStream(httplib::Stream& inner_, HeaderBoundState& state_)
        : inner{inner_}, state{state_} {}

    bool is_readable() const override { return inner.is_readable(); }
    bool is_writable() const override { return inner.is_writable(); }
    ssize_t read(char* ptr, size_t size) override {
        if (state.over) {
            return -1;
        }
        const ssize_t n = inner.read(ptr, size);
        if (n > 0 && in_header) {
            Count(ptr, static_cast<size_t>(n));
        }
        return state.over ? -1 : n;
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
    void Count(const char* data, size_t size) {
        for (size_t i = 0; i < size && in_header; ++i) {
            if (++bytes > state.limit) {
                state.over = true;
                return;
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
    }

    httplib::Stream& inner;
    HeaderBoundState& state;
    u64 bytes = 0;
    bool in_header = true;
    bool status_line = true;
    bool continue_block = false;
    u64 line_length = 0;
    int spaces = 0;
    std::string status;
};

class HeaderBoundClient final : public httplib::ClientImpl {
public:
    HeaderBoundClient(const std::string& host, int port, HeaderBoundState& state_)
        : ClientImpl(host, port), state{state_} {}

private:
    bool process_socket(const Socket& socket,
                        std::function<bool(httplib::Stream&)> callback) override {
        return httplib::detail::process_client_socket(
            socket.sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
            write_timeout_usec_, [&](httplib::Stream& plain) {
                HeaderBoundStream bounded{plain, state};
                return callback(bounded);
            });
    }

    HeaderBoundState& state;
};

bool WaitSocket(socket_t sock, short events, time_t sec, time_t usec) {
    pollfd fd{sock, events, 0};
    const auto ms = static_cast<int>(std::min<long long>(
        static_cast<long long>(sec) * 1000 + static_cast<long long>(usec) / 1000, INT_MAX));
    int result = 0;
    do {
        result = poll(&fd, 1, ms);
    } while (result < 0 && errno == EINTR);
    return result > 0 && (fd.revents & (events | POLLHUP | POLLERR)) != 0;
}

/// A TLS connection as a stream: reads and writes wait for the socket within the client's
/// time-outs, and a record that is not complete yet is waited for a while (at most a second).
class TlsStream final : public httplib::Stream {
public:
    TlsStream(socket_t sock_, SSL* ssl_, time_t read_sec_, time_t read_usec_, time_t write_sec_,
              time_t write_usec_)
        : sock{sock_}, ssl{ssl_}, read_sec{read_sec_}, read_usec{read_usec_},
          write_sec{write_sec_}, write_usec{write_usec_} {}

    bool is_readable() const override {
        return SSL_pending(ssl) > 0 || WaitSocket(sock, POLLIN, read_sec, read_usec);
    }
    bool is_writable() const override {
        return WaitSocket(sock, POLLOUT, write_sec, write_usec);
    }
    ssize_t read(char* ptr, size_t size) override {
        const int wanted = static_cast<int>(std::min<size_t>(size, INT_MAX));
        if (SSL_pending(ssl) == 0 && !is_readable()) {
            return -1;
        }
        int ret = SSL_read(ssl, ptr, wanted);
        for (int tries = 0; ret <= 0 && tries < 1000; ++tries) {
            if (SSL_get_error(ssl, ret) != SSL_ERROR_WANT_READ || !is_readable()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
            ret = SSL_read(ssl, ptr, wanted);
        }
        return ret;
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        const int wanted = static_cast<int>(std::min<size_t>(size, INT_MAX));
        int ret = SSL_write(ssl, ptr, wanted);
        for (int tries = 0; ret <= 0 && tries < 1000; ++tries) {
            if (SSL_get_error(ssl, ret) != SSL_ERROR_WANT_WRITE || !is_writable()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
            ret = SSL_write(ssl, ptr, wanted);
        }
        return ret;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Address(getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Address(getsockname, ip, port);
    }
    socket_t socket() const override { return sock; }

private:
    void Address(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        char host[NI_MAXHOST] = {};
        char service[NI_MAXSERV] = {};
        if (query(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof(host),
                        service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(service);
        }
    }

    socket_t sock;
    SSL* ssl;
    time_t read_sec, read_usec, write_sec, write_usec;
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
        TlsStream tls{socket.sock,      socket.ssl,        read_timeout_sec_,
                      read_timeout_usec_, write_timeout_sec_, write_timeout_usec_};
        HeaderBoundStream bounded{tls, state};
        return callback(bounded);
    }

    HeaderBoundState& state;
};

} // namespace

std::unique_ptr<httplib::ClientImpl> MakeHeaderBoundClient(bool https, const std::string& host,
                                                           int port, HeaderBoundState& state) {
    if (https) {
        return std::make_unique<HeaderBoundTlsClient>(host, port, state);
    }
    return std::make_unique<HeaderBoundClient>(host, port, state);
}

} // namespace Libraries::Http
