/*
 * Turns an SdpError into text in two forms: message() gives a sentence for display, and debug()
 * gives the kind's name with the fields that kind uses. Both switch on the kind and read only the
 * fields that the matching factory function fills in. sdp_error_kind_name supplies the names for
 * debug(), so a new kind needs a case in each of the three switches.
 */
#include "core/sdp/error.h"

#include <fmt/format.h>

namespace brenvo::sdp {

std::string_view sdp_error_kind_name(SdpError::Kind kind) noexcept {
    using K = SdpError::Kind;
    // The switch has no default, which lets a compiler warn when an enumerator is left out. The
    // "?" after it is reached only by a value that is no enumerator.
    switch (kind) {
        case K::NotUtf8: return "NotUtf8";
        case K::Empty: return "Empty";
        case K::BadLine: return "BadLine";
        case K::UnknownType: return "UnknownType";
        case K::OutOfOrder: return "OutOfOrder";
        case K::UnsupportedVersion: return "UnsupportedVersion";
        case K::Missing: return "Missing";
        case K::BadNumber: return "BadNumber";
        case K::Incomplete: return "Incomplete";
        case K::StreamCount: return "StreamCount";
        case K::NoCommonFormat: return "NoCommonFormat";
        case K::BodyTooLarge: return "BodyTooLarge";
        case K::LineTooLong: return "LineTooLong";
        case K::TooManyStreams: return "TooManyStreams";
        case K::TooManyAttributes: return "TooManyAttributes";
        case K::TooManyAttributesInSection: return "TooManyAttributesInSection";
        case K::TooManyFormats: return "TooManyFormats";
        case K::NoSuchStream: return "NoSuchStream";
        case K::StreamMismatch: return "StreamMismatch";
        case K::NoAddress: return "NoAddress";
        case K::NoCodec: return "NoCodec";
        case K::CryptoNotOffered: return "CryptoNotOffered";
        case K::CryptoMissing: return "CryptoMissing";
        case K::CryptoKeyReused: return "CryptoKeyReused";
    }
    return "?";
}

std::string SdpError::message() const {
    switch (kind) {
        case Kind::NotUtf8: return "not UTF-8";
        case Kind::Empty: return "empty session description";
        case Kind::BadLine: return fmt::format("line {} is not type=value", line);
        case Kind::UnknownType: return fmt::format("unknown type letter '{}' on line {}", letter, line);
        case Kind::OutOfOrder: return fmt::format("{}= out of order on line {}", letter, line);
        case Kind::UnsupportedVersion: return "only SDP version 0 exists";
        // The stored text already ends in an equals sign, so "s=" gives "no s= line".
        case Kind::Missing: return fmt::format("no {} line", missing);
        case Kind::BadNumber: return fmt::format("malformed number on line {}", line);
        case Kind::Incomplete: return fmt::format("line {} is missing sub-fields", line);
        case Kind::StreamCount:
            // The pair is positional: first holds the offer's count and second the answer's.
            // Swapping them would still compile and would report the wrong side.
            return fmt::format("the offer has {} streams and the answer {}", first, second);
        case Kind::NoCommonFormat: return fmt::format("stream {} was accepted with no offered format", stream);
        case Kind::BodyTooLarge: return fmt::format("body exceeds {} bytes", limit);
        // Along with the two letter kinds, this is a case that combines the line number with a
        // second field.
        case Kind::LineTooLong: return fmt::format("line {} exceeds {} bytes", line, limit);
        case Kind::TooManyStreams: return fmt::format("more than {} media descriptions", limit);
        case Kind::TooManyAttributes: return fmt::format("more than {} attributes", limit);
        case Kind::TooManyAttributesInSection: return fmt::format("more than {} attributes in one section", limit);
        case Kind::TooManyFormats: return fmt::format("more than {} formats on one m= line", limit);
        // Stream numbers are printed as stored, counting from 0, so the first media section
        // appears as stream 0.
        case Kind::NoSuchStream: return fmt::format("there is no stream {}", stream);
        // The same two fields as in StreamCount, but here first is the local count and second the
        // remote one.
        case Kind::StreamMismatch: return fmt::format("we describe {} streams and the peer {}", first, second);
        case Kind::NoAddress: return fmt::format("stream {} has no connection address", stream);
        case Kind::NoCodec: return fmt::format("stream {} settled on no codec", stream);
        case Kind::CryptoNotOffered: return fmt::format("stream {} names keys that were never offered", stream);
        case Kind::CryptoMissing: return fmt::format("stream {} is secured and has no keys", stream);
        case Kind::CryptoKeyReused: return fmt::format("stream {} came back with a key we sent", stream);
    }
    // Reached only by a value outside the enumeration, which gives an empty text here, while
    // debug() falls back to "?".
    return {};
}

std::string SdpError::debug() const {
    const auto name = sdp_error_kind_name(kind);
    switch (kind) {
        case Kind::NotUtf8:
        case Kind::Empty:
        case Kind::UnsupportedVersion: return std::string(name);
        case Kind::BadLine:
        case Kind::BadNumber:
        case Kind::Incomplete: return fmt::format("{} {{ line: {} }}", name, line);
        case Kind::UnknownType:
        // The letter is labelled kind in this output, which is unrelated to the error's own kind
        // field.
        case Kind::OutOfOrder: return fmt::format("{} {{ line: {}, kind: '{}' }}", name, line, letter);
        // This case and those for StreamCount, StreamMismatch and LineTooLong spell the name out
        // in the format string, so renaming one of these kinds means changing it here as well as
        // in sdp_error_kind_name.
        case Kind::Missing: return fmt::format("Missing(\"{}\")", missing);
        case Kind::StreamCount:
            // The labels give the shared first and second fields their meaning for this kind;
            // StreamMismatch calls the same fields local and remote.
            return fmt::format("StreamCount {{ offered: {}, answered: {} }}", first, second);
        case Kind::StreamMismatch:
            return fmt::format("StreamMismatch {{ local: {}, remote: {} }}", first, second);
        case Kind::LineTooLong: return fmt::format("LineTooLong {{ line: {}, limit: {} }}", line, limit);
        case Kind::BodyTooLarge:
        case Kind::TooManyStreams:
        case Kind::TooManyAttributes:
        case Kind::TooManyAttributesInSection:
        case Kind::TooManyFormats: return fmt::format("{} {{ limit: {} }}", name, limit);
        case Kind::NoCommonFormat:
        case Kind::NoSuchStream:
        case Kind::NoAddress:
        case Kind::NoCodec:
        case Kind::CryptoNotOffered:
        case Kind::CryptoMissing:
        case Kind::CryptoKeyReused: return fmt::format("{} {{ stream: {} }}", name, stream);
    }
    return std::string(name);
}

}  // namespace brenvo::sdp
