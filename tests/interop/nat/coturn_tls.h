#pragma once
// coturn's turnserver with a TLS listener on 127.0.0.1, its certificate made
// by the openssl tool for the test, and the application side of a TLS
// connection to it (OpenSSL 3, the server's certificate checked against that
// one file and the address 127.0.0.1). The library never sees TLS: what it
// sends is written in the clear to the TLS connection, and what the
// connection decrypts is handed back to it.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "coturn.h"
#include "loopback.h"

namespace brenvo::test::coturn {

// The ports a TLS-listening turnserver takes here: a pair from 31000-31399, the first free for UDP and
// TCP at the moment of asking; the second, which its TLS listener takes, is never handed out here.
inline std::uint16_t tls_port_pair() {
    static loopback::PortWindow window(31000, 200, 2, 1, true);
    return window.take();
}

// A self-signed certificate for 127.0.0.1 and its key, in `dir`; whether both were written.
inline bool make_certificate(const std::string& dir, std::string& cert, std::string& key) {
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                                key + " -out " + cert + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(cert) && std::filesystem::exists(key);
}

// turnserver with UDP/TCP on one port and TLS on the next, stopped when dropped.
class TlsCoturn {
public:
    explicit TlsCoturn(const std::string& turnserver, const std::vector<std::string>& extra = {}) {
        dir_ = temp_path("tls-" + std::to_string(::getpid()));
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        if (!make_certificate(dir_, cert_, key_)) {
            why_ = "openssl could not make a certificate";
            return;
        }
        for (int attempt = 0; attempt < 4 && !ready_; ++attempt) {
            child_.reset();
            port_ = tls_port_pair();
            log_ = dir_ + "/turnserver-" + std::to_string(port_) + ".log";
            std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "90", turnserver, "-n",
                                             "--lt-cred-mech", "--user", kUser + ":" + kPassword, "--realm", kRealm,
                                             "--listening-ip", "127.0.0.1", "--relay-ip", "127.0.0.1",
                                             "--listening-port", std::to_string(port_), "--tls-listening-port",
                                             std::to_string(port_ + 1), "--cert", cert_, "--pkey", key_,
                                             "--allow-loopback-peers", "--no-cli", "--no-dtls", "--log-file", "stdout",
                                             "--pidfile", dir_ + "/turnserver.pid", "--no-software-attribute",
                                             "--verbose"};
            argv.insert(argv.end(), extra.begin(), extra.end());
            child_ = std::make_unique<loopback::Child>(argv, log_);
            ready_ = wait_ready();
        }
        if (!ready_) why_ = "turnserver did not come up";
    }
    ~TlsCoturn() {
        child_.reset();
        if (!::testing::Test::HasFailure()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    TlsCoturn(const TlsCoturn&) = delete;
    TlsCoturn& operator=(const TlsCoturn&) = delete;

    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    SocketAddress tls_address() const { return SocketAddress(kLoopback, static_cast<std::uint16_t>(port_ + 1)); }
    const std::string& certificate() const { return cert_; }
    const std::string& log_path() const { return log_; }
    std::string log() const {
        std::string text;
        if (FILE* f = std::fopen(log_.c_str(), "r")) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    }

private:
    bool wait_ready() {
        for (int i = 0; i < 100; ++i) {
            if (loopback::tcp_connect(tls_address()).ok()) return true;
            if (!child_->running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return false;
    }

    std::string dir_, cert_, key_, log_, why_;
    std::uint16_t port_ = 0;
    std::unique_ptr<loopback::Child> child_;
    bool ready_ = false;
};

// The client end of one TLS connection, non-blocking once the handshake is done.
class TlsStream {
public:
    TlsStream() = default;
    TlsStream(TlsStream&& o) noexcept
        : ctx_(o.ctx_), ssl_(o.ssl_), socket_(std::move(o.socket_)), closed_(o.closed_), error_(std::move(o.error_)) {
        o.ctx_ = nullptr;
        o.ssl_ = nullptr;
    }
    TlsStream& operator=(TlsStream&& o) noexcept {
        std::swap(ctx_, o.ctx_);
        std::swap(ssl_, o.ssl_);
        std::swap(socket_, o.socket_);
        std::swap(closed_, o.closed_);
        std::swap(error_, o.error_);
        return *this;
    }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;
    ~TlsStream() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }

    // Connects and completes the handshake, checking the server against `ca_file` and 127.0.0.1.
    static TlsStream connect(const SocketAddress& to, const std::string& ca_file) {
        TlsStream s;
        s.socket_ = loopback::tcp_connect(to);
        if (!s.socket_.ok()) { s.fail("no TCP connection"); return s; }
        s.ctx_ = SSL_CTX_new(TLS_client_method());
        if (s.ctx_ == nullptr) { s.fail("SSL_CTX_new"); return s; }
        SSL_CTX_set_verify(s.ctx_, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(s.ctx_, ca_file.c_str(), nullptr) != 1) { s.fail("the certificate file"); return s; }
        s.ssl_ = SSL_new(s.ctx_);
        if (s.ssl_ == nullptr) { s.fail("SSL_new"); return s; }
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl_), to.ip().to_string().c_str());
        SSL_set_fd(s.ssl_, s.socket_.fd());
        if (SSL_connect(s.ssl_) != 1) { s.fail("handshake"); return s; }
        ::fcntl(s.socket_.fd(), F_SETFL, ::fcntl(s.socket_.fd(), F_GETFL) | O_NONBLOCK);
        return s;
    }

    bool ok() const { return ssl_ != nullptr && error_.empty() && !closed_; }
    bool closed() const { return closed_; }
    const std::string& error() const { return error_; }
    std::string protocol() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : ""; }

    bool write(ByteView bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            const int e = SSL_get_error(ssl_, n);
            if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
            pollfd p{socket_.fd(), static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            ::poll(&p, 1, 50);
        }
        return true;
    }

    // The plaintext the connection has within the wait (empty: nothing yet, or closed).
    loopback::Bytes read(int wait_ms) {
        loopback::Bytes out;
        if (!ok()) return out;
        if (SSL_pending(ssl_) == 0 && !socket_.readable(wait_ms)) return out;
        std::uint8_t buffer[16384];
        while (true) {
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n > 0) {
                out.insert(out.end(), buffer, buffer + n);
                continue;
            }
            const int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) closed_ = true;
            return out;
        }
    }

private:
    void fail(const char* what) {
        error_ = what;
        if (unsigned long e = ERR_get_error(); e != 0) {
            char text[256];
            ERR_error_string_n(e, text, sizeof text);
            error_ += std::string(": ") + text;
        }
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    loopback::Socket socket_;
    bool closed_ = false;
    std::string error_;
};

}  // namespace brenvo::test::coturn
