/*
 * Checks that the error kinds listed here give distinct message texts and that debug() puts kind,
 * operation and message together in a fixed format.
 */
#include "crypto/error.h"

#include <set>

#include <gtest/gtest.h>

namespace brenvo::crypto {
namespace {

TEST(CryptoError, EachKindHasItsOwnTextAndDebugNamesTheOperation) {
    using Kind = CryptoError::Kind;
    std::set<std::string_view> texts;
    for (Kind k : {Kind::InvalidKeyLength, Kind::InvalidNonceLength, Kind::InvalidLength, Kind::InvalidPrivateKey,
                   Kind::InvalidPublicKey, Kind::AuthenticationFailed, Kind::BackendFailure}) {
        const CryptoError e{k, "AesGcm::open"};
        // The set keeps views after e is gone, so message() has to return text that outlives the
        // error object.
        EXPECT_TRUE(texts.insert(e.message()).second) << to_string(k);
        EXPECT_EQ(e.debug(), std::string(to_string(k)) + " in AesGcm::open: " + std::string(e.message()));
    }
    // With no operation given, the " in ..." part is left out.
    EXPECT_EQ(CryptoError{Kind::AuthenticationFailed}.debug(), "AuthenticationFailed: authentication failed");
}

}  // namespace
}  // namespace brenvo::crypto
