/*
 * Puts verification errors into words and compares them. The free message() functions give phrases
 * for people, the free name() functions give the enumerator's spelling, and the members of
 * ChainError and StirError build their message() and debug() texts from these. StirError works as
 * a tagged record: `kind` decides which of its other fields count, and message(), debug() and
 * operator== each switch on it. A new kind, or a new field for an old one, therefore has to be
 * handled in all three.
 */
#include "ua/stir/error.h"

#include <fmt/core.h>

namespace brenvo::stir {

// These phrases are completed by StirError::message(), which gives for example "malformed Identity
// header field: not base64url", so they start in lower case and have no full stop. The views point
// at string literals and stay valid for the whole run.
std::string_view message(MalformedIdentity kind) noexcept {
    switch (kind) {
        case MalformedIdentity::TooLong: return "too long";
        case MalformedIdentity::Syntax: return "syntax";
        case MalformedIdentity::DuplicateParameter: return "a parameter appears twice";
        case MalformedIdentity::NotBase64url: return "not base64url";
        case MalformedIdentity::NotJsonObject: return "not a JSON object";
        case MalformedIdentity::Header: return "the PASSporT header";
        case MalformedIdentity::Claims: return "the PASSporT claims";
        case MalformedIdentity::CriticalHeader: return "a critical header parameter";
        case MalformedIdentity::AlgDisagrees: return "alg disagrees with the PASSporT";
        case MalformedIdentity::PptDisagrees: return "ppt disagrees with the PASSporT";
        case MalformedIdentity::NotEs256Signature: return "not an ES256 signature";
        case MalformedIdentity::CompactWithoutClaims: return "a compact form with nothing to rebuild it from";
    }
    // Reached only by a value outside the enumerators. Leaving out a default label lets a compiler
    // with switch warnings enabled point at an enumerator that was not handled.
    return "";
}

// Shown after "bad identity info: ". The chain code uses some of these values too, for bundles it
// cannot read or certificates that are too large.
std::string_view message(BadIdentityInfo kind) noexcept {
    switch (kind) {
        case BadIdentityInfo::NoInfo: return "no info parameter";
        case BadIdentityInfo::InfoNotAbsolute: return "info is not an absolute URI";
        case BadIdentityInfo::SchemeNotFetched: return "info names a scheme this verifier does not fetch from";
        case BadIdentityInfo::X5uDisagrees: return "x5u and info disagree";
        case BadIdentityInfo::NotFetched: return "the certificate could not be fetched";
        case BadIdentityInfo::NoCertificate: return "no certificate";
        case BadIdentityInfo::TooLarge: return "too large";
        case BadIdentityInfo::TooManyCertificates: return "too many certificates";
        case BadIdentityInfo::Unreadable: return "unreadable certificate";
    }
    return "";
}

// Noun phrases, because ChainError::message() appends the depth: PathTooLong at depth 2 reads "a
// path too long at depth 2".
std::string_view message(ChainReason reason) noexcept {
    switch (reason) {
        case ChainReason::IssuerNotCa: return "an issuer that is not a CA";
        case ChainReason::KeyUsageForbids: return "a key usage that forbids it";
        case ChainReason::PathTooLong: return "a path too long";
        case ChainReason::UnsupportedAlgorithm: return "an unsupported algorithm";
        case ChainReason::BadCertificateSignature: return "a signature that does not verify";
        case ChainReason::UnrecognisedCriticalExtension: return "an unknown critical extension";
        case ChainReason::DuplicateExtension: return "a duplicate extension";
        case ChainReason::UnreadableExtension: return "an unreadable extension";
    }
    return "";
}

// The spelling must follow the enumerator exactly, as debug() prints it in place of the value, for
// example "Malformed(Syntax)".
std::string_view name(MalformedIdentity kind) noexcept {
    switch (kind) {
        case MalformedIdentity::TooLong: return "TooLong";
        case MalformedIdentity::Syntax: return "Syntax";
        case MalformedIdentity::DuplicateParameter: return "DuplicateParameter";
        case MalformedIdentity::NotBase64url: return "NotBase64url";
        case MalformedIdentity::NotJsonObject: return "NotJsonObject";
        case MalformedIdentity::Header: return "Header";
        case MalformedIdentity::Claims: return "Claims";
        case MalformedIdentity::CriticalHeader: return "CriticalHeader";
        case MalformedIdentity::AlgDisagrees: return "AlgDisagrees";
        case MalformedIdentity::PptDisagrees: return "PptDisagrees";
        case MalformedIdentity::NotEs256Signature: return "NotEs256Signature";
        case MalformedIdentity::CompactWithoutClaims: return "CompactWithoutClaims";
    }
    return "";
}

std::string_view name(BadIdentityInfo kind) noexcept {
    switch (kind) {
        case BadIdentityInfo::NoInfo: return "NoInfo";
        case BadIdentityInfo::InfoNotAbsolute: return "InfoNotAbsolute";
        case BadIdentityInfo::SchemeNotFetched: return "SchemeNotFetched";
        case BadIdentityInfo::X5uDisagrees: return "X5uDisagrees";
        case BadIdentityInfo::NotFetched: return "NotFetched";
        case BadIdentityInfo::NoCertificate: return "NoCertificate";
        case BadIdentityInfo::TooLarge: return "TooLarge";
        case BadIdentityInfo::TooManyCertificates: return "TooManyCertificates";
        case BadIdentityInfo::Unreadable: return "Unreadable";
    }
    return "";
}

// There is no message() overload for this enum: the wording for stale errors needs their times, so
// StirError::message() builds it directly.
std::string_view name(StaleKind kind) noexcept {
    switch (kind) {
        case StaleKind::IatNow: return "IatNow";
        case StaleKind::DateNow: return "DateNow";
        case StaleKind::IatDate: return "IatDate";
        case StaleKind::Replayed: return "Replayed";
    }
    return "";
}

// UnsupportedAlgorithm is spelled the same here and in StirError::Kind. The debug text still tells
// them apart, because a chain reason is printed inside InvalidChain(...).
std::string_view name(ChainReason reason) noexcept {
    switch (reason) {
        case ChainReason::IssuerNotCa: return "IssuerNotCa";
        case ChainReason::KeyUsageForbids: return "KeyUsageForbids";
        case ChainReason::PathTooLong: return "PathTooLong";
        case ChainReason::UnsupportedAlgorithm: return "UnsupportedAlgorithm";
        case ChainReason::BadCertificateSignature: return "BadCertificateSignature";
        case ChainReason::UnrecognisedCriticalExtension: return "UnrecognisedCriticalExtension";
        case ChainReason::DuplicateExtension: return "DuplicateExtension";
        case ChainReason::UnreadableExtension: return "UnreadableExtension";
    }
    return "";
}

std::string_view name(StirError::Kind kind) noexcept {
    using K = StirError::Kind;
    switch (kind) {
        case K::NoIdentity: return "NoIdentity";
        case K::Malformed: return "Malformed";
        case K::UnsupportedAlgorithm: return "UnsupportedAlgorithm";
        case K::UnsupportedPpt: return "UnsupportedPpt";
        case K::Stale: return "Stale";
        case K::BadIdentityInfo: return "BadIdentityInfo";
        case K::Untrusted: return "Untrusted";
        case K::Expired: return "Expired";
        case K::NotYetValid: return "NotYetValid";
        case K::InvalidChain: return "InvalidChain";
        case K::BadSignature: return "BadSignature";
        case K::NumberNotCovered: return "NumberNotCovered";
    }
    return "";
}

// The stir:: qualifier is needed, since inside this member the plain name message finds the member
// itself and hides the free functions.
std::string ChainError::message() const { return fmt::format("{} at depth {}", stir::message(reason), depth); }

// Doubled braces are fmt's escape for literal ones, so the result looks like "ChainError {
// PathTooLong, depth: 2 }".
std::string ChainError::debug() const { return fmt::format("ChainError {{ {}, depth: {} }}", name(reason), depth); }

// Reads just the fields that belong to `kind`; the others may hold defaults and are not shown.
std::string StirError::message() const {
    switch (kind) {
        case Kind::NoIdentity: return "no Identity header field";
        case Kind::Malformed: return fmt::format("malformed Identity header field: {}", stir::message(malformed));
        case Kind::UnsupportedAlgorithm: return "the PASSporT is not signed with ES256";
        case Kind::UnsupportedPpt: return "unsupported PASSporT extension";
        case Kind::Stale:
            // Each stale kind prints the two values that were compared. A replay prints only iat,
            // since `now` and the Date did not decide it.
            switch (stale) {
                case StaleKind::IatNow: return fmt::format("iat {} is stale at {}", iat, now);
                case StaleKind::DateNow: return fmt::format("the Date {} is stale at {}", date, now);
                case StaleKind::IatDate: return fmt::format("iat {} is too far from the Date {}", iat, date);
                case StaleKind::Replayed: return fmt::format("the PASSporT of iat {} was already verified", iat);
            }
            return "";
        case Kind::BadIdentityInfo: return fmt::format("bad identity info: {}", stir::message(bad_info));
        case Kind::Untrusted: return "the certificate chains to no trust anchor";
        case Kind::Expired: return fmt::format("the certificate at depth {} expired", depth);
        case Kind::NotYetValid: return fmt::format("the certificate at depth {} is not valid yet", depth);
        // Nests the chain's own text, giving for example "invalid certificate chain: an issuer
        // that is not a CA at depth 1".
        case Kind::InvalidChain: return fmt::format("invalid certificate chain: {}", chain.message());
        case Kind::BadSignature: return "the PASSporT signature does not verify";
        case Kind::NumberNotCovered: return "the certificate has no authority over the originating number";
    }
    return "";
}

// Kinds with data print it after their name, and the rest print the name alone.
std::string StirError::debug() const {
    switch (kind) {
        case Kind::Malformed: return fmt::format("Malformed({})", name(malformed));
        case Kind::BadIdentityInfo: return fmt::format("BadIdentityInfo({})", name(bad_info));
        case Kind::Stale:
            // All four fields are printed whichever stale kind it is, unlike in message(). For a
            // replay without a Date, check_certificate passes 0, so "date: 0" can stand for a
            // missing one.
            return fmt::format("Stale {{ kind: {}, date: {}, iat: {}, now: {} }}", name(stale), date, iat, now);
        case Kind::Expired:
        case Kind::NotYetValid: return fmt::format("{} {{ depth: {} }}", name(kind), depth);
        case Kind::InvalidChain: return fmt::format("InvalidChain({})", chain.debug());
        // Listed one by one instead of under a default label, so that a new kind is not silently
        // printed without its data.
        case Kind::NoIdentity:
        case Kind::UnsupportedAlgorithm:
        case Kind::UnsupportedPpt:
        case Kind::Untrusted:
        case Kind::BadSignature:
        case Kind::NumberNotCovered: return std::string(name(kind));
    }
    return "";
}

// Compares the kind and then only the fields that kind uses. Two Untrusted errors are equal even
// if their `depth` fields differ, because that field has no meaning there.
bool operator==(const StirError& a, const StirError& b) noexcept {
    if (a.kind != b.kind) return false;
    using Kind = StirError::Kind;
    switch (a.kind) {
        case Kind::Malformed: return a.malformed == b.malformed;
        case Kind::BadIdentityInfo: return a.bad_info == b.bad_info;
        // `now` counts as well, so the same stale PASSporT checked at two different times gives
        // unequal errors.
        case Kind::Stale: return a.stale == b.stale && a.date == b.date && a.iat == b.iat && a.now == b.now;
        case Kind::Expired:
        case Kind::NotYetValid: return a.depth == b.depth;
        // Relies on the equality of ChainError, so tests or callers can tell apart the same reason
        // at different depths.
        case Kind::InvalidChain: return a.chain == b.chain;
        case Kind::NoIdentity:
        case Kind::UnsupportedAlgorithm:
        case Kind::UnsupportedPpt:
        case Kind::Untrusted:
        case Kind::BadSignature:
        case Kind::NumberNotCovered: return true;
    }
    // Only a value outside the enumerators gets here; the kinds were already found equal above, so
    // the errors count as equal.
    return true;
}

}  // namespace brenvo::stir
