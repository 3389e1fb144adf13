/*
 * Decides whether an inbound STUN Binding request is authentic and builds the replies to it.
 * validate_request turns a parsed request into a verdict: drop it, send the attached error, or
 * accept it. For an accepted request the caller settles the ICE roles with check_role_conflict,
 * then signs its reply through success_response or signed_error_response, passing on the verdict's
 * sha256 flag so that the reply uses the same integrity algorithm.
 */
#include "nat/stun/validate.h"

#include <algorithm>

#include "nat/stun/integrity.h"

namespace brenvo::ice {
namespace {

// Reads the 8 bytes in network order. A value of another size counts as absent, so a malformed
// ICE-CONTROLLING lets the check go on to ICE-CONTROLLED.
std::optional<std::uint64_t> tie_breaker_of(const stun::StunView& v, stun::StunAttributeType type) noexcept {
    const auto a = stun::find_attribute(v, type);
    if (!a || a->value.size() != 8) return std::nullopt;
    std::uint64_t n = 0;
    for (const std::uint8_t b : a->value) n = (n << 8) | b;
    return n;
}

}  // namespace

bool check_role_conflict(IceRole& role, std::uint64_t tie_breaker, const stun::StunView& request, bool lite) noexcept {
    if (const auto peer = tie_breaker_of(request, stun::StunAttributeType::IceControlling)) {
        switch (role) {
            case IceRole::Controlling:
                // Both ends claim to control. A full end yields to the larger tie-breaker: with 5
                // against 9 it switches to Controlled, with 9 against 5 or on a tie it keeps its
                // role and has a 487 sent.
                if (lite || tie_breaker < *peer) {
                    role = IceRole::Controlled;
                    return false;
                }
                return true;
            case IceRole::Controlled:
                return false;
        }
        return false;
    }
    if (const auto peer = tie_breaker_of(request, stun::StunAttributeType::IceControlled)) {
        switch (role) {
            case IceRole::Controlled:
                if (lite) return true;
                // Both ends claim to be controlled, and here a tie goes to this end: 9 against 9
                // makes it Controlling, while 5 against 9 asks for a 487 so that the peer
                // switches.
                if (tie_breaker >= *peer) {
                    role = IceRole::Controlling;
                    return false;
                }
                return true;
            case IceRole::Controlling:
                return false;
        }
    }
    return false;
}

}  // namespace brenvo::ice

namespace brenvo::stun {
namespace {

// Unsigned error responses of validation: ERROR-CODE, optional UNKNOWN-ATTRIBUTES, FINGERPRINT.
RequestVerdict refuse(const StunView& request, std::uint16_t code, std::string_view reason,
                      std::span<const std::uint16_t> unknown = {}) {
    // The verdict stays Ignore until the whole message is built, so a failed step drops the
    // request silently instead of sending half a response.
    RequestVerdict v;
    StunMessage m = new_message(StunClass::Error, kBindingMethod, request.transaction_id);
    if (!add_error_code(m, code, reason)) return v;
    if (!unknown.empty() && !add_unknown_attributes(m, unknown)) return v;
    if (!add_fingerprint(m)) return v;
    v.kind = RequestVerdict::Kind::Refuse;
    v.response = std::move(m).take_bytes();
    return v;
}

std::optional<std::vector<std::uint8_t>> sign_and_finish(StunMessage& m, ByteView key, bool sha256) {
    // FINGERPRINT goes in last because its checksum covers everything before it, the integrity
    // attribute included.
    const bool ok = sha256 ? add_integrity_sha256(m, key).has_value() : add_integrity_sha1(m, key).has_value();
    if (!ok || !add_fingerprint(m)) return std::nullopt;
    return std::move(m).take_bytes();
}

}  // namespace

RequestVerdict validate_request(const StunView& request, ByteView local_ufrag, ByteView local_password) {
    if (request.stun_class != StunClass::Request || request.method != kBindingMethod ||
        check_fingerprint(request) == IntegrityCheck::Invalid) {
        return {};
    }
    if (const auto unknown = unknown_comprehension_required(request)) {
        return refuse(request, 420, "unknown attribute", unknown->view());
    }
    const auto user = username(request);
    if (!user) {
        if (has_integrity(request)) {
            RequestVerdict v;
            if (auto bytes = missing_username_response(request)) {
                v.kind = RequestVerdict::Kind::Refuse;
                v.response = std::move(*bytes);
            }
            return v;
        }
        return refuse(request, 400, "missing credentials");
    }
    const ByteView u = *user;
    // USERNAME is the local fragment, a colon and the remote fragment. With local_ufrag "abcd",
    // "abcd:wxyz" passes and the remote part starts at index 5. The size test comes first so that
    // u[4] exists.
    if (u.size() <= local_ufrag.size() || !std::equal(local_ufrag.begin(), local_ufrag.end(), u.begin()) ||
        u[local_ufrag.size()] != ':') {
        return refuse(request, 401, "unknown username");
    }
    const bool sha256 = find_attribute(request, StunAttributeType::MessageIntegritySha256).has_value();
    // A SHA-256 attribute decides alone: if it fails to verify, a SHA-1 one in the same request
    // isn't tried.
    const IntegrityCheck check = sha256 ? verify_integrity_sha256(request, local_password)
                                        : verify_integrity_sha1(request, local_password);
    if (check != IntegrityCheck::Valid) return refuse(request, 401, "integrity check failed");
    RequestVerdict v;
    v.kind = RequestVerdict::Kind::Accept;
    v.remote_ufrag = u.subspan(local_ufrag.size() + 1);
    v.sha256 = sha256;
    return v;
}

std::optional<std::vector<std::uint8_t>> success_response(const StunView& request, const SocketAddress& source,
                                                          ByteView key, bool sha256) {
    StunMessage m = new_message(StunClass::Success, kBindingMethod, request.transaction_id);
    if (!add_xor_address(m, to_u16(StunAttributeType::XorMappedAddress), source)) return std::nullopt;
    return sign_and_finish(m, key, sha256);
}

std::optional<std::vector<std::uint8_t>> signed_error_response(const StunView& request, std::uint16_t code,
                                                               std::string_view reason, ByteView key, bool sha256) {
    StunMessage m = new_message(StunClass::Error, kBindingMethod, request.transaction_id);
    if (!add_error_code(m, code, reason)) return std::nullopt;
    return sign_and_finish(m, key, sha256);
}

}  // namespace brenvo::stun
