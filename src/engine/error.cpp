/*
 * Turns a CallMediaError into text in two forms: a sentence for users and a compact dump for
 * developers. Both first ask plain_sentence whether the kind has a fixed sentence, and only when
 * it returns nothing do they look at the fields the kind carries. display_error sends the sentence
 * in pieces through a Writer into a caller's TextSink, and message() runs the same path into a
 * string. debug() takes the name from kVariantNames instead. The tables and the numbered switch
 * depend on the declared order of CallMediaErrorKinds::Variant and IoErrorKind, so a change of
 * order there must be repeated here. A second, separate job is mapping errno values to
 * IoErrorKind.
 */
#include "engine/error.h"

#include <array>
#include <cerrno>
#include <iterator>

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/session/codec_config.h"

namespace brenvo::engine {

namespace {

// Indexed by the numeric value of IoErrorKind, so entry order must equal enumerator order:
// PermissionDenied is 1 and finds "permission denied". The array size catches one entry too many
// at compile time, but a missing entry only leaves an empty text at the end and shifts whatever
// followed the gap.
constexpr std::array<std::string_view, kIoErrorKindCount> kIoDescriptions = {
    "entity not found",
    "permission denied",
    "connection refused",
    "connection reset",
    "host unreachable",
    "network unreachable",
    "connection aborted",
    "not connected",
    "address in use",
    "address not available",
    "network down",
    "broken pipe",
    "entity already exists",
    "operation would block",
    "not a directory",
    "is a directory",
    "directory not empty",
    "read-only filesystem or storage medium",
    "filesystem loop or indirection limit (e.g. symlink loop)",
    "stale network file handle",
    "invalid input parameter",
    "invalid data",
    "timed out",
    "write zero",
    "no storage space",
    "seek on unseekable file",
    "quota exceeded",
    "file too large",
    "resource busy",
    "executable file busy",
    "deadlock",
    "cross-device link or rename",
    "too many links",
    "invalid filename",
    "argument list too long",
    "operation interrupted",
    "unsupported",
    "unexpected end of file",
    "out of memory",
    "in progress",
    "too many open files",
    "input/output error",
    "other error",
    "uncategorized error",
};

// A duration's whole milliseconds; durations here are never negative, and a
// negative one is written as 0.
std::uint64_t millis_of(Duration d) noexcept {
    // Without the test, a cast of -1 to the unsigned type would print as 18446744073709551615.
    return d.is_negative() ? 0 : static_cast<std::uint64_t>(d.millis());
}

// Code points a character literal shows as \u{…}: controls, format and
// separator characters, combining marks, private use and noncharacters, and
// the planes with nothing assigned.
bool prints(char32_t c) noexcept {
    // Both ends belong to the range, so a single code point is written with first equal to last.
    struct Range {
        char32_t first;
        char32_t last;
    };
    // The scan below tests every range until one matches, so correctness does not depend on the
    // ranges being sorted. The range from 0xD800 to 0xF8FF takes in the surrogates as well as the
    // private use area, which keeps surrogates from being encoded as UTF-8 in quoted_character.
    static constexpr Range kHidden[] = {
        {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489},
        {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7},
        {0x0600, 0x0605}, {0x0610, 0x061A}, {0x061C, 0x061C}, {0x064B, 0x065F}, {0x0670, 0x0670},
        {0x06D6, 0x06DD}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0E31, 0x0E31},
        {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1680, 0x1680}, {0x180B, 0x180F}, {0x1AB0, 0x1AFF},
        {0x1DC0, 0x1DFF}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F}, {0x20D0, 0x20FF},
        {0x3000, 0x3000}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF},
        {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF},
        {0x1D165, 0x1D169}, {0x1D16D, 0x1D182}, {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0xDFFFF}, {0xE0000, 0x10FFFF},
    };
    for (const Range& r : kHidden) {
        if (c >= r.first && c <= r.last) {
            return false;
        }
    }
    // Catches the last two code points of a plane whatever the plane number, since the mask
    // ignores the bits above the low 16 and the lowest bit. For example 0x1FFFF & 0xFFFE is
    // 0xFFFE, so it is hidden although no range lists it, while 0x1F600 gives 0xF600 and prints.
    return (c & 0xFFFE) != 0xFFFE;
}

// The key of UnknownDigit as a quoted character literal.
std::string quoted_character(char32_t c) {
    std::string out = "'";
    switch (c) {
        case U'\'': out += "\\'"; break;
        case U'\\': out += "\\\\"; break;
        case U'\0': out += "\\0"; break;
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\n': out += "\\n"; break;
        default:
            // The upper bound is tested separately because the hidden ranges stop at 0x10FFFF; a
            // char32_t can hold more, and such a value has no UTF-8 form.
            if (c > 0x10FFFF || !prints(c)) {
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            } else {
                utf8::append_code_point(out, c);
            }
    }
    out.push_back('\'');
    return out;
}

// Collects the pieces of one sentence so that each reaches the sink as its own
// write, and a refusal stops the rest.
class Writer {
public:
    // Keeps a reference to the sink, so the sink must outlive the Writer.
    explicit Writer(TextSink& sink) : sink_(sink) {}
    Writer& operator<<(std::string_view text) {
        // After a refusal the sink is not called again, though the rest of a << chain still
        // evaluates its operands.
        if (ok_) {
            ok_ = sink_.write(text);
        }
        return *this;
    }
    // The formatted string is a temporary that lives only until the write returns, so a sink that
    // wants the text later must copy it.
    Writer& operator<<(std::uint64_t n) { return *this << std::string_view(fmt::format("{}", n)); }
    bool ok() const noexcept { return ok_; }

private:
    TextSink& sink_;
    // Goes from true to false at most once; nothing sets it back, so one refusal decides the
    // result of the whole sentence.
    bool ok_ = true;
};

// Backs message(): it accepts every piece and appends it. The string is public so that message()
// can move it out when done.
class StringSink final : public TextSink {
public:
    bool write(std::string_view text) override {
        out.append(text);
        return true;
    }
    std::string out;
};

// Gives the fixed sentence of a kind without fields, by its position in the Variant: 4 is
// NoPayloadType, 56 is NoText. An empty result is also a signal, telling display_error and debug()
// that the kind has fields to show. Inserting a kind in the middle of the Variant shifts every
// later number here, and the static_assert on the count does not notice if only the count is
// updated.
std::string_view plain_sentence(std::size_t index) noexcept {
    switch (index) {
        case 1: return "a codec order with nothing in it";
        case 4: return "every dynamic payload type has already named another codec on this call";
        case 6: return "the two descriptions have no codec in common";
        case 7: return "the stream was refused, so the call carries no audio";
        case 8: return "no session description has been agreed";
        case 9: return "no such call";
        case 10: return "the keys were to come from a DTLS handshake, which this build has no";
        case 11: return "no key and certificate could be made for DTLS-SRTP";
        case 12: return "the two a=setup values do not say which end starts the handshake";
        case 13: return "the peer's a=fingerprint could not be read";
        case 14: return "the DTLS handshake produced no keys";
        case 15: return "the far end closed the DTLS connection before it was keyed";
        case 16: return "the handshake agreed an SRTP profile this build cannot open";
        case 17: return "DTLS-SRTP here needs RTP and RTCP on one port, and the answer did not";
        case 18: return "the far end named a different certificate part-way through the call";
        case 19: return "the far end asked to change how the call is encrypted part-way through";
        case 20: return "the far end asked to swap the DTLS client and server part-way through the call";
        case 22: return "this call requires ICE and the far end described none it could use";
        case 23: return "ICE here needs RTP and RTCP on one port, and the answer did not";
        case 24: return "consent to send on the path ICE selected has been withdrawn";
        case 25: return "this call runs no ICE agent to restart";
        case 26: return "this call runs ICE, which moves by a restart and not a new address";
        case 27: return "this call requires SRTP and the far end described none";
        case 28:
            return "an SDES key would travel in signalling that is not encrypted, and this call takes SDES over TLS "
                   "only";
        case 29: return "a list of SRTP suites must name each suite once, and at least one";
        case 30: return "the crypto line asks for terms this build will not be held to";
        case 36: return "too many digits are already waiting to be sent";
        case 39: return "nothing is being recorded on this call";
        case 40: return "this call is already being recorded";
        case 46: return "a call cannot be joined to itself";
        case 47: return "this call is already joined to another";
        case 48: return "this call is not currently joined to another";
        case 49:
            return "the two calls decode at different sample rates, or cut audio into frames of different lengths, so "
                   "they cannot be mixed without resampling";
        case 52: return "this call is already in a conference or joined into a pair, which drives it";
        case 53: return "that member is not in the conference";
        case 54: return "a conference is recorded as one mix, in one channel, not in stereo";
        case 56: return "the call negotiated no real-time text stream";
        // Reached by the kinds that carry fields, such as 0, 2 and 3. A new kind without fields
        // that gets no case also ends here, and its sentence would then be empty.
        default: return {};
    }
}

// Same order as the Variant, since debug() indexes it with index(). A missing name compiles and
// leaves the last entry empty, with the names after the gap attached to the wrong kinds.
constexpr std::string_view kVariantNames[kCallMediaErrorKinds] = {
    "UnsupportedCodec", "NoCodecs", "BadFrameLength", "UnknownPayload", "NoPayloadType", "Description",
    "NoCommonCodec", "StreamRefused", "NoDescription", "NoSuchCall", "NoDtlsSrtp", "DtlsIdentity", "DtlsRole",
    "DtlsFingerprint", "DtlsHandshake", "DtlsClosed", "DtlsProfile", "DtlsNeedsRtcpMux", "DtlsFingerprintChanged",
    "KeyingChanged", "DtlsRoleChanged", "Ice", "IceRequired", "IceNeedsRtcpMux", "IcePathLost", "NoIce",
    "MovesWithIce", "SrtpRequired", "KeysWouldTravelInClear", "NoSrtpSuite", "UnusableKeying", "Codec",
    "PacketTooLong", "RenderDelayTooLong", "DigitTooShort", "DigitTooLong", "TooManyDigits", "UnknownDigit",
    "Recording", "NotRecording", "AlreadyRecording", "RecordingRate", "ApplicationRate", "RecordingBitrate",
    "ConsentTone", "Signalling", "SameCall", "AlreadyJoined", "NotJoined", "JoinIncompatible", "ConferenceFull",
    "ConferenceIncompatible", "InConference", "NotInConference", "ConferenceStereo", "LocalFrame", "NoText",
    "TextBufferFull",
};

}  // namespace

std::string_view io_error_description(IoErrorKind kind) noexcept {
    // The index is not checked, so kind must be one of the declared enumerators.
    return kIoDescriptions[static_cast<std::size_t>(kind)];
}

// Several errno values can share a kind, so the original number cannot be recovered from the
// result: EACCES and EPERM both become PermissionDenied, EMFILE and ENFILE both TooManyOpenFiles.
IoErrorKind io_error_kind_from_errno(int e) noexcept {
    switch (e) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case ENOTDIR: return IoErrorKind::NotADirectory;
        case EISDIR: return IoErrorKind::IsADirectory;
        case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
        case EROFS: return IoErrorKind::ReadOnlyFilesystem;
        case ELOOP: return IoErrorKind::FilesystemLoop;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case ENOSPC: return IoErrorKind::StorageFull;
        case ESPIPE: return IoErrorKind::NotSeekable;
        case EFBIG: return IoErrorKind::FileTooLarge;
        case EBUSY: return IoErrorKind::ResourceBusy;
        case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
        case EDEADLK: return IoErrorKind::Deadlock;
        case EXDEV: return IoErrorKind::CrossesDevices;
        case EMLINK: return IoErrorKind::TooManyLinks;
        case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
        case E2BIG: return IoErrorKind::ArgumentListTooLong;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOSYS: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        case EINPROGRESS: return IoErrorKind::InProgress;
        case EMFILE:
        case ENFILE: return IoErrorKind::TooManyOpenFiles;
        case EIO: return IoErrorKind::InputOutput;
        // On Linux EWOULDBLOCK is the same number as EAGAIN, so it lands here too, and a second
        // case for it would not compile there.
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EPIPE: return IoErrorKind::BrokenPipe;
        // Any value without a case comes here, including 0, so calling this when no error occurred
        // still yields a kind. Some enumerators, such as QuotaExceeded and UnexpectedEof, are not
        // produced by this mapping.
        default: return IoErrorKind::Uncategorized;
    }
}

// Picks exactly one branch for the error's kind and streams its sentence. A refusal does not undo
// earlier pieces, so a sink may be left holding the start of a sentence.
Result<std::monostate, SinkRefused> display_error(const CallMediaError& error, TextSink& sink) {
    using K = CallMediaError;
    Writer w(sink);
    const std::size_t index = error.index();
    // Must be tried first only for economy, as the fixed kinds have no branch below. A kind that
    // has neither a fixed sentence nor a branch writes nothing and still returns success, so a new
    // kind needs one or the other.
    if (const std::string_view plain = plain_sentence(index); !plain.empty()) {
        w << plain;
    } else if (const auto* e = error.get<K::UnsupportedCodec>()) {
        w << "this build has no codec called " << std::string_view(e->name) << "; it has ";
        const auto catalogue = session::codec_catalogue();
        // The names come from the catalogue at the time of the call, so the list follows the
        // codecs it holds. The first round writes an empty separator, which means a sink has to
        // accept empty pieces.
        for (std::size_t i = 0; i < catalogue.size(); ++i) w << (i == 0 ? "" : ", ") << catalogue[i].name;
    } else if (const auto* e = error.get<K::BadFrameLength>()) {
        // Braces allow only a widening conversion, so the line stops compiling if the field ever
        // becomes a type that uint64_t cannot hold in full.
        w << "no codec here cuts a frame at " << std::uint64_t{e->millis} << " ms";
    } else if (const auto* e = error.get<K::UnknownPayload>()) {
        w << "the answer settled on " << std::string_view(e->encoding) << ", payload type "
          << std::uint64_t{e->payload} << ", which this build cannot decode";
    } else if (const auto* e = error.get<K::Description>()) {
        w << "session description: " << std::string_view(e->error.message());
    } else if (const auto* e = error.get<K::Ice>()) {
        w << "ice: " << ice::error_text(e->error);
    } else if (const auto* e = error.get<K::Codec>()) {
        w << "codec: " << std::string_view(e->error.message());
    } else if (const auto* e = error.get<K::PacketTooLong>()) {
        w << "the packet needs " << e->need << " octets and there are " << e->got;
    } else if (const auto* e = error.get<K::RenderDelayTooLong>()) {
        // Both durations pass through millis_of, so asking for 700 ms where 500 is the most reads
        // "a render-to-capture delay of 700 ms; this build keeps 500 ms of history".
        w << "a render-to-capture delay of " << millis_of(e->asked) << " ms; this build keeps " << millis_of(e->most)
          << " ms of history";
    } else if (const auto* e = error.get<K::DigitTooShort>()) {
        w << "a digit of " << millis_of(e->asked) << " ms; equipment recognises " << millis_of(e->least)
          << " ms and up";
    } else if (const auto* e = error.get<K::DigitTooLong>()) {
        w << "a digit of " << millis_of(e->asked) << " ms; no key is held for more than " << millis_of(e->most)
          << " ms";
    } else if (const auto* e = error.get<K::UnknownDigit>()) {
        // The view points into the temporary string from quoted_character, which lives until the
        // end of this statement and so outlasts the write.
        w << "no keypad has " << std::string_view(quoted_character(e->key));
    } else if (const auto* e = error.get<K::Recording>()) {
        w << "recording: " << io_error_description(e->kind);
    } else if (const auto* e = error.get<K::RecordingRate>()) {
        w << "a recording in this format cannot be written at " << std::uint64_t{e->hertz} << " Hz";
    } else if (const auto* e = error.get<K::ApplicationRate>()) {
        // The four rates are part of the text and do not come from the error, so they have to be
        // kept in step by hand with whatever check raises this kind.
        w << "an application rate of " << std::uint64_t{e->hertz} << " Hz; it is 8000, 16000, 24000 or 48000";
    } else if (const auto* e = error.get<K::RecordingBitrate>()) {
        w << "an Ogg Opus recording cannot be written at " << std::uint64_t{e->bits_per_second} << " bit/s";
    } else if (const auto* e = error.get<K::ConsentTone>()) {
        w << "consent tone: " << e->reason;
    } else if (const auto* e = error.get<K::Signalling>()) {
        w << "user agent: " << std::string_view(e->error.message());
    } else if (const auto* e = error.get<K::ConferenceFull>()) {
        w << "the conference holds " << e->capacity << " members and has no place left";
    } else if (const auto* e = error.get<K::ConferenceIncompatible>()) {
        // The limit is stated in milliseconds but the frame in samples: at 48000 Hz, 960 samples
        // are 20 ms and the 60 ms limit is 2880 samples.
        w << "a conference mixes 8, 16, 32 and 48 kHz with frames of up to 60 ms, and this is "
          << std::uint64_t{e->hertz} << " Hz with frames of " << e->frame_samples << " samples";
    } else if (const auto* e = error.get<K::LocalFrame>()) {
        w << "this end's frame in a conference is " << e->expected << " samples, and " << e->given << " were given";
    } else if (const auto* e = error.get<K::TextBufferFull>()) {
        w << "the text does not fit: there is room for " << e->room << " more characters unsent";
    }
    // Checked once at the end, because the Writer remembers a refusal from any earlier piece.
    if (!w.ok()) {
        return fail(SinkRefused{});
    }
    return std::monostate{};
}

std::string CallMediaError::message() const {
    StringSink sink;
    (void)display_error(*this, sink);  // a string never refuses
    // The explicit move is needed because out is a member of a local object, not a local itself; a
    // plain return would copy the string.
    return std::move(sink.out);
}

// Uses the same plain_sentence test as display_error to decide whether there are fields, then
// formats by kind: kinds wrapping one value use parentheses, and kinds with named fields use
// braces. NoCodecs gives just `NoCodecs`, while PacketTooLong with 200 and 160 gives
// `PacketTooLong { need: 200, got: 160 }`.
std::string CallMediaError::debug() const {
    using K = CallMediaError;
    const std::string_view name = kVariantNames[index()];
    if (!plain_sentence(index()).empty()) {
        return std::string(name);
    }
    if (const auto* e = get<K::UnsupportedCodec>()) return fmt::format("{}(\"{}\")", name, e->name);
    if (const auto* e = get<K::BadFrameLength>()) return fmt::format("{} {{ millis: {} }}", name, e->millis);
    if (const auto* e = get<K::UnknownPayload>()) {
        // payload is an 8-bit unsigned value, which fmt prints as a number and not as a character.
        return fmt::format("{} {{ payload: {}, encoding: \"{}\" }}", name, e->payload, e->encoding);
    }
    if (const auto* e = get<K::Description>()) return fmt::format("{}({})", name, e->error.debug());
    if (const auto* e = get<K::Ice>()) return fmt::format("{}({})", name, static_cast<int>(e->error));
    if (const auto* e = get<K::Codec>()) return fmt::format("{}({})", name, e->error.debug());
    if (const auto* e = get<K::PacketTooLong>()) {
        return fmt::format("{} {{ need: {}, got: {} }}", name, e->need, e->got);
    }
    if (const auto* e = get<K::RenderDelayTooLong>()) {
        // Durations are shown through their own debug() form here, not through millis_of, so a
        // negative one is not turned into 0 as it is in the sentence.
        return fmt::format("{} {{ asked: {}, most: {} }}", name, e->asked.debug(), e->most.debug());
    }
    if (const auto* e = get<K::DigitTooShort>()) {
        return fmt::format("{} {{ asked: {}, least: {} }}", name, e->asked.debug(), e->least.debug());
    }
    if (const auto* e = get<K::DigitTooLong>()) {
        return fmt::format("{} {{ asked: {}, most: {} }}", name, e->asked.debug(), e->most.debug());
    }
    if (const auto* e = get<K::UnknownDigit>()) return fmt::format("{}({})", name, quoted_character(e->key));
    // The enumerator is shown by number, since a scoped enum has no text form of its own:
    // PermissionDenied gives `Recording(1)`. Reordering IoErrorKind therefore changes this output.
    if (const auto* e = get<K::Recording>()) return fmt::format("{}({})", name, static_cast<int>(e->kind));
    if (const auto* e = get<K::RecordingRate>()) return fmt::format("{} {{ hertz: {} }}", name, e->hertz);
    if (const auto* e = get<K::ApplicationRate>()) return fmt::format("{} {{ hertz: {} }}", name, e->hertz);
    if (const auto* e = get<K::RecordingBitrate>()) {
        return fmt::format("{} {{ bits_per_second: {} }}", name, e->bits_per_second);
    }
    if (const auto* e = get<K::ConsentTone>()) return fmt::format("{}(\"{}\")", name, e->reason);
    if (const auto* e = get<K::Signalling>()) return fmt::format("{}(kind {})", name, e->error.kind);
    if (const auto* e = get<K::ConferenceFull>()) return fmt::format("{} {{ capacity: {} }}", name, e->capacity);
    if (const auto* e = get<K::ConferenceIncompatible>()) {
        return fmt::format("{} {{ hertz: {}, frame_samples: {} }}", name, e->hertz, e->frame_samples);
    }
    if (const auto* e = get<K::LocalFrame>()) {
        return fmt::format("{} {{ expected: {}, given: {} }}", name, e->expected, e->given);
    }
    if (const auto* e = get<K::TextBufferFull>()) return fmt::format("{} {{ room: {} }}", name, e->room);
    // A kind with fields but no line above still shows its name, so an omission here loses the
    // fields and not the whole text.
    return std::string(name);
}

}  // namespace brenvo::engine
