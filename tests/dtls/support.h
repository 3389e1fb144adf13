/*
 * Builds the pieces for endpoint tests in the order they are needed: an identity from a label, an
 * endpoint from an identity and a seed, then functions that carry its output. Endpoints do no I/O
 * here; they are moved along by polling datagrams out and handing them to handle_datagram, which
 * pump does for a pair.
 */
#pragma once
// Test helpers: self-signed P-256 certificates assembled from the DER writers, a
// seeded random source, and endpoints paired over an in-memory link.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "dtls/handshake/endpoint.h"
#include "certificate_maker.h"

namespace brenvo::dtls::test {

using Bytes = std::vector<std::uint8_t>;

// Counter-mode bytes from a seed: reproducible randoms for a test.
class SeededRandom {
public:
    explicit SeededRandom(std::string seed) : seed_(std::move(seed)) {}
    void operator()(std::span<std::uint8_t, 32> out) {
        // The counter goes into the hash, so successive calls hash "c/0", "c/1" and so on, and
        // equal seeds repeat the same sequence.
        const auto d = digest::sha256(as_bytes(seed_ + "/" + std::to_string(counter_++)));
        std::copy(d.begin(), d.end(), out.begin());
    }

private:
    std::string seed_;
    std::uint64_t counter_ = 0;
};

struct Identity {
    DtlsPrivateKey key;
    Bytes certificate;
    CertificateFingerprint fingerprint;
};

inline Identity make_identity(const std::string& label) {
    Identity id{key_from_label(label), {}, {}};
    id.certificate = self_signed_certificate(id.key, label);
    // A failed expectation marks the test as failed but lets the helper carry on.
    EXPECT_FALSE(id.certificate.empty());
    id.fingerprint = certificate_fingerprint(id.certificate);
    return id;
}

inline DtlsEndpoint make_endpoint(std::uint8_t role, const Identity& self, std::vector<CertificateFingerprint> peer,
                                  const std::string& seed, void (*adjust)(DtlsConfig&) = nullptr) {
    // The key is cloned, so one identity can serve several endpoints.
    DtlsConfig config = default_config(role, self.key.clone(), self.certificate, std::move(peer));
    // Changes are made before validation, so an adjusted configuration has to pass the same
    // checks.
    if (adjust) adjust(config);
    auto checked = validate_config(std::move(config));
    EXPECT_TRUE(checked.has_value());
    DtlsEndpoint ep = new_endpoint(std::move(checked.value()));
    SeededRandom random(seed);
    // Passed by reference to keep one counter. The generator dies when this function returns, so
    // the endpoint must not hold on to it.
    EXPECT_TRUE(prepare_handshake(ep, std::ref(random)).has_value());
    return ep;
}

// Empties the transmit queue, so a second call returns just what was produced in between.
inline std::vector<Bytes> drain(DtlsEndpoint& ep) {
    std::vector<Bytes> out;
    while (auto d = poll_transmit(ep)) out.push_back(std::move(*d));
    return out;
}

inline std::vector<DtlsEvent> events(DtlsEndpoint& ep) {
    std::vector<DtlsEvent> out;
    while (auto e = poll_event(ep)) out.push_back(std::move(*e));
    return out;
}

// Moves every queued datagram between the two until both are quiet.
inline void pump(DtlsEndpoint& a, DtlsEndpoint& b, Instant now, int rounds = 20) {
    // The round limit keeps two endpoints that go on answering each other from hanging the test.
    // Reaching it is not reported, so callers must check the resulting state.
    for (int i = 0; i < rounds; ++i) {
        auto from_a = drain(a);
        // Both sides are drained before either receives anything, so replies wait for the next
        // round. The time passed in stays the same throughout.
        auto from_b = drain(b);
        if (from_a.empty() && from_b.empty()) return;
        for (const auto& d : from_a) handle_datagram(b, d, now);
        for (const auto& d : from_b) handle_datagram(a, d, now);
    }
}

}  // namespace brenvo::dtls::test
