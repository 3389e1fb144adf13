/*
 * Turns the outcome of a PASSporT check into a verdict with its reason, detail text and SIP
 * response. An error is mapped by one table, class_of, to outcome, failure, status code and
 * phrase. A verified PASSporT is compared with the request, first the calling number and then the
 * called parties, and a difference becomes an invalid verdict. Nothing here keeps state, and
 * make_verdict leaves refused false, because refusing depends on the mode the call is handled in.
 */
#include "ua/stir/verdict.h"

#include <fmt/core.h>

namespace brenvo::stir {

// These phrases also open the detail text of the two mismatch verdicts, so a change here shows
// there too.
std::string_view message(VerificationFailure f) noexcept {
    switch (f) {
        case VerificationFailure::NoIdentity: return "no Identity header field";
        case VerificationFailure::UnsupportedPpt: return "only unsupported PASSporT extensions";
        case VerificationFailure::Malformed: return "a malformed Identity header field";
        case VerificationFailure::UnsupportedAlgorithm: return "an algorithm other than ES256";
        case VerificationFailure::Stale: return "a stale PASSporT";
        case VerificationFailure::CertificateUnavailable: return "the certificate could not be fetched";
        case VerificationFailure::CertificateUnreadable: return "the certificate could not be read";
        case VerificationFailure::Untrusted: return "a certificate no trust anchor issued";
        case VerificationFailure::Expired: return "a certificate outside its validity period";
        case VerificationFailure::InvalidChain: return "a certificate chain that breaks path validation";
        case VerificationFailure::BadSignature: return "a signature that does not verify";
        case VerificationFailure::NumberNotCovered: return "a certificate with no authority over the calling number";
        case VerificationFailure::OrigMismatch: return "a PASSporT signed for another calling number";
        case VerificationFailure::DestMismatch: return "a PASSporT signed for another called party";
    }
    return "";
}

// Spells the enumerators for debug; a new enumerator needs a case here and in message, or both
// give an empty text.
std::string_view name(VerificationFailure f) noexcept {
    switch (f) {
        case VerificationFailure::NoIdentity: return "NoIdentity";
        case VerificationFailure::UnsupportedPpt: return "UnsupportedPpt";
        case VerificationFailure::Malformed: return "Malformed";
        case VerificationFailure::UnsupportedAlgorithm: return "UnsupportedAlgorithm";
        case VerificationFailure::Stale: return "Stale";
        case VerificationFailure::CertificateUnavailable: return "CertificateUnavailable";
        case VerificationFailure::CertificateUnreadable: return "CertificateUnreadable";
        case VerificationFailure::Untrusted: return "Untrusted";
        case VerificationFailure::Expired: return "Expired";
        case VerificationFailure::InvalidChain: return "InvalidChain";
        case VerificationFailure::BadSignature: return "BadSignature";
        case VerificationFailure::NumberNotCovered: return "NumberNotCovered";
        case VerificationFailure::OrigMismatch: return "OrigMismatch";
        case VerificationFailure::DestMismatch: return "DestMismatch";
    }
    return "";
}

std::string CallerVerification::debug() const {
    // Doubled braces print as single ones in fmt. Without a failure the output says none, without
    // a response 0, and without a detail it shows empty quotes.
    return fmt::format("CallerVerification {{ outcome: {}, failure: {}, response: {}, refused: {}, detail: \"{}\" }}",
                       outcome == VerificationOutcome::Valid     ? "Valid"
                       : outcome == VerificationOutcome::Invalid ? "Invalid"
                                                                 : "Absent",
                       failure ? name(*failure) : "none", response ? response->code : 0, refused,
                       detail ? *detail : "");
}

namespace {

// One row of class_of. reason views a string constant, so it outlives the row; make_verdict copies
// it into the response.
struct Class {
    VerificationOutcome outcome;
    VerificationFailure failure;
    std::uint16_t code;
    std::string_view reason;
};

constexpr std::string_view kUseIdentity = "Use Identity Header";
constexpr std::string_view kUseSupported = "Use Supported PASSporT Format";
constexpr std::string_view kBadInfo = "Bad Identity Info";
constexpr std::string_view kUnsupportedCredential = "Unsupported Credential";
constexpr std::string_view kInvalidIdentity = "Invalid Identity Header";
constexpr std::string_view kStaleDate = "Stale Date";

// The code follows what went wrong: 428 when no usable PASSporT came, 436 for fetching or reading
// the certificate, 437 for the certificate's standing or the algorithm, 438 for the token, its
// signature or its number, and 403 for its age.
Class class_of(const StirError& e) noexcept {
    using K = StirError::Kind;
    using F = VerificationFailure;
    constexpr auto invalid = VerificationOutcome::Invalid;
    switch (e.kind) {
        // This row and the next are Absent, not Invalid: nothing was offered that could be
        // checked, so there is no finding against the caller.
        case K::NoIdentity: return {VerificationOutcome::Absent, F::NoIdentity, 428, kUseIdentity};
        case K::UnsupportedPpt: return {VerificationOutcome::Absent, F::UnsupportedPpt, 428, kUseSupported};
        case K::Malformed: return {invalid, F::Malformed, 438, kInvalidIdentity};
        case K::UnsupportedAlgorithm: return {invalid, F::UnsupportedAlgorithm, 437, kUnsupportedCredential};
        case K::Stale: return {invalid, F::Stale, 403, kStaleDate};
        // NotFetched means that no certificate was obtained; kinds such as TooLarge or
        // NoCertificate mean that bytes came but could not be used. Both answer 436.
        case K::BadIdentityInfo:
            return {invalid,
                    e.bad_info == BadIdentityInfo::NotFetched ? F::CertificateUnavailable : F::CertificateUnreadable,
                    436, kBadInfo};
        case K::Untrusted: return {invalid, F::Untrusted, 437, kUnsupportedCredential};
        // A certificate that is not valid yet is reported as Expired too, since that failure
        // stands for any time outside the validity period.
        case K::Expired:
        case K::NotYetValid: return {invalid, F::Expired, 437, kUnsupportedCredential};
        case K::InvalidChain: return {invalid, F::InvalidChain, 437, kUnsupportedCredential};
        case K::BadSignature: return {invalid, F::BadSignature, 438, kInvalidIdentity};
        case K::NumberNotCovered: return {invalid, F::NumberNotCovered, 438, kInvalidIdentity};
    }
    // A kind outside the cases above is treated as Malformed, so it cannot come out as Valid.
    return {invalid, F::Malformed, 438, kInvalidIdentity};
}

// Numbers come before URIs, and an empty out marks the first item: numbers 123 and 456 give "tn
// 123, tn 456".
std::string passport_parties(const PassportDest& dest) {
    std::string out;
    for (const auto& tn : dest.tn) out += fmt::format("{}tn {}", out.empty() ? "" : ", ", tn);
    for (const auto& u : dest.uri) out += fmt::format("{}uri {}", out.empty() ? "" : ", ", u);
    return out;
}

std::string request_parties(const std::vector<RequestDestination>& list) {
    if (list.empty()) return "no called party";
    std::string out;
    for (const auto& d : list) {
        out += fmt::format("{}{} {}", out.empty() ? "" : ", ", d.kind == RequestDestination::Kind::Tn ? "tn" : "uri",
                           d.text);
    }
    return out;
}

// Attestation, orig and origid stay unset, so values signed for other parties are not presented as
// this caller's; the signed number appears only in the detail of an OrigMismatch.
CallerVerification mismatch(VerificationFailure f, std::string detail, const VerifiedPassport& v) {
    CallerVerification out;
    out.outcome = VerificationOutcome::Invalid;
    out.failure = f;
    out.detail = std::move(detail);
    out.certificate_url = v.certificate_url;
    out.response = StirResponse{438, std::string(kInvalidIdentity)};
    return out;
}

}  // namespace

CallerVerification make_verdict(const CheckResult& result, const RequestParties& request) {
    if (const auto* e = std::get_if<StirError>(&result)) {
        const Class c = class_of(*e);
        CallerVerification out;
        out.outcome = c.outcome;
        out.failure = c.failure;
        out.detail = e->message();
        out.response = StirResponse{c.code, std::string(c.reason)};
        return out;
    }
    const auto& v = std::get<VerifiedPassport>(result);
    // A request without a calling number cannot confirm the signed one and counts as a mismatch.
    // This test comes before the destinations, so OrigMismatch is reported when both differ.
    if (!request.request_orig || *request.request_orig != v.orig) {
        const std::string side = request.request_orig ? "tn " + *request.request_orig : "no number";
        return mismatch(VerificationFailure::OrigMismatch,
                        fmt::format("{}: signed for tn {}, the request is from {}",
                                    message(VerificationFailure::OrigMismatch), v.orig, side),
                        v);
    }
    // One matching destination is enough, as To and the request URI may name different parties.
    // With no destinations the loop does not run and the verdict is DestMismatch.
    bool called = false;
    for (const auto& d : request.request_destinations) {
        called = d.kind == RequestDestination::Kind::Tn ? passport::dest_has_number(v.dest, d.text)
                                                        : passport::dest_has_uri(v.dest, d.text);
        if (called) break;
    }
    if (!called) {
        return mismatch(VerificationFailure::DestMismatch,
                        fmt::format("{}: signed for {}, the request is for {}",
                                    message(VerificationFailure::DestMismatch), passport_parties(v.dest),
                                    request_parties(request.request_destinations)),
                        v);
    }
    // failure, detail and response stay empty here; publish_verdict refuses only a verdict that is
    // not Valid and carries a response.
    CallerVerification out;
    out.outcome = VerificationOutcome::Valid;
    out.attestation = v.attestation;
    if (v.origid) out.origid = origid_text(*v.origid);
    out.orig = v.orig;
    out.certificate_url = v.certificate_url;
    return out;
}

}  // namespace brenvo::stir
