// Identifiers whose leading byte is zero: the text form keeps every byte as
// two digits, in the endpoint's own draws and in the request it builds.
#include <gtest/gtest.h>

#include <cstring>

#include "edges.h"

#include "core/message/header_grammar.h"
#include "core/message/typed.h"
#include "crypto/digest.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using message::HeaderName;

// The draw `counter` of a counter-mode generator on `seed`, hashed here directly.
Identifier draw(const Identifier& seed, std::uint64_t counter) {
    std::uint8_t input[40];
    std::memcpy(input, seed.data(), 32);
    for (int i = 0; i < 8; ++i) input[32 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return digest::sha256(ByteView(input, sizeof input));
}

// Two digits per byte, high nibble first, whatever the value.
std::string two_digits_each(const Identifier& id, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += kDigits[id[i] >> 4];
        out += kDigits[id[i] & 0x0f];
    }
    return out;
}

// The first entropy, counting up in its last two bytes from the test pattern,
// whose first identifier starts with a zero byte followed by a byte below 0x10
// somewhere among the next fifteen (a single leading digit each time).
Identifier entropy_with_leading_zero() {
    Identifier e = test_entropy();
    for (std::uint32_t k = 0; k < 65536; ++k) {
        e[30] = static_cast<std::uint8_t>(k >> 8);
        e[31] = static_cast<std::uint8_t>(k);
        const Identifier first = draw(e, 0);
        bool small_later = false;
        for (std::size_t i = 1; i < 16; ++i) small_later = small_later || first[i] < 0x10;
        if (first[0] == 0 && small_later) return e;
    }
    ADD_FAILURE() << "no entropy in the search gives a leading zero byte";
    return e;
}

Endpoint endpoint_from(const Identifier& entropy) {
    auto ep = Endpoint::create(EndpointConfig{}, entropy);
    EXPECT_TRUE(ep.has_value());
    return std::move(*ep);
}

TEST(IdentifierEdges, LeadingZeroByteIsWrittenAsTwoZeros) {
    const Identifier entropy = entropy_with_leading_zero();
    const Identifier first = draw(entropy, 0);
    ASSERT_EQ(first[0], 0u);
    const std::string expected = two_digits_each(first, 16);
    ASSERT_EQ(expected.substr(0, 2), "00");

    Endpoint ep = endpoint_from(entropy);
    const std::string id = ep.new_identifier();
    EXPECT_EQ(id, expected);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(ep.new_identifier(), two_digits_each(draw(entropy, 1), 16)) << "the counter moved by one";

    Endpoint branches = endpoint_from(entropy);
    const std::string branch = branches.new_branch();
    EXPECT_EQ(branch, "z9hG4bK" + expected);
    EXPECT_EQ(branch.size(), 39u);
}

// A request built by an endpoint with that entropy: its From tag is the first
// draw, its Call-ID the second and its branch the third.
TEST(IdentifierEdges, BuiltRequestCarriesTheZeroLedTag) {
    const Identifier entropy = entropy_with_leading_zero();
    Endpoint ep = endpoint_from(entropy);
    ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5060"), std::nullopt, 0, Protocol::Udp}, at_ms(0)));
    auto spec = builder::request_new(*message::parse_method("OPTIONS"), *uri::parse_owned("sip:bob@192.0.2.2"), 0,
                                     addr("192.0.2.2:5060"));
    spec = builder::request_with_to(std::move(spec), "<sip:bob@192.0.2.2>");
    spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
    ASSERT_TRUE(ep.send_request(spec, at_ms(0)));
    const auto out = drain(ep);
    ASSERT_EQ(out.size(), 1u);
    const RawMessage request = parsed(out[0].text());
    const std::string tag = two_digits_each(draw(entropy, 0), 16);
    EXPECT_EQ(message::header_value(request, HeaderName::Tag::From).value_or(""), "<sip:alice@192.0.2.1>;tag=" + tag);
    EXPECT_EQ(message::header_value(request, HeaderName::Tag::CallId).value_or(""),
              two_digits_each(draw(entropy, 1), 16));
    const std::string via(message::header_value(request, HeaderName::Tag::Via).value_or(""));
    EXPECT_NE(via.find(";branch=z9hG4bK" + two_digits_each(draw(entropy, 2), 16)), std::string::npos) << via;
}

}  // namespace
}  // namespace brenvo::endpoint
