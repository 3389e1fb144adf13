/*
 * Pins the exact English text of StirError and its reason enums, and the rule by which two
 * StirErrors compare equal. The errors are built through the factories of, stale_of and at_depth
 * and read back with message(), so a wrong template and a misplaced argument both show up as a
 * text mismatch. The tests share no state and can run in any order.
 */
#include "ua/stir/error.h"

#include <gtest/gtest.h>

namespace brenvo::stir {
namespace {

TEST(StirErrorText, EachKindFillsItsTemplate) {
    struct Case {
        StirError error;
        std::string_view text;
    };
    // stale_of takes the Date, iat and the present time in that order. With 5, 100 and 200 the
    // IatNow text prints 100 and 200, DateNow prints 5 and 200, and IatDate prints 100 and 5, so
    // three distinct numbers expose a swap. The depth 18446744073709551615 is 2^64 - 1, which must
    // print unsigned.
    const Case cases[] = {
        {StirError::of(StirError::Kind::NoIdentity), "no Identity header field"},
        {StirError::of(MalformedIdentity::NotBase64url), "malformed Identity header field: not base64url"},
        {StirError::of(MalformedIdentity::CompactWithoutClaims),
         "malformed Identity header field: a compact form with nothing to rebuild it from"},
        {StirError::of(StirError::Kind::UnsupportedAlgorithm), "the PASSporT is not signed with ES256"},
        {StirError::of(StirError::Kind::UnsupportedPpt), "unsupported PASSporT extension"},
        {StirError::stale_of(StaleKind::IatNow, 5, 100, 200), "iat 100 is stale at 200"},
        {StirError::stale_of(StaleKind::DateNow, 5, 100, 200), "the Date 5 is stale at 200"},
        {StirError::stale_of(StaleKind::IatDate, 5, 100, 200), "iat 100 is too far from the Date 5"},
        {StirError::stale_of(StaleKind::Replayed, 5, 100, 200), "the PASSporT of iat 100 was already verified"},
        {StirError::of(BadIdentityInfo::X5uDisagrees), "bad identity info: x5u and info disagree"},
        {StirError::of(BadIdentityInfo::NotFetched), "bad identity info: the certificate could not be fetched"},
        {StirError::of(StirError::Kind::Untrusted), "the certificate chains to no trust anchor"},
        {StirError::at_depth(StirError::Kind::Expired, 2), "the certificate at depth 2 expired"},
        {StirError::at_depth(StirError::Kind::NotYetValid, 0), "the certificate at depth 0 is not valid yet"},
        {StirError::of(ChainError{ChainReason::KeyUsageForbids, 1}),
         "invalid certificate chain: a key usage that forbids it at depth 1"},
        {StirError::of(ChainError{ChainReason::UnrecognisedCriticalExtension, 18446744073709551615ull}),
         "invalid certificate chain: an unknown critical extension at depth 18446744073709551615"},
        {StirError::of(StirError::Kind::BadSignature), "the PASSporT signature does not verify"},
        {StirError::of(StirError::Kind::NumberNotCovered),
         "the certificate has no authority over the originating number"},
    };
    for (const auto& c : cases) { EXPECT_EQ(c.error.message(), c.text) << c.error.debug(); }
}

TEST(StirErrorText, ChainReasonsAndInfoKindsInTheirOrder) {
    const std::string_view reasons[] = {
        "an issuer that is not a CA",     "a key usage that forbids it",   "a path too long",
        "an unsupported algorithm",       "a signature that does not verify", "an unknown critical extension",
        "a duplicate extension",          "an unreadable extension",
    };
    // The cast needs the ChainReason enumerators to count up from 0 in the order of the array.
    // Moving one breaks the match here, but a reason appended at the end goes unnoticed, because
    // the array sets the loop's bound.
    for (std::size_t i = 0; i < std::size(reasons); ++i) {
        EXPECT_EQ(message(static_cast<ChainReason>(i)), reasons[i]);
    }
    EXPECT_EQ(message(BadIdentityInfo::NoInfo), "no info parameter");
    EXPECT_EQ(message(BadIdentityInfo::Unreadable), "unreadable certificate");
    EXPECT_EQ(message(MalformedIdentity::TooLong), "too long");
    EXPECT_EQ(message(MalformedIdentity::NotEs256Signature), "not an ES256 signature");
}

TEST(StirErrorCompare, OnlyTheDataOfTheKindCounts) {
    StirError a = StirError::of(StirError::Kind::BadSignature);
    StirError b = a;
    b.depth = 7;  // not used by the kind
    EXPECT_EQ(a, b);
    // Expired and NotYetValid do carry a depth, so 0 and 1 must differ, and at equal depth the
    // kind alone still separates two errors.
    EXPECT_NE(StirError::at_depth(StirError::Kind::Expired, 0), StirError::at_depth(StirError::Kind::Expired, 1));
    EXPECT_NE(StirError::at_depth(StirError::Kind::Expired, 0), StirError::at_depth(StirError::Kind::NotYetValid, 0));
}

}  // namespace
}  // namespace brenvo::stir
