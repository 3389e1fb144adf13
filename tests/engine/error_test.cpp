// The sentences of the engine's errors: every kind's text, the numbers and
// durations inside them, the quoted digit key, the wrapped errors' prefixes,
// and a text sink that refuses part-way.

#include "engine/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace brenvo::engine {
namespace {

using E = CallMediaError;

// Pins the exact wording of `CallMediaError`. A table pairs one error of each kind with its
// sentence, and the first test compares them through `message()` and uses `index()` to prove that
// no kind is missing or repeated. Further tests cover the parts the table can't: how a digit key
// is escaped, who owns a refused codec name, and the descriptions behind I/O errors. The last one
// sends a sentence through `display_error` into a sink that starts refusing, to show that the
// sentence is written in pieces and stops at the first refusal.
struct SentenceCase {
    CallMediaError error;
    std::string sentence;
};

// A new error kind needs a row here, or the size check in the test below fails. The order of the
// rows doesn't matter, since kinds are told apart by `index()`. The rows for `Description` and
// `Codec` take the end of their expected text from the wrapped error's own `message()`, so they
// pin only the prefix and follow any rewording of the inner error.
std::vector<SentenceCase> every_kind() {
    // Durations are written in whole milliseconds, rounded down: 1999 microseconds reads as 1 ms,
    // while one second reads as 1000 ms. Some values are chosen to be refused, such as a 25 ms
    // frame or a rate of 44100 Hz, but building the error checks nothing; the numbers are simply
    // printed.
    return {
        {E::UnsupportedCodec{"iLBC"}, "this build has no codec called iLBC; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000"},
        {E::NoCodecs{}, "a codec order with nothing in it"},
        {E::BadFrameLength{25}, "no codec here cuts a frame at 25 ms"},
        {E::UnknownPayload{97, "AMR"}, "the answer settled on AMR, payload type 97, which this build cannot decode"},
        {E::NoPayloadType{}, "every dynamic payload type has already named another codec on this call"},
        {E::Description{sdp::SdpError::no_codec(0)}, "session description: " + sdp::SdpError::no_codec(0).message()},
        {E::NoCommonCodec{}, "the two descriptions have no codec in common"},
        {E::StreamRefused{}, "the stream was refused, so the call carries no audio"},
        {E::NoDescription{}, "no session description has been agreed"},
        {E::NoSuchCall{}, "no such call"},
        {E::NoDtlsSrtp{}, "the keys were to come from a DTLS handshake, which this build has no"},
        {E::DtlsIdentity{}, "no key and certificate could be made for DTLS-SRTP"},
        {E::DtlsRole{}, "the two a=setup values do not say which end starts the handshake"},
        {E::DtlsFingerprint{}, "the peer's a=fingerprint could not be read"},
        {E::DtlsHandshake{}, "the DTLS handshake produced no keys"},
        {E::DtlsClosed{}, "the far end closed the DTLS connection before it was keyed"},
        {E::DtlsProfile{}, "the handshake agreed an SRTP profile this build cannot open"},
        {E::DtlsNeedsRtcpMux{}, "DTLS-SRTP here needs RTP and RTCP on one port, and the answer did not"},
        {E::DtlsFingerprintChanged{}, "the far end named a different certificate part-way through the call"},
        {E::KeyingChanged{}, "the far end asked to change how the call is encrypted part-way through"},
        {E::DtlsRoleChanged{}, "the far end asked to swap the DTLS client and server part-way through the call"},
        {E::Ice{ice::IceError::NotAllocated}, "ice: the TURN client holds no allocation for that base"},
        {E::IceRequired{}, "this call requires ICE and the far end described none it could use"},
        {E::IceNeedsRtcpMux{}, "ICE here needs RTP and RTCP on one port, and the answer did not"},
        {E::IcePathLost{}, "consent to send on the path ICE selected has been withdrawn"},
        {E::NoIce{}, "this call runs no ICE agent to restart"},
        {E::MovesWithIce{}, "this call runs ICE, which moves by a restart and not a new address"},
        {E::SrtpRequired{}, "this call requires SRTP and the far end described none"},
        {E::KeysWouldTravelInClear{},
         "an SDES key would travel in signalling that is not encrypted, and this call takes SDES over TLS only"},
        {E::NoSrtpSuite{}, "a list of SRTP suites must name each suite once, and at least one"},
        {E::UnusableKeying{}, "the crypto line asks for terms this build will not be held to"},
        {E::Codec{media::CodecError::invalid_packet()}, "codec: " + media::CodecError::invalid_packet().message()},
        {E::PacketTooLong{1600, 1500}, "the packet needs 1600 octets and there are 1500"},
        {E::RenderDelayTooLong{Duration::from_micros(1999), Duration::from_secs(1)},
         "a render-to-capture delay of 1 ms; this build keeps 1000 ms of history"},
        {E::DigitTooShort{Duration::zero(), Duration::from_millis(40)},
         "a digit of 0 ms; equipment recognises 40 ms and up"},
        {E::DigitTooLong{Duration::from_millis(9000), Duration::from_secs(8)},
         "a digit of 9000 ms; no key is held for more than 8000 ms"},
        {E::TooManyDigits{}, "too many digits are already waiting to be sent"},
        {E::UnknownDigit{U'x'}, "no keypad has 'x'"},
        {E::Recording{IoErrorKind::StorageFull}, "recording: no storage space"},
        {E::NotRecording{}, "nothing is being recorded on this call"},
        {E::AlreadyRecording{}, "this call is already being recorded"},
        {E::RecordingRate{44100}, "a recording in this format cannot be written at 44100 Hz"},
        {E::ApplicationRate{44100}, "an application rate of 44100 Hz; it is 8000, 16000, 24000 or 48000"},
        {E::RecordingBitrate{500}, "an Ogg Opus recording cannot be written at 500 bit/s"},
        {E::ConsentTone{consent_reason::kFrequency}, "consent tone: frequency_hz is outside 300 to 3400"},
        {E::Signalling{agent::AgentError{1, "no such call"}}, "user agent: no such call"},
        {E::SameCall{}, "a call cannot be joined to itself"},
        {E::AlreadyJoined{}, "this call is already joined to another"},
        {E::NotJoined{}, "this call is not currently joined to another"},
        {E::JoinIncompatible{},
         "the two calls decode at different sample rates, or cut audio into frames of different lengths, so they "
         "cannot be mixed without resampling"},
        {E::ConferenceFull{16}, "the conference holds 16 members and has no place left"},
        {E::ConferenceIncompatible{11025, 441},
         "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is 11025 Hz with frames of "
         "441 samples"},
        {E::InConference{}, "this call is already in a conference or joined into a pair, which drives it"},
        {E::NotInConference{}, "that member is not in the conference"},
        {E::ConferenceStereo{}, "a conference is recorded as one mix, in one channel, not in stereo"},
        {E::LocalFrame{320, 160}, "this end's frame in a conference is 320 samples, and 160 were given"},
        {E::NoText{}, "the call negotiated no real-time text stream"},
        {E::TextBufferFull{12}, "the text does not fit: there is room for 12 more characters unsent"},
    };
}

TEST(CallMediaErrorText, EveryKindWritesItsSentence) {
    const auto cases = every_kind();
    // Stops here if a kind was added without a row. The count alone would accept a table with one
    // kind twice and another left out, which is why the indices are collected as well.
    ASSERT_EQ(cases.size(), kCallMediaErrorKinds);
    std::set<std::size_t> indices;
    for (const auto& c : cases) {
        // The debug form names the failing row, as the sentence itself may be what is wrong.
        EXPECT_EQ(c.error.message(), c.sentence) << c.error.debug();
        indices.insert(c.error.index());
    }
    // A set drops duplicates, so with the row count already equal to the number of kinds, this
    // holds only if each kind appears exactly once.
    EXPECT_EQ(indices.size(), kCallMediaErrorKinds) << "the table names some kind twice";
}

TEST(CallMediaErrorText, DigitKeyIsQuotedAndEscaped) {
    const struct {
        char32_t key;
        std::string written;
    } cases[] = {
        {U'x', "'x'"},
        {U'\n', "'\\n'"},
        {U'\'', "'\\''"},
        {U'\\', "'\\\\'"},
        {U'\0', "'\\0'"},
        {U'\t', "'\\t'"},
        {U'\r', "'\\r'"},
        {0x7, "'\\u{7}'"},
        {0x301, "'\\u{301}'"},       // a combining mark
        {0xE000, "'\\u{e000}'"},     // private use
        {U'é', "'\xC3\xA9'"},
        {U'#', "'#'"},
    };
    for (const auto& c : cases) {
        // The key is reported as a number on failure, since several of these characters would be
        // invisible in the test output.
        EXPECT_EQ(CallMediaError(E::UnknownDigit{c.key}).message(), "no keypad has " + c.written)
            << static_cast<std::uint32_t>(c.key);
    }
}

TEST(CallMediaErrorText, RefusedNameIsKeptAsGivenAndOwned) {
    std::string name = "oPuS2";
    const CallMediaError error = E::UnsupportedCodec{name};
    // Changes the string after the error was made. An error that kept only a view of `name` would
    // now show the new text, so this proves it holds its own copy.
    name.assign("overwritten");
    // The name also keeps the caller's mixed case and isn't folded to the spelling used in the
    // list of codecs.
    EXPECT_EQ(error.message(),
              "this build has no codec called oPuS2; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000");
}

TEST(CallMediaErrorText, IoKindsHaveFortyFourDescriptions) {
    EXPECT_EQ(io_error_description(IoErrorKind::NotFound), "entity not found");
    EXPECT_EQ(io_error_description(IoErrorKind::FilesystemLoop),
              "filesystem loop or indirection limit (e.g. symlink loop)");
    EXPECT_EQ(io_error_description(IoErrorKind::Uncategorized), "uncategorized error");
    // Holds only while `Uncategorized` is the last enumerator and the values run from zero without
    // gaps, so a new kind has to go before it and raise the count.
    EXPECT_EQ(static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1, kIoErrorKindCount);
    // The same kind that the table above turns into "recording: no storage space".
    EXPECT_EQ(io_error_kind_from_errno(ENOSPC), IoErrorKind::StorageFull);
    EXPECT_EQ(io_error_kind_from_errno(EACCES), IoErrorKind::PermissionDenied);
}

// Refuses every write after the first `allowed` ones.
class RefusingSink final : public TextSink {
public:
    // With `allowed` at zero or below, the very first write is refused.
    explicit RefusingSink(int allowed) : allowed_(allowed) {}
    bool write(std::string_view text) override {
        // Counted before the decision, so a refused write is included; the test relies on this to
        // see whether the writer tried again.
        ++calls;
        // Compares the old value and then lowers it. Starting from 2, the writes see 2, 1 and 0,
        // so the third is refused, and each later one is too because the value keeps falling.
        if (allowed_-- <= 0) return false;
        out.append(text);
        return true;
    }
    // Holds accepted text only; a refused piece leaves no part of itself here.
    std::string out;
    int calls = 0;

private:
    int allowed_;
};

TEST(CallMediaErrorText, RefusingSinkStopsTheSentence) {
    const CallMediaError error = E::PacketTooLong{1600, 1500};
    // The first two pieces are "the packet needs " and "1600", so the third, the words after the
    // number, is the one refused.
    RefusingSink sink(2);
    const auto written = display_error(error, sink);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(sink.out, "the packet needs 1600");
    // Two accepted and one refused make three. A fourth call would mean `display_error` had
    // carried on after the failure.
    EXPECT_EQ(sink.calls, 3) << "nothing is written after the refused piece";

    // The limit is far above the number of pieces, so the whole sentence passes and must equal
    // what `message()` builds.
    RefusingSink open(1000);
    EXPECT_TRUE(display_error(error, open).has_value());
    EXPECT_EQ(open.out, error.message());
}

}  // namespace
}  // namespace brenvo::engine
