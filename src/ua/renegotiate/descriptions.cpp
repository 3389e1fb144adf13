/*
 * Compares, builds and adjusts session descriptions for offers and answers exchanged during a
 * call. The caller asks answerable_here first and only then answer_here, which assumes nothing
 * about that check and can still give none. Every direction chosen here starts from the directions
 * recorded on the call, not from the latest description, so a resume gets back to where a stream
 * began. Answers and offers draw their version from one counter on the call, which moves even if
 * the answer then cannot be built. Nothing here stores a description; callers do that.
 */
#include "ua/renegotiate/descriptions.h"

#include <limits>

#include "base/ascii.h"
#include "core/sdp/negotiate.h"
#include "ua/body.h"

namespace brenvo::renegotiate {
namespace {

using sdp::Direction;

constexpr std::uint64_t kTopVersion = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping: 7 gives 8, while the largest 64-bit value stays, since a wrap to
// 0 would make a newer description look older.
std::uint64_t raised(std::uint64_t version) noexcept { return version == kTopVersion ? version : version + 1; }

// The mask keeps the stored byte within 0 to 3 before the cast. A stream past the recorded ones
// gives none, and callers choose the default.
std::optional<Direction> recorded(const CallRecord& call, std::size_t index) noexcept {
    if (index >= call.stream_directions.size()) return std::nullopt;
    return static_cast<Direction>(call.stream_directions[index] & 3);
}

// None counts as false, so an unrecorded stream is held as sendonly rather than inactive.
bool receive_only_or_idle(std::optional<Direction> d) noexcept {
    return d && (*d == Direction::RecvOnly || *d == Direction::Inactive);
}

bool has_attribute(const sdp::MediaDescription& media, std::string_view name) {
    return sdp::media_attribute(media, name) != nullptr;
}

bool same_formats(const sdp::MediaDescription& a, const sdp::MediaDescription& b) {
    return a.formats == b.formats;
}

}  // namespace

std::optional<std::string> ice_credentials(const sdp::MediaDescription& media,
                                           const sdp::SessionDescription& session, std::string_view name) {
    if (const auto* own = sdp::media_attribute(media, name)) return own->value;
    if (const auto* shared = sdp::session_attribute(session, name)) return shared->value;
    return std::nullopt;
}

// Without a stored remote description there is nothing to compare with, so the offer counts as a
// change.
bool answerable_here(const CallRecord& call, const sdp::SessionDescription& offer) {
    if (!call.remote_description) return false;
    const sdp::SessionDescription& stored = *call.remote_description;
    if (offer.media.size() != stored.media.size()) return false;
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        for (std::string_view name : {std::string_view("ice-ufrag"), std::string_view("ice-pwd")}) {
            // Effective values are compared, so a credential that only moves between session and
            // section level is no change. A new value signals an ICE restart, which needs the
            // media layer.
            if (ice_credentials(offer.media[i], offer, name) != ice_credentials(stored.media[i], stored, name)) {
                return false;
            }
        }
    }
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const sdp::MediaDescription& o = offer.media[i];
        const sdp::MediaDescription& s = stored.media[i];
        if (o.media != s.media) return false;
        if (!same_formats(o, s)) return false;
        if (!ascii::iequals(o.proto, s.proto)) return false;
        // A secure profile is refused even if the stored section has the same one. Since proto
        // already matched, this turns away each secure stream, not just newly secured ones.
        if (sdp::is_secure_profile(o)) return false;
        if (has_attribute(o, "crypto") != has_attribute(s, "crypto")) return false;
    }
    return true;
}

Direction wished_direction(const CallRecord& call, std::size_t index, bool hold) noexcept {
    const auto first = recorded(call, index);
    // With recorded directions {sendrecv, recvonly}, a hold gives sendonly for stream 0, inactive
    // for stream 1 and sendonly for stream 2, which has no record.
    if (hold) return receive_only_or_idle(first) ? Direction::Inactive : Direction::SendOnly;
    return first.value_or(Direction::SendRecv);
}

std::uint64_t next_session_version(CallRecord& call) noexcept {
    std::uint64_t base = call.session_version;
    // Takes the higher of the call's counter and the stored description's version before raising
    // it: counter 4 and description 6 give 7, so the result is above both unless the top is
    // reached.
    if (call.local_description && call.local_description->origin.session_version > base) {
        base = call.local_description->origin.session_version;
    }
    call.session_version = raised(base);
    return call.session_version;
}

std::optional<sdp::SessionDescription> answer_here(CallRecord& call, const sdp::SessionDescription& offer,
                                                   bool held_here) {
    if (!call.local_description) return std::nullopt;
    const sdp::SessionDescription& local = *call.local_description;
    std::optional<sdp::Connection> connection = local.connection;
    // With no session-level address, the first section that has its own lends it to the whole
    // answer.
    if (!connection) {
        for (const auto& m : local.media) {
            if (m.connection) {
                connection = m.connection;
                break;
            }
        }
    }
    if (!connection) return std::nullopt;

    std::vector<std::optional<sdp::StreamAnswer>> decisions;
    decisions.reserve(offer.media.size());
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const sdp::MediaDescription& offered = offer.media[i];
        // The decision list must keep one entry per offered section, so a stream this end lacks,
        // has as another media type or has closed with port 0 gets an empty entry instead of being
        // skipped.
        if (i >= local.media.size() || local.media[i].media != offered.media || local.media[i].port == 0) {
            decisions.emplace_back();
            continue;
        }
        const sdp::MediaDescription& mine = local.media[i];
        sdp::StreamAnswer answer = sdp::answer_formats(offered, mine.formats, mine.port);
        if (answer.formats.empty()) {
            decisions.emplace_back();
            continue;
        }
        // These two are used only if both ends name them, so this end's line is added only when
        // the offer has the attribute too.
        for (std::string_view both : {std::string_view("rtcp-mux"), std::string_view("rtcp-xr")}) {
            const auto* own = sdp::media_attribute(mine, both);
            if (own && has_attribute(offered, both)) answer.attributes.push_back(*own);
        }
        // These describe this end alone, so they are repeated whatever the offer says. Unchanged
        // ICE credentials also keep the answer from looking like an ICE restart.
        for (std::string_view name : {std::string_view("ptime"), std::string_view("maxptime"),
                                      std::string_view("ice-ufrag"), std::string_view("ice-pwd"),
                                      std::string_view("ice-options")}) {
            if (const auto* own = sdp::media_attribute(mine, name)) answer.attributes.push_back(*own);
        }
        answer.direction = wished_direction(call, i, held_here);
        decisions.emplace_back(std::move(answer));
    }
    sdp::Origin origin = local.origin;
    // Raised only after the connection check, so a call without an address keeps its version.
    origin.session_version = next_session_version(call);
    auto built = sdp::build_answer(offer, std::move(origin), *connection, decisions);
    if (!built) return std::nullopt;
    return std::move(*built);
}

std::optional<sdp::SessionDescription> offer_from_current(CallRecord& call, bool hold) {
    if (!call.local_description) return std::nullopt;
    sdp::SessionDescription offer = *call.local_description;
    offer.origin.session_version = next_session_version(call);
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        sdp::MediaDescription& m = offer.media[i];
        m = sdp::set_direction(std::move(m), wished_direction(call, i, hold));
        // In a new offer the DTLS role is open again, so the role settled in an earlier answer
        // must not be carried over.
        if (has_attribute(m, "fingerprint")) sdp::offer_setup(m);
    }
    return offer;
}

bool keep_hold_in_answer(const CallRecord& call, sdp::SessionDescription& answer) {
    if (!call.held_here) return false;
    bool changed = false;
    for (std::size_t k = 0; k < answer.media.size(); ++k) {
        sdp::MediaDescription& m = answer.media[k];
        if (m.port == 0) continue;
        const Direction hold = receive_only_or_idle(recorded(call, k)) ? Direction::Inactive : Direction::SendOnly;
        const Direction said = sdp::media_direction(answer, m);
        const bool sends = said == Direction::SendRecv || said == Direction::SendOnly;
        // On a held stream first set up sendrecv, an answer of sendrecv becomes sendonly, recvonly
        // becomes inactive, and sendonly stays and reports no change.
        const Direction wanted = sends ? hold : Direction::Inactive;
        if (wanted == said) continue;
        m = sdp::set_direction(std::move(m), wanted);
        changed = true;
    }
    return changed;
}

bool offer_holds(const CallRecord& call, const sdp::SessionDescription& offer) {
    bool any = false;
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const sdp::MediaDescription& m = offer.media[i];
        if (m.port == 0) continue;
        const auto first = recorded(call, i);
        // Streams that never received from the far end's side of a hold say nothing: with audio
        // first sendrecv and video first inactive, audio alone decides.
        if (!first || (*first != Direction::SendRecv && *first != Direction::RecvOnly)) continue;
        any = true;
        const Direction now = sdp::media_direction(offer, m);
        if (now != Direction::SendOnly && now != Direction::Inactive) return false;
    }
    // Stays false when no section counted, so an offer with all ports 0 is not taken for a hold.
    return any;
}

}  // namespace brenvo::renegotiate
