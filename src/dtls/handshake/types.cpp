/*
 * Gives each DTLS error code a fixed text equal to its enumerator's name.
 */
#include "dtls/handshake/types.h"

namespace brenvo::dtls {

// The returned views point at string literals, so they stay valid for the whole run and need no
// copy. A new enumerator needs its own case here; with no default, compilers can point out a
// missing one.
std::string_view to_string(DtlsErrorCode code) noexcept {
    switch (code) {
        case DtlsErrorCode::BadCertificate: return "BadCertificate";
        case DtlsErrorCode::UnsupportedCertificate: return "UnsupportedCertificate";
        case DtlsErrorCode::NoCertificate: return "NoCertificate";
        case DtlsErrorCode::MissingExtension: return "MissingExtension";
        case DtlsErrorCode::NoSrtpProfile: return "NoSrtpProfile";
        case DtlsErrorCode::NoCommonParameters: return "NoCommonParameters";
        case DtlsErrorCode::ProtocolVersion: return "ProtocolVersion";
        case DtlsErrorCode::IllegalParameter: return "IllegalParameter";
        case DtlsErrorCode::UnsupportedExtension: return "UnsupportedExtension";
        case DtlsErrorCode::BadRenegotiationInfo: return "BadRenegotiationInfo";
        case DtlsErrorCode::BadSignature: return "BadSignature";
        case DtlsErrorCode::BadFinished: return "BadFinished";
        case DtlsErrorCode::UnexpectedMessage: return "UnexpectedMessage";
        case DtlsErrorCode::DecodeError: return "DecodeError";
        case DtlsErrorCode::PeerAlert: return "PeerAlert";
        case DtlsErrorCode::Timeout: return "Timeout";
        case DtlsErrorCode::Internal: return "Internal";
    }
    // Reached only by a value outside the enumerators, such as 17 cast to the type.
    return "";
}

}  // namespace brenvo::dtls
