#pragma once
// The DTLS-SRTP identity calls share: a P-256 key and a self-signed X.509 v3
// certificate with its SHA-256 fingerprint, made about once every 29 days.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "base/time.h"
#include "core/endpoint/identifier.h"
#include "engine/error.h"
#include "engine/session/call_session.h"

namespace brenvo::engine {
struct Engine;
}

namespace brenvo::engine::session {

inline constexpr std::string_view kCertificateName = "Brenvo DTLS-SRTP";

// A fresh identity valid from 30 days before `unix_now` to 30 days after, its
// key and serial drawn from `keys`.
Result<SharedCertificate, CallMediaError> new_dtls_certificate(endpoint::IdentifierGenerator& keys,
                                                              std::uint64_t unix_now);

// Unix seconds of the engine's wall clock at `now` (0 before 1970).
std::uint64_t engine_unix_seconds(const Engine& engine, Instant now);

// The identity for a call: an answered call's own when it has one, else the
// cached one while it stays valid for more than a day, else a new one (cached).
Result<SharedCertificate, CallMediaError> make_dtls_certificate(Engine& engine, bool answering,
                                                               std::uint32_t call_id, Instant now);

}  // namespace brenvo::engine::session
