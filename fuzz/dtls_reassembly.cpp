// Arbitrary handshake fragments through reassembly and every message reader, and
// the same bytes as one handshake record into a client and a server endpoint. The
// first byte picks the limits and the epoch. Beyond not crashing: the reassembly's
// bookkeeping (buffered bytes, one entry per message_seq, sorted disjoint ranges
// within the limits) holds after every fragment.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// Recomputes the bookkeeping from the pending messages and compares it with what the reassembly
// recorded. It is run after each insert and again after each message taken out, since both change
// the buffered count.
void check_invariants(const HandshakeReassembly& r) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < r.pending.size(); ++i) {
        const PendingMessage& m = r.pending[i];
        // A message counts with its whole body size, even when its ranges cover only part of it.
        total += m.body.size();
        check(m.body.size() <= r.max_message);
        check(m.ranges.size() <= r.max_ranges);
        // The first comparison keeps the subtraction from going below zero. With next_expected 5
        // and a window of 3, only 5, 6 and 7 may be pending.
        check(m.message_seq >= r.next_expected && m.message_seq - r.next_expected < r.window);
        for (std::size_t j = 0; j < m.ranges.size(); ++j) {
            // An empty message holds the one empty range [0, 0).
            check((m.ranges[j].first < m.ranges[j].second || m.body.empty()) && m.ranges[j].second <= m.body.size());
            // The comparison is strict, so ranges that touch must already be merged: [0, 4) and
            // [4, 8) side by side would abort, [0, 8) passes.
            if (j > 0) check(m.ranges[j - 1].second < m.ranges[j].first);
        }
        for (std::size_t k = i + 1; k < r.pending.size(); ++k) check(r.pending[k].message_seq != m.message_seq);
    }
    check(total == r.buffered);
    check(r.buffered <= r.budget);
}

// Hands the body to the parser for its type and drops the result, since only the parsing itself is
// under test. Types without a case go to parse_empty.
void read_message(const CompleteMessage& m) {
    switch (m.type) {
        case kClientHello: (void)parse_client_hello(m.body); break;
        case kServerHello: (void)parse_server_hello(m.body); break;
        case kHelloVerifyRequest: (void)parse_hello_verify_request(m.body); break;
        case kCertificate:
            if (auto certs = parse_certificate(m.body)) {
                for (const auto& c : *certs) (void)read_peer_key(c);
            }
            break;
        case kServerKeyExchange: (void)parse_server_key_exchange(m.body); break;
        case kCertificateRequest: (void)parse_certificate_request(m.body); break;
        case kCertificateVerify: (void)parse_certificate_verify(m.body); break;
        case kClientKeyExchange: (void)parse_client_key_exchange(m.body); break;
        case kFinished: (void)parse_finished(m.body); break;
        default: (void)parse_empty(m.body); break;
    }
}

// Both roles use one key and certificate, and each endpoint is configured to accept that
// certificate's fingerprint. The random bytes are hashes of r0, r1 and so on, starting over on
// each call, so a saved input replays the same way.
DtlsEndpoint make(std::uint8_t role) {
    static const DtlsPrivateKey key = test::key_from_label("fuzz-reassembly");
    static const Bytes cert = test::self_signed_certificate(key, "reassembly");
    DtlsConfig config = default_config(role, key.clone(), cert, {certificate_fingerprint(cert)});
    config.cookie_exchange = false;
    auto checked = validate_config(std::move(config));
    check(checked.has_value());
    DtlsEndpoint ep = new_endpoint(std::move(checked.value()));
    std::uint64_t counter = 0;
    auto random = [&counter](std::span<std::uint8_t, 32> out) {
        const auto d = digest::sha256(as_bytes("r" + std::to_string(counter++)));
        std::copy(d.begin(), d.end(), out.begin());
    };
    check(prepare_handshake(ep, random).has_value());
    return ep;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t selector = data[0];
    const ByteView input(data + 1, size - 1);

    HandshakeReassembly r;
    // The small limits bring refusals within reach of short inputs: two bodies of 300 bytes
    // already use up the budget of 600, before the window of 3 is full.
    if (selector & 1) {
        r.max_message = 300;
        r.max_ranges = 3;
        r.budget = 600;
        r.window = 3;
    }
    ByteView rest = input;
    while (auto fragment = read_fragment(rest)) {
        (void)reassembly_insert(r, *fragment);
        check_invariants(r);
        // One fragment can fill the gap that held back later messages, so everything now complete
        // is taken out before the next insert.
        while (auto m = next_complete_message(r)) {
            read_message(*m);
            check_invariants(r);
        }
    }
    ByteView extensions = input;
    (void)parse_extensions(extensions);

    // The selector's bits are split three ways. For 7, bit 0 sets the small limits, bit 1 gives
    // epoch 1, and the remaining bits pass 1 to handle_handshake_record.
    const std::uint16_t epoch = (selector & 2) ? 1 : 0;
    // Both endpoints are prepared (the client connected) once per process and cloned
    // for each input.
    static DtlsEndpoint prepared[2] = {
        [] {
            DtlsEndpoint client = make(0);
            check(connect(client, Instant{}).has_value());
            return client;
        }(),
        make(1),
    };
    for (std::uint8_t role : {std::uint8_t{0}, std::uint8_t{1}}) {
        // Work is done on a clone, so what one input does to an endpoint cannot carry over into
        // the next.
        auto cloned = clone_endpoint(prepared[role]);
        check(cloned.has_value());
        DtlsEndpoint& ep = *cloned;
        handle_handshake_record(ep, epoch, selector >> 2, input, Instant::from_millis(5000));
        // The endpoint's own reassembly, with the limits from its configuration, must keep the
        // same rules as the bare one above.
        check_invariants(ep.reassembly);
        while (poll_transmit(ep)) {
        }
    }
    return 0;
}
