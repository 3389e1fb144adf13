// ICE on a call's media: the call's credentials and agent, the lite responder with
// its bounded answers and held checks, and which sources ICE vouches for.
#include <algorithm>

#include "engine/call_media/call_media.h"
#include "nat/stun/integrity.h"
#include "nat/stun/message.h"

namespace brenvo::call_media {
namespace {

// Exactly 64 characters, so a six-bit index from 0 to 63 stays inside it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

CallMediaError ice_error(ice::IceError e) { return CallMediaError{CallMediaError::Ice{e}}; }

}  // namespace

// Turns one generated identifier into text, a character per byte: the first 8 become the ufrag and
// the rest the password. Only the low six bits of a byte count, so 0x41 gives index 1, 'B'. As 256
// is a multiple of 64, each character stands for four byte values and none is favoured.
Result<ice::IceCredentials, CallMediaError> new_ice_credentials(endpoint::IdentifierGenerator& generator) {
    const endpoint::Identifier bytes = endpoint::next_identifier(generator);
    std::string text;
    for (const std::uint8_t b : bytes) text.push_back(kAlphabet[b & 0x3F]);
    auto credentials = ice::new_local_credentials(std::string_view(text).substr(0, 8), std::string_view(text).substr(8));
    if (!credentials) return fail(ice_error(credentials.error()));
    return std::move(*credentials);
}

// Hands the agent transaction ids until it wants no more. One identifier serves for two ids, bytes
// 0 to 11 and bytes 12 to 23. With three wanted, the first round gives two and the second gives
// one, leaving its other half unused.
void refill_transaction_ids(FullIce& full) {
    while (ice::transaction_ids_wanted(full.agent) > 0) {
        const endpoint::Identifier bytes = endpoint::next_identifier(full.generator);
        stun::TransactionId first{};
        std::copy_n(bytes.begin(), first.size(), first.begin());
        // Read before the first id is handed over, as taking it lowers the count: with two wanted,
        // a later look would see one and waste the second half.
        const bool two = ice::transaction_ids_wanted(full.agent) >= 2;
        ice::take_transaction_id(full.agent, first);
        if (two) {
            stun::TransactionId second{};
            std::copy_n(bytes.begin() + 12, second.size(), second.begin());
            ice::take_transaction_id(full.agent, second);
        }
    }
}

// Builds either the lite responder or a full agent. The lite side gathers nothing and uses neither
// `seed` nor `now`; a full agent is gathered at once and given its transaction ids before it is
// returned. A failed step returns its error, and the partly built agent is dropped.
Result<CallIce, CallMediaError> new_call_ice(const IceSettings& settings, const SocketAddress& local,
                                             const endpoint::Identifier& seed, Instant now) {
    if (settings.lite) {
        auto lite = std::make_unique<IceLiteResponder>();
        lite->responder.current = ice::LiteCredentials{settings.ufrag, SecretBytes(as_bytes(settings.password))};
        lite->responder.tie_breaker = settings.tie_breaker;
        lite->responder.role = settings.controlling ? ice::IceRole::Controlling : ice::IceRole::Controlled;
        // A reflexive address, when set, takes the place of the local one; the full agent below
        // adds it beside its host candidate instead.
        lite->candidate_address = settings.reflexive.value_or(local);
        return CallIce{std::move(lite)};
    }
    auto credentials = ice::new_local_credentials(settings.ufrag, settings.password);
    if (!credentials) return fail(ice_error(credentials.error()));
    ice::IceConfig config;
    config.pacing = Duration::from_millis(50);
    config.gather_timeout = Duration::from_secs(5);
    config.nomination_wait = Duration::from_secs(1);
    config.keepalive_interval = Duration::from_secs(15);
    config.consent_interval = Duration::from_secs(5);
    config.check_grace = Duration::from_millis(39'500);
    config.max_pairs = 100;
    config.max_remote_candidates = 32;
    auto agent = ice::new_agent(std::move(config), std::move(*credentials),
                                settings.controlling ? ice::IceRole::Controlling : ice::IceRole::Controlled,
                                settings.tie_breaker);
    if (!agent) return fail(ice_error(agent.error()));
    auto stream = ice::add_stream(*agent, {ice::HostEntry{1, local}});
    if (!stream) return fail(ice_error(stream.error()));
    if (auto g = ice::gather(*agent, now); !g) return fail(ice_error(g.error()));
    if (settings.reflexive) {
        auto r = ice::add_reflexive_candidate(*agent, *stream, 1, local, *settings.reflexive, std::nullopt);
        if (!r) return fail(ice_error(r.error()));
    }
    auto full = std::make_unique<FullIce>(FullIce{std::move(*agent), *stream, endpoint::IdentifierGenerator{seed, 0, false}});
    // Runs on the finished FullIce because it needs the agent and the generator together.
    refill_transaction_ids(*full);
    return CallIce{std::move(full)};
}

// True for a STUN Binding request that is addressed to these credentials' ufrag and whose
// integrity verifies with their password. With an 8-character ufrag the username must have at
// least 10 bytes. Unparsable datagrams, and requests with no username or no integrity attribute,
// give false.
bool is_check_for_credentials(ByteView datagram, const ice::IceCredentials& credentials) {
    auto view = stun::parse(datagram);
    if (!view || view->stun_class != stun::StunClass::Request || view->method != stun::kBindingMethod) return false;
    const auto user = stun::username(*view);
    // The ufrag, a colon, and at least one byte of the far end's ufrag after it.
    if (!user || user->size() < credentials.ufrag.size() + 2 || !ice::names_ufrag(*user, credentials.ufrag)) {
        return false;
    }
    // The SHA-256 integrity decides alone when it is present: if it is wrong, a valid SHA-1 beside
    // it does not help. SHA-1 is consulted just when SHA-256 is absent.
    const ByteView key(credentials.password);
    const auto sha256 = stun::verify_integrity_sha256(*view, key);
    if (sha256 != stun::IntegrityCheck::Absent) return sha256 == stun::IntegrityCheck::Valid;
    return stun::verify_integrity_sha1(*view, key) == stun::IntegrityCheck::Valid;
}

// Lets the responder handle one check, queues its reply for `source`, and then picks up any
// nomination. Refusals and other answers share one queue but are held to separate limits, each
// compared with the queue's whole length. A reply that finds its limit reached is dropped and
// counted.
void lite_answer_check(IceLiteResponder& lite, const SocketAddress& local, const SocketAddress& source,
                       ByteView datagram) {
    ice::LiteAnswer answer = ice::lite_handle_request(lite.responder, 1, local, source, datagram);
    const std::size_t limit = answer.kind == ice::LiteAnswer::Kind::Refusal ? kLiteRefusalLimit : kLiteAnswerLimit;
    if (answer.kind != ice::LiteAnswer::Kind::Nothing) {
        if (lite.answers.size() < limit) {
            lite.answers.emplace_back(source, std::move(answer.bytes));
        } else if (lite.answers_dropped != ~std::uint64_t{0}) {
            ++lite.answers_dropped;
        }
    }
    // Looked at even when the reply was dropped or there was none. The three fields are written
    // only when the pair differs, so repeated checks on the selected pair do not signal a change
    // again.
    if (auto nominated = ice::lite_selected_pair(lite.responder, 1)) {
        const LitePair pair{nominated->local, nominated->remote};
        if (lite.selected != pair) {
            lite.selected = pair;
            lite.reported = pair;
            lite.changed = pair;
        }
    }
}

// Sets or, with nullopt, withdraws the credentials that are waiting to take over. On the lite side
// the held checks belong to the pending credentials: setting equal ones again keeps them, while
// going from A to B or from A to none clears them. Media without ICE is left alone.
void set_pending_ice_credentials(CallIce& ice, std::optional<ice::IceCredentials> credentials) {
    if (auto* full = std::get_if<std::unique_ptr<FullIce>>(&ice)) {
        ice::set_pending_credentials((*full)->agent, std::move(credentials));
    } else if (auto* lite = std::get_if<std::unique_ptr<IceLiteResponder>>(&ice)) {
        IceLiteResponder& l = **lite;
        if (!l.pending && !credentials) return;
        if (l.pending && credentials && *l.pending == *credentials) {
            l.pending = std::move(credentials);
            return;
        }
        l.held.clear();
        l.pending = std::move(credentials);
    }
}

// True while ICE is in use but gives no path to send on. The lite side needs both a selected pair
// and a local address. Without ICE there is nothing to wait for, so the answer is false.
bool ice_path_missing(const CallMedia& media) {
    if (const auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice)) {
        return !ice::send_path((*full)->agent, (*full)->stream, 1).has_value();
    }
    if (const auto* lite = std::get_if<std::unique_ptr<IceLiteResponder>>(&media.ice)) {
        return !(*lite)->selected || !media.local_address;
    }
    return false;
}

// The relay server counts as known in every mode. A full agent also accepts its selected remote,
// its own relays and the remote addresses it knows; the lite side accepts just the selected
// remote, so nothing else before a nomination. Without ICE every source passes, because ICE has no
// say.
bool ice_knows_source(const CallMedia& media, const SocketAddress& source) {
    if (media.relay_server && *media.relay_server == source) return true;
    if (const auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice)) {
        const ice::IceAgent& agent = (*full)->agent;
        if (auto pair = ice::selected_pair(agent, (*full)->stream, 1); pair && pair->remote == source) return true;
        if (std::ranges::any_of(agent.relays, [&](const ice::IceRelay& r) { return r.server == source; })) return true;
        return ice::is_known_remote_address(agent, source);
    }
    if (const auto* lite = std::get_if<std::unique_ptr<IceLiteResponder>>(&media.ice)) {
        return (*lite)->selected && (*lite)->selected->remote == source;
    }
    return true;
}

// Yields 0 for a source that belongs to the call and 2 for one that does not; with a full agent
// the agent's own verdict is passed on unchanged. Without ICE the source must equal the stream's
// remote address, or the RTCP address when RTCP goes separately.
std::uint8_t datagram_verdict(CallMedia& media, const SocketAddress& source, ByteView datagram) {
    if (auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice)) {
        return ice::owns_relayed_datagram((*full)->agent, media.local_address.value_or(SocketAddress{}), source,
                                          datagram);
    }
    if (auto* lite = std::get_if<std::unique_ptr<IceLiteResponder>>(&media.ice)) {
        const IceLiteResponder& l = **lite;
        // Tested before the selected pair, since a check for the pending credentials may come from
        // an address that is not selected.
        if (l.pending && is_check_for_credentials(datagram, *l.pending)) return 0;
        return l.selected && l.selected->remote == source ? 0 : 2;
    }
    if (source == media.stream.remote) return 0;
    if (media.rtcp_destination == RtcpDestination::Separate && source == media.rtcp_address) return 0;
    return 2;
}

}  // namespace brenvo::call_media
