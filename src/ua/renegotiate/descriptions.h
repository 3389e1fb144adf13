#pragma once
// The session descriptions of a call's mid-call offer/answer (RFC 3264): when
// a far end's re-offer changes nothing the media layer has to decide, the
// answer built here from the current local description; this end's own offers
// built from the current description with the hold wanted; and the directions
// that keep this end's hold in whatever the call answers.

#include <cstdint>
#include <optional>
#include <string>

#include "core/sdp/model.h"
#include "ua/call/record.h"

namespace brenvo::renegotiate {

using agent::CallRecord;

// The value of `ice-ufrag` or `ice-pwd` that applies to section `media`: the
// section's own attribute when it has one of that name (its value, possibly
// none), else the session-level one's value, else none.
std::optional<std::string> ice_credentials(const sdp::MediaDescription& media,
                                           const sdp::SessionDescription& session, std::string_view name);

// Whether the far end's offer changes nothing the media layer must decide:
// the same sections (media type, formats, transport), the same ICE
// credentials, no secure profile and crypto lines where they were. Ports,
// addresses and directions are not compared, so a far-end hold is answered here.
bool answerable_here(const CallRecord& call, const sdp::SessionDescription& offer);

// The direction this end wants for stream `index`: with `hold`, sendonly, or
// inactive where the stream was first set up recvonly or inactive; without,
// the direction the stream was first set up with. Past the recorded streams:
// sendonly when holding, sendrecv otherwise.
sdp::Direction wished_direction(const CallRecord& call, std::size_t index, bool hold) noexcept;

// The call's session version raised by one, stored back; the largest value stays.
std::uint64_t next_session_version(CallRecord& call) noexcept;

// The answer to `offer` from the call's local description, keeping the call's
// own hold; raises the call's session version. None when the call has no local
// description or no connection address, or the answer cannot be built.
std::optional<sdp::SessionDescription> answer_here(CallRecord& call, const sdp::SessionDescription& offer,
                                                   bool held_here);

// A new offer from the local description for the hold wanted: the next session
// version (stored back), each section's direction from `wished_direction`, and
// `setup:actpass` where a section carries a fingerprint. None without a local
// description. Hold puts no null connection address in the offer (RFC 3264 section 8.4).
std::optional<sdp::SessionDescription> offer_from_current(CallRecord& call, bool hold);

// The same offer, under the name the hold operations use.
inline std::optional<sdp::SessionDescription> hold_description(CallRecord& call, bool hold) {
    return offer_from_current(call, hold);
}

// The application's answer with this end's hold kept: each active section that
// sends (sendrecv or sendonly) is made sendonly, or inactive where the stream
// was first set up recvonly or inactive; a section that does not send becomes
// inactive. True when a direction changed. Nothing changes when not held here.
bool keep_hold_in_answer(const CallRecord& call, sdp::SessionDescription& answer);

// Whether the offer asks this end to stop sending in the terms of a hold: at
// least one active section whose first direction was sendrecv or recvonly, and
// every such section sendonly or inactive in the offer.
bool offer_holds(const CallRecord& call, const sdp::SessionDescription& offer);

}  // namespace brenvo::renegotiate

namespace brenvo::agent {

// Stores a description this end gives (the call layer's one store): the first
// records the stream directions, the session version only rises.
inline void remember_description(CallRecord& call, sdp::SessionDescription description) {
    call::store_local_description(call, std::move(description));
}

}  // namespace brenvo::agent
