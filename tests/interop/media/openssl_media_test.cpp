// openssl s_client as the DTLS-SRTP far end of a call's media over loopback UDP:
// the SRTP keys our media installs equal the keying material openssl exports with
// EXTRACTOR-dtls_srtp, and a far certificate that matches no a=fingerprint never keys.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/hex.h"
#include "interop/command.h"
#include "temp_path.h"
#include "udp_media.h"

namespace brenvo::call_media::interop {
namespace {

const std::string kOpenssl = BRENVO_OPENSSL;

struct ServerFiles {
    std::string key, cert, fingerprint;
};

std::optional<ServerFiles> server_files() {
    ServerFiles f{brenvo::test::temp_path("media_dtls_key.pem"), brenvo::test::temp_path("media_dtls_cert.pem"), {}};
    const std::string make = kOpenssl + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                             f.key + " -out " + f.cert + " -subj /CN=far -days 2 2>/dev/null";
    if (std::system(make.c_str()) != 0) return std::nullopt;
    std::string out = brenvo::test::run_output(kOpenssl + " x509 -in " + f.cert + " -noout -fingerprint -sha256");
    const auto eq = out.find('=');
    if (eq == std::string::npos) return std::nullopt;
    f.fingerprint = "sha-256 " + out.substr(eq + 1);
    while (!f.fingerprint.empty() && (f.fingerprint.back() == '\n' || f.fingerprint.back() == '\r')) {
        f.fingerprint.pop_back();
    }
    return f;
}

// Runs our media as the DTLS server and openssl s_client as the client, behind a UDP
// bridge so that the client's datagrams come from the media's far address.
struct Outcome {
    bool secured = false;
    bool failed = false;
    Bytes local_key, local_salt, remote_key, remote_salt;
    std::string client_log;
};

Outcome run(const ServerFiles& files, const std::string& expected_fingerprint) {
    lb::Socket bridge = lb::udp_socket();
    const std::string log = brenvo::test::temp_path("media_s_client.log");
    const UdpIdentity id = udp_identity("openssl-peer");
    UdpEnd ours;
    UdpLink link;
    endpoint::IdentifierGenerator g{};
    MediaBuild c;
    c.remote = bridge.local();
    c.local_address = ours.address();
    c.now = link.now;
    DtlsSetup d;
    d.identity = id.shared;
    d.remote_fingerprints = {expected_fingerprint};
    d.local_setup = "passive";
    d.remote_setup = "actpass";
    d.local_is_answer = true;
    d.suites = std::vector<srtp::SrtpSuite>{srtp::SrtpSuite::AesCm80};
    c.dtls = std::move(d);
    auto built = build(std::move(c), g);
    EXPECT_TRUE(built);
    Outcome o;
    if (!built) return o;
    ours.media = *built;
    // Its stdin at end of file: it closes once connected and flushes what it printed.
    lb::Child client({"/bin/sh", "-c",
                      "exec " + kOpenssl + " s_client -dtls1_2 -connect " + bridge.local().to_string() + " -cert " +
                          files.cert + " -key " + files.key +
                          " -use_srtp SRTP_AES128_CM_SHA1_80 -keymatexport EXTRACTOR-dtls_srtp -keymatexportlen 60"
                          " < /dev/null"},
                     log);
    std::optional<SocketAddress> client_address;
    // Forwards what waits on the bridge: from our media to the client, from the client to our media.
    auto bridge_step = [&](int wait_ms) {
        for (int k = 0; k < 16 && bridge.readable(k == 0 ? wait_ms : 0); ++k) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            Bytes buf(4096);
            const ssize_t n = ::recvfrom(bridge.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) break;
            buf.resize(static_cast<std::size_t>(n));
            const SocketAddress source = lb::from_sockaddr(from);
            if (source == ours.address()) {
                if (client_address) lb::send_to(bridge, *client_address, buf);
            } else {
                client_address = source;
                lb::send_to(bridge, ours.address(), buf);
            }
        }
    };
    for (int i = 0; i < 1000 && !o.secured && !o.failed; ++i) {
        while (auto out = poll_transmit(*ours.media, link.now)) link.send(ours, *out);
        bridge_step(5);
        link.drain(ours, 5);
        poll_timers(*ours.media, link.now);
        link.now = link.now.saturating_add(Duration::from_millis(10));
        for (const auto& e : ours.media->outbox) {
            o.secured = o.secured || e.holds<MediaEvent::Secured>();
            o.failed = o.failed || e.holds<MediaEvent::Failed>();
        }
    }
    if (o.secured) {
        const auto& session = std::get<srtp::SrtpSession>(ours.media->stream.srtp);
        const ByteView lk = session.outbound.keys->master.key.view(), ls = session.outbound.keys->master.salt.view();
        const ByteView rk = session.inbound.context.keys->master.key.view();
        const ByteView rs = session.inbound.context.keys->master.salt.view();
        o.local_key.assign(lk.begin(), lk.end());
        o.local_salt.assign(ls.begin(), ls.end());
        o.remote_key.assign(rk.begin(), rk.end());
        o.remote_salt.assign(rs.begin(), rs.end());
    }
    for (int i = 0; i < 500 && client.running(); ++i) {  // it quits at once; a loaded machine may take seconds
        while (auto out = poll_transmit(*ours.media, link.now)) link.send(ours, *out);
        bridge_step(20);
        link.drain(ours, 0);
    }
    client.stop();
    std::ifstream in(log);
    o.client_log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return o;
}

TEST(OpensslMedia, KeysEqualTheExportedKeyingMaterial) {
    if (kOpenssl.empty()) GTEST_SKIP() << "the openssl tool is not installed";
    auto files = server_files();
    ASSERT_TRUE(files);
    const Outcome o = run(*files, files->fingerprint);
    ASSERT_TRUE(o.secured) << o.client_log;
    const auto at = o.client_log.find("Keying material: ");
    ASSERT_NE(at, std::string::npos) << o.client_log;
    auto material = hex_decode(o.client_log.substr(at + 17, 120));
    ASSERT_TRUE(material && material->size() == 60) << o.client_log;
    // client key, server key, client salt, server salt; this end is the server.
    const Bytes& m = *material;
    EXPECT_EQ(o.remote_key, Bytes(m.begin(), m.begin() + 16));
    EXPECT_EQ(o.local_key, Bytes(m.begin() + 16, m.begin() + 32));
    EXPECT_EQ(o.remote_salt, Bytes(m.begin() + 32, m.begin() + 46));
    EXPECT_EQ(o.local_salt, Bytes(m.begin() + 46, m.begin() + 60));
}

TEST(OpensslMedia, WrongFingerprintNeverKeys) {
    if (kOpenssl.empty()) GTEST_SKIP() << "the openssl tool is not installed";
    auto files = server_files();
    ASSERT_TRUE(files);
    const Outcome o = run(*files, udp_identity("someone-else").fingerprint);
    EXPECT_FALSE(o.secured);
    EXPECT_TRUE(o.failed);
}

}  // namespace
}  // namespace brenvo::call_media::interop
