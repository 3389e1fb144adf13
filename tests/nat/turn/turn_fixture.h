/*
 * Plays the server side of a TURN exchange by hand, with no socket and no real clock. A test
 * drains the messages the client has queued, parses each one as a server would, builds an answer
 * from that request and passes it back through receive along with a chosen time. Transaction ids
 * come from outside the client, so top_up has to keep it supplied between exchanges. The answers
 * are signed with a key computed here and not taken from the client, so a wrong derivation in the
 * client shows up as a failure.
 */
#pragma once
// Shared by the TURN tests: a client fed ids from a seeded generator, and a
// scripted server whose answers come from our STUN builder.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crypto/md5.h"
#include "nat/stun/integrity.h"
#include "nat/stun/message.h"
#include "nat/turn/client.h"

namespace brenvo::turn::test {

using Bytes = std::vector<std::uint8_t>;
using stun::StunAttributeType;

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The parse result is dereferenced directly, so the text has to be a valid address literal.
inline SocketAddress addr(std::string_view text) { return *SocketAddress::parse(text); }
inline Instant at_ms(std::uint64_t ms) { return Instant::from_millis(ms); }

// Network byte order, most significant byte first: 600 is 0x258 and becomes 00 00 02 58.
inline std::array<std::uint8_t, 4> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

inline const std::string kUser = "alice";
inline const std::string kPass = "s3cret";
inline const std::string kRealm = "example.org";

// A request the client sent, as the server reads it.
struct Seen {
    // The view points into this buffer, so the two have to stay together. Moving a Seen carries
    // the heap block along, while a copy's view still refers to the bytes of the original.
    Bytes bytes;
    stun::StunView view;
    std::uint16_t method() const { return view.method; }
    // Copies the value out, so the result does not depend on this Seen. An absent attribute gives
    // nullopt, and one of zero length gives an empty vector.
    std::optional<Bytes> attr(StunAttributeType t) const {
        auto a = stun::find_attribute(view, t);
        if (!a) return std::nullopt;
        return Bytes(a->value.begin(), a->value.end());
    }
};

// A message the client sent, parsed as the server reads it.
inline Seen seen(const Bytes& bytes) {
    // The copy inside s is parsed, not the argument, so the view refers to storage that is
    // returned with it.
    Seen s{bytes, {}};
    auto v = stun::parse(s.bytes);
    EXPECT_TRUE(v) << "a malformed message went to the server";
    if (v) s.view = v.value();
    return s;
}

// A message as a server writes it on a stream: padded to a multiple of four.
inline Bytes framed(Bytes message) {
    while (message.size() % 4 != 0) message.push_back(0);
    // A message of 5 bytes gains three zeros and leaves as 8, while an empty one stays empty.
    return message;
}

// The client with a seeded id source, and a scripted server answering with
// messages built by our STUN builder.
class TurnFixture : public ::testing::Test {
protected:
    // The body runs after all members are built, so rng is already seeded when top_up draws from
    // it.
    explicit TurnFixture() : client(settings()) { top_up(); }

    static TurnSettings settings() {
        TurnSettings s;
        s.credentials = new_credentials(to_bytes(kUser), to_bytes(kPass));
        return s;
    }

    // The ids held by the old client go with it, hence the refill. The generator is not reseeded,
    // so the new ids continue the sequence.
    void reset(TurnSettings s) {
        client = TurnClient(std::move(s));
        top_up();
    }

    // Stops once the client wants no more ids, which relies on each one taken lowering the number
    // wanted.
    void top_up() {
        while (transaction_ids_wanted(client) > 0) {
            stun::TransactionId id{};
            for (auto& b : id) b = static_cast<std::uint8_t>(rng());
            take_transaction_id(client, id);
        }
    }

    std::vector<Seen> drain() {
        std::vector<Seen> out;
        while (auto m = poll_transmit(client)) {
            Seen s{std::move(*m), {}};
            auto v = stun::parse(s.bytes);
            EXPECT_TRUE(v) << "client sent a malformed message";
            if (v) s.view = v.value();
            out.push_back(std::move(s));
        }
        // Views borrow the bytes: fix them up after the vector stopped moving.
        for (auto& s : out) s.view.bytes = s.bytes;
        return out;
    }

    // For steps that must produce exactly one message. With none, the failure is recorded and an
    // empty Seen is returned, so front is not called on an empty vector.
    Seen one() {
        auto sent = drain();
        EXPECT_EQ(sent.size(), 1u);
        if (sent.empty()) return {};
        return std::move(sent.front());
    }

    std::vector<TurnEvent> events() {
        std::vector<TurnEvent> out;
        while (auto e = poll_event(client)) out.push_back(*e);
        return out;
    }

    stun::LongTermKey key() const {
        // Independent of the client's derivation: MD5 of "user:realm:pass".
        stun::LongTermKey k;
        // The joined string is a temporary that lives until the end of this statement, so the view
        // must not be kept beyond it.
        const auto d = digest::md5(stun_bytes(kUser + ":" + kRealm + ":" + kPass));
        std::copy(d.begin(), d.end(), k.key.begin());
        return k;
    }
    static ByteView stun_bytes(const std::string& s) { return as_bytes(s); }

    // The server's answer; signed with the long-term key when `sign`.
    Bytes answer(const Seen& req, stun::StunClass cls, const std::function<void(stun::StunMessage&)>& body, bool sign) {
        // Method and transaction id are copied from the request, since STUN pairs a response with
        // its request by that id.
        stun::StunMessage m = stun::new_message(cls, req.method(), req.view.transaction_id);
        if (body) body(m);
        // The body has to be complete by now: the integrity value covers the attributes before it,
        // and the fingerprint must come last.
        if (sign) {
            EXPECT_TRUE(stun::add_integrity_sha1(m, key().view()));
        }
        EXPECT_TRUE(stun::add_fingerprint(m));
        return m.bytes();
    }

    // Sent unsigned, because the client needs the realm given here before it can derive a key. Any
    // code other than 401 gets the stale nonce text.
    Bytes challenge(const Seen& req, std::string nonce = "n-1", std::uint16_t code = 401,
                    const std::string& realm = kRealm) {
        return answer(
            req, stun::StunClass::Error,
            [&](stun::StunMessage& m) {
                EXPECT_TRUE(stun::add_error_code(m, code, code == 401 ? "Unauthorized" : "Stale Nonce"));
                EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::Realm, as_bytes(realm)));
                EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::Nonce, as_bytes(nonce)));
            },
            false);
    }

    // An empty list leaves out the relayed address and nullopt leaves out the lifetime, so a test
    // can shape incomplete answers too.
    Bytes allocate_ok(const Seen& req, std::vector<SocketAddress> relayed, std::optional<std::uint32_t> lifetime) {
        return answer(
            req, stun::StunClass::Success,
            [&](stun::StunMessage& m) {
                for (const auto& r : relayed) {
                    EXPECT_TRUE(stun::add_xor_address(m, stun::to_u16(StunAttributeType::XorRelayedAddress), r));
                }
                if (lifetime) {
                    EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::Lifetime, be32(*lifetime)));
                }
                EXPECT_TRUE(stun::add_xor_address(m, stun::to_u16(StunAttributeType::XorMappedAddress), kMapped));
            },
            true);
    }

    Bytes ok(const Seen& req) { return answer(req, stun::StunClass::Success, nullptr, true); }

    // A Data indication from the server, as relayed from `peer`.
    Bytes data_indication(const SocketAddress& peer, std::optional<Bytes> data, std::optional<Bytes> icmp = {}) {
        stun::TransactionId id{};
        id[0] = 7;
        stun::StunMessage m = stun::new_message(stun::StunClass::Indication, kDataMethod, id);
        EXPECT_TRUE(stun::add_xor_address(m, stun::to_u16(StunAttributeType::XorPeerAddress), peer));
        if (icmp) {
            EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::Icmp, *icmp));
        }
        if (data) {
            EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::Data, *data));
        }
        // Unlike the output of answer, this carries neither integrity nor fingerprint.
        return m.bytes();
    }

    Bytes error(const Seen& req, std::uint16_t code, bool sign = true) {
        return answer(
            req, stun::StunClass::Error, [&](stun::StunMessage& m) { EXPECT_TRUE(stun::add_error_code(m, code, "no")); },
            sign);
    }

    // Allocate, 401, authenticated Allocate, success: the common start.
    Seen allocate_through_challenge(std::optional<std::uint32_t> lifetime, Instant now = at_ms(0)) {
        EXPECT_EQ(allocate(client, now), kSent);
        const Seen first = one();
        EXPECT_EQ(receive(client, challenge(first), now), TurnInput::Consumed);
        top_up();
        Seen second = one();
        EXPECT_EQ(receive(client, allocate_ok(second, {kRelayed}, lifetime), now), TurnInput::Consumed);
        // Returns the authenticated request, so a test can inspect what the client added after the
        // challenge.
        return second;
    }

    const SocketAddress kRelayed = addr("198.51.100.20:49152");
    const SocketAddress kMapped = addr("203.0.113.5:61000");
    std::mt19937_64 rng{2024};
    TurnClient client;
};

}  // namespace brenvo::turn::test
