/*
 * Cuts one random identifier into the numbers a call's media and description start from, and
 * copies a call's offer/answer record for a forked branch. draw_session_numbers takes a fresh
 * identifier as hex and hands it to session_numbers_from_hex, which slices it by digit position.
 * The result is what branch expects as its fresh numbers, so that two branches of one call do not
 * share them.
 */
#include "engine/session/call_session.h"

#include "base/ascii.h"

namespace brenvo::engine::session {
namespace {

// Digits `from` to `to` (counted from 1) read big-endian; digits past the text count as absent.
std::uint64_t digits(std::string_view hex, std::size_t from, std::size_t to) noexcept {
    // A text that ends before `to` gives 0 for the whole field, not the value of the digits it
    // does have.
    if (hex.size() < to) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = from - 1; i < to; ++i) {
        const int v = ascii::hex_value(hex[i]);
        value = (value << 4) | static_cast<std::uint64_t>(v < 0 ? 0 : v);
    }
    return value;
}

}  // namespace

SessionNumbers session_numbers_from_hex(std::string_view hex) noexcept {
    SessionNumbers n;
    // A text starting 0123456789abcdef gives ssrc 0x01234567 and timestamp 0x89abcdef; the session
    // id below reuses the same sixteen digits.
    n.ssrc = static_cast<std::uint32_t>(digits(hex, 1, 8));
    n.timestamp = static_cast<std::uint32_t>(digits(hex, 9, 16));
    n.sequence = static_cast<std::uint16_t>(digits(hex, 17, 20) & 0x7FFF);
    n.random_state = digits(hex, 21, 32);
    // The o= line's session id must fit a signed 64-bit number (RFC 3264
    // section 5): a peer reading it as one refuses the description otherwise.
    n.session_id = digits(hex, 1, 16) & 0x7FFF'FFFF'FFFF'FFFF;
    return n;
}

SessionNumbers draw_session_numbers(endpoint::IdentifierGenerator& generator) {
    return session_numbers_from_hex(endpoint::identifier_hex(generator));
}

// Fields are copied by hand, so a new CallSession field stays at its default here until it is
// added. running_stream and candidates are left empty because they record media built for the
// source call.
CallSession CallSession::branch(const SessionNumbers& fresh) const {
    CallSession copy;
    copy.media_settings = media_settings;
    copy.codec_config = codec_config;
    copy.local = local;
    copy.far_end = far_end;
    copy.local_ice = local_ice;
    copy.pending_ice = pending_ice;
    copy.pending_codec_change = pending_codec_change;
    copy.answered = answered;
    copy.setup = setup;
    copy.media_address = media_address;
    copy.text_address = text_address;
    copy.advertised_address = advertised_address;
    copy.numbers = fresh;
    copy.version = version;
    copy.dtls_identity = dtls_identity;
    copy.payload_map = payload_map;
    if (previous_answer_key) copy.previous_answer_key = previous_answer_key->clone();
    copy.forked = forked;
    copy.srtp_refused = srtp_refused;
    copy.answered_early = answered_early;
    copy.sdes_warned = sdes_warned;
    copy.consent_tone = consent_tone;
    copy.progress = progress;
    return copy;
}

std::uint64_t next_version(std::uint64_t version) noexcept {
    // Wrapping to 0 would make the version go backwards, so the largest value stays.
    return version == ~std::uint64_t{0} ? version : version + 1;
}

}  // namespace brenvo::engine::session
