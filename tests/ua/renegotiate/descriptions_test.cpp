// The descriptions of mid-call offer/answer: which far-end re-offers are
// answered here, the answer's directions (RFC 3264 section 8.4 and the RFC
// 4317 hold examples), and this end's own hold and resume offers.

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "core/sdp/parse.h"
#include "core/sdp/write.h"
#include "ua/call/record.h"
#include "ua/renegotiate/descriptions.h"

namespace {

using namespace brenvo;
using agent::CallRecord;
using sdp::Direction;

// Tests the functions that judge a far-end re-offer, build the answer to it and build this end's
// own offers. Each test parses SDP text into a CallRecord, calls one of these functions and
// compares directions, formats and the origin version of the result. The record is the shared
// state: it holds both descriptions, the hold flags and the version last used, which the offer
// function raises. Literals are written with bare line feeds, and the helpers here turn them into
// the CRLF form before parsing.
std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Text that already holds a carriage return is taken as it is, since converting it again would
// double them. A failed parse marks the test as failed but still returns an empty description, so
// the caller runs on; code that indexes media afterwards needs the parse to have worked.
sdp::SessionDescription parse(std::string_view text) {
    const std::string wire = text.find('\r') == std::string_view::npos ? crlf(text) : std::string(text);
    auto parsed = sdp::parse_default(as_bytes(wire));
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? std::move(*parsed) : sdp::SessionDescription{};
}

sdp::SessionDescription from_file(std::string_view name) {
    // Binary mode keeps the line ends as stored, which parse needs to decide whether to convert
    // them.
    std::ifstream in(std::string(BRENVO_TEST_DATA) + "/sdp-rfc4317/" + std::string(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << name;
    return parse(text.str());
}

Direction direction_of(const sdp::SessionDescription& d, std::size_t i) { return sdp::media_direction(d, d.media[i]); }

// The record is filled through the call functions, not by setting fields, because they also derive
// state such as session_version and held_there.
CallRecord call_with(std::string_view local, std::string_view remote) {
    CallRecord c;
    call::store_local_description(c, parse(local));
    call::set_remote_description(c, parse(remote));
    return c;
}

constexpr std::string_view kLocal =
    "v=0\no=- 10 10 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 30000 RTP/AVP 0 8\n"
    "a=rtcp-mux\na=ptime:20\n";
constexpr std::string_view kRemote =
    "v=0\no=far 5 5 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\nm=audio 40000 RTP/AVP 0 8\n";

// answerable_here is true when the re-offer leaves everything but address, port and direction as
// it was. Formats must keep their order, and a secure profile, a new crypto line or changed ICE
// credentials rule it out.
TEST(RenegotiateDescriptions, OnlyOffersThatChangeNothingTheMediaDecidesAreAnsweredHere) {
    struct Case {
        const char* name;
        std::string stored;
        std::string offer;
        bool here;
    };
    const std::string base = "v=0\no=far 5 6 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\n";
    // The ICE cases compare the credentials in force for a section, wherever they are written.
    // Moving them from session level into the section changes nothing, while dropping them or
    // replacing them at session level counts as a change.
    const std::vector<Case> cases = {
        {"nothing changed", std::string(kRemote), base + "m=audio 40000 RTP/AVP 0 8\n", true},
        {"new port, address and direction", std::string(kRemote),
         "v=0\no=far 5 6 IN IP4 198.51.100.9\ns=-\nc=IN IP4 0.0.0.0\nt=0 0\nm=audio 41000 RTP/AVP 0 8\na=sendonly\n",
         true},
        {"transport in another case", std::string(kRemote), base + "m=audio 40000 rtp/avp 0 8\n", true},
        {"formats reordered", std::string(kRemote), base + "m=audio 40000 RTP/AVP 8 0\n", false},
        {"one more section", std::string(kRemote), base + "m=audio 40000 RTP/AVP 0 8\nm=video 40002 RTP/AVP 31\n",
         false},
        {"secure profile even unchanged", base + "m=audio 40000 RTP/SAVP 0\n", base + "m=audio 40000 RTP/SAVP 0\n",
         false},
        {"crypto line appears", std::string(kRemote),
         base + "m=audio 40000 RTP/AVP 0 8\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\n",
         false},
        {"new ICE credentials at session level only", base + "a=ice-ufrag:aaaa\na=ice-pwd:bbbbbbbbbbbbbbbbbbbbbb\nm=audio 40000 RTP/AVP 0 8\n",
         base + "a=ice-ufrag:cccc\na=ice-pwd:dddddddddddddddddddddd\nm=audio 40000 RTP/AVP 0 8\n", false},
        {"session credentials moved into the section", base + "a=ice-ufrag:aaaa\na=ice-pwd:bbbbbbbbbbbbbbbbbbbbbb\nm=audio 40000 RTP/AVP 0 8\n",
         base + "m=audio 40000 RTP/AVP 0 8\na=ice-ufrag:aaaa\na=ice-pwd:bbbbbbbbbbbbbbbbbbbbbb\n", true},
        {"credentials dropped", base + "a=ice-ufrag:aaaa\na=ice-pwd:bbbbbbbbbbbbbbbbbbbbbb\nm=audio 40000 RTP/AVP 0 8\n",
         base + "m=audio 40000 RTP/AVP 0 8\n", false},
    };
    for (const auto& c : cases) {
        const CallRecord call = call_with(kLocal, c.stored);
        EXPECT_EQ(renegotiate::answerable_here(call, parse(c.offer)), c.here) << c.name;
    }
    // Without a stored remote description there is nothing to compare the offer with, so the
    // answer is no.
    CallRecord no_remote;
    call::store_local_description(no_remote, parse(kLocal));
    EXPECT_FALSE(renegotiate::answerable_here(no_remote, parse(kRemote)));
}

// The answer starts as the mirror of the offered direction and then loses whatever this end does
// not want. A local hold takes away receiving, and the direction from the setup caps both ways.
TEST(RenegotiateDescriptions, AnswerDirectionFollowsTheOfferTheHoldAndTheFirstDirection) {
    struct Case {
        const char* offered;   // the far end's direction attribute, "" for none
        bool held_here;
        const char* first;     // this end's direction when the stream was set up
        Direction answered;
    };
    // RFC 3264 section 6.1 from the offered direction and what this end wants.
    const std::vector<Case> cases = {
        {"", false, "", Direction::SendRecv},
        {"a=sendonly\n", false, "", Direction::RecvOnly},
        {"a=recvonly\n", false, "", Direction::SendOnly},
        {"a=inactive\n", false, "", Direction::Inactive},
        {"", true, "", Direction::SendOnly},
        {"a=sendonly\n", true, "", Direction::Inactive},
        {"a=recvonly\n", true, "", Direction::SendOnly},
        {"", true, "a=recvonly\n", Direction::Inactive},
        {"", false, "a=recvonly\n", Direction::RecvOnly},
        {"a=sendonly\n", false, "a=recvonly\n", Direction::RecvOnly},
        {"", false, "a=sendonly\n", Direction::SendOnly},
    };
    for (const auto& c : cases) {
        // A fresh record for each case keeps the version from adding up, which is why 11 is right
        // every time below.
        CallRecord call = call_with(std::string(kLocal) + c.first, kRemote);
        const auto offer = parse(std::string(kRemote) + c.offered);
        const auto answer = renegotiate::answer_here(call, offer, c.held_here);
        ASSERT_TRUE(answer) << c.offered << c.held_here << c.first;
        EXPECT_EQ(direction_of(*answer, 0), c.answered) << c.offered << " held " << c.held_here << " first " << c.first;
        // The answer keeps this end's formats the offer has, its connection and its own attributes.
        EXPECT_EQ(answer->media[0].formats, (std::vector<std::string>{"0", "8"}));
        EXPECT_EQ(answer->media[0].port, 30000);
        ASSERT_TRUE(answer->connection);
        EXPECT_EQ(answer->connection->address, "192.0.2.1");
        EXPECT_NE(sdp::media_attribute(answer->media[0], "ptime"), nullptr);
        EXPECT_EQ(sdp::media_attribute(answer->media[0], "rtcp-mux"), nullptr);  // the offer has none
        // The stored description has version 10, and the answer goes out with the next one.
        EXPECT_EQ(answer->origin.session_version, 11u);
    }
}

// The stored files supply the first offer and answer, then the second offer to be answered here.
// The RFC's own second answer is compared by its version only; directions and formats are checked
// against the table and the offer.
TEST(RenegotiateDescriptions, Rfc4317HoldExamplesAreAnsweredAsTheRfcAnswers) {
    struct Case {
        const char* section;
        std::vector<Direction> answered;
        bool held_there_before;
        bool held_there_after;
    };
    // Alice (this end) made the first offer; Bob holds (3.2) or takes his hold off (3.1) in his second offer.
    const std::vector<Case> cases = {
        {"s3.1", {Direction::SendRecv}, true, false},
        {"s3.2", {Direction::RecvOnly, Direction::SendOnly}, false, false},
    };
    for (const auto& c : cases) {
        const std::string s = c.section;
        CallRecord call;
        call::store_local_description(call, from_file(s + "-offer.sdp"));
        call::set_remote_description(call, from_file(s + "-answer.sdp"));
        // held_there was derived from the far end's first answer when it was stored, before any
        // re-offer is looked at.
        EXPECT_EQ(call.held_there, c.held_there_before) << s;
        const auto offer = from_file(s + "-second-offer.sdp");
        const auto rfc_answer = from_file(s + "-second-answer.sdp");
        ASSERT_TRUE(renegotiate::answerable_here(call, offer)) << s;
        const auto answer = renegotiate::answer_here(call, offer, call.held_here);
        ASSERT_TRUE(answer) << s;
        // The size has to match before the loop, which indexes the answer by the number of
        // expected directions.
        ASSERT_EQ(answer->media.size(), c.answered.size()) << s;
        for (std::size_t i = 0; i < c.answered.size(); ++i) {
            EXPECT_EQ(direction_of(*answer, i), c.answered[i]) << s << " stream " << i;
            // Only what was offered is answered (RFC 4317's 3.2 print lists PCMU, which Bob never offered).
            EXPECT_EQ(answer->media[i].formats, offer.media[i].formats) << s << " stream " << i;
        }
        EXPECT_EQ(answer->origin.session_version, rfc_answer.origin.session_version) << s;
        EXPECT_EQ(answer->origin.username, "alice");
        // Building the answer does not have to update the far end's side; storing the offer is the
        // step that moves held_there to its new value.
        call::set_remote_description(call, offer);
        EXPECT_EQ(call.held_there, c.held_there_after) << s;
    }
}

// Three sections show how a hold acts on different starting points: sendrecv becomes sendonly,
// recvonly has nothing left and becomes inactive, and the DTLS section also gets a new setup
// value.
TEST(RenegotiateDescriptions, OwnOffersCarryTheHoldAndARisingVersion) {
    const std::string local = "v=0\no=- 10 10 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
                              "m=audio 30000 RTP/AVP 0\n"
                              "m=audio 30002 RTP/AVP 0\na=recvonly\n"
                              "m=audio 30004 UDP/TLS/RTP/SAVP 0\na=fingerprint:sha-256 AB:CD\na=setup:active\n";
    CallRecord call = call_with(local, kRemote);
    const auto hold = renegotiate::offer_from_current(call, true);
    ASSERT_TRUE(hold);
    EXPECT_EQ(direction_of(*hold, 0), Direction::SendOnly);
    EXPECT_EQ(direction_of(*hold, 1), Direction::Inactive);
    EXPECT_EQ(direction_of(*hold, 2), Direction::SendOnly);
    EXPECT_EQ(hold->origin.session_version, 11u);
    // The new version is written back to the record, so the next offer continues from 11.
    EXPECT_EQ(call.session_version, 11u);
    ASSERT_NE(sdp::media_attribute(hold->media[2], "setup"), nullptr);
    // The stored active was this end's role in the earlier exchange. A new offer says actpass,
    // which leaves the choice to the answerer; sections without a setup line do not gain one.
    EXPECT_EQ(sdp::media_attribute(hold->media[2], "setup")->value, "actpass");
    EXPECT_EQ(sdp::media_attribute(hold->media[0], "setup"), nullptr);
    // Hold says so by direction alone, never by a null address (RFC 3264 section 8.4).
    ASSERT_TRUE(hold->connection);
    EXPECT_EQ(hold->connection->address, "192.0.2.1");

    const auto resume = renegotiate::offer_from_current(call, false);
    ASSERT_TRUE(resume);
    EXPECT_EQ(direction_of(*resume, 0), Direction::SendRecv);
    // Resuming returns to the section's own recvonly, not to sendrecv, so the hold offer has not
    // overwritten the stored direction.
    EXPECT_EQ(direction_of(*resume, 1), Direction::RecvOnly);
    EXPECT_EQ(resume->origin.session_version, 12u);

    // With no local description there is nothing to offer, and the call returns no value.
    CallRecord empty;
    EXPECT_FALSE(renegotiate::offer_from_current(empty, true));
}

// At the top of the 64-bit range the version stays put. Adding one would wrap to 0, which the far
// end would see as older than what it already has.
TEST(RenegotiateDescriptions, TheLargestVersionStaysOnEveryOfferAndAnswer) {
    constexpr auto kTop = std::numeric_limits<std::uint64_t>::max();
    CallRecord call = call_with(
        "v=0\no=- 10 18446744073709551615 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 30000 RTP/AVP 0\n",
        kRemote);
    EXPECT_EQ(call.session_version, kTop);
    // Two rounds cover both a hold and a resume, and show that the value stays at the top on
    // repeated use.
    for (int i = 0; i < 2; ++i) {
        const auto offer = renegotiate::offer_from_current(call, i == 0);
        ASSERT_TRUE(offer);
        EXPECT_EQ(offer->origin.session_version, kTop);
        const auto answer = renegotiate::answer_here(call, parse(kRemote), false);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->origin.session_version, kTop);
    }
}

// keep_hold_in_answer edits an answer in place and reports whether it changed anything. It takes
// receiving away from each live section and also respects the direction from the setup.
TEST(RenegotiateDescriptions, AnAnswerGivenWhileHeldKeepsTheHold) {
    struct Case {
        const char* answer_direction;
        const char* first;
        bool changed;
        Direction sent;
    };
    // An answer without a direction means sendrecv, so the hold cuts it to sendonly. The last case
    // changes although sendonly already fits a hold, because the stream was set up as inactive.
    const std::vector<Case> cases = {
        {"", "", true, Direction::SendOnly},
        {"a=sendonly\n", "", false, Direction::SendOnly},
        {"a=recvonly\n", "", true, Direction::Inactive},
        {"a=inactive\n", "", false, Direction::Inactive},
        {"", "a=recvonly\n", true, Direction::Inactive},
        {"a=sendonly\n", "a=inactive\n", true, Direction::Inactive},
    };
    for (const auto& c : cases) {
        CallRecord call = call_with(std::string(kLocal) + c.first, kRemote);
        call.held_here = true;
        // A refused second section is left alone.
        auto answer = parse(std::string(kLocal) + c.answer_direction + "m=audio 0 RTP/AVP 0\n");
        EXPECT_EQ(renegotiate::keep_hold_in_answer(call, answer), c.changed) << c.answer_direction << c.first;
        EXPECT_EQ(direction_of(answer, 0), c.sent) << c.answer_direction << c.first;
        EXPECT_EQ(answer.media[1].port, 0);
        EXPECT_TRUE(answer.media[1].attributes.empty());
    }
    // Without held_here the same answer passes through untouched.
    CallRecord not_held = call_with(kLocal, kRemote);
    auto answer = parse(kLocal);
    EXPECT_FALSE(renegotiate::keep_hold_in_answer(not_held, answer));
}

}  // namespace
