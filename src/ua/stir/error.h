/*
 * Carries a failure as a plain value, StirError, built through its static factories. Each factory
 * starts from a default record, sets the kind and then fills in the data that belongs to it, which
 * keeps the two in step. The smaller enums give the finer reason within a kind, while message,
 * debug and name turn a value into text. A path failure nests a ChainError, which can also stand
 * alone and has texts of its own.
 */
#pragma once
// The failures of every caller-verification step, with the texts that become a
// verdict's detail. A tagged record: the kind says which data members count.

#include <cstdint>
#include <string>
#include <string_view>

namespace brenvo::stir {

// Detail for Kind::Malformed. identity::read reports TooLong, Syntax and DuplicateParameter;
// passport::read_tn_list reports Claims.
enum class MalformedIdentity : std::uint8_t {
    TooLong = 0,
    Syntax = 1,
    DuplicateParameter = 2,
    NotBase64url = 3,
    NotJsonObject = 4,
    Header = 5,
    Claims = 6,
    CriticalHeader = 7,
    AlgDisagrees = 8,
    PptDisagrees = 9,
    NotEs256Signature = 10,
    CompactWithoutClaims = 11,
};

// Detail for Kind::BadIdentityInfo. identity::read reports the first two, when the info parameter
// is absent or is no absolute URI.
enum class BadIdentityInfo : std::uint8_t {
    NoInfo = 0,
    InfoNotAbsolute = 1,
    SchemeNotFetched = 2,
    X5uDisagrees = 3,
    NotFetched = 4,
    NoCertificate = 5,
    TooLarge = 6,
    TooManyCertificates = 7,
    Unreadable = 8,
};

enum class StaleKind : std::uint8_t { IatNow = 0, DateNow = 1, IatDate = 2, Replayed = 3 };

enum class ChainReason : std::uint8_t {
    IssuerNotCa,
    KeyUsageForbids,
    PathTooLong,
    UnsupportedAlgorithm,
    BadCertificateSignature,
    UnrecognisedCriticalExtension,
    DuplicateExtension,
    UnreadableExtension,
};

std::string_view message(MalformedIdentity kind) noexcept;
std::string_view message(BadIdentityInfo kind) noexcept;
std::string_view message(ChainReason reason) noexcept;
std::string_view name(MalformedIdentity kind) noexcept;
std::string_view name(BadIdentityInfo kind) noexcept;
std::string_view name(StaleKind kind) noexcept;
std::string_view name(ChainReason reason) noexcept;

// A path failure: the reason and the depth of the certificate it concerns (the
// leaf is 0).
struct ChainError {
    ChainReason reason = ChainReason::IssuerNotCa;
    std::uint64_t depth = 0;

    std::string message() const;
    std::string debug() const;
    friend bool operator==(const ChainError&, const ChainError&) = default;
};

struct StirError {
    enum class Kind : std::uint8_t {
        NoIdentity,
        Malformed,
        UnsupportedAlgorithm,
        UnsupportedPpt,
        Stale,
        BadIdentityInfo,
        Untrusted,
        Expired,
        NotYetValid,
        InvalidChain,
        BadSignature,
        NumberNotCovered,
    };

    Kind kind = Kind::NoIdentity;
    // A member that the current kind does not use keeps its default and means nothing, so look at
    // kind first: TooLong inside a Stale error does not say that anything was too long.
    MalformedIdentity malformed = MalformedIdentity::TooLong;  // Malformed
    BadIdentityInfo bad_info = BadIdentityInfo::NoInfo;       // BadIdentityInfo
    StaleKind stale = StaleKind::IatNow;                       // Stale
    std::uint64_t date = 0;                                    // Stale
    std::uint64_t iat = 0;                                     // Stale
    std::uint64_t now = 0;                                     // Stale
    std::uint64_t depth = 0;                                   // Expired, NotYetValid
    ChainError chain;                                          // InvalidChain

    // The other factories all go through this one. Called directly it suits the kinds without
    // data, such as NoIdentity or BadSignature.
    static StirError of(Kind kind) noexcept {
        StirError e;
        e.kind = kind;
        return e;
    }
    static StirError of(MalformedIdentity m) noexcept {
        StirError e = of(Kind::Malformed);
        e.malformed = m;
        return e;
    }
    static StirError of(BadIdentityInfo b) noexcept {
        StirError e = of(Kind::BadIdentityInfo);
        e.bad_info = b;
        return e;
    }
    static StirError of(ChainError c) noexcept {
        StirError e = of(Kind::InvalidChain);
        e.chain = c;
        return e;
    }
    // The three times share one type, so swapped arguments would still compile; the order is date,
    // iat, now.
    static StirError stale_of(StaleKind k, std::uint64_t date, std::uint64_t iat, std::uint64_t now) noexcept {
        StirError e = of(Kind::Stale);
        e.stale = k;
        e.date = date;
        e.iat = iat;
        e.now = now;
        return e;
    }
    // For Expired and NotYetValid, the kinds that use depth. As in ChainError, 0 is the leaf.
    static StirError at_depth(Kind k, std::uint64_t depth) noexcept {
        StirError e = of(k);
        e.depth = depth;
        return e;
    }

    std::string message() const;
    std::string debug() const;
    // Only the members the kind uses are compared.
    friend bool operator==(const StirError& a, const StirError& b) noexcept;
};

std::string_view name(StirError::Kind kind) noexcept;

}  // namespace brenvo::stir
