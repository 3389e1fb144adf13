// DTLS-SRTP on a call's media: roles from a=setup, the links with their give-up
// time, datagrams in and out, a fresh handshake from the far end, and the keys.
#include <algorithm>
#include <cctype>

#include "dtls/handshake/certificate.h"
#include "engine/call_media/call_media.h"

namespace brenvo::call_media {
namespace {

// With the timeouts set in new_dtls_link, a timer that doubles from 1 s up to its 60 s cap waits
// 1+2+4+8+16+32+60 = 123 s over the first send and six retransmissions.
constexpr Duration kGiveUp = Duration::from_secs(123);

CallMediaError error_of(CallMediaError::Variant v) { return CallMediaError{std::move(v)}; }

// The numbers are the registered DTLS-SRTP protection profiles. This is the inverse of
// profile_of_suite, and the two must change together: a profile offered there but not known here
// would complete a handshake only to end as a DtlsProfile failure.
std::optional<srtp::SrtpSuite> suite_of_profile(std::uint16_t profile) {
    switch (profile) {
        case 1: return srtp::SrtpSuite::AesCm80;
        case 2: return srtp::SrtpSuite::AesCm32;
        case 7: return srtp::SrtpSuite::AeadAes128Gcm;
        case 8: return srtp::SrtpSuite::AeadAes256Gcm;
        default: return std::nullopt;
    }
}

std::optional<std::uint16_t> profile_of_suite(srtp::SrtpSuite suite) {
    switch (suite) {
        case srtp::SrtpSuite::AesCm80: return 1;
        case srtp::SrtpSuite::AesCm32: return 2;
        case srtp::SrtpSuite::AeadAes128Gcm: return 7;
        case srtp::SrtpSuite::AeadAes256Gcm: return 8;
        // These have no profile number here, so dtls_profiles_from_suites leaves them out of the
        // offer.
        case srtp::SrtpSuite::AesF8:
        case srtp::SrtpSuite::Aes256Cm80:
        case srtp::SrtpSuite::Aes256Cm32: return std::nullopt;
    }
    return std::nullopt;
}

// Folds ASCII letters only and ignores the locale; other bytes pass through unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Absent and Unreadable are kept apart because a missing attribute has a default meaning in the
// role rules, while an unknown word is refused.
enum class Setup : std::uint8_t { Active, Passive, Actpass, Holdconn, Absent, Unreadable };

Setup read_setup(const std::optional<std::string>& text) {
    if (!text) return Setup::Absent;
    const std::string t = lower(*text);
    if (t == "active") return Setup::Active;
    if (t == "passive") return Setup::Passive;
    if (t == "actpass") return Setup::Actpass;
    if (t == "holdconn") return Setup::Holdconn;
    return Setup::Unreadable;
}

// Recognises the first ClientHello of a new association from the plain record bytes: a handshake
// record, epoch 0 in bytes 3 and 4, the message type in byte 13 after the 13-byte record header,
// and message sequence 0 in bytes 17 and 18. A hello with sequence 1, such as one repeated with a
// cookie, does not match. Each size check comes before the bytes it covers are read.
bool starts_new_handshake(ByteView d) {
    if (d.empty() || d[0] != dtls::kHandshake) return false;
    if (d.size() < 5 || d[3] != 0 || d[4] != 0) return false;
    if (d.size() < 14 || d[13] != dtls::kClientHello) return false;
    if (d.size() < 19 || d[17] != 0 || d[18] != 0) return false;
    return true;
}

srtp::SrtpParams params_for(srtp::SrtpSuite suite) {
    srtp::SrtpParams p;
    p.suite = suite;
    return p;
}

srtp::SrtpMasterKey clone_key(const srtp::SrtpMasterKey& k) { return srtp::new_master_key(k.key.view(), k.salt.view()); }

}  // namespace

// Keeps the caller's order. No list at all means the defaults, whereas an empty list, or one
// holding only suites without a profile, is refused. For example, AesF8 followed by AesCm32 gives
// just profile 2.
Result<std::vector<std::uint16_t>, CallMediaError> dtls_profiles_from_suites(
    const std::optional<std::vector<srtp::SrtpSuite>>& suites) {
    static const std::vector<srtp::SrtpSuite> kDefault{srtp::SrtpSuite::AeadAes256Gcm, srtp::SrtpSuite::AeadAes128Gcm,
                                                       srtp::SrtpSuite::AesCm80, srtp::SrtpSuite::AesCm32};
    std::vector<std::uint16_t> profiles;
    for (const srtp::SrtpSuite s : suites ? *suites : kDefault) {
        if (auto p = profile_of_suite(s)) profiles.push_back(*p);
    }
    if (profiles.empty()) return fail(error_of(CallMediaError::DtlsProfile{}));
    return profiles;
}

// Builds a link that is ready to run. Role 0 is the client and already has its first flight in
// outgoing on return; role 1 is the server and waits for a datagram. The give-up time counts from
// now, so a successor link gets its own full period.
Result<DtlsLink, CallMediaError> new_dtls_link(std::shared_ptr<const DtlsIdentity> identity,
                                               std::vector<dtls::CertificateFingerprint> expected, std::uint8_t role,
                                               std::vector<std::uint16_t> profiles, endpoint::Identifier seed,
                                               Instant now) {
    dtls::DtlsConfig config = dtls::default_config(role, identity->key.clone(), identity->certificate, expected);
    config.initial_timeout = Duration::from_secs(1);
    config.max_timeout = Duration::from_secs(60);
    config.max_retransmissions = 6;
    config.srtp_profiles = profiles;
    auto checked = dtls::validate_config(std::move(config));
    endpoint::IdentifierGenerator generator{seed, 0, false};
    // The generator has taken the seed by now, so this working copy is wiped before either the
    // error return or the normal one.
    std::fill(seed.begin(), seed.end(), std::uint8_t{0});
    if (!checked) return fail(error_of(CallMediaError::DtlsHandshake{}));
    DtlsLink link{dtls::new_endpoint(std::move(*checked)),
                  std::monostate{},
                  {},
                  now.saturating_add(kGiveUp),
                  generator,
                  std::move(expected),
                  std::move(profiles),
                  std::move(identity),
                  false,
                  false};
    // The callback refers to the local link, so it may be used only before the link is returned.
    // Its bytes come from the link's own generator, which dtls_receive later draws on to seed a
    // successor.
    const dtls::RandomSource random = [&link](std::span<std::uint8_t, 32> out) {
        const endpoint::Identifier bytes = endpoint::next_identifier(link.generator);
        std::copy(bytes.begin(), bytes.end(), out.begin());
    };
    if (!dtls::prepare_handshake(link.endpoint, random)) return fail(error_of(CallMediaError::DtlsHandshake{}));
    if (role == 0) {
        if (!dtls::connect(link.endpoint, now)) return fail(error_of(CallMediaError::DtlsHandshake{}));
    }
    dtls_handshake_step(link);
    return link;
}

// Works out which side is the DTLS client from the offer and answer pair, then starts the link in
// that role. Success with an empty optional means that no handshake is wanted for now.
Result<std::optional<DtlsLink>, CallMediaError> dtls_start(const DtlsSetup& setup,
                                                           const std::vector<std::uint16_t>& profiles,
                                                           endpoint::IdentifierGenerator& media_generator, Instant now) {
    const Setup local = read_setup(setup.local_setup);
    const Setup remote = read_setup(setup.remote_setup);
    if (remote == Setup::Unreadable) return fail(error_of(CallMediaError::DtlsRole{}));
    const Setup answer = setup.local_is_answer ? local : remote;
    const Setup offer = setup.local_is_answer ? remote : local;
    if (answer == Setup::Holdconn) return std::optional<DtlsLink>{};
    // A missing setup in the offer counts as active, so an answer of passive or none makes the
    // answerer the server, while an active answer to it is refused.
    const Setup offer_effective = offer == Setup::Absent ? Setup::Active : offer;
    bool answerer_is_client = false;
    if (answer == Setup::Active &&
        (offer_effective == Setup::Passive || offer_effective == Setup::Actpass)) {
        answerer_is_client = true;
    } else if ((answer == Setup::Passive || answer == Setup::Absent) &&
               (offer_effective == Setup::Active || offer_effective == Setup::Actpass)) {
        answerer_is_client = false;
    } else {
        return fail(error_of(CallMediaError::DtlsRole{}));
    }
    // This end is the client when it is the answerer and the answerer is client, or when neither
    // holds. If this end offered actpass and the far end answered active, the comparison is false
    // == true, so this end is the server.
    const bool client = setup.local_is_answer == answerer_is_client;

    std::vector<dtls::CertificateFingerprint> expected;
    // Fingerprints that cannot be parsed are skipped, but at least one must remain, or there would
    // be nothing to match the far end's certificate against.
    for (const std::string& text : setup.remote_fingerprints) {
        if (auto f = dtls::parse_fingerprint(text)) expected.push_back(std::move(*f));
    }
    if (expected.empty()) return fail(error_of(CallMediaError::DtlsFingerprint{}));
    // Drawn after the checks above, so a refused setup leaves the media's generator where it was.
    const endpoint::Identifier seed = endpoint::next_identifier(media_generator);
    auto link = new_dtls_link(setup.identity, std::move(expected), client ? 0 : 1, profiles, seed, now);
    if (!link) return fail(std::move(link.error()));
    return std::optional<DtlsLink>{std::move(*link)};
}

// Moves what the endpoint has produced into the link: datagrams go to outgoing in order, and the
// first final event becomes the outcome. Call it after anything that drives the endpoint; the
// outcome then waits for apply_dtls_outcome.
void dtls_handshake_step(DtlsLink& link) {
    while (auto datagram = dtls::poll_transmit(link.endpoint)) link.outgoing.push_back(std::move(*datagram));
    while (auto event = dtls::poll_event(link.endpoint)) {
        switch (event->kind) {
            case dtls::DtlsEvent::Kind::Connected: {
                // The first result stands. Once finished is set, by an event or by the give-up
                // time, a later event cannot replace the outcome.
                if (link.finished) break;
                link.finished = true;
                const auto suite = suite_of_profile(event->keys.profile);
                if (!suite) {
                    link.outcome = DtlsFailed{error_of(CallMediaError::DtlsProfile{})};
                    break;
                }
                const bool server = event->role == 1;
                const dtls::SrtpKeyingMaterial& k = event->keys;
                auto client = srtp::new_master_key(k.client_key.view(), k.client_salt.view());
                auto serverk = srtp::new_master_key(k.server_key.view(), k.server_salt.view());
                // DtlsKeys takes the local key first and the remote key second. A server sends
                // with the server key and receives with the client key, so the pair is swapped by
                // role.
                link.outcome = server ? DtlsKeys{*suite, std::move(serverk), std::move(client)}
                                      : DtlsKeys{*suite, std::move(client), std::move(serverk)};
                break;
            }
            case dtls::DtlsEvent::Kind::Failed:
                if (!link.finished) {
                    link.finished = true;
                    link.outcome = DtlsFailed{error_of(CallMediaError::DtlsHandshake{})};
                }
                break;
            case dtls::DtlsEvent::Kind::Closed:
                if (!link.finished) {
                    link.finished = true;
                    link.outcome = DtlsFailed{error_of(CallMediaError::DtlsClosed{})};
                }
                break;
            case dtls::DtlsEvent::Kind::ApplicationData: break;
        }
    }
}

// Feeds a datagram to the handshake once its source is accepted. Ignored means that the endpoint
// never saw it; Dtls means that it was handed over, whatever the endpoint made of it.
ReceiveOutcome dtls_receive(CallMedia& media, ByteView datagram, const SocketAddress& source, Instant now) {
    if (!media.link) return ReceiveOutcome::Ignored;
    if (!media.dtls_peer) {
        if (datagram.empty() || datagram[0] != dtls::kHandshake) return ReceiveOutcome::Ignored;
        const bool ice_running = !std::holds_alternative<std::monostate>(media.ice);
        // The first record decides who the peer is for the life of the media: only the
        // far address, or with ICE an address the agent vouches for, may claim it.
        if (!ice_running && source != media.stream.remote) return ReceiveOutcome::Ignored;
        if (ice_running && !ice_knows_source(media, source)) return ReceiveOutcome::Ignored;
        media.dtls_peer = source;
    } else if (*media.dtls_peer != source) {
        return ReceiveOutcome::Ignored;
    }
    // A far end that restarts sends a fresh ClientHello to a server that is already connected. A
    // second link then runs beside the first, whose keys stay in use until the new ones are ready.
    // A repeated hello does not create another successor, because one is already present.
    if (!media.successor && media.link->endpoint.is_server() &&
        dtls::state(media.link->endpoint) == dtls::DtlsState::Connected && starts_new_handshake(datagram)) {
        const endpoint::Identifier seed = endpoint::next_identifier(media.link->generator);
        auto fresh = new_dtls_link(media.link->identity, media.link->expected, 1, media.link->profiles, seed, now);
        if (fresh) media.successor = std::move(*fresh);
    }
    // While a successor exists it receives every accepted datagram; the old link receives none.
    DtlsLink& target = media.successor ? *media.successor : *media.link;
    dtls::handle_datagram(target.endpoint, datagram, now);
    dtls_handshake_step(target);
    apply_dtls_outcome(media);
    return ReceiveOutcome::Dtls;
}

void dtls_timer(CallMedia& media, Instant now) {
    for (std::optional<DtlsLink>* slot : {&media.link, &media.successor}) {
        if (!*slot) continue;
        DtlsLink& link = **slot;
        dtls::handle_timeout(link.endpoint, now);
        // Catches a handshake that is still unfinished at the deadline. given_up makes this happen
        // once per link, and finished keeps an outcome that was recorded earlier.
        if (now >= link.give_up_at && !link.given_up &&
            dtls::state(link.endpoint) != dtls::DtlsState::Connected) {
            link.given_up = true;
            if (!link.finished) {
                link.finished = true;
                link.outcome = DtlsFailed{error_of(CallMediaError::DtlsHandshake{})};
            }
        }
        // Timeouts can produce retransmissions, so the output is collected even when nothing has
        // failed.
        dtls_handshake_step(link);
    }
    apply_dtls_outcome(media);
}

// Turns a pending outcome into changes on the media. Taking it with exchange leaves monostate
// behind, so repeated calls from the timer and the receive path apply each outcome once. The first
// link installs a new SRTP session, while a successor replaces the keys of the running stream in
// both directions.
void apply_dtls_outcome(CallMedia& media) {
    if (!media.link) return;
    if (!media.successor) {
        DtlsOutcome outcome = std::exchange(media.link->outcome, std::monostate{});
        if (auto* keys = std::get_if<DtlsKeys>(&outcome)) {
            const srtp::SrtpParams params = params_for(keys->suite);
            auto session = srtp::new_session(params, std::move(keys->local), params, std::move(keys->remote));
            if (!rtp::install_srtp(media.stream, std::move(session))) return;
            media.dtls_suite = static_cast<std::uint8_t>(keys->suite);
            queue_event(media, MediaEvent{MediaEvent::Secured{keys->suite, media.dtls_peer}});
        } else if (auto* failed = std::get_if<DtlsFailed>(&outcome)) {
            queue_event(media, MediaEvent{MediaEvent::Failed{std::move(failed->error)}});
        }
        return;
    }
    DtlsOutcome outcome = std::exchange(media.successor->outcome, std::monostate{});
    if (auto* keys = std::get_if<DtlsKeys>(&outcome)) {
        const srtp::SrtpParams params = params_for(keys->suite);
        rtp::rekey_outbound(media.stream, params, clone_key(keys->local), false);
        rtp::rekey_inbound(media.stream, params, clone_key(keys->remote), false);
        media.link = std::move(media.successor);
        // Moving from an optional leaves it engaged, so without this reset later datagrams would
        // go to the moved-from link.
        media.successor.reset();
        media.dtls_suite = static_cast<std::uint8_t>(keys->suite);
        queue_event(media, MediaEvent{MediaEvent::Secured{keys->suite, media.dtls_peer}});
    } else if (std::holds_alternative<DtlsFailed>(outcome)) {
        // A failed successor is dropped without an event: the old link and its keys carry on, and
        // a later ClientHello may start another attempt.
        media.successor.reset();
    }
}

// Checks a new setup value from the far end against the role this end already holds. An active or
// absent value needs this end to be server (1), passive needs it to be client (0), and actpass
// fits both. Holdconn returns 3, which is neither role.
Result<std::uint8_t, CallMediaError> dtls_role_from_setup(std::uint8_t current,
                                                          const std::optional<std::string>& setup) {
    switch (read_setup(setup)) {
        case Setup::Active:
        case Setup::Absent:
            if (current != 1) return fail(error_of(CallMediaError::DtlsRoleChanged{}));
            return current;
        case Setup::Passive:
            if (current != 0) return fail(error_of(CallMediaError::DtlsRoleChanged{}));
            return current;
        case Setup::Actpass: return current;
        case Setup::Holdconn: return std::uint8_t{3};
        case Setup::Unreadable: return fail(error_of(CallMediaError::DtlsRole{}));
    }
    return fail(error_of(CallMediaError::DtlsRole{}));
}

}  // namespace brenvo::call_media
