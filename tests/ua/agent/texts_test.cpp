// Every refusal text of the user agent, and the small readers beside them.

#include <gtest/gtest.h>

#include "../agent_pair.h"
#include "ua/text.h"

namespace brenvo::agent::test {
namespace {

using E = UaError;

// Tables of values and expected strings fix the exact wording of errors and state names, so a
// changed word fails here. Wrapped errors are composed from a prefix and the inner error's text,
// which means an edit to an inner type such as HeaderRefusal shows up too. The last test turns to
// parsing: hex digits to a number, Retry-After to seconds, and whether two URIs name the same
// target. No agent runs; the values are built directly, and the Retry-After rows go through the
// message parser first.
TEST(UaErrorText, EveryVariantWritesItsFixedText) {
    // The order matters in the UnreachableAddress row: the first address is this end's own, the
    // second the peer that cannot reach it.
    const IpAddress loopback = IpAddress::v4(127, 0, 0, 1);
    const IpAddress peer = IpAddress::v4(203, 0, 113, 5);
    // Some texts depend on the value carried. NotARedirection blames the missing Contact for 300
    // to 399 and the code itself outside that range, hence the rows at 299, 300, 399 and 404.
    // InvalidKeepalive prints whole milliseconds and drops the rest, so 120000999 microseconds,
    // just past the limit, reads as 120000 ms.
    struct Case {
        UaError error;
        const char* text;
    } cases[] = {
        {E::NoSuchAccount{}, "no such account"},
        {E::NoSuchCall{}, "no such call"},
        {E::NoSuchSubscription{}, "no such subscription"},
        {E::WrongState{CallState::EarlyMedia}, "the call is early media"},
        {E::WrongState{CallState::Terminated}, "the call is terminated"},
        {E::NoRegistrar{}, "the account has no registrar and never registers"},
        {E::NoSession{}, "nothing has been described yet"},
        {E::ChangeInProgress{}, "a session change is already running"},
        {E::CannotRenegotiate{}, "the call is not up and the far end cannot take an UPDATE"},
        {E::Header{HeaderRefusal{HeaderRefusal::NotAName{}}}, "cannot take the header field: the name is not a token"},
        {E::Header{HeaderRefusal{HeaderRefusal::ControlByte{7}}},
         "cannot take the header field: the value carries a control byte at offset 7, and a line break there would "
         "start a field nobody wrote"},
        {E::Header{HeaderRefusal{HeaderRefusal::WrittenByTheStack{"Call-ID"}}},
         "cannot take the header field: Call-ID is written by the stack itself, and a second line of it is a "
         "message the two ends read differently"},
        {E::InvalidDtmf{DtmfRefusal{DtmfRefusal::UnknownDigit{}}},
         "cannot send that digit: not one of the sixteen keys a keypad has"},
        {E::InvalidDtmf{DtmfRefusal{DtmfRefusal::ToneTooLong{9000}}},
         "cannot send that digit: a tone of 9000 ms is longer than any key is held"},
        {E::InvalidDtmf{DtmfRefusal{DtmfRefusal::ToneTooShort{20}}},
         "cannot send that digit: a tone of 20 ms is shorter than the 40 ms equipment recognises"},
        {E::MessageTooLarge{1400, 1300},
         "the body is 1400 bytes, over the 1300-byte ceiling for a MESSAGE this end cannot prove will not cross a "
         "congestion-unsafe hop"},
        {E::MessagePending{}, "an out-of-dialog MESSAGE to this target is already waiting for its final answer"},
        {E::InvalidKeepalive{Duration::from_millis(500)},
         "a registrar keep-alive every 500 ms is outside 1 000 to 120 000 ms"},
        {E::InvalidKeepalive{Duration::from_micros(120000999)},
         "a registrar keep-alive every 120000 ms is outside 1 000 to 120 000 ms"},
        {E::UnreachableAddress{loopback, peer},
         "127.0.0.1 is not an address 203.0.113.5 can reach this end at: bind to the address of the interface that "
         "routes to it"},
        {E::NotLocated{}, "the account's server has not been located yet: no DNS answer has named an address"},
        {E::NotARedirection{302}, "a 302 with no Contact to name is not a redirection"},
        {E::NotARedirection{300}, "a 300 with no Contact to name is not a redirection"},
        {E::NotARedirection{399}, "a 399 with no Contact to name is not a redirection"},
        {E::NotARedirection{404}, "a 404 is not a redirection: those are 300 to 399"},
        {E::NotARedirection{299}, "a 299 is not a redirection: those are 300 to 399"},
        {E::NoWallClock{},
         "this account signs its calls, and the agent has not been told the time a PASSporT has to carry"},
        {E::Signing{}, "the PASSporT for this call could not be signed"},
        {E::NoSuchPublication{}, "no such publication"},
        {E::Publish{PublishError{PublishError::NothingPublished{}}}, "cannot publish it: nothing is published"},
        {E::Publish{PublishError{PresenceDocumentError{{DocumentError::Kind::Unwritable, "tuple id is empty"}}}},
         "cannot publish it: cannot be written: tuple id is empty"},
        {E::NotAFocus{}, "the far end of the call did not say it is a conference focus"},
        {E::Recording{RecordingMetadataError{RecordingMetadataError::MissingAttribute{"session_id"}}},
         "cannot record the call: missing attribute session_id"},
        {E::Recording{RecordingMetadataError{RecordingMetadataError::MissingPart{"application/sdp"}}},
         "cannot record the call: no application/sdp part"},
        {E::InvalidAccessToken{},
         "not an access token: RFC 6750 section 2.1 allows A-Z a-z 0-9 - . _ ~ + / and '=' padding"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text) << c.error.debug();
}

TEST(UaErrorText, WrappedEndpointErrorsKeepTheirOwnText) {
    const endpoint::SendError send = endpoint::SendError::of(endpoint::SendError::Kind::NeedsStreamTransport);
    EXPECT_EQ(UaError(E::Send{send}).message(), "cannot send it: " + send.message());
    // The check above builds its expected text from send.message() and would follow a change
    // there, so the inner wording is pinned separately.
    EXPECT_EQ(send.message(), "too large for a datagram and no stream transport is open");
}

TEST(DocumentErrorText, PresenceAndRecordingMetadataReadersNameTheirDocument) {
    using K = DocumentError::Kind;
    // Only Malformed and NotTheDocument name the kind of document, so the two columns differ there
    // and agree elsewhere. NotUtf8 and NotTheDocument leave out the detail x that the other kinds
    // append.
    struct Case {
        K kind;
        const char* presence;
        const char* recording;
    } cases[] = {
        {K::Malformed, "malformed presence document: x", "malformed recording metadata: x"},
        {K::Refused, "refused: x", "refused: x"},
        {K::TooLarge, "too large: x", "too large: x"},
        {K::NotUtf8, "not UTF-8", "not UTF-8"},
        {K::NotTheDocument, "not a presence document", "not a recording metadata document"},
    };
    for (const auto& c : cases) {
        // The outer parentheses are needed: braces do not shield a comma from the preprocessor,
        // which would otherwise split the macro's arguments at it.
        EXPECT_EQ((PresenceDocumentError{{c.kind, "x"}}.message()), c.presence);
        EXPECT_EQ((RecordingMetadataError(RecordingMetadataError::Document{{c.kind, "x"}}).message()), c.recording);
    }
}

TEST(UaNameTables, RegistrationAndCallStatesAndVerificationFailures) {
    // The position in the array is the enumerator's numeric value, so a state inserted in the
    // middle of RegistrationState shifts every later name. The list and the bound of 10 have to
    // change with it.
    const char* registration[] = {"idle",         "registering", "registered", "refreshing", "unverified",
                                  "retrying",     "unregistered", "failed",    "restored",   "not registering"};
    for (std::uint8_t i = 0; i < 10; ++i) {
        EXPECT_EQ(registration_state_name(static_cast<RegistrationState>(i)), registration[i]);
    }
    // Tied to CallState's numeric order in the same way, with eight states from 0 to 7.
    const char* calls[] = {"calling", "incoming", "ringing", "early media", "confirmed", "consulting", "terminating",
                           "terminated"};
    for (std::uint8_t i = 0; i < 8; ++i) EXPECT_EQ(call_state_name(static_cast<CallState>(i)), calls[i]);
    EXPECT_EQ(verification_failure_text(VerificationFailure::BadIdentityInfo), "the certificate could not be fetched");
    EXPECT_EQ(verification_failure_text(VerificationFailure::OtherCalledParty),
              "a PASSporT signed for another called party");
    EXPECT_EQ((SnapshotError{SnapshotError::Kind::NewerVersion, 3}.message()),
              "snapshot version 3 is newer than this build");
    EXPECT_EQ(message(RateError::ZeroBurst), "a burst of zero would refuse every call");
    EXPECT_EQ(message(WebSocketTargetError::BadResource),
              "not a resource name: a path from /, with no space or fragment");
}

TEST(UaValueReaders, HexDrawsRetryAfterAndUriTargets) {
    // Ten digits are more than 32 bits can hold, and the result is still the largest 32-bit value.
    EXPECT_EQ(jitter::hex_value("ffffffffff"), 0xFFFFFFFFu);
    // The bad character keeps its place: 1 * 256 + 0 * 16 + 2 is 258.
    EXPECT_EQ(jitter::hex_value("1g2"), 0x102u);  // a non-hex character counts as 0
    // The second argument limits how many characters are read, so the c is left out and the result
    // is 171.
    EXPECT_EQ(jitter::hex_value("abc", 2), 0xABu);
    EXPECT_EQ(jitter::hex_value(""), 0u);

    // Parameters and a trailing comment after the number are ignored. A word, a missing field and
    // a number above 4294967295 all give no value, so an oversized delay is neither wrapped nor
    // clamped.
    struct Case {
        const char* header;
        std::optional<std::uint32_t> seconds;
    } cases[] = {{"Retry-After: 120\n", 120}, {"Retry-After: 18000;duration=3600\n", 18000},
                 {"Retry-After: 5 (back soon)\n", 5}, {"Retry-After: soon\n", std::nullopt},
                 {"Retry-After: 99999999999\n", std::nullopt}, {"", std::nullopt}};
    for (const auto& c : cases) {
        // The empty row adds no line at all, which makes it the case of a response without the
        // field.
        const RawMessage m = ua_message(std::string("SIP/2.0 503 X\n") + c.header + "Content-Length: 0\n\n");
        EXPECT_EQ(ua_text::retry_after_seconds(m), c.seconds) << c.header;
    }

    // Both results are dereferenced unchecked, so each text passed in has to parse.
    const auto same = [](const char* a, const char* b) {
        return ua_text::same_uri_target(*uri::parse_owned(a), *uri::parse_owned(b));
    };
    // The host compares without regard to case and URI parameters are ignored.
    EXPECT_TRUE(same("sip:carol@Example.COM", "sip:carol@example.com;transport=tcp"));
    // The user part is case-sensitive, unlike the host.
    EXPECT_FALSE(same("sip:carol@example.com", "sip:Carol@example.com"));
    // A port left out does not equal the default written out, as in RFC 3261 section 19.1.4.
    EXPECT_FALSE(same("sip:carol@example.com", "sip:carol@example.com:5060"));
    EXPECT_FALSE(same("sip:carol@example.com", "sips:carol@example.com"));
    // A tel URI does not match even itself, so a false result is no proof that two targets differ.
    EXPECT_FALSE(same("tel:+1555", "tel:+1555"));
}

}  // namespace
}  // namespace brenvo::agent::test
