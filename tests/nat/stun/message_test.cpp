/*
 * Checks STUN reading and writing against known sample packets and hand-assembled bytes. The
 * reading tests take bytes from sample(), or from raw(), attr() and cat(), pass them to parse() or
 * check_header(), and query the result with functions such as username() and find_attribute(). The
 * building tests go the other way: new_message() starts a header, the add_ functions append to it,
 * and m.bytes() is compared with hand-assembled bytes or parsed again. Errors are compared as
 * whole values, so the numbers inside them are part of the contract. Order matters in both
 * directions, because an integrity attribute limits what is seen or accepted behind it.
 */
#include "nat/stun/message.h"

#include <gtest/gtest.h>

#include "nat/stun/integrity.h"
#include "stun_test_util.h"

namespace brenvo::stun {
namespace {

using namespace test;

// The complete 16-bit type field as it stands on the wire, handed to raw(). It equals
// message_type(Request, kBindingMethod), which the first test pins down.
constexpr std::uint16_t kBindingRequest = 0x0001;

// The two class bits sit inside the method number, at bits 4 and 8 of the type. Indication
// therefore adds 0x0010 to the method, Success adds 0x0100 and Error adds both, giving 0x0111 for
// method 1.
TEST(StunMessageType, InterleavesMethodAndClass) {
    EXPECT_EQ(message_type(StunClass::Request, kBindingMethod), 0x0001);
    EXPECT_EQ(message_type(StunClass::Indication, kBindingMethod), 0x0011);
    EXPECT_EQ(message_type(StunClass::Success, kBindingMethod), 0x0101);
    EXPECT_EQ(message_type(StunClass::Error, kBindingMethod), 0x0111);
    // Every method bit and class bit survives the round trip.
    for (std::uint16_t method : {0x001, 0x003, 0x07F, 0x080, 0xFFF, 0xA5A}) {
        for (auto c : {StunClass::Request, StunClass::Indication, StunClass::Success, StunClass::Error}) {
            // Methods 0x07F and 0x080 lie on either side of the upper class bit. As requests they
            // become 0x00EF and 0x0200: bits 4 to 6 move up by one place, and bits 7 to 11 by two.
            const auto t = message_type(c, method);
            // Twelve method bits and two class bits fill 14 bits, so the largest type is 0x3FFF.
            // The two bits above must stay zero, or check_header() would reject the message with
            // TopBitsSet.
            EXPECT_LT(t, 0x4000);
            EXPECT_EQ(method_of(t), method);
            EXPECT_EQ(class_of(t), c);
        }
    }
}

TEST(StunParse, Rfc5769SampleRequest) {
    const Bytes b = sample("sample-request");
    const auto v = parse(b);
    ASSERT_TRUE(v) << v.error().describe();
    EXPECT_EQ(v->stun_class, StunClass::Request);
    EXPECT_EQ(v->method, kBindingMethod);
    EXPECT_EQ(v->transaction_id, kSampleTid);
    // message_length counts the 20-byte header as well, unlike the length field on the wire, which
    // holds 88 here.
    EXPECT_EQ(v->message_length, 108u);
    EXPECT_EQ(v->first_integrity, IntegrityKind::Sha1);
    // integrity_end is the offset just past MESSAGE-INTEGRITY. The only thing behind it is the
    // 8-byte FINGERPRINT, so it is 100.
    EXPECT_EQ(v->integrity_end, 108u - 8);
    ASSERT_TRUE(username(*v));
    EXPECT_EQ(as_text(*username(*v)), "evtj:h6vY");
    const auto sw = find_attribute(*v, StunAttributeType::Software);
    ASSERT_TRUE(sw);
    EXPECT_EQ(as_text(sw->value), "STUN test client");
    EXPECT_EQ(to_bytes(find_attribute(*v, StunAttributeType::Priority)->value), hex("6e0001ff"));
    EXPECT_EQ(to_bytes(find_attribute(*v, StunAttributeType::IceControlled)->value), hex("932ff9b151263b36"));
    EXPECT_TRUE(has_integrity(*v));
    EXPECT_FALSE(has_use_candidate(*v));
    EXPECT_FALSE(unknown_comprehension_required(*v));
    // A missing ERROR-CODE gives an empty result rather than a parse error, so callers must test
    // before they dereference.
    EXPECT_FALSE(error_code(*v));
}

TEST(StunParse, Rfc5769SampleResponses) {
    struct Case {
        const char* file;
        const char* address;
    };
    // Both samples carry the same port and differ in address family, so both forms of the XOR
    // decoding are covered.
    for (const Case c : {Case{"sample-ipv4-response", "192.0.2.1:32853"},
                         Case{"sample-ipv6-response", "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
        const Bytes b = sample(c.file);
        const auto v = parse(b);
        ASSERT_TRUE(v) << c.file << ": " << v.error().describe();
        EXPECT_EQ(v->stun_class, StunClass::Success);
        EXPECT_EQ(v->method, kBindingMethod);
        EXPECT_EQ(v->transaction_id, kSampleTid);
        // Decoding the IPv6 address needs the transaction id as well as the cookie; the IPv4 one
        // needs the cookie alone.
        const auto mapped = xor_mapped_address(*v);
        ASSERT_TRUE(mapped) << c.file;
        EXPECT_EQ(*mapped, *SocketAddress::parse(c.address)) << c.file;
        EXPECT_EQ(as_text(find_attribute(*v, StunAttributeType::Software)->value), "test vector");
        // mapped_address() looks for the plain attribute only. It does not fall back to the XOR
        // form, so a caller wanting either has to ask for both.
        EXPECT_FALSE(mapped_address(*v));
    }
}

TEST(StunParse, Rfc5769SampleLongTermRequest) {
    const Bytes b = sample("sample-request-long-term");
    const auto v = parse(b);
    ASSERT_TRUE(v) << v.error().describe();
    // This sample has a transaction id of its own, not kSampleTid.
    EXPECT_EQ(v->transaction_id, (TransactionId{0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda, 0x41, 0x2e}));
    // The name is six three-byte UTF-8 characters, compared as bytes. The expected value is 18
    // bytes long, so the two padding bytes that bring it to 20 must not show up in the value.
    EXPECT_EQ(to_bytes(*username(*v)), hex("e3839ee38388e383aae38383e382afe382b9"));
    EXPECT_EQ(as_text(find_attribute(*v, StunAttributeType::Nonce)->value), "f//499k954d6OL34oL9FSTvy64sA");
    EXPECT_EQ(as_text(find_attribute(*v, StunAttributeType::Realm)->value), "example.org");
    // The message has no FINGERPRINT, and parse() accepts it all the same.
    EXPECT_FALSE(find_attribute(*v, StunAttributeType::Fingerprint));
}

// Each case starts from a valid 20-byte request or a small body and breaks one property, except
// the first bit case, which breaks two to show which check comes first.
TEST(StunParse, HeaderFailures) {
    const Bytes request = raw(kBindingRequest, {});
    Bytes top_bits = request;
    top_bits[0] = 0x40;
    top_bits[4] = 0;  // the cookie is wrong too: the top bits are looked at first
    Bytes top_bit15 = request;
    top_bit15[0] = 0x80;
    Bytes cookie = request;
    // Changes the last cookie byte from 0x42 to 0x43. The error reports the cookie that was read,
    // 0x2112A443, not the expected one.
    cookie[7] = 0x43;
    // The third argument of raw() overrides the length field: eight body bytes are present but the
    // header says 6, which is not a multiple of four. There are enough bytes for that length, so
    // alignment is the only complaint.
    const Bytes unaligned = raw(kBindingRequest, Bytes(8, 0), 6);
    // The header promises 8 body bytes and 4 follow, so 28 bytes are needed and 24 are there, the
    // two numbers in Truncated.
    const Bytes truncated = raw(kBindingRequest, Bytes(4, 0), 8);
    struct Case {
        const char* name;
        Bytes bytes;
        StunError want;
    };
    const Case cases[] = {
        {"empty", {}, StunError::TooShort{0}},
        {"19 bytes", Bytes(request.begin(), request.end() - 1), StunError::TooShort{19}},
        {"bit 14", top_bits, StunError::TopBitsSet{}},
        {"bit 15", top_bit15, StunError::TopBitsSet{}},
        {"cookie", cookie, StunError::BadCookie{0x2112A443}},
        {"length 6", unaligned, StunError::UnalignedLength{6}},
        {"length beyond bytes", truncated, StunError::Truncated{28, 24}},
    };
    for (const auto& c : cases) {
        const auto r = check_header(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().describe();
    }
}

// parse() wants the buffer to hold one message and nothing else, while check_header() accepts
// bytes behind it and reports where the message ends.
TEST(StunParse, ParseDemandsExactLengthCheckHeaderDoesNot) {
    const Bytes request = raw(kBindingRequest, {});
    ASSERT_TRUE(parse(request));
    Bytes longer = request;
    longer.push_back(0x99);
    const auto p = parse(longer);
    ASSERT_FALSE(p);
    // Truncated also covers a buffer that is too long. Its first number is the length the header
    // declares and its second the bytes given, so here the second is the larger one.
    EXPECT_EQ(p.error(), StunError(StunError::Truncated{20, 21}));
    const auto h = check_header(longer);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->message_length, 20u);
}

TEST(StunParse, AttributeWalk) {
    // A 5-byte value takes 12 bytes with header and padding.
    const Bytes five = attr(0x8022, hex("0102030405"));
    ASSERT_EQ(five.size(), 12u);
    EXPECT_TRUE(parse(raw(kBindingRequest, five)));
    // Keeps the attribute header and four of the five value bytes. The message length is a correct
    // 8, so the header passes and the attribute walk has to notice the shortage.
    const Bytes eight_left = raw(kBindingRequest, Bytes(five.begin(), five.begin() + 8));
    // The numbers are the attribute's offset, the bytes it needs with header and padding, and the
    // bytes left in the message.
    EXPECT_EQ(parse(eight_left).error(), StunError(StunError::AttributeOverrun{20, 12, 8}));
    // A second attribute whose length runs past the message end.
    const Bytes second = raw(kBindingRequest, cat({attr(0x8022, hex("01020304")), hex("80220008")}));
    // The first attribute fills bytes 20 to 27, so the second starts at 28. It claims 8 value
    // bytes, 12 with its header, and only its 4-byte header is left. check_header() finds this
    // too, so it walks the attributes as well.
    EXPECT_EQ(check_header(second).error(), StunError(StunError::AttributeOverrun{28, 12, 4}));
}

// Values are checked during parse(), so the accessors can rely on the length and form of the
// attributes they hand out.
TEST(StunParse, AttributeRules) {
    struct Case {
        const char* name;
        Bytes attribute;
        StunError want;
    };
    // The three MESSAGE-INTEGRITY-SHA256 lengths fail for different reasons: 12 is too short, 18
    // is not a multiple of four and 36 exceeds the 32-byte digest. ERROR-CODE holds the hundreds
    // in its third byte and the rest in its fourth, so 0x0263 is class 2 with number 99 and 0x0464
    // is class 4 with number 100. An address whose family byte is 2 needs 20 bytes, so it cannot
    // fit in 8.
    const Case cases[] = {
        {"MESSAGE-INTEGRITY 19", attr(0x0008, Bytes(19, 1)), StunError::BadAttributeLength{0x0008, 19}},
        {"USE-CANDIDATE 1", attr(0x0025, Bytes(1, 1)), StunError::BadAttributeLength{0x0025, 1}},
        {"PRIORITY 3", attr(0x0024, Bytes(3, 1)), StunError::BadAttributeLength{0x0024, 3}},
        {"UNKNOWN-ATTRIBUTES odd", attr(0x000A, Bytes(3, 1)), StunError::BadAttributeLength{0x000A, 3}},
        {"MI-SHA256 12", attr(0x001C, Bytes(12, 1)), StunError::BadAttributeLength{0x001C, 12}},
        {"MI-SHA256 18", attr(0x001C, Bytes(18, 1)), StunError::BadAttributeLength{0x001C, 18}},
        {"MI-SHA256 36", attr(0x001C, Bytes(36, 1)), StunError::BadAttributeLength{0x001C, 36}},
        {"FINGERPRINT 8", attr(0x8028, Bytes(8, 1)), StunError::BadAttributeLength{0x8028, 8}},
        {"ERROR-CODE 3", attr(0x0009, hex("000004")), StunError::BadAttributeLength{0x0009, 3}},
        {"ERROR-CODE class 7", attr(0x0009, hex("00000700")), StunError::BadErrorCode{7, 0}},
        {"ERROR-CODE class 2", attr(0x0009, hex("00000263")), StunError::BadErrorCode{2, 99}},
        {"ERROR-CODE number 100", attr(0x0009, hex("00000464")), StunError::BadErrorCode{4, 100}},
        {"XOR-MAPPED v6 in 8", attr(0x0020, hex("0002a147e112a643")), StunError::BadAddress{0x0020}},
        {"MAPPED family 3", attr(0x0001, hex("0003a147e112a643")), StunError::BadAddress{0x0001}},
        {"ALTERNATE-SERVER 1 byte", attr(0x8023, hex("00")), StunError::BadAddress{0x8023}},
    };
    for (const auto& c : cases) {
        const auto r = parse(raw(kBindingRequest, c.attribute));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().describe();
    }
    // The ERROR-CODE class is only its low three bits; reserved bits above are ignored.
    const Bytes ok_bytes = raw(0x0111, attr(0x0009, cat({hex("0000f414"), to_bytes(std::string_view("x"))})));
    const auto ok = parse(ok_bytes);
    ASSERT_TRUE(ok);
    // 0xF4 keeps 4 from its low three bits and 0x14 is 20, so the code is 4 * 100 + 20.
    EXPECT_EQ(error_code(*ok)->code, 420);
    EXPECT_EQ(as_text(error_code(*ok)->reason), "x");
}

// Attributes behind the first integrity attribute are not covered by it, so they are hidden from
// the accessors. FINGERPRINT stays visible there, and so does MESSAGE-INTEGRITY-SHA256 behind
// MESSAGE-INTEGRITY.
TEST(StunParse, VisibilityBehindIntegrity) {
    const Bytes body = cat({attr(0x0024, hex("00000001")), attr(0x0008, Bytes(20, 0)),
                            attr(0x0006, to_bytes(std::string_view("late:user"))), attr(0x0025, Bytes(3, 0)),
                            attr(0x001C, Bytes(32, 0)), attr(0x8028, hex("00000000"))});
    const Bytes v_bytes = raw(kBindingRequest, body);
    const auto v = parse(v_bytes);
    // The malformed USE-CANDIDATE behind MESSAGE-INTEGRITY is not even checked.
    ASSERT_TRUE(v) << v.error().describe();
    EXPECT_EQ(v->first_integrity, IntegrityKind::Sha1);
    // Header 20, PRIORITY 4 + 4, MESSAGE-INTEGRITY 4 + 20: the end is at 52 and does not move for
    // the later SHA-256 attribute.
    EXPECT_EQ(v->integrity_end, 20u + 8 + 24);
    EXPECT_FALSE(username(*v));
    EXPECT_FALSE(has_use_candidate(*v));
    EXPECT_TRUE(find_attribute(*v, StunAttributeType::Priority));
    EXPECT_TRUE(find_attribute(*v, StunAttributeType::Fingerprint));
    EXPECT_TRUE(find_attribute(*v, StunAttributeType::MessageIntegritySha256));

    // With MESSAGE-INTEGRITY-SHA256 first, a MESSAGE-INTEGRITY behind it is invisible.
    const Bytes w_bytes = raw(kBindingRequest, cat({attr(0x001C, Bytes(32, 0)), attr(0x0008, Bytes(20, 0))}));
    const auto w = parse(w_bytes);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first_integrity, IntegrityKind::Sha256);
    EXPECT_FALSE(find_attribute(*w, StunAttributeType::MessageIntegrity));
    // has_integrity() is satisfied by either kind, even though the SHA-1 attribute itself cannot
    // be found here.
    EXPECT_TRUE(has_integrity(*w));

    // Without integrity everything counts, and the first of a type wins.
    const Bytes x_bytes = raw(kBindingRequest, cat({attr(0x0006, to_bytes(std::string_view("a:b"))),
                                                   attr(0x0006, to_bytes(std::string_view("c:d")))}));
    const auto x = parse(x_bytes);
    ASSERT_TRUE(x);
    EXPECT_FALSE(x->first_integrity);
    EXPECT_EQ(as_text(*username(*x)), "a:b");
}

// Types below 0x8000 must be understood by the receiver, while those from 0x8000 up may be
// skipped. The result holds at most eight of the former and sets a flag when there were more.
TEST(StunParse, UnknownComprehensionRequired) {
    Bytes body;
    // RFC 3489 types, USERHASH and others: nine unknown required, mixed with known and optional ones.
    const std::uint16_t unknown[] = {0x0002, 0x0003, 0x0004, 0x0005, 0x001E, 0x0030, 0x7FFF, 0x0007, 0x0011};
    for (std::size_t i = 0; i < std::size(unknown); ++i) {
        // The value length grows from 0 to 8 bytes with i, so the walk has to step over every
        // amount of padding between the unknown types.
        body = cat({body, attr(unknown[i], Bytes(i, 7)), attr(0x8FFF, {}), attr(0x0024, hex("00000001"))});
    }
    const Bytes v_bytes = raw(kBindingRequest, body);
    const auto v = parse(v_bytes);
    ASSERT_TRUE(v) << v.error().describe();
    const auto list = unknown_comprehension_required(*v);
    ASSERT_TRUE(list);
    // The list keeps the order of arrival and drops the ninth type, 0x0011, which shows only
    // through the more flag.
    EXPECT_EQ(std::vector<std::uint16_t>(list->view().begin(), list->view().end()),
              std::vector<std::uint16_t>(std::begin(unknown), std::begin(unknown) + 8));
    EXPECT_TRUE(list->more);

    const Bytes eight_bytes = raw(kBindingRequest, cat({attr(0x0002, {}), attr(0x8FFF, {})}));
    const auto eight = parse(eight_bytes);
    ASSERT_TRUE(eight);
    ASSERT_TRUE(unknown_comprehension_required(*eight));
    // The optional 0x8FFF is not counted, and a list that is not overfull leaves more unset.
    EXPECT_EQ(unknown_comprehension_required(*eight)->count, 1);
    EXPECT_FALSE(unknown_comprehension_required(*eight)->more);

    // Only optional unknowns, or unknowns hidden behind integrity: none.
    const Bytes opt_bytes = raw(kBindingRequest, cat({attr(0x8FFF, {}), attr(0x0008, Bytes(20, 0)), attr(0x0002, {})}));
    const auto opt = parse(opt_bytes);
    ASSERT_TRUE(opt);
    EXPECT_FALSE(unknown_comprehension_required(*opt));
}

// Compares the encoder with fixed bytes, since a round trip alone would not notice an error made
// the same way in both directions.
TEST(StunAddress, XorEncodingOfRfc5769Address) {
    StunMessage m = new_message(StunClass::Success, kBindingMethod, kSampleTid);
    ASSERT_TRUE(add_xor_address(m, to_u16(StunAttributeType::XorMappedAddress), *SocketAddress::parse("192.0.2.1:32853")));
    // Port 32853 is 0x8055, and XOR with the cookie's upper half 0x2112 gives 0xA147. Address
    // 0xC0000201 XOR 0x2112A442 gives 0xE112A643. The comparison starts at 20 to skip the header.
    EXPECT_EQ(Bytes(m.bytes().begin() + 20, m.bytes().end()), hex("002000080001a147e112a643"));
    // The low byte of the header's length field: a 4-byte attribute header and 8 value bytes, with
    // the message header not counted.
    EXPECT_EQ(m.bytes()[3], 12);

    // IPv6 uses the transaction id: the bytes are those of the RFC 5769 IPv6 sample.
    StunMessage m6 = new_message(StunClass::Success, kBindingMethod, kSampleTid);
    ASSERT_TRUE(add_xor_address(m6, to_u16(StunAttributeType::XorMappedAddress),
                                *SocketAddress::parse("[2001:db8:1234:5678:11:2233:4455:6677]:32853")));
    EXPECT_EQ(Bytes(m6.bytes().begin() + 20, m6.bytes().end()),
              hex("002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"));
}

TEST(StunAddress, PlainAndXorRoundTrip) {
    // The texts cover all-zero and all-one IPv4 addresses and ports, and IPv6 addresses with a
    // shortened run of zeros.
    for (const char* text : {"0.0.0.0:0", "255.255.255.255:65535", "[::1]:1", "[ffff::ffff]:4660"}) {
        const auto a = *SocketAddress::parse(text);
        const auto plain = encode_address(a);
        // Four bytes hold the reserved byte, family and port; the address adds 4 or 16.
        EXPECT_EQ(plain.size, a.is_v4() ? 8 : 20) << text;
        EXPECT_EQ(decode_address(plain.view()), a) << text;
        StunMessage m = new_message(StunClass::Success, kBindingMethod, kSampleTid);
        ASSERT_TRUE(add_xor_address(m, 0x0020, a));
        // Offset 24 skips the 20-byte message header and the 4-byte attribute header. Decoding
        // must use the transaction id the message was built with, or an IPv6 address would come
        // out different.
        EXPECT_EQ(decode_xor_address(ByteView(m.bytes()).subspan(24), kSampleTid), a) << text;
    }
    EXPECT_FALSE(decode_address(hex("0001a147e112a6")));           // 7 bytes
    EXPECT_FALSE(decode_address(hex("0002a147e112a643")));         // v6 family in 8
    EXPECT_FALSE(decode_xor_address(hex("00"), kSampleTid));       // no family
}

TEST(StunBuild, WritesHeaderAndPaddedAttributes) {
    StunMessage m = new_message(StunClass::Request, kBindingMethod, kSampleTid);
    EXPECT_EQ(m.bytes(), raw(kBindingRequest, {}));
    // There is room for at least 64 bytes behind the header, so the first small attributes are
    // appended without the buffer growing.
    EXPECT_GE(m.bytes().capacity(), 84u);
    ASSERT_TRUE(add_attribute(m, StunAttributeType::Software, as_bytes("abcde")));
    ASSERT_TRUE(add_attribute(m, 0x8FFF, u16_value(0x1234)));
    // The attributes take 12 and 8 bytes with padding. The whole buffer is compared, so the header
    // length must have been updated after each append and the padding bytes must match too.
    EXPECT_EQ(m.bytes(), raw(kBindingRequest, cat({attr(0x8022, to_bytes(std::string_view("abcde"))),
                                                   attr(0x8FFF, hex("1234"))})));
    EXPECT_TRUE(parse(m.bytes()));
}

// Once integrity is written, ordinary attributes are refused, since the digest would not cover
// them and a reader would not see them. A refused call must leave both the bytes and the state as
// they were.
TEST(StunBuild, PositionRule) {
    StunMessage m = new_message(StunClass::Request, kBindingMethod, kSampleTid);
    ASSERT_TRUE(add_integrity_sha1(m, as_bytes("key")));
    // A snapshot taken after the digest is written, so that one comparison covers all four refused
    // calls below.
    const Bytes before = m.bytes();
    EXPECT_EQ(add_attribute(m, 0x0024, hex("00000001")).error(), StunBuildError(StunBuildError::NotAllowedHere{0x0024}));
    EXPECT_EQ(add_xor_address(m, 0x0020, *SocketAddress::parse("192.0.2.1:1")).error(),
              StunBuildError(StunBuildError::NotAllowedHere{0x0020}));
    EXPECT_EQ(add_error_code(m, 400, "x").error(), StunBuildError(StunBuildError::NotAllowedHere{0x0009}));
    const std::uint16_t types[] = {0x0002};
    EXPECT_EQ(add_unknown_attributes(m, types).error(), StunBuildError(StunBuildError::NotAllowedHere{0x000A}));
    EXPECT_EQ(m.bytes(), before);
    EXPECT_EQ(m.state(), BuildState::AfterIntegrity);
    // The raw append ignores the position rule and keeps the state.
    ASSERT_TRUE(append_attribute(m, 0x0024, hex("00000001")));
    EXPECT_EQ(m.state(), BuildState::AfterIntegrity);
    // Going through add_attribute(), a FINGERPRINT is accepted behind integrity but does not
    // advance the state. In the message below, add_fingerprint() does close it, and a second
    // FINGERPRINT is refused.
    ASSERT_TRUE(add_attribute(m, StunAttributeType::Fingerprint, hex("00000000")));
    EXPECT_EQ(m.state(), BuildState::AfterIntegrity);

    StunMessage f = new_message(StunClass::Request, kBindingMethod, kSampleTid);
    ASSERT_TRUE(add_fingerprint(f));
    EXPECT_EQ(add_attribute(f, StunAttributeType::Fingerprint, hex("00000000")).error(),
              StunBuildError(StunBuildError::NotAllowedHere{0x8028}));
    // The code is checked before the position.
    EXPECT_EQ(add_error_code(f, 700, "x").error(), StunBuildError(StunBuildError::BadErrorCode{700}));
}

// Two limits apply: a value must fit its own 16-bit length field, and the padded attributes
// together must fit the one in the header. As that total is a multiple of four, its largest value
// is 65532.
TEST(StunBuild, Limits) {
    StunMessage m = new_message(StunClass::Request, kBindingMethod, kSampleTid);
    const Bytes huge(65536, 0);
    EXPECT_EQ(add_attribute(m, 0x0013, huge).error(), StunBuildError(StunBuildError::ValueTooLong{0x0013, 65536}));
    // 65531 bytes pad to 65532, which with the header makes exactly 65536: one too many.
    EXPECT_EQ(add_attribute(m, 0x0013, ByteView(huge).first(65531)).error(),
              StunBuildError(StunBuildError::MessageTooLong{65536}));
    EXPECT_EQ(m.bytes(), raw(kBindingRequest, {}));
    // 65528 value bytes and a 4-byte header make exactly 65532, or 0xFFFC. The whole message is 20
    // bytes longer, because the header is not counted.
    ASSERT_TRUE(add_attribute(m, 0x0013, ByteView(huge).first(65528)));
    EXPECT_EQ(m.bytes().size(), 20u + 65532);
    EXPECT_EQ(m.bytes()[2], 0xFF);
    EXPECT_EQ(m.bytes()[3], 0xFC);
    // Even an empty attribute needs 4 bytes. FINGERPRINT needs 8 and MESSAGE-INTEGRITY 24, so the
    // reported lengths are 65536, 65540 and 65556.
    EXPECT_EQ(add_attribute(m, 0x0025, {}).error(), StunBuildError(StunBuildError::MessageTooLong{65536}));
    EXPECT_EQ(add_fingerprint(m).error(), StunBuildError(StunBuildError::MessageTooLong{65540}));
    EXPECT_EQ(add_integrity_sha1(m, as_bytes("k")).error(), StunBuildError(StunBuildError::MessageTooLong{65556}));
    EXPECT_EQ(m.bytes()[3], 0xFC);  // failed writers leave the length as it was
    EXPECT_TRUE(parse(m.bytes()));
}

TEST(StunBuild, ErrorCodeAndUnknownAttributes) {
    // Codes from 300 to 699 can be written; 299 and 700 are the nearest values outside that range.
    for (std::uint16_t bad : {0, 299, 700, 999}) {
        StunMessage m = new_message(StunClass::Error, kBindingMethod, kSampleTid);
        EXPECT_EQ(add_error_code(m, bad, "x").error(), StunBuildError(StunBuildError::BadErrorCode{bad}));
    }
    StunMessage m = new_message(StunClass::Error, kBindingMethod, kSampleTid);
    ASSERT_TRUE(add_error_code(m, 699, "Why"));
    const std::uint16_t types[] = {0x0002, 0x7FFF, 0x001E};
    ASSERT_TRUE(add_unknown_attributes(m, types));
    // 699 is split into class 6 and number 99, or 0x63. With three letters of text the value has 7
    // bytes and gets one of padding; the three types take 6 bytes and get two.
    EXPECT_EQ(m.bytes(), raw(0x0111, cat({attr(0x0009, hex("00000663576879")), attr(0x000A, hex("00027fff001e"))})));
}

TEST(StunBuild, MissingUsernameResponse) {
    const Bytes req_bytes = sample("sample-request");
    const auto req = parse(req_bytes);
    ASSERT_TRUE(req);
    const auto bytes = missing_username_response(*req);
    ASSERT_TRUE(bytes);
    const auto v = parse(*bytes);
    ASSERT_TRUE(v) << v.error().describe();
    EXPECT_EQ(v->type(), 0x0111);
    // The response must repeat the request's transaction id, or the sender could not match it to
    // its request.
    EXPECT_EQ(v->transaction_id, kSampleTid);
    EXPECT_EQ(error_code(*v)->code, 401);
    EXPECT_EQ(as_text(error_code(*v)->reason), "missing username");
    EXPECT_FALSE(has_integrity(*v));
    EXPECT_EQ(check_fingerprint(*v), IntegrityCheck::Valid);
    // ERROR-CODE then FINGERPRINT, nothing else.
    EXPECT_EQ(bytes->size(), 20u + 4 + 20 + 8);
}

}  // namespace
}  // namespace brenvo::stun
