/*
 * Exercises the handshake message layer in both directions: fragments are gathered into whole
 * messages, messages are cut to fit a size limit, and bodies are encoded and parsed. Reassembly
 * tests share the pattern of feeding reassembly_insert and checking its outcome, then the pending
 * list, the buffered count or next_complete_message. Parser tests mostly start from valid or
 * minimal bytes and spoil one field, so that the exact ParseFailure shows which rule fired.
 */
#include <gtest/gtest.h>

#include "dtls/handshake/messages.h"

namespace brenvo::dtls {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The fragment length is taken from data, so a caller sets the declared total and the offset
// freely and can build fragments that do not fit their message. The result keeps the view it was
// given, so the buffer behind data must outlive it.
HandshakeFragment frag(std::uint16_t seq, std::uint32_t length, std::uint32_t offset, ByteView data,
                       std::uint8_t type = kCertificate) {
    return HandshakeFragment{type, length, seq, offset, static_cast<std::uint32_t>(data.size()), data};
}

TEST(Reassembly, ReverseFragmentsCompleteOnceAfterTheLast) {
    HandshakeReassembly r;
    Bytes body(3000);
    // Multiplying by 31 makes the three 1000-byte pieces differ: moving a piece by 1000 changes
    // each byte by 31000 mod 256 = 24. A fragment copied to the wrong offset therefore fails the
    // body comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 31);
    const ByteView b(body);
    EXPECT_EQ(reassembly_insert(r, frag(0, 3000, 2000, b.subspan(2000))).value(), InsertOutcome::Stored);
    EXPECT_FALSE(next_complete_message(r));
    EXPECT_EQ(reassembly_insert(r, frag(0, 3000, 1000, b.subspan(1000, 1000))).value(), InsertOutcome::Stored);
    EXPECT_FALSE(next_complete_message(r));
    EXPECT_EQ(reassembly_insert(r, frag(0, 3000, 0, b.first(1000))).value(), InsertOutcome::Stored);
    auto m = next_complete_message(r);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->body, body);
    // Taking the message moves the window forward and releases its buffer space, which is why it
    // is handed out once and why a late fragment of sequence 0 is then reported as Old.
    EXPECT_EQ(r.next_expected, 1u);
    EXPECT_EQ(r.buffered, 0u);
    EXPECT_FALSE(next_complete_message(r));
    EXPECT_EQ(reassembly_insert(r, frag(0, 3000, 0, b.first(10))).value(), InsertOutcome::Old);
}

TEST(Reassembly, ConflictingOverlapReplaces) {
    HandshakeReassembly r;
    const Bytes a(100, 1);
    Bytes b(100, 1);
    b[10] = 2;  // body offset 60, inside the received bytes
    ASSERT_TRUE(reassembly_insert(r, frag(0, 200, 0, a)));
    EXPECT_EQ(reassembly_insert(r, frag(0, 200, 50, b)).value(), InsertOutcome::Replaced);
    ASSERT_EQ(r.pending.size(), 1u);
    // The conflicting fragment starts the message over instead of being merged: bytes 0 to 49 from
    // the first fragment no longer count as received, and just the new range from 50 up to, but
    // not including, 150 is left.
    EXPECT_EQ(r.pending[0].ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{50, 150}}));
    // A differing type replaces too.
    EXPECT_EQ(reassembly_insert(r, frag(0, 200, 0, a, kServerHello)).value(), InsertOutcome::Replaced);
}

TEST(Reassembly, WindowLengthAndRangeLimits) {
    HandshakeReassembly r;
    const Bytes one(1, 0);
    // With next_expected still 0, sequences 0 to 7 are inside the window and 8 is the first one
    // outside. Ahead is a normal outcome, not an error, so value() is valid here.
    EXPECT_EQ(reassembly_insert(r, frag(8, 10, 0, one)).value(), InsertOutcome::Ahead);
    EXPECT_EQ(reassembly_insert(r, frag(7, 10, 0, one)).value(), InsertOutcome::Stored);
    // Too large a declared length is an error, as is a fragment reaching past its message: offset
    // 10 plus one byte ends at 11 in a 10-byte message.
    EXPECT_FALSE(reassembly_insert(r, frag(1, 16385, 0, one)).has_value());
    EXPECT_FALSE(reassembly_insert(r, frag(1, 10, 10, one)).has_value());
    // 32 separate ranges fit, a 33rd does not.
    HandshakeReassembly q;
    // One byte at every third offset, 0, 3, 6 up to 93, leaves two-byte gaps, so no two ranges
    // touch and each insert adds a range.
    for (std::uint32_t i = 0; i < 32; ++i) ASSERT_TRUE(reassembly_insert(q, frag(0, 100, i * 3, one))) << i;
    EXPECT_FALSE(reassembly_insert(q, frag(0, 100, 97, one)).has_value());
    // Touching ranges coalesce.
    EXPECT_TRUE(reassembly_insert(q, frag(0, 100, 1, Bytes(2, 0))));
    // The two bytes at offset 1 fill the gap between the ranges 0 to 1 and 3 to 4, giving a single
    // range 0 to 4. The insert succeeds although 32 ranges exist, since it lowers their number.
    EXPECT_EQ(q.pending[0].ranges.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 4}));
    // An empty message is complete at once.
    HandshakeReassembly e;
    ASSERT_TRUE(reassembly_insert(e, frag(0, 0, 0, {}, kServerHelloDone)));
    auto done = next_complete_message(e);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->type, kServerHelloDone);
}

TEST(Reassembly, BudgetEvictsFurthestAheadFirst) {
    HandshakeReassembly r;
    const Bytes one(1, 0);
    ASSERT_TRUE(reassembly_insert(r, frag(1, 10000, 0, one)));
    ASSERT_TRUE(reassembly_insert(r, frag(2, 10000, 0, one)));
    ASSERT_TRUE(reassembly_insert(r, frag(3, 10000, 0, one)));
    // The budget is charged with declared lengths, not with bytes received: three fragments of one
    // byte each count as 10000 apiece.
    EXPECT_EQ(r.buffered, 30000u);
    // Furthest ahead and too big: refused, nothing evicted.
    EXPECT_FALSE(reassembly_insert(r, frag(4, 5000, 0, one)).has_value());
    // Taking sequence 4 would bring the total to 35000. Nothing further ahead exists to be given
    // up for it, so the newcomer is refused and earlier messages stay.
    EXPECT_EQ(r.pending.size(), 3u);
    // Seq 0 needs room: seq 3 goes first, then seq 2.
    ASSERT_TRUE(reassembly_insert(r, frag(0, 16000, 0, one)));
    std::vector<std::uint16_t> left;
    for (const auto& m : r.pending) left.push_back(m.message_seq);
    // Sorted so that the check rests on which messages survive, not on how pending is ordered.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::uint16_t>{0, 1}));
    // Adding 16000 to 30000 gives 46000; dropping sequence 3 leaves 36000, still too much, and
    // dropping sequence 2 leaves 26000, which fits.
    EXPECT_EQ(r.buffered, 26000u);
}

TEST(Fragmenting, DefaultMtuCertificate) {
    const Bytes body(2400, 7);
    // The limit covers the 12-byte fragment header as well as the data: 1200 - 13 = 1187 leaves
    // 1175 body bytes, so 2400 splits into 1175, 1175 and 50. The 13 bytes taken off are the
    // record header.
    auto f = fragment_message(kCertificate, 3, body, 1200 - 13);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->size(), 3u);
    EXPECT_EQ((*f)[0].size(), 12u + 1175);
    EXPECT_EQ((*f)[1].size(), 12u + 1175);
    EXPECT_EQ((*f)[2].size(), 12u + 50);
    ByteView rest((*f)[2]);
    auto h = read_fragment(rest).value();
    EXPECT_EQ(h.offset, 2350u);
    EXPECT_EQ(h.length, 2400u);
    EXPECT_EQ(h.message_seq, 3);
    auto empty = fragment_message(kServerHelloDone, 0, {}, 100);
    ASSERT_TRUE(empty.has_value());
    // An empty body still yields one fragment, made of the header alone; otherwise such a message
    // could not be sent.
    EXPECT_EQ(empty->front().size(), 12u);
    // A limit of 12 is used up by the header, so no fragment could carry any of the body.
    EXPECT_EQ(fragment_message(kCertificate, 0, body, 12).error(), DtlsErrorCode::IllegalParameter);
}

// Supplies a small valid hello with empty session id and cookie. The byte offsets edited in the
// reader test depend on those two being empty.
ClientHello sample_hello() {
    ClientHello h;
    h.random.fill(3);
    h.cipher_suites = {kSuiteEcdheEcdsaAes128Gcm};
    h.compression_methods = {0};
    h.extensions = client_hello_extensions(std::vector<std::uint16_t>{8, 7}).value();
    return h;
}

TEST(ClientHelloReader, RoundTripAndRefusals) {
    Bytes body;
    ASSERT_TRUE(encode_client_hello(sample_hello(), body));
    auto parsed = parse_client_hello(body);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(parsed->extensions.has_value());
    ASSERT_EQ(parsed->extensions->size(), 6u);
    EXPECT_EQ(find_extension(*parsed->extensions, kExtUseSrtp)->values, (std::vector<std::uint16_t>{8, 7}));

    Bytes long_session = body;
    // The session id length sits at 34, after 2 version bytes and 32 random bytes. Inserting 33
    // matching bytes keeps the rest of the body aligned, so the length above 32 is the reason for
    // refusal.
    long_session[34] = 33;
    long_session.insert(long_session.begin() + 35, 33, 0);
    EXPECT_EQ(parse_client_hello(long_session).error(), ParseFailure::BadValue);
    Bytes odd_suites = body;
    odd_suites[37] = 3;  // session_id and cookie empty: suite length at 36..37
    EXPECT_EQ(parse_client_hello(odd_suites).error(), ParseFailure::BadValue);

    ClientHello dup = sample_hello();
    // Pushed straight onto the list, because add_extension would refuse a repeated type. The
    // encoder writes the duplicate out as it is, which leaves the reader to detect it.
    dup.extensions->push_back(Extension::opaque(10, {0, 2, 0, 23}));
    Bytes dup_body;
    ASSERT_TRUE(encode_client_hello(dup, dup_body));
    EXPECT_EQ(parse_client_hello(dup_body).error(), ParseFailure::Duplicate);
    Bytes trailing = body;
    trailing.push_back(0);
    EXPECT_FALSE(parse_client_hello(trailing).has_value());
    // Version and random need 34 bytes, so 33 ends one byte inside the random.
    EXPECT_EQ(parse_client_hello(ByteView(body).first(33)).error(), ParseFailure::Truncated);
}

TEST(Extensions, BuildingRules) {
    ExtensionList list;
    EXPECT_EQ(add_extension(list, Extension::opaque(14, {})).error(), DtlsErrorCode::MissingExtension);
    ASSERT_TRUE(add_extension(list, Extension::opaque(35, {})));
    EXPECT_EQ(add_extension(list, Extension::opaque(35, {1})).error(), DtlsErrorCode::NoSrtpProfile);
    EXPECT_EQ(find_extension(list, 35), nullptr);
    Bytes out;
    ASSERT_TRUE(encode_extensions(ExtensionList{}, out));
    // A present but empty list is written as a zero length, while an absent list writes no bytes
    // at all. The two encode differently, so callers must keep them apart.
    EXPECT_EQ(out, (Bytes{0, 0}));
    out.clear();
    ASSERT_TRUE(encode_extensions(std::nullopt, out));
    EXPECT_TRUE(out.empty());
    struct Case {
        Bytes block;
        ParseFailure failure;
    };
    // Each block starts with its two-byte total length, followed by type, length and body. The 0,
    // 5, 0, 23 pair separates an outer length that overruns the input from a body where type 23
    // must be empty. For type 10, an inner length of 1 is odd and thus BadValue, while 4 is even
    // but has no bytes behind it and thus Truncated. In the type 14 case the list and a
    // zero-length field end before the final 7.
    const Case cases[] = {
        {{0}, ParseFailure::Truncated},
        {{0, 5, 0, 23, 0, 0}, ParseFailure::Truncated},
        {{0, 5, 0, 23, 0, 1, 0}, ParseFailure::BadValue},
        {{0, 6, 0, 10, 0, 2, 0, 1}, ParseFailure::BadValue},
        {{0, 6, 0, 10, 0, 2, 0, 4}, ParseFailure::Truncated},
        {{0, 7, 0, 10, 0, 3, 0, 1, 9}, ParseFailure::BadValue},
        {{0, 5, 0, 11, 0, 1, 0}, ParseFailure::BadValue},
        {{0, 10, 0, 14, 0, 6, 0, 2, 0, 1, 0, 7}, ParseFailure::TrailingBytes},
        {{0, 4, 0xFF, 0x01, 0, 0}, ParseFailure::Truncated},
    };
    for (const auto& c : cases) {
        ByteView in(c.block);
        auto r = parse_extensions(in);
        ASSERT_FALSE(r.has_value()) << testing::PrintToString(c.block);
        EXPECT_EQ(r.error(), c.failure) << testing::PrintToString(c.block);
    }
}

TEST(Cookie, BoundToTheHelloAndItsLength) {
    const Bytes key(32, 0x77);
    ClientHello h = sample_hello();
    const auto cookie = make_cookie(key, {}, h);
    EXPECT_FALSE(check_cookie(key, {}, h));
    h.cookie.assign(cookie.begin(), cookie.end());
    // The cookie was computed while h.cookie was empty and still verifies once stored there, so
    // the cookie field itself must stay out of the computation.
    EXPECT_TRUE(check_cookie(key, {}, h));
    h.cookie.pop_back();
    EXPECT_FALSE(check_cookie(key, {}, h));
    h.cookie.assign(cookie.begin(), cookie.end());
    // The full cookie is restored first, so this failure comes from the changed random and not
    // from the shortened cookie above.
    h.random[0] ^= 1;
    EXPECT_FALSE(check_cookie(key, {}, h));
}

TEST(MessageReaders, Bounds) {
    EXPECT_EQ(parse_finished(Bytes(11)).error(), ParseFailure::Truncated);
    EXPECT_EQ(parse_finished(Bytes(13)).error(), ParseFailure::TrailingBytes);
    EXPECT_EQ(parse_certificate(Bytes{0, 0, 0}).value().size(), 0u);
    // An empty certificate list is accepted, but an entry of length zero inside a list is not. In
    // the next case the list claims 4 bytes and 3 follow.
    EXPECT_EQ(parse_certificate(Bytes{0, 0, 3, 0, 0, 0}).error(), ParseFailure::BadValue);
    EXPECT_EQ(parse_certificate(Bytes{0, 0, 4, 0, 0, 1}).error(), ParseFailure::Truncated);
    EXPECT_EQ(parse_server_key_exchange(Bytes{1}).error(), ParseFailure::NotHandled);
    // The curve header 3, 0, 23 is accepted here and the zero-length point after it is refused;
    // the case before stops at curve type 1.
    EXPECT_EQ(parse_server_key_exchange(Bytes{3, 0, 23, 0}).error(), ParseFailure::BadValue);
    EXPECT_EQ(parse_client_key_exchange(Bytes{1, 4, 0}).error(), ParseFailure::TrailingBytes);
    // The signature algorithm length of 3 is odd, though entries are two bytes wide. This is
    // reported ahead of the missing bytes.
    EXPECT_EQ(parse_certificate_request(Bytes{1, 64, 0, 3}).error(), ParseFailure::BadValue);
    EXPECT_EQ(parse_certificate_request(Bytes{1, 64, 0, 2, 4, 3, 0, 0, 9}).error(), ParseFailure::TrailingBytes);
    EXPECT_EQ(parse_hello_verify_request(Bytes{254, 255, 2, 1}).error(), ParseFailure::Truncated);
    CertificateRequest request{{64, 1}, {{4, 3}, {4, 1}}, {}};
    Bytes body;
    ASSERT_TRUE(encode_certificate_request(request, body));
    // Two certificate types, then 4 bytes of algorithm pairs, then an empty authority list that
    // still needs its two length bytes.
    EXPECT_EQ(body, (Bytes{2, 64, 1, 0, 4, 4, 3, 4, 1, 0, 0}));
    auto back = parse_certificate_request(body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->signature_algorithms.size(), 2u);
}

}  // namespace
}  // namespace brenvo::dtls
