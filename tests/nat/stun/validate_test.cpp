/*
 * Drives request validation, response building, the role conflict rule and the lite responder with
 * messages assembled in memory, and reads the answers back through the parser. A Req describes a
 * request, build turns it into bytes, the code under test judges them, and decode flattens a
 * response into plain fields for comparison. The responder tests keep one responder per test,
 * whose role, credentials and nominated pairs carry over from one send to the next, so the order
 * of calls inside such a test matters.
 */
#include "nat/stun/validate.h"

#include <gtest/gtest.h>

#include "nat/stun/integrity.h"
#include "nat/stun/responder.h"
#include "stun_test_util.h"

namespace brenvo::stun {
namespace {

using namespace test;

// Selects which integrity attributes build appends. Both puts the SHA-1 one before the SHA-256
// one.
enum class Mi : std::uint8_t { None, Sha1, Sha256, Both };

// The defaults describe a request that validate accepts with its own default arguments, so a test
// names just the fields it wants to differ. Designated initializers must follow the declaration
// order, which means that reordering these fields breaks the tests that set several of them.
struct Req {
    // The part before the colon is matched against the local ufrag and the part after it comes
    // back as remote_ufrag. With nullopt the USERNAME attribute is left out altogether.
    std::optional<std::string> user = "L:R";
    std::string password = "localpass";
    Mi mi = Mi::Sha1;
    bool fingerprint = true;
    std::optional<std::uint64_t> controlling = std::nullopt;
    std::optional<std::uint64_t> controlled = std::nullopt;
    bool use_candidate = false;
    std::vector<std::uint16_t> extra = {};  // attributes with empty values
    StunClass cls = StunClass::Request;
    std::uint16_t method = kBindingMethod;
    TransactionId tid = kSampleTid;
};

Bytes be64(std::uint64_t v) {
    Bytes b(8);
    // Filled from the last byte backwards while v is shifted down, which gives network order on
    // any host: 2 becomes seven zero bytes followed by 0x02.
    for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    return b;
}

// Appends the plain attributes first, then integrity, then the fingerprint. The order is part of
// the format: an integrity value covers what stands before it, and FINGERPRINT has to come last.
// Tests also rely on it when they damage the last byte to hit one chosen attribute.
Bytes build(const Req& r) {
    StunMessage m = new_message(r.cls, r.method, r.tid);
    if (r.user) {
        EXPECT_TRUE(add_attribute(m, StunAttributeType::Username, as_bytes(*r.user)));
    }
    if (r.controlling) {
        EXPECT_TRUE(add_attribute(m, StunAttributeType::IceControlling, be64(*r.controlling)));
    }
    if (r.controlled) {
        EXPECT_TRUE(add_attribute(m, StunAttributeType::IceControlled, be64(*r.controlled)));
    }
    if (r.use_candidate) {
        EXPECT_TRUE(add_attribute(m, StunAttributeType::UseCandidate, {}));
    }
    for (auto t : r.extra) {
        EXPECT_TRUE(add_attribute(m, t, {}));
    }
    const ByteView key = as_bytes(r.password);
    if (r.mi == Mi::Sha1 || r.mi == Mi::Both) {
        EXPECT_TRUE(add_integrity_sha1(m, key));
    }
    if (r.mi == Mi::Sha256 || r.mi == Mi::Both) {
        EXPECT_TRUE(add_integrity_sha256(m, key));
    }
    if (r.fingerprint) {
        EXPECT_TRUE(add_fingerprint(m));
    }
    return m.bytes();
}

// The parts of a parsed message that the tests compare. The reason and the unknown types are
// copied out, so a Decoded stays usable after the bytes it was read from are gone.
struct Decoded {
    std::uint16_t type = 0;
    std::optional<std::uint16_t> code;
    std::string reason;
    std::vector<std::uint16_t> unknown;
    std::optional<IntegrityKind> integrity;
    IntegrityCheck fingerprint = IntegrityCheck::Absent;
    std::optional<SocketAddress> mapped;
    TransactionId tid{};
};

Decoded decode(const Bytes& b) {
    Decoded d;
    const auto v = parse(b);
    EXPECT_TRUE(v);
    // EXPECT_TRUE records the failure but does not stop, so this returns the defaults (type 0, no
    // code) instead of reading an empty result.
    if (!v) return d;
    d.type = v->type();
    if (auto e = error_code(*v)) {
        d.code = e->code;
        d.reason = std::string(as_text(e->reason));
    }
    if (auto u = find_attribute(*v, StunAttributeType::UnknownAttributes)) {
        // Reads the value as big-endian pairs, so 0x00 0x1E gives 0x001E. The bound i + 1 keeps an
        // odd last byte from being read past the end, and an empty value yields no types.
        for (std::size_t i = 0; i + 1 < u->value.size(); i += 2) {
            d.unknown.push_back(static_cast<std::uint16_t>((u->value[i] << 8) | u->value[i + 1]));
        }
    }
    d.integrity = v->first_integrity;
    d.fingerprint = check_fingerprint(*v);
    d.mapped = xor_mapped_address(*v);
    d.tid = v->transaction_id;
    return d;
}

// The default ufrag and password match the defaults of Req, so a bare validate(build({})) is the
// accepted case.
RequestVerdict validate(const Bytes& b, std::string_view ufrag = "L", std::string_view pass = "localpass") {
    const auto v = parse(b);
    EXPECT_TRUE(v);
    return validate_request(*v, as_bytes(ufrag), as_bytes(pass));
}

TEST(StunValidate, RefusalsAndIgnores) {
    using K = RequestVerdict::Kind;
    Bytes bad_fp = build({});
    // The fingerprint is the last attribute, so flipping one bit of the last byte spoils it alone
    // and leaves the user name and the integrity value correct.
    bad_fp.back() ^= 1;
    struct Case {
        const char* name;
        Bytes request;
        K kind;
        std::uint16_t code;
        const char* reason;
    };
    // Besides the outcomes, the table pins the order of the checks. The request with unknown
    // attributes also lacks credentials, yet gets 420 and not 400. A missing user name gives 401
    // when integrity is present and 400 when both are absent. For Ignore rows the code and reason
    // are placeholders that are not compared.
    const Case cases[] = {
        {"wrong fingerprint", bad_fp, K::Ignore, 0, ""},
        {"indication", build({.cls = StunClass::Indication}), K::Ignore, 0, ""},
        {"success response", build({.cls = StunClass::Success}), K::Ignore, 0, ""},
        {"other method", build({.method = 0x003}), K::Ignore, 0, ""},
        {"unknown before credentials", build({.user = std::nullopt, .mi = Mi::None, .extra = {0x0002, 0x001E}}),
         K::Refuse, 420, "unknown attribute"},
        {"ufrag without colon", build({.user = "L"}), K::Refuse, 401, "unknown username"},
        {"other ufrag", build({.user = "X:R"}), K::Refuse, 401, "unknown username"},
        {"ufrag prefix only", build({.user = "LL:R"}), K::Refuse, 401, "unknown username"},
        {"no integrity", build({.mi = Mi::None}), K::Refuse, 401, "integrity check failed"},
        {"wrong password", build({.password = "other"}), K::Refuse, 401, "integrity check failed"},
        {"no username, integrity", build({.user = std::nullopt}), K::Refuse, 401, "missing username"},
        {"no credentials", build({.user = std::nullopt, .mi = Mi::None}), K::Refuse, 400, "missing credentials"},
    };
    for (const auto& c : cases) {
        const RequestVerdict v = validate(c.request);
        ASSERT_EQ(v.kind, c.kind) << c.name;
        // An ignored request has no response to decode.
        if (c.kind != K::Refuse) continue;
        const Decoded d = decode(v.response);
        // 0x0111 is the error response of the Binding method. It has to repeat the transaction id
        // of the request, or the sender could not match it.
        EXPECT_EQ(d.type, 0x0111) << c.name;
        EXPECT_EQ(d.tid, kSampleTid) << c.name;
        EXPECT_EQ(d.code, c.code) << c.name;
        EXPECT_EQ(d.reason, c.reason) << c.name;
        // These refusals carry a fingerprint but no integrity attribute, unlike the 487 from
        // signed_error_response further down.
        EXPECT_FALSE(d.integrity) << c.name;
        EXPECT_EQ(d.fingerprint, IntegrityCheck::Valid) << c.name;
        if (c.code == 420) {
            // Both unknown types must be listed, in the order in which they stood in the request.
            EXPECT_EQ(d.unknown, (std::vector<std::uint16_t>{0x0002, 0x001E}));
        }
    }
}

TEST(StunValidate, Accepts) {
    struct Case {
        const char* name;
        Req req;
        const char* remote;
        bool sha256;
    };
    // The sha256 column tells which attribute decided the verdict. A request with both reports
    // true, and an empty part after the colon is a valid remote ufrag.
    const Case cases[] = {
        {"sha1", {}, "R", false},
        {"sha256", {.mi = Mi::Sha256}, "R", true},
        {"both: judged by sha256", {.mi = Mi::Both}, "R", true},
        {"empty remote ufrag", {.user = "L:"}, "", false},
        {"no fingerprint", {.fingerprint = false}, "R", false},
    };
    for (const auto& c : cases) {
        const Bytes b = build(c.req);
        const RequestVerdict v = validate(b);
        ASSERT_EQ(v.kind, RequestVerdict::Kind::Accept) << c.name;
        EXPECT_EQ(as_text(v.remote_ufrag), c.remote) << c.name;
        EXPECT_EQ(v.sha256, c.sha256) << c.name;
    }
    // Both present but the SHA-256 one is wrong: SHA-1 being right does not save it.
    Bytes both = build({.mi = Mi::Both, .fingerprint = false});
    // Without a fingerprint the SHA-256 value is at the very end, so this flip damages it and
    // leaves the SHA-1 value in front of it intact.
    both.back() ^= 1;
    EXPECT_EQ(validate(both).kind, RequestVerdict::Kind::Refuse);
    // The RFC 5769 sample request is accepted with its own credentials.
    const Bytes s = sample("sample-request");
    // The ufrag passed in is the one before the colon of the sample's user name, and the part
    // after it, h6vY, is what has to come back.
    const RequestVerdict v = validate(s, "evtj", kSamplePassword);
    ASSERT_EQ(v.kind, RequestVerdict::Kind::Accept);
    EXPECT_EQ(as_text(v.remote_ufrag), "h6vY");
}

TEST(StunValidate, Responses) {
    const Bytes req = build({});
    const auto v = parse(req);
    const auto source = *SocketAddress::parse("[2001:db8::7]:4000");
    // The flag alone picks the attribute that signs the response. The request is signed with SHA-1
    // in both rounds, so the choice is not read from it.
    for (bool sha256 : {false, true}) {
        const auto ok = success_response(*v, source, as_bytes("localpass"), sha256);
        ASSERT_TRUE(ok);
        const Decoded d = decode(*ok);
        EXPECT_EQ(d.type, 0x0101);
        // The mapped address must be the source that was passed in. With IPv6 the XOR coding also
        // takes in the transaction id, not just the magic cookie.
        EXPECT_EQ(d.mapped, source);
        EXPECT_EQ(d.integrity, sha256 ? IntegrityKind::Sha256 : IntegrityKind::Sha1);
        EXPECT_EQ(d.fingerprint, IntegrityCheck::Valid);
        const auto pv = parse(*ok);
        // decode reports which kind of integrity is present but does not check it, so the value is
        // verified here with the same password.
        EXPECT_EQ(sha256 ? verify_integrity_sha256(*pv, as_bytes("localpass")) : verify_integrity_sha1(*pv, as_bytes("localpass")),
                  IntegrityCheck::Valid);
        const auto err = signed_error_response(*v, 487, "role conflict", as_bytes("localpass"), sha256);
        ASSERT_TRUE(err);
        const Decoded e = decode(*err);
        EXPECT_EQ(e.type, 0x0111);
        EXPECT_EQ(e.code, 487);
        EXPECT_EQ(e.reason, "role conflict");
        EXPECT_EQ(e.integrity, sha256 ? IntegrityKind::Sha256 : IntegrityKind::Sha1);
    }
}

// Checks the return value, true for a conflict to be reported, and the role afterwards, which the
// call may change. With equal roles the larger or equal tie-breaker ends up controlling: own 2
// against 2 keeps Controlling with a conflict, while a controlled end with the same numbers
// switches without one. A lite end goes by the role alone: it gives up Controlling with 3 against
// 2, and reports a conflict as Controlled even with 9 against 2.
TEST(IceRoleConflict, Rules) {
    using ice::IceRole;
    struct Case {
        const char* name;
        IceRole role;
        std::uint64_t own;
        // Tie-breakers the peer sends in ICE-CONTROLLING and ICE-CONTROLLED. An empty value leaves
        // the attribute out of the request.
        std::optional<std::uint64_t> controlling, controlled;
        bool lite;
        bool conflict;
        IceRole after;
    };
    const Case cases[] = {
        {"both controlling, ours smaller", IceRole::Controlling, 1, 2, {}, false, false, IceRole::Controlled},
        {"both controlling, ours larger", IceRole::Controlling, 3, 2, {}, false, true, IceRole::Controlling},
        {"both controlling, equal", IceRole::Controlling, 2, 2, {}, false, true, IceRole::Controlling},
        {"both controlling, lite yields", IceRole::Controlling, 3, 2, {}, true, false, IceRole::Controlled},
        {"peer controlling, we controlled", IceRole::Controlled, 3, 2, {}, false, false, IceRole::Controlled},
        {"both controlled, ours larger", IceRole::Controlled, 3, {}, 2, false, false, IceRole::Controlling},
        {"both controlled, equal", IceRole::Controlled, 2, {}, 2, false, false, IceRole::Controlling},
        {"both controlled, ours smaller", IceRole::Controlled, 1, {}, 2, false, true, IceRole::Controlled},
        {"both controlled, lite", IceRole::Controlled, 9, {}, 2, true, true, IceRole::Controlled},
        {"peer controlled, we controlling", IceRole::Controlling, 1, {}, 2, false, false, IceRole::Controlling},
        {"neither", IceRole::Controlling, 1, {}, {}, false, false, IceRole::Controlling},
        {"controlling wins over controlled", IceRole::Controlled, 1, 5, 5, true, false, IceRole::Controlled},
    };
    for (const auto& c : cases) {
        const Bytes b = build({.controlling = c.controlling, .controlled = c.controlled});
        const auto v = parse(b);
        // The role is passed by reference and may be switched, so each case works on its own copy.
        IceRole role = c.role;
        EXPECT_EQ(ice::check_role_conflict(role, c.own, *v, c.lite), c.conflict) << c.name;
        EXPECT_EQ(role, c.after) << c.name;
    }
    // A malformed ICE-CONTROLLING (not 8 bytes) lets ICE-CONTROLLED decide.
    StunMessage m = new_message(StunClass::Request, kBindingMethod, kSampleTid);
    // Four bytes where eight are needed. Had this attribute counted, a peer that is controlling
    // and an end that is controlled would agree and the result would be false. It is true because
    // ICE-CONTROLLED decides, with own 1 below the peer's 2.
    ASSERT_TRUE(append_attribute(m, 0x802A, Bytes(4, 0xFF)));
    ASSERT_TRUE(append_attribute(m, 0x8029, be64(2)));
    const StunView mv{m.view(), m.bytes().size(), kSampleTid, kBindingMethod, StunClass::Request, std::nullopt, 0};
    IceRole role = IceRole::Controlled;
    EXPECT_TRUE(ice::check_role_conflict(role, 1, mv, false));
}

// Holds one responder that knows the user name part L and the password of Req's defaults, so a
// plain send({}) passes the credential check until a test changes them.
class LiteResponderTest : public ::testing::Test {
protected:
    LiteResponderTest() {
        lite.current = {"L", SecretBytes(as_bytes("localpass"))};
        lite.tie_breaker = 42;
    }
    // Builds the request into last, a member that stays alive after the call, and passes it in as
    // received on local from the given address. The 1 is the number under which lite_selected_pair
    // later looks up the nominated pair.
    ice::LiteAnswer send(const Req& r, const char* from = "192.0.2.9:5000") {
        last = build(r);
        return ice::lite_handle_request(lite, 1, local, *SocketAddress::parse(from), last);
    }
    ice::LiteResponder lite;
    SocketAddress local = *SocketAddress::parse("198.51.100.1:10000");
    Bytes last;
};

TEST_F(LiteResponderTest, AnswersAndNominates) {
    auto a = send({.controlling = 7});
    ASSERT_EQ(a.kind, ice::LiteAnswer::Kind::Answer);
    Decoded d = decode(a.bytes);
    EXPECT_EQ(d.type, 0x0101);
    EXPECT_EQ(d.mapped, SocketAddress::parse("192.0.2.9:5000"));
    // A check without USE-CANDIDATE is answered but selects nothing.
    EXPECT_FALSE(ice::lite_selected_pair(lite, 1));

    a = send({.controlling = 7, .use_candidate = true});
    ASSERT_EQ(a.kind, ice::LiteAnswer::Kind::Answer);
    auto pair = ice::lite_selected_pair(lite, 1);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local, local);
    EXPECT_EQ(pair->remote, SocketAddress::parse("192.0.2.9:5000"));
    // A later nomination replaces the path.
    ASSERT_EQ(send({.mi = Mi::Sha256, .use_candidate = true}, "192.0.2.10:6000").kind, ice::LiteAnswer::Kind::Answer);
    // This request had no ICE-CONTROLLING attribute and still nominated, from a different remote
    // address.
    EXPECT_EQ(ice::lite_selected_pair(lite, 1)->remote, SocketAddress::parse("192.0.2.10:6000"));
    EXPECT_EQ(decode(send({.mi = Mi::Sha256}).bytes).integrity, IntegrityKind::Sha256);
    EXPECT_FALSE(ice::lite_selected_pair(lite, 2));
    // Two nominations under number 1 leave one entry, because the second replaced the first. The
    // plain check in between did not add or remove any.
    EXPECT_EQ(lite.nominated.size(), 1u);
}

TEST_F(LiteResponderTest, RoleConflicts) {
    // Controlled lite end meeting ICE-CONTROLLED: 487 whatever the tie-breakers.
    for (std::uint64_t peer : {0ull, 42ull, ~0ull}) {
        // USE-CANDIDATE is set on purpose: a request that ends in a role conflict must not
        // nominate, which is checked after the loop.
        const auto a = send({.controlled = peer, .use_candidate = true});
        ASSERT_EQ(a.kind, ice::LiteAnswer::Kind::Answer);
        const Decoded d = decode(a.bytes);
        EXPECT_EQ(d.code, 487);
        EXPECT_EQ(d.reason, "role conflict");
        EXPECT_EQ(d.integrity, IntegrityKind::Sha1);
        const auto v = parse(a.bytes);
        EXPECT_EQ(verify_integrity_sha1(*v, as_bytes("localpass")), IntegrityCheck::Valid);
    }
    EXPECT_FALSE(ice::lite_selected_pair(lite, 1));
    // Controlling lite end meeting ICE-CONTROLLING switches and the same request nominates.
    lite.role = ice::IceRole::Controlling;
    // The own tie-breaker of 42 is above the peer's 1, so an end that is not lite would keep
    // Controlling and answer 487. The lite end yields, and the request goes on to a success
    // response.
    const auto a = send({.controlling = 1, .use_candidate = true});
    EXPECT_EQ(decode(a.bytes).type, 0x0101);
    EXPECT_EQ(lite.role, ice::IceRole::Controlled);
    EXPECT_TRUE(ice::lite_selected_pair(lite, 1));
}

TEST_F(LiteResponderTest, RefusalsAndGarbage) {
    EXPECT_EQ(send({.password = "nope"}).kind, ice::LiteAnswer::Kind::Refusal);
    // One byte beyond the length in the header is enough for the message to get no answer at all,
    // not even a refusal.
    Bytes extra = build({});
    extra.push_back(0);
    EXPECT_EQ(ice::lite_handle_request(lite, 1, local, local, extra).kind, ice::LiteAnswer::Kind::Nothing);
    EXPECT_EQ(ice::lite_handle_request(lite, 1, local, local, Bytes{0x80, 1, 2}).kind, ice::LiteAnswer::Kind::Nothing);
    EXPECT_EQ(send({.cls = StunClass::Indication}).kind, ice::LiteAnswer::Kind::Nothing);
}

TEST_F(LiteResponderTest, CredentialChange) {
    // The set in use moves to previous and stays valid there, so a peer that has not yet seen the
    // new credentials keeps getting answers.
    lite.set_credentials("N", SecretBytes(as_bytes("newpass")));
    // Old credentials still answered, signed with the old password, never nominating.
    auto a = send({.use_candidate = true});
    ASSERT_EQ(a.kind, ice::LiteAnswer::Kind::Answer);
    auto v = parse(a.bytes);
    EXPECT_EQ(verify_integrity_sha1(*v, as_bytes("localpass")), IntegrityCheck::Valid);
    EXPECT_FALSE(ice::lite_selected_pair(lite, 1));
    // Answering under the old set does not end it, even though the request asked for nomination.
    EXPECT_TRUE(lite.previous);
    // A check under neither set is refused with the answer made against the new ones.
    a = send({.user = "Z:R"});
    ASSERT_EQ(a.kind, ice::LiteAnswer::Kind::Refusal);
    EXPECT_EQ(decode(a.bytes).reason, "unknown username");
    // The first nomination under the new credentials drops the old ones.
    a = send({.user = "N:R", .password = "newpass", .use_candidate = true});
    ASSERT_EQ(a.kind, ice::LiteAnswer::Kind::Answer);
    v = parse(a.bytes);
    EXPECT_EQ(verify_integrity_sha1(*v, as_bytes("newpass")), IntegrityCheck::Valid);
    EXPECT_TRUE(ice::lite_selected_pair(lite, 1));
    EXPECT_FALSE(lite.previous);
    // The same request that was answered at the start now fails on its ufrag: L is compared with N
    // alone, since no previous set is left.
    a = send({});
    ASSERT_EQ(a.kind, ice::LiteAnswer::Kind::Refusal);
    EXPECT_EQ(decode(a.bytes).reason, "unknown username");
}

}  // namespace
}  // namespace brenvo::stun
