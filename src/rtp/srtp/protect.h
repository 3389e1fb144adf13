#pragma once
// SRTP and SRTCP packet protection in place in the caller's buffer (RFC 3711,
// RFC 6188, RFC 7714): HMAC-SHA1 suites with counter mode or f8, and AES-GCM.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "rtp/srtp/session.h"

namespace brenvo::srtp {

struct SrtpError {
    enum class Kind : std::uint8_t {
        TooShort,              // carries `length` (0 when the packet is exactly its trailer)
        BadHeader,
        BufferTooSmall,        // carries `needed` and `available`
        Replayed,
        AuthenticationFailed,
        MkiMismatch,
        KeyLifetimeExhausted,
        CipherFailed,
        SequenceNotAdvancing,
        NoKeys,
    };

    Kind kind;
    std::size_t length = 0;
    std::size_t needed = 0;
    std::size_t available = 0;

    std::string message() const;
    std::string debug() const;
    friend bool operator==(const SrtpError&, const SrtpError&) = default;
};

std::string_view to_string(SrtpError::Kind kind) noexcept;

// Bytes protection appends to an RTP packet (tag and MKI) and to an RTCP compound
// (SRTCP index, tag and MKI) under these parameters.
std::size_t rtp_trailer_length(const SrtpParams& params) noexcept;
std::size_t rtcp_trailer_length(const SrtpParams& params) noexcept;

// Protects the RTP packet of `length` bytes at the start of buffer; buffer.size() is
// the capacity and must take the trailer. Gives the protected length.
Result<std::size_t, SrtpError> protect_rtp(SrtpContext& context, MutableByteView buffer, std::size_t length);
// The same for an RTCP compound.
Result<std::size_t, SrtpError> protect_rtcp(SrtpContext& context, MutableByteView buffer, std::size_t length);

// Unprotects the packet in place and gives the length of the plain packet now at its
// start. On failure nothing in the context, the session or the packet has changed.
Result<std::size_t, SrtpError> unprotect_rtp_context(SrtpReceiveContext& context, MutableByteView packet);
// Tries the inbound context, then the previous one under its budget; the error given
// is the inbound context's.
Result<std::size_t, SrtpError> unprotect_rtp(SrtpSession& session, MutableByteView packet);
Result<std::size_t, SrtpError> unprotect_rtcp_context(SrtpReceiveContext& context, MutableByteView packet);
// SRTCP uses the inbound context only.
Result<std::size_t, SrtpError> unprotect_rtcp(SrtpSession& session, MutableByteView packet);

}  // namespace brenvo::srtp
