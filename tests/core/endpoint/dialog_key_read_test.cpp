// A request's dialog key is read with one parameter scan per address and no
// copies: these tests hold that reading, and the From and To tag getters it
// uses, to the plain reading (the address read by from() or to(), then its tag
// looked up) over a table of address forms and random mutations of them, with
// the header lines in full and compact names, any case, missing and repeated.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint/dialog.h"
#include "core/message/parser.h"
#include "core/message/typed.h"

namespace brenvo::dialog {
namespace {

using message::FieldError;
using message::RawMessage;

// The forms an address takes, good and bad.
const std::vector<std::string> kAddresses = {
    "<sip:bob@example.com>;tag=abc",
    "<sip:bob@example.com>",
    "sip:bob@example.com;tag=bare",
    "sip:bob@example.com",
    "Bob <sip:bob@example.com;tag=inuri>;tag=out",
    "Bob <sip:bob@example.com;tag=inuri>",
    "\"Bob ;tag=x\" <sip:bob@example.com>;tag=real",
    "\"Bob ;tag=x\" <sip:bob@example.com>",
    "\"B\\\"ob;tag=y\" <sip:bob@example.com>;tag=z",
    "<sip:bob@example.com>;TAG=Up",
    "<sip:bob@example.com>;Tag=MiXeD;other=1",
    "<sip:bob@example.com> ; tag = spaced ",
    "<sip:bob@example.com>;tag=\"quoted\"",
    "<sip:bob@example.com>;tag=\"es\\caped\"",
    "<sip:bob@example.com>;tag=\"two words\"",
    "<sip:bob@example.com>;tag=",
    "<sip:bob@example.com>;tag",
    "<sip:bob@example.com>;tag=a;tag=b",
    "<sip:bob@example.com>;tag=a b",
    "<sip:bob@example.com>;tagx=1;xtag=2",
    "<sip:bob@example.com>;p=\"a;tag=y\";tag=good",
    "<sip:bob@example.com>;p=\"q\\\";tag=evil\";tag=good",
    "<sip:bob@example.com>;;tag=afterblank",
    "<sip:bob@example.com>\r\n ;tag=folded",
    "<sip:bob@example.com>, <sip:carol@example.com>;tag=x",
    "<sip:bob@exa mple.com>;tag=x",
    "<sip:bob@example.com;tag=x",
    "\"unterminated <sip:bob@example.com>;tag=x",
    "<>;tag=x",
    "sip:a@b,c;tag=x",
    "sip:a@b?x=1;tag=y",
    "<sip:bob@[2001:db8::1]:5060>;tag=v6",
    "<sips:bob@example.com:5061;transport=tls>;tag=t;other=1",
    "<tel:+15551234567>;tag=tel",
    "<SIP:Bob@EXAMPLE.COM>;tag=caps",
    "\"B\xc3\xa9\" <sip:b@example.com>;tag=utf8",
    "<sip:b\xff@example.com>;tag=badutf8",
    "Bob Smith <sip:bob@example.com>;tag=run",
    "B@d <sip:bob@example.com>;tag=run",
    "<sip:bob@example.com>;tag=%41",
    "<sip:bob@example.com>;tag=a\"b",
    "<sip:bob@example.com>;tag=<x>",
    "",
};
// The spaced and empty entries put blanks at both ends of the value, blanks inside it and no value
// at all in front of the Call-ID reading.
const std::vector<std::string> kCallIds = {"a84b4c76e66710@pc33.example.com", "  spaced@h  ", "", "x", "a b@c"};
// lines() picks a name with pick(5) through a bare pointer, so each of these three arrays has to
// hold at least five entries; names added beyond five would not be drawn.
const char* const kFromNames[] = {"From", "f", "FROM", "from", "F"};
const char* const kToNames[] = {"To", "t", "TO", "to", "T"};
const char* const kCallIdNames[] = {"Call-ID", "i", "call-id", "CALL-ID", "I"};

// Keeps the text and the span storage handed to the parser alive for as long as the message parsed
// from them. parse_into() runs on a Request already in its final place, after request() has
// returned it, so the parsed bytes do not move afterwards.
struct Request {
    std::string text;
    std::vector<message::HeaderSpan> spans;
    std::optional<RawMessage> parsed;
};

// The plain reading of the key: call_id(), then to() and from() with their tags.
Result<DialogKey, DialogError> plain_key(const RawMessage& m, bool local_in_from) {
    // The order of the checks is part of what is compared: Call-ID, local address, local tag,
    // remote address. A request with several faults reports the first in this order, so one with
    // neither a Call-ID nor a tag on its local address has to give the Call-ID's error.
    const auto call_id = message::call_id(m);
    if (!call_id) return fail(DialogError::of_field(call_id.error()));
    // The local end is in From for a request this end sent and in To for one it received.
    const auto local = local_in_from ? message::from(m) : message::to(m);
    if (!local) return fail(DialogError::of_field(local.error()));
    const auto local_tag = message::header::tag_param(*local);
    // Only the local tag is required. An address without a tag gives MissingTag when it is the
    // local one, but as the remote one it gives a key with no remote tag.
    if (!local_tag) return fail(DialogError::of(DialogError::Kind::MissingTag));
    const auto remote = local_in_from ? message::to(m) : message::from(m);
    if (!remote) return fail(DialogError::of_field(remote.error()));
    const auto remote_tag = message::header::tag_param(*remote);
    return make_key(*call_id, local_tag->view(), remote_tag ? std::optional(remote_tag->view()) : std::nullopt);
}

// A null text prints as <null>, so it cannot pass for an empty one, which prints as nothing
// between the brackets.
std::string text_of(const SharedText& t) { return t ? *t : std::string("<null>"); }
std::string describe(const Result<DialogKey, DialogError>& k) {
    if (!k) return "error " + to_string(k.error());
    return "[" + text_of(k->call_id) + "][" + text_of(k->local_tag) + "][" +
           (k->remote_tag ? text_of(*k->remote_tag) : std::string("none")) + "]";
}
std::string describe(const Result<std::optional<message::BorrowedOrOwned>, FieldError>& t) {
    if (!t) return "error " + message::diagnostic(t.error());
    return *t ? "[" + std::string((*t)->view()) + "]" : std::string("none");
}

// Byte for byte, not merely keys_equal (which ignores the tags' case).
bool same_key(const Result<DialogKey, DialogError>& a, const Result<DialogKey, DialogError>& b) {
    // A key's description starts with a bracket and a failure's with "error", so equal
    // descriptions mean both sides succeeded or both failed; b.error() is therefore read only when
    // b holds an error. The errors are compared as values too, in case two of them print alike.
    return describe(a) == describe(b) && (a.has_value() || a.error() == b.error());
}

// The plain tag reading, given the address reading.
Result<std::optional<message::BorrowedOrOwned>, FieldError> plain_tag(
    const Result<message::header::NameAddr, FieldError>& address) {
    // An address that cannot be read passes its own error on, so the tag getters must fail the
    // same way rather than report a missing tag or one they happened to find.
    if (!address) return fail(address.error());
    return message::header::tag_param(*address);
}

// Holds the tag getters and both owned keys to the plain reading, then the borrowed key to the
// received one, which by then has been checked itself. A failed ASSERT returns from this function
// only, so callers have to look at HasFatalFailure() to stop.
void expect_same_readings(const RawMessage& m, const std::string& text) {
    SCOPED_TRACE(text);
    ASSERT_EQ(describe(message::from_tag(m)), describe(plain_tag(message::from(m))));
    ASSERT_EQ(describe(message::to_tag(m)), describe(plain_tag(message::to(m))));
    const auto received = key_of_request_received(m);
    ASSERT_TRUE(same_key(received, plain_key(m, false))) << describe(received) << " against "
                                                         << describe(plain_key(m, false));
    const auto sent = key_of_request_sent(m);
    ASSERT_TRUE(same_key(sent, plain_key(m, true))) << describe(sent) << " against " << describe(plain_key(m, true));
    const auto borrowed = borrowed_key_of_request_received(m);
    // Settled first, so that below either both results hold a key or both hold an error.
    ASSERT_EQ(borrowed.has_value(), received.has_value());
    if (!borrowed) {
        ASSERT_EQ(borrowed.error(), received.error());
    } else {
        ASSERT_EQ(describe(make_key(*borrowed)), describe(received));
    }
}

// All choices come from one seeded generator, so a seed gives the same run of requests again with
// the same build. Adding or removing a draw changes every request after it.
class Builder {
public:
    explicit Builder(std::uint32_t seed) : random_(seed) {}

    // Gives 0 to n - 1, so n must be at least 1: for 0 the upper bound would wrap round to the
    // largest 32-bit value.
    std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_); }

    // An address of the table, mutated now and then: bytes the address
    // grammar turns on inserted, removed or swapped at random places.
    std::string address() {
        std::string a = kAddresses[pick(static_cast<std::uint32_t>(kAddresses.size()))];
        if (pick(2) == 0) {
            // Has no CR or LF, so an inserted byte never starts a new header line; a removal or
            // swap can still break up the folded form's line break.
            static constexpr std::string_view kBytes = ";=\"\\<>, \t@:tagTAG%";
            for (std::uint32_t n = 1 + pick(3); n > 0; --n) {
                // Ranges over 0 to size inclusive so that an insertion can also append. Removing
                // and swapping have no byte at the end position and leave the text as it is there,
                // which also covers an empty address.
                const std::size_t at = a.empty() ? 0 : pick(static_cast<std::uint32_t>(a.size() + 1));
                switch (pick(3)) {
                    case 0: a.insert(a.begin() + static_cast<std::ptrdiff_t>(at), kBytes[pick(kBytes.size())]); break;
                    case 1:
                        if (at < a.size()) a.erase(at, 1);
                        break;
                    default:
                        if (at < a.size()) a[at] = kBytes[pick(kBytes.size())];
                        break;
                }
            }
        }
        return a;
    }

    // A NOTIFY whose From, To and Call-ID lines are each missing now and then,
    // or given twice, under any of their names.
    Request request() {
        std::string headers;
        auto lines = [&](const char* const* names, auto value) {
            // One time in ten no line, nine in a hundred two lines, otherwise one. A repeated line
            // draws its name and value afresh, so the two may differ in both.
            const std::uint32_t count = pick(10) == 0 ? 0 : (pick(10) == 0 ? 2 : 1);
            for (std::uint32_t i = 0; i < count; ++i) {
                headers += std::string(names[pick(5)]) + ":" + (pick(2) == 0 ? " " : "") + value() + "\r\n";
            }
        };
        lines(kToNames, [&] { return address(); });
        lines(kFromNames, [&] { return address(); });
        lines(kCallIdNames, [&] { return kCallIds[pick(static_cast<std::uint32_t>(kCallIds.size()))]; });
        Request r;
        r.text = "NOTIFY sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.2;branch=z9hG4bKx\r\n" + headers +
                 "CSeq: 1 NOTIFY\r\nContent-Length: 0\r\n\r\n";
        return r;
    }

private:
    std::mt19937 random_;
};

// On failure r.parsed stays empty, so callers must not dereference it unless this returned true.
bool parse_into(Request& r) {
    auto parsed = message::parse(as_bytes(r.text), r.spans);
    if (!parsed) return false;
    r.parsed.emplace(*parsed);
    return true;
}

// Pairs every form with every other, since each address is the local one in one key and the remote
// one in the other, and which error comes first depends on both.
TEST(DialogKeyRead, EveryAddressFormAgreesWithThePlainReading) {
    for (const std::string& to : kAddresses) {
        for (const std::string& from : kAddresses) {
            Request r;
            r.text = "NOTIFY sip:alice@192.0.2.1 SIP/2.0\r\nTo: " + to + "\r\nFrom: " + from +
                     "\r\nCall-ID: c1@h\r\nContent-Length: 0\r\n\r\n";
            // Malformed addresses must still get through the parser: their errors are to come from
            // reading the address, not from parsing the message.
            ASSERT_TRUE(parse_into(r)) << r.text;
            expect_same_readings(*r.parsed, r.text);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(DialogKeyRead, RandomRequestsAgreeWithThePlainReading) {
    std::size_t parsed = 0, keyed = 0;
    for (const std::uint32_t seed : {1u, 17u, 4242u}) {
        Builder b(seed);
        for (int i = 0; i < 20'000; ++i) {
            Request r = b.request();
            if (!parse_into(r)) continue;
            ++parsed;
            // Counts the received key only; a request without one may still give a key when read
            // as sent.
            keyed += key_of_request_received(*r.parsed).has_value() ? 1 : 0;
            expect_same_readings(*r.parsed, r.text);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    // The mix reached both outcomes often.
    EXPECT_GT(parsed, 50'000u);
    // Guards against a mix in which nearly all requests fail, or nearly all succeed, and the
    // readings agree without much being tested. The subtraction below cannot wrap, because a
    // request is counted as keyed only after it was counted as parsed.
    EXPECT_GT(keyed, 5'000u);
    EXPECT_GT(parsed - keyed, 5'000u);
}

// The index looks a request's borrowed key up among DialogKeys: the borrowed
// key has to order exactly as the DialogKey made from it.
TEST(DialogKeyRead, ABorrowedKeyOrdersAsItsDialogKey) {
    const std::string_view call_ids[] = {"a", "b", "ab", ""};
    // Holds pairs differing only in case, a prefix of a longer tag and the empty tag. Keys
    // differing only by "x" and "X" must come out equivalent, while "x" and "xy" must not.
    const std::string_view tags[] = {"x", "X", "y", "xy", "XY", ""};
    std::vector<DialogKey> keys;
    std::vector<BorrowedKey> borrowed;
    for (const auto c : call_ids) {
        for (const auto l : tags) {
            // Starts at -1 for a key without a remote tag, which is a separate case from the empty
            // tag at the end of the list. That makes 4 * 6 * 7 = 168 keys.
            for (int r = -1; r < static_cast<int>(std::size(tags)); ++r) {
                const std::optional<std::string_view> remote = r < 0 ? std::nullopt : std::optional(tags[r]);
                keys.push_back(make_key(c, l, remote));
                borrowed.push_back(BorrowedKey{c, message::BorrowedOrOwned(l),
                                               remote ? std::optional(message::BorrowedOrOwned(*remote)) : std::nullopt});
            }
        }
    }
    const DialogKeyLess less;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = 0; j < keys.size(); ++j) {
            // Both argument orders are checked because an ordered lookup compares the stored key
            // with the sought one and the other way round; if only one agreed, a search could miss
            // a filed key.
            ASSERT_EQ(less(keys[i], borrowed[j]), less(keys[i], keys[j])) << describe(keys[i]) << describe(keys[j]);
            ASSERT_EQ(less(borrowed[i], keys[j]), less(keys[i], keys[j])) << describe(keys[i]) << describe(keys[j]);
            // Consistent with keys_equal.
            ASSERT_EQ(!less(keys[i], keys[j]) && !less(keys[j], keys[i]), keys_equal(keys[i], keys[j]));
        }
    }
}

}  // namespace
}  // namespace brenvo::dialog
