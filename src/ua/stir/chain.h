#pragma once
// The certificate step of a verification: freshness, the chain to a configured
// trust anchor, the PASSporT signature, TNAuthList coverage and the replay cache.

#include <cstdint>
#include "base/fifo.h"
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "ua/stir/certificate.h"
#include "ua/stir/error.h"
#include "ua/stir/passport.h"
#include "ua/stir/tn_auth.h"

namespace brenvo::stir {

inline constexpr std::size_t kReplayLimit = 1024;
inline constexpr std::size_t kMaxAnchorBytes = 4194304;

// Only the subject and key of an anchor are held: its dates, extensions and own
// signature are never looked at.
struct TrustAnchor {
    Name subject;
    P256Key key;
};

enum class TrustAnchorError : std::uint8_t { Unreadable = 0, TooLarge = 1, NoAnchor = 2, NotP256 = 3 };
std::string_view message(TrustAnchorError e) noexcept;

struct StirConfig {
    std::vector<TrustAnchor> anchors;
    Duration certificate_wait = Duration::from_millis(4000);
    std::uint64_t freshness_seconds = kDefaultFreshnessSeconds;
    std::size_t replay_limit = kReplayLimit;
    bool accept_service_provider_codes = false;
};

struct VerifiedPassport {
    std::string orig;
    PassportDest dest;
    std::string certificate_url;
    std::uint64_t iat = 0;
    std::optional<Attestation> attestation;
    std::optional<Origid> origid;
    Coverage coverage;
};

// The request a verification came with: Call-ID, From tag and CSeq number
// joined by LF, and the account that received it.
struct RequestKey {
    std::optional<std::string> text;
    std::optional<std::uint32_t> receiving_account;
};

struct ReplayEntry {
    std::string orig;
    std::vector<std::string> tn;
    std::vector<std::string> uri;
    Es256Signature signature{};  // with s in the lower half, see es256_low_s
    std::uint64_t iat = 0;
    RequestKey request;
};

class ReplayCache {
public:
    explicit ReplayCache(std::size_t limit = kReplayLimit) : limit_(limit) {}

    // Ages out entries, then answers whether this PASSporT is a replay for the
    // request; when it is not, remembers it.
    bool check_and_add(const Passport& passport, const RequestKey& request, std::uint64_t now);
    std::size_t size() const noexcept { return entries_.size(); }

private:
    std::size_t limit_;
    Fifo<ReplayEntry> entries_;
};

// Appends the anchors read from PEM or DER certificates; the count appended.
Result<std::size_t, TrustAnchorError> read_trust_anchors(ByteView bytes, std::vector<TrustAnchor>& out);

Result<VerifiedPassport, StirError> check_certificate(const Passport& passport, ByteView certificate_bytes,
                                                      const std::vector<TrustAnchor>& anchors, std::uint64_t now,
                                                      ReplayCache& replay, const RequestKey& request);

}  // namespace brenvo::stir
