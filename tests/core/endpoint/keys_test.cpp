// Transaction keys: which requests share a server key, the client key of a
// response, merged-request detection and the CANCEL target lookup.
#include "core/endpoint/keys.h"

#include <gtest/gtest.h>

#include "core/message/typed.h"
#include "fixture.h"

namespace brenvo::transaction {
namespace {

using endpoint::test::sip;

// Builds small SIP requests from text and checks the keys derived from them: server keys in their
// branch and RFC 2543 forms, client keys, merge keys and the lookup of the transaction a CANCEL
// refers to. with_via varies one field at a time and key_of turns the text into a server key, so
// most tests compare two keys or read one field. Later tests compare keys built from already
// checked fields with those the header readers give, and then run the lookup on a live Endpoint,
// where the order in which transactions start matters.
std::string with_via(std::string_view method, std::string_view via, std::string_view to = "<sip:bob@192.0.2.2>",
                     std::string_view call_id = "c1", std::string_view from_tag = "a1",
                     std::string_view uri = "sip:bob@192.0.2.2") {
    return std::string(method) + " " + std::string(uri) + " SIP/2.0\nVia: " + std::string(via) +
           "\nFrom: <sip:alice@192.0.2.1>;tag=" + std::string(from_tag) + "\nTo: " + std::string(to) +
           "\nCall-ID: " + std::string(call_id) + "\nCSeq: 1 " + std::string(method == "ACK" ? "ACK" : method) +
           "\nContent-Length: 0\n\n";
}

// The method is passed separately from the text, so an ACK can be keyed under INVITE, as the
// default does. On failure a default key is returned so that the caller can go on after the
// recorded error.
TransactionKey key_of(const std::string& text, std::string_view method = "INVITE") {
    auto k = server_key(sip(text), method);
    EXPECT_TRUE(k.has_value()) << text;
    return k ? *k : TransactionKey{};
}

TEST(ServerKey, BranchNeedsTheExactCookieAndMore) {
    struct Case {
        std::string_view branch;
        bool rfc3261;
    };
    // The cookie is compared with case and needs at least one character after it: "z9hG4bK" alone
    // counts as old style, while "z9hG4bKa" gives a BranchKey.
    const Case cases[] = {{"z9hG4bK", false}, {"Z9HG4BKabc", false}, {"z9hG4bKa", true}, {"old-style", false}};
    for (const Case& c : cases) {
        const auto k = key_of(with_via("INVITE", "SIP/2.0/UDP host.example;branch=" + std::string(c.branch)));
        EXPECT_EQ(std::holds_alternative<BranchKey>(k), c.rfc3261) << c.branch;
    }
}

TEST(ServerKey, SentByFoldsHostCaseAndCanonicalisesIpv6ButKeepsPortsApart) {
    const auto a = key_of(with_via("INVITE", "SIP/2.0/UDP Host.Example:5060;branch=z9hG4bKab"));
    const auto b = key_of(with_via("INVITE", "SIP/2.0/UDP host.example:5060;branch=z9hG4bKab"));
    // The missing port is not filled in with 5060, so this key must differ from the one that names
    // it.
    const auto c = key_of(with_via("INVITE", "SIP/2.0/UDP host.example;branch=z9hG4bKab"));
    // Only the host ignores case; the branch does not, so ab and AB are two transactions.
    const auto d = key_of(with_via("INVITE", "SIP/2.0/UDP host.example:5060;branch=z9hG4bKAB"));
    EXPECT_EQ(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(b, d);
    EXPECT_EQ(std::get<BranchKey>(b).sent_by, "host.example:5060");
    // The long and short spellings are the same address, and both are stored as [2001:db8::1] with
    // the port kept.
    const auto v6long = key_of(with_via("INVITE", "SIP/2.0/UDP [2001:DB8:0:0:0:0:0:1]:5060;branch=z9hG4bKv"));
    const auto v6short = key_of(with_via("INVITE", "SIP/2.0/UDP [2001:db8::1]:5060;branch=z9hG4bKv"));
    EXPECT_EQ(v6long, v6short);
    EXPECT_EQ(std::get<BranchKey>(v6short).sent_by, "[2001:db8::1]:5060");
}

TEST(ServerKey, Rfc2543KeyFieldsAndAckIgnoresToTag) {
    // Branch "1" lacks the cookie, so the key falls back to the RFC 2543 fields, including the
    // whole Via text.
    const std::string via = "SIP/2.0/UDP host.example;branch=1";
    const auto invite = key_of(with_via("INVITE", via, "<sip:bob@192.0.2.2>", " \t c1 \t", "Ab"));
    // k refers into invite, which must stay alive while the fields are read.
    const auto& k = std::get<Rfc2543Key>(invite);
    EXPECT_EQ(k.call_id, "c1");
    EXPECT_EQ(k.from_tag, "Ab");
    EXPECT_FALSE(k.to_tag);
    EXPECT_EQ(k.via, via);
    EXPECT_EQ(k.request_uri, "sip:bob@192.0.2.2");
    // An ACK repeats the INVITE's Via but carries the To tag the server added. Keeping that tag
    // would stop the ACK from finding its INVITE, so it is left out and the two keys are equal.
    const auto ack = key_of(with_via("ACK", via, "<sip:bob@192.0.2.2>;tag=t9", "c1", "Ab"));
    EXPECT_FALSE(std::get<Rfc2543Key>(ack).to_tag);
    EXPECT_EQ(ack, invite);
    // For other methods the To tag does take part in the key.
    const auto bye = key_of(with_via("BYE", via, "<sip:bob@192.0.2.2>;tag=t9"), "BYE");
    EXPECT_EQ(std::get<Rfc2543Key>(bye).to_tag, "t9");
}

TEST(ServerKey, FieldErrors) {
    auto no_via = server_key(sip("OPTIONS sip:a@b SIP/2.0\nCall-ID: x\nCSeq: 1 OPTIONS\n\n"), "OPTIONS");
    ASSERT_FALSE(no_via);
    EXPECT_EQ(no_via.error().kind, FieldError::Kind::Missing);
    // All the fields are present here, and it is the second CSeq that makes the key fail.
    auto two_cseq = server_key(
        sip("OPTIONS sip:a@b SIP/2.0\nVia: SIP/2.0/UDP h\nFrom: <sip:a@b>;tag=1\nTo: <sip:c@d>\nCall-ID: x\n"
            "CSeq: 1 OPTIONS\nCSeq: 2 OPTIONS\n\n"),
        "OPTIONS");
    ASSERT_FALSE(two_cseq);
    EXPECT_EQ(two_cseq.error().kind, FieldError::Kind::UnexpectedRepeat);
}

TEST(ClientKey, OfResponseUsesCSeqMethod) {
    // A status line has no method, so CSeq supplies it: a response with CSeq "4 INVITE" belongs to
    // an INVITE client transaction.
    auto k = client_key_of_response(
        sip("SIP/2.0 200 OK\nVia: SIP/2.0/UDP h;branch=z9hG4bKq\nCSeq: 4 INVITE\nCall-ID: x\n\n"));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->branch, "z9hG4bKq");
    EXPECT_EQ(k->method, "INVITE");
    EXPECT_FALSE(client_key_of_response(sip("SIP/2.0 200 OK\nVia: SIP/2.0/UDP h\nCSeq: 4 INVITE\n\n")));
}

TEST(MergeKey, TrimsCallIdAndLowersFromTag) {
    // The merge key lowers the From tag, AbC to abc, unlike the RFC 2543 server key above, which
    // keeps Ab as written.
    auto k = merge_key(sip(with_via("INVITE", "SIP/2.0/UDP h;branch=z9hG4bK1", "<sip:b@c>", "\t c1 ", "AbC")));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->from_tag, "abc");
    EXPECT_EQ(k->call_id, "c1");
    EXPECT_EQ(k->method, "INVITE");
}

TEST(MergedRequests, EquivalentUriMergesDifferentDoesNot) {
    MergedRequests merged;
    const auto first = sip(with_via("INVITE", "SIP/2.0/UDP h;branch=z9hG4bK1", "<sip:bob@192.0.2.2>", "c1", "a1",
                                    "sip:bob@192.0.2.2;transport=udp"));
    remember_request(merged, first);
    // It arrives by another Via and branch, so its server key differs. It still merges, because
    // the From tag A1 and the parameter TRANSPORT=UDP match the first request without regard to
    // case.
    const auto equivalent = sip(with_via("INVITE", "SIP/2.0/UDP h2;branch=z9hG4bK2", "<sip:bob@192.0.2.2>", "c1", "A1",
                                         "sip:bob@192.0.2.2;TRANSPORT=UDP"));
    const auto other_uri = sip(with_via("INVITE", "SIP/2.0/UDP h2;branch=z9hG4bK2", "<sip:bob@192.0.2.2>", "c1", "a1",
                                        "sip:carol@192.0.2.2"));
    // A To tag marks a request inside a dialog, which is not a merge candidate even when all else
    // agrees.
    const auto tagged = sip(with_via("INVITE", "SIP/2.0/UDP h2;branch=z9hG4bK2", "<sip:bob@192.0.2.2>;tag=x", "c1",
                                     "a1", "sip:bob@192.0.2.2;transport=udp"));
    EXPECT_TRUE(is_merged_request(merged, equivalent));
    EXPECT_FALSE(is_merged_request(merged, other_uri));
    EXPECT_FALSE(is_merged_request(merged, tagged));
    forget_request(merged, first);
    // The map must be empty after forgetting its one request, or entries would pile up over time.
    EXPECT_TRUE(merged.empty());
    EXPECT_FALSE(is_merged_request(merged, equivalent));
}


// The endpoint keys a received request from what its check read, not from the
// header readers: both must give the same keys and the same fields for every
// shape a request that passes the check may take, or a retransmission would
// miss its transaction and a forked request its merge.
TEST(CheckedReadings, GiveWhatTheReadersGive) {
    const std::string plain_to = "<sip:bob@192.0.2.2>";
    const std::string tagged_to = "<sip:bob@192.0.2.2>;tag=t9";
    const std::string branch = "SIP/2.0/UDP Host.Example:5070;branch=z9hG4bKab;rport";
    const std::string old = "SIP/2.0/UDP host.example;branch=1";
    // The shapes cover both key forms, To tags on ACK and on other methods, an unknown method, an
    // IPv6 sent-by, a quoted tag and several Vias, since each can take a different path through
    // the readers.
    const std::string texts[] = {
        with_via("INVITE", branch),
        with_via("INVITE", old, plain_to, " \t c1 \t", "AbC"),
        with_via("ACK", old, tagged_to),
        with_via("ACK", branch, tagged_to),
        with_via("BYE", old, tagged_to),
        with_via("CANCEL", old),
        with_via("OPTIONS", "SIP/2.0/TCP [2001:DB8::1]:5061;branch=z9hG4bKv6"),
        with_via("FOO", "SIP/2.0/UDP h;branch=z9hG4bKext", plain_to, "c1", "a1", "sips:bob@example.com"),
        with_via("INVITE", "SIP/2.0/UDP a.example;branch=z9hG4bK1 , SIP/2.0/TCP b.example;branch=z9hG4bK2"),
        with_via("INVITE", old, "\"Bob\" <sip:bob@192.0.2.2>;tag=\"Quoted\""),
        // No From tag: no merge key, and an RFC 2543 key without one.
        "INVITE sip:bob@192.0.2.2 SIP/2.0\nVia: " + old + "\nVia: SIP/2.0/UDP second.example;branch=z9hG4bK9\n"
        "From: <sip:alice@192.0.2.1>\nTo: <sip:bob@192.0.2.2>\nCall-ID: c2\nCSeq: 7 INVITE\nContact: <sip:a@h>\n\n",
        // Compact names throughout.
        "MESSAGE sip:bob@192.0.2.2 SIP/2.0\nv: " + old + "\nf: <sip:alice@192.0.2.1>;tag=Zz\nt: " + tagged_to +
            "\ni: compact-call\nCSeq: 3 MESSAGE\nl: 0\n\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const auto request = sip(text);
        const auto checked = message::check_request(request);
        ASSERT_TRUE(checked.has_value()) << message::to_string(checked.error());
        const message::RequestFields& f = *checked;

        EXPECT_EQ(f.call_id, *message::call_id(request));
        EXPECT_EQ(f.top_via_line, *message::header_value(request, message::HeaderName::Tag::Via));
        // The line and the top element differ when Vias are joined by a comma: in the a.example,
        // b.example text the element is a.example alone, while top_via_line is compared with the
        // header's value.
        message::HeaderElements vias(request, message::HeaderName::Tag::Via);
        const auto top = message::header::parse_via(*message::next_header_element(vias));
        ASSERT_TRUE(top.has_value());
        EXPECT_EQ(f.top_via.value, top->value);
        EXPECT_EQ(f.top_via.params, top->params);
        EXPECT_EQ(f.top_via.port, top->port);
        EXPECT_EQ(f.top_via.host.text, top->host.text);
        EXPECT_EQ(f.cseq.number, message::cseq(request)->number);
        EXPECT_EQ(f.cseq.method.text(), message::cseq(request)->method.text());
        // Tags may be borrowed or owned, so they are turned into strings to compare content, and
        // an absent tag stays absent instead of becoming empty.
        const auto tag_text = [](const std::optional<message::BorrowedOrOwned>& t) {
            return t ? std::optional<std::string>(t->into_string()) : std::nullopt;
        };
        EXPECT_EQ(tag_text(f.from_tag), tag_text(*message::from_tag(request)));
        EXPECT_EQ(tag_text(f.to_tag), tag_text(*message::to_tag(request)));

        const auto method = message::transaction_method(request);
        ASSERT_TRUE(method.has_value());
        // Each text is keyed under its own method, under INVITE and under CANCEL, because the
        // caller chooses the method and the To tag rule depends on it.
        for (std::string_view m : {method->text(), std::string_view("INVITE"), std::string_view("CANCEL")}) {
            EXPECT_EQ(server_key_of(request, f, m), key_of(text, m)) << m;
        }
        // Swapping the method in a finished key must equal building the key for INVITE from the
        // start, so a CANCEL's key can be turned into that of its target.
        EXPECT_EQ(with_method(server_key_of(request, f, "CANCEL"), "INVITE"), key_of(text, "INVITE"));
        EXPECT_EQ(merge_key_of(f), merge_key(request));

        const RequestNames checked_names = request_names(f);
        const RequestNames read_names = request_names(request);
        EXPECT_EQ(checked_names.call_id, read_names.call_id);
        // Both levels of optional are kept, so an empty outer value does not pass for one that
        // holds no tag.
        const auto read_tag = [&tag_text](const std::optional<std::optional<message::BorrowedOrOwned>>& t) {
            return t ? std::optional<std::optional<std::string>>(tag_text(*t)) : std::nullopt;
        };
        EXPECT_EQ(read_tag(checked_names.from_tag), read_tag(read_names.from_tag));
        EXPECT_EQ(read_tag(checked_names.to_tag), read_tag(read_names.to_tag));
    }
}

}  // namespace
}  // namespace brenvo::transaction

namespace brenvo::endpoint {
namespace {

using namespace test;

TEST(CancelTarget, FindsInviteThenNonInviteButNeverACancel) {
    Endpoint ep = make_endpoint();
    // The start calls below take no time argument, so the clock has to be set first.
    ep.set_now(at_ms(0));
    const std::string via = "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKk1";
    auto cancel = sip("CANCEL sip:bob@192.0.2.2 SIP/2.0\nVia: " + via +
                      "\nFrom: <sip:alice@192.0.2.1>;tag=a1\nTo: <sip:bob@192.0.2.2>\nCall-ID: c\nCSeq: 1 CANCEL\n\n");
    EXPECT_FALSE(ep.find_cancel_target(cancel));
    // A live CANCEL server transaction with the same branch is not a target.
    ASSERT_TRUE(ep.start_non_invite_server(cancel, udp_to("192.0.2.1:5060")));
    EXPECT_FALSE(ep.find_cancel_target(cancel));
    auto options = sip("OPTIONS sip:bob@192.0.2.2 SIP/2.0\nVia: " + via +
                       "\nFrom: <sip:alice@192.0.2.1>;tag=a1\nTo: <sip:bob@192.0.2.2>\nCall-ID: c\nCSeq: 1 OPTIONS\n\n");
    auto opt = ep.start_non_invite_server(options, udp_to("192.0.2.1:5060"));
    ASSERT_TRUE(opt);
    // No INVITE is held yet, so the lookup falls through to the OPTIONS with the same branch and
    // sent-by.
    EXPECT_EQ(ep.find_cancel_target(cancel), opt->id);
    // Its Call-ID differs from the CANCEL's, yet it is found: with the cookie in the branch,
    // branch, sent-by and method decide.
    auto invite = sip(invite_text("z9hG4bKk1"));
    auto inv = ep.start_invite_server(invite, udp_to("192.0.2.1:5060"));
    ASSERT_TRUE(inv);
    // The INVITE wins although the OPTIONS was started earlier.
    EXPECT_EQ(ep.find_cancel_target(cancel), inv->id);
}

}  // namespace
}  // namespace brenvo::endpoint
