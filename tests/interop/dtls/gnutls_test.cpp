// GnuTLS's gnutls-cli and gnutls-serv over loopback UDP as a second DTLS-SRTP peer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/hex.h"
#include "dtls/support.h"

namespace brenvo::dtls {
namespace {

using test::Bytes;

// A child process with its stdout (and stderr) read through a pipe; killed when dropped.
class Child {
public:
    // Opens two pipes before forking: the parent keeps the read end of `out` and the write end of
    // `in`, and the child gets the opposite ends as its standard streams. If either pipe call
    // fails, `pid_` stays -1, so the destructor has nothing to kill or wait for.
    explicit Child(const std::vector<std::string>& argv) {
        int out[2];
        int in[2];
        if (pipe(out) != 0 || pipe(in) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Standard output and standard error share one pipe, so `output()` holds a tool's
            // error text too, and the assertions below can print it.
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            ::close(out[0]);
            ::close(in[1]);
            // `execvp` wants a null-terminated array of mutable pointers. They borrow the strings
            // in `argv`, which stay alive in the child's own copy of the memory until the exec
            // replaces it.
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached just when `execvp` fails. `_exit` skips the exit handlers and the buffered
            // output the child inherited from the test process, which would otherwise run or print
            // twice.
            _exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1];  // kept open: gnutls-cli ends at end of input
        // Non-blocking, so that `output()` returns as soon as the pipe is empty instead of
        // stalling the handshake loop that calls it.
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        if (pid_ > 0) {
            // The check for a positive pid matters, because `kill` with -1 would signal every
            // process the user may signal. Waiting after SIGTERM reaps the child, so no zombie
            // stays behind.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Appends whatever the child has written since the last call and returns all of it so far. The
    // loop ends on end of file (0) or an empty pipe (-1). Calling it regularly also keeps the pipe
    // from filling up, which would block the child in its write.
    const std::string& output() {
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(out_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
        return text_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string text_;
};

// A loopback UDP socket with one current peer, which is either set beforehand or taken from the
// sender of the latest datagram. The server test relies on the second way, since gnutls-cli picks
// its own port.
class Udp {
public:
    Udp() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in `a` is still zero, so the kernel picks a free one; `getsockname` then reads
        // it back into the same structure.
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Udp() { ::close(fd_); }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;
    std::uint16_t port() const { return port_; }
    void set_peer(std::uint16_t port) {
        peer_ = sockaddr_in{};
        peer_.sin_family = AF_INET;
        peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer_.sin_port = htons(port);
        have_peer_ = true;
    }
    bool has_peer() const { return have_peer_; }
    void send(const Bytes& d) {
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    }
    // Gives nullopt on a timeout or an error. The buffer is larger than the biggest UDP payload,
    // so no datagram is cut short.
    std::optional<Bytes> receive(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        Bytes buf(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        peer_ = from;
        have_peer_ = true;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    sockaddr_in peer_{};
    bool have_peer_ = false;
};

// SEC1 ECPrivateKey { 1, d, [0] prime256v1, [1] public point } in DER.
Bytes ec_private_key_der(const DtlsPrivateKey& key) {
    // `fields` collects the body of the outer SEQUENCE (0x30) in order, starting with the version,
    // whose integer 1 encodes as 02 01 01. The curve OID and the public point are built in buffers
    // of their own because the explicit tags 0xA0 and 0xA1 wrap a complete inner element.
    Bytes fields, curve, oid, bits, pub, out;
    EXPECT_TRUE(der_write_integer(fields, Bytes{1}));
    EXPECT_TRUE(der_write_tlv(fields, 0x04, key.scalar.view()));
    EXPECT_TRUE(der_write_tlv(oid, 0x06, kOidPrime256v1));
    EXPECT_TRUE(der_write_tlv(fields, 0xA0, oid));
    EXPECT_TRUE(der_write_bit_string(bits, key.public_point));
    EXPECT_TRUE(der_write_tlv(fields, 0xA1, bits));
    EXPECT_TRUE(der_write_tlv(out, 0x30, fields));
    return out;
}

// A monotonic clock, so a change of the system time can't fire or hold back the endpoint's timers.
Instant clock_now() {
    return Instant::from_nanos(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count()));
}

// The shell's `command -v` exits with 0 when it finds the name, so nothing of the tool itself is
// run.
bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " > /dev/null 2>&1").c_str()) == 0;
}

class Gnutls : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_tool("gnutls-cli") || !have_tool("gnutls-serv")) GTEST_SKIP() << "gnutls-cli/gnutls-serv missing";
        // Despite its name this is a file name prefix, to which ".crt" and ".key" are added. The
        // process id keeps test processes running side by side from overwriting each other's
        // files.
        dir_ = ::testing::TempDir() + "brenvo-gnutls-" + std::to_string(::getpid());
        std::ofstream(dir_ + ".crt", std::ios::binary)
            .write(reinterpret_cast<const char*>(peer.certificate.data()), static_cast<std::streamsize>(peer.certificate.size()));
        const Bytes key = ec_private_key_der(peer.key);
        std::ofstream(dir_ + ".key", std::ios::binary)
            .write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
    }
    void TearDown() override {
        std::remove((dir_ + ".crt").c_str());
        std::remove((dir_ + ".key").c_str());
    }

    // Builds an endpoint that is ready to shake hands: role 0 is the client, role 1 the server. It
    // is configured with the fingerprint of `peer`, the identity SetUp writes to disk for the
    // GnuTLS tool. The 100 ms first timeout leaves room for several resends within the five
    // seconds of `drive`.
    DtlsEndpoint endpoint(std::uint8_t role, std::vector<std::uint16_t> profiles) {
        DtlsConfig config = default_config(role, ours.key.clone(), ours.certificate, {peer.fingerprint});
        config.srtp_profiles = std::move(profiles);
        config.initial_timeout = Duration::from_millis(100);
        auto checked = validate_config(std::move(config));
        EXPECT_TRUE(checked.has_value());
        DtlsEndpoint ep = new_endpoint(std::move(checked.value()));
        test::SeededRandom random("gnutls");
        EXPECT_TRUE(prepare_handshake(ep, std::ref(random)).has_value());
        return ep;
    }

    // Runs the endpoint over the socket until done() or five seconds pass.
    template <typename Done>
    void drive(DtlsEndpoint& ep, Udp& udp, Child& child, Done done, std::vector<DtlsEvent>& events) {
        // Running out of time is no failure here: the loop just ends, and the caller must assert
        // the state it wanted. Each turn waits at most 20 ms for a datagram, so timers still run
        // while the peer is silent.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < limit && !done()) {
            if (auto d = udp.receive(20)) handle_datagram(ep, *d, clock_now());
            handle_timeout(ep, clock_now());
            while (auto d = poll_transmit(ep)) {
                if (udp.has_peer()) udp.send(*d);
            }
            while (auto e = poll_event(ep)) events.push_back(std::move(*e));
            (void)child.output();
        }
    }

    test::Identity ours = test::make_identity("brenvo-gnutls");
    test::Identity peer = test::make_identity("gnutls-peer");
    std::string dir_;
};

struct Profile {
    std::uint16_t number;
    const char* gnutls_name;
};
// The profiles both ends know: this GnuTLS (3.7) has no names for the AEAD profiles.
constexpr Profile kProfiles[] = {
    {1, "SRTP_AES128_CM_HMAC_SHA1_80"},
    {2, "SRTP_AES128_CM_HMAC_SHA1_32"},
};

TEST_F(Gnutls, CliAgainstOurServerExportsTheSameKeys) {
    for (const Profile& p : kProfiles) {
        SCOPED_TRACE(p.gnutls_name);
        Udp udp;
        DtlsEndpoint ep = endpoint(1, {p.number});
        // Two 16-byte AES-128 keys and two 14-byte salts: 2 * 16 + 2 * 14 = 60, the same for both
        // profiles in the table.
        const std::size_t export_size = 60;
        Child cli({"gnutls-cli", "--udp", "--insecure", "--x509fmtder", "--x509certfile=" + dir_ + ".crt",
                   "--x509keyfile=" + dir_ + ".key", std::string("--srtp-profiles=") + p.gnutls_name,
                   "--keymatexport=EXTRACTOR-dtls_srtp", "--keymatexportsize=" + std::to_string(export_size),
                   "-p", std::to_string(udp.port()), "127.0.0.1"});
        std::vector<DtlsEvent> events;
        // Waits for the newline after "Key material" as well, because a read from the pipe can end
        // in the middle of the line and leave half of the hex digits.
        drive(ep, udp, cli,
              [&] { return state(ep) != DtlsState::Handshaking && cli.output().find("Key material") != std::string::npos &&
                           cli.output().find('\n', cli.output().find("Key material")) != std::string::npos; },
              events);
        ASSERT_EQ(state(ep), DtlsState::Connected) << cli.output();
        ASSERT_FALSE(events.empty());
        const auto& keys = events.front().keys;
        EXPECT_EQ(keys.profile, p.number);
        Bytes ours_export;
        // Client key, server key, client salt, server salt is the order in which DTLS-SRTP cuts up
        // the exporter's output, so joining the parts again gives the block gnutls-cli prints.
        for (const SecretBytes* part : {&keys.client_key, &keys.server_key, &keys.client_salt, &keys.server_salt}) {
            ours_export.insert(ours_export.end(), part->view().begin(), part->view().end());
        }
        const std::string& out = cli.output();
        const std::size_t at = out.find("Key material");
        ASSERT_NE(at, std::string::npos) << out;
        std::string line = out.substr(at, out.find('\n', at) - at);
        // The hex digits are what follows the last space of the line; lower-casing them makes the
        // comparison independent of the case the tool prints.
        std::string hex_part = line.substr(line.find_last_of(' ') + 1);
        EXPECT_EQ(ascii::to_lower(hex_part), hex_lower(ours_export)) << line;
    }
}

TEST_F(Gnutls, OurClientAgainstServEchoes) {
    // A free port for the server: bound by the kernel's choice, then released.
    const std::uint16_t port = Udp().port();
    Udp udp;
    // The client speaks first, so there is no datagram yet to learn the peer from.
    udp.set_peer(port);
    Child serv({"gnutls-serv", "--udp", "--echo", "--x509fmtder", "--x509certfile=" + dir_ + ".crt",
                "--x509keyfile=" + dir_ + ".key", "--srtp-profiles=SRTP_AES128_CM_HMAC_SHA1_32",
                "-p", std::to_string(port)});
    // Four profiles are offered but the server is started with just one, so the handshake has to
    // settle on number 2.
    DtlsEndpoint ep = endpoint(0, {8, 7, 1, 2});
    std::vector<DtlsEvent> events;
    // A first flight sent before gnutls-serv has bound its port is lost; the timer run by `drive`
    // sends it again.
    ASSERT_TRUE(connect(ep, clock_now()).has_value());
    drive(ep, udp, serv, [&] { return state(ep) != DtlsState::Handshaking; }, events);
    ASSERT_EQ(state(ep), DtlsState::Connected) << serv.output();
    EXPECT_EQ(events.front().keys.profile, 2);
    ASSERT_TRUE(send_record(ep, true, kApplicationData, as_bytes("ping\n")).has_value());
    flush_datagram(ep);
    // The handshake has already left one event in `events`, so a size of 2 means something more
    // arrived, which is checked to be the echo.
    drive(ep, udp, serv,
          [&] { return events.size() >= 2; }, events);
    ASSERT_GE(events.size(), 2u) << serv.output();
    EXPECT_EQ(events[1].kind, DtlsEvent::Kind::ApplicationData);
    EXPECT_EQ(std::string(events[1].data.begin(), events[1].data.end()), "ping\n");
}

}  // namespace
}  // namespace brenvo::dtls
