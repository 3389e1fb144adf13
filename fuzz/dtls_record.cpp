// Arbitrary datagrams into a DTLS endpoint at each stage of a real handshake, in
// both roles. The first byte picks the stage; the rest is a list of datagrams,
// each a 2-byte big-endian length and its bytes. Beyond not crashing: a Failed or
// Closed endpoint sends nothing more, and no datagram exceeds the MTU unless it
// carries a single record.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "../tests/dtls/certificate_maker.h"
#include "dtls/handshake/endpoint.h"

namespace {

using namespace brenvo;
using namespace brenvo::dtls;
using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Identity {
    DtlsPrivateKey key;
    Bytes certificate;
};

const Identity& identity(int which) {
    static const Identity ids[2] = {
        [] {
            auto key = test::key_from_label("fuzz-client");
            auto cert = test::self_signed_certificate(key, "client");
            return Identity{std::move(key), std::move(cert)};
        }(),
        [] {
            auto key = test::key_from_label("fuzz-server");
            auto cert = test::self_signed_certificate(key, "server");
            return Identity{std::move(key), std::move(cert)};
        }(),
    };
    return ids[which];
}

DtlsEndpoint make(std::uint8_t role, bool cookie) {
    const Identity& self = identity(role);
    const Identity& peer = identity(1 - role);
    DtlsConfig config = default_config(role, self.key.clone(), self.certificate, {certificate_fingerprint(peer.certificate)});
    config.cookie_exchange = cookie;
    config.mtu = 600;
    auto checked = validate_config(std::move(config));
    check(checked.has_value());
    DtlsEndpoint ep = new_endpoint(std::move(checked.value()));
    std::uint64_t counter = role * 1000;
    auto random = [&counter](std::span<std::uint8_t, 32> out) {
        const auto d = digest::sha256(as_bytes(std::to_string(counter++)));
        std::copy(d.begin(), d.end(), out.begin());
    };
    check(prepare_handshake(ep, random).has_value());
    return ep;
}

void deliver(DtlsEndpoint& from, DtlsEndpoint& to, Instant now) {
    while (auto d = poll_transmit(from)) handle_datagram(to, *d, now);
}

bool single_record(const Bytes& d) {
    return d.size() >= 13 && static_cast<std::size_t>((d[11] << 8) | d[12]) + 13 == d.size();
}

// The endpoint a stage fuzzes, reached once per process by a real handshake and
// cloned for each input.
DtlsEndpoint reach(std::uint8_t stage, bool cookie, Instant now) {
    DtlsEndpoint client = make(0, cookie);
    DtlsEndpoint server = make(1, cookie);
    check(connect(client, now).has_value());
    // Alternating deliveries, client first: 1 gives the server the ClientHello, 2 the
    // client the server's flight, 3 the server the client's flight (server connected),
    // 4 the client the server's last flight (client connected). A cookie exchange
    // takes two more deliveries at the start.
    struct Stage {
        int deliveries;
        bool server;
    };
    const Stage stages[8] = {{0, false}, {0, true}, {1, true}, {2, false}, {3, true}, {4, false}, {2, true}, {3, false}};
    const Stage st = stages[stage];
    const int total = st.deliveries + (cookie && st.deliveries > 0 ? 2 : 0);
    for (int i = 0; i < total; ++i) {
        if (i % 2 == 0) {
            deliver(client, server, now);
        } else {
            deliver(server, client, now);
        }
    }
    DtlsEndpoint& target = st.server ? server : client;
    while (poll_transmit(target)) {
    }
    return std::move(target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t stage = data[0] % 8;
    const bool cookie = (data[0] & 0x80) != 0;
    Instant now = Instant::from_millis(1000);
    static std::optional<DtlsEndpoint> reached[8][2];
    std::optional<DtlsEndpoint>& start = reached[stage][cookie ? 1 : 0];
    if (!start) start.emplace(reach(stage, cookie, now));
    auto cloned = clone_endpoint(*start);
    check(cloned.has_value());
    DtlsEndpoint& target = *cloned;

    std::size_t pos = 1;
    while (pos + 2 <= size) {
        const std::size_t len = std::min<std::size_t>((data[pos] << 8) | data[pos + 1], size - pos - 2);
        pos += 2;
        const bool final_before = state(target) == DtlsState::Failed || state(target) == DtlsState::Closed;
        handle_datagram(target, ByteView(data + pos, len), now);
        pos += len;
        now = now.saturating_add(Duration::from_millis(700));
        handle_timeout(target, now);
        while (auto d = poll_transmit(target)) {
            check(!final_before);
            check(d->size() <= 600 || single_record(*d));
        }
        while (poll_event(target)) {
        }
    }
    return 0;
}
