/*
 * Runs a DTLS endpoint without touching sockets or clocks: the caller passes in datagrams and the
 * time, and collects output from two queues. The order is validate_config, new_endpoint,
 * prepare_handshake and, for a client, connect; after that handle_datagram and handle_timeout
 * drive it while poll_transmit and poll_event drain it. Incoming records are sorted by epoch,
 * decrypted where needed and passed on by content type. Outgoing records gather in
 * current_datagram until flush_datagram queues them. close, fail, on_alert and the final timeout
 * change state through set_state, which also drops timers and waiting records.
 */
#include "dtls/handshake/endpoint.h"

#include <algorithm>

#include "crypto/ecdh.h"

namespace brenvo::dtls {

// The public point is derived from the scalar rather than passed in, so the two halves belong
// together. A scalar that P-256 does not accept gives nullopt.
std::optional<DtlsPrivateKey> DtlsPrivateKey::from_scalar(ByteView scalar32) {
    auto pair = crypto::P256KeyPair::from_private(scalar32);
    if (!pair) return std::nullopt;
    return DtlsPrivateKey{SecretBytes(scalar32), pair->public_sec1_uncompressed()};
}

// False for a client, and also before prepare_handshake has set a role.
bool DtlsEndpoint::awaiting_client_hello() const noexcept {
    const auto* server = std::get_if<ServerRole>(&role_state);
    return server != nullptr && server->state == ServerState::AwaitClientHello;
}

// Fields not set here keep the defaults of DtlsConfig. Nothing is checked yet; that is left to
// validate_config.
DtlsConfig default_config(std::uint8_t role, DtlsPrivateKey private_key, std::vector<std::uint8_t> certificate,
                          std::vector<CertificateFingerprint> remote_fingerprints) {
    DtlsConfig config;
    config.role = role;
    config.private_key = std::move(private_key);
    config.certificate = std::move(certificate);
    config.remote_fingerprints = std::move(remote_fingerprints);
    return config;
}

// Takes the config by value and gives it back wrapped in CheckedConfig, the type the endpoint
// constructor asks for, so the checks come before construction.
Result<CheckedConfig, DtlsErrorCode> validate_config(DtlsConfig config) {
    // The peer's certificate is matched against these fingerprints, so an empty list could accept
    // no peer.
    if (config.remote_fingerprints.empty()) return brenvo::fail(DtlsErrorCode::MissingExtension);
    const auto& profiles = config.srtp_profiles;
    if (profiles.empty()) return brenvo::fail(DtlsErrorCode::MissingExtension);
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const std::uint16_t p = profiles[i];
        if (p != 1 && p != 2 && p != 7 && p != 8) return brenvo::fail(DtlsErrorCode::MissingExtension);
        // Searches only behind position i, which compares each pair once. For {1, 7, 1} the first
        // entry already finds its duplicate.
        if (std::find(profiles.begin() + static_cast<std::ptrdiff_t>(i) + 1, profiles.end(), p) != profiles.end()) {
            return brenvo::fail(DtlsErrorCode::MissingExtension);
        }
    }
    // A zero timeout would stay zero however often handle_timeout doubles it, and a start above
    // the maximum would make the first wait longer than the cap.
    if (config.initial_timeout <= Duration::zero() || config.initial_timeout > config.max_timeout) {
        return brenvo::fail(DtlsErrorCode::MissingExtension);
    }
    if (config.mtu < 50) return brenvo::fail(DtlsErrorCode::IllegalParameter);
    // Our own key must be P-256: an RSA certificate is as unreadable here as garbage.
    auto info = read_certificate_key(config.certificate);
    if (!info) return brenvo::fail(DtlsErrorCode::UnsupportedCertificate);
    auto key = read_ec_key(*info);
    if (!key) return brenvo::fail(DtlsErrorCode::UnsupportedCertificate);
    // The certificate has to carry the public half of our private key; otherwise the peer could
    // not verify our signatures with it.
    if (!ct_equal(key->point, config.private_key.public_point)) return brenvo::fail(DtlsErrorCode::MissingExtension);
    // info holds views into config.certificate, so the config is moved only after their last use.
    return CheckedConfig(std::move(config));
}

// The body reads the config member because checked has been moved from. Limits are copied into
// working fields, and the code here uses those, such as ep.mtu and ep.max_timeout; a later change
// to config would not reach them.
DtlsEndpoint::DtlsEndpoint(CheckedConfig checked) : config(std::move(checked).release()) {
    mtu = config.mtu;
    initial_timeout = config.initial_timeout;
    max_timeout = config.max_timeout;
    max_retransmissions = config.max_retransmissions;
    current_timeout = initial_timeout;
    reassembly.max_message = config.max_message_size;
    reassembly.max_ranges = config.max_fragment_ranges;
    reassembly.budget = config.max_buffered_bytes;
    reassembly.window = config.message_seq_window;
}

DtlsEndpoint new_endpoint(CheckedConfig checked) { return DtlsEndpoint(std::move(checked)); }

namespace {

std::optional<SecretBytes> clone_secret(const std::optional<SecretBytes>& s) {
    if (!s) return std::nullopt;
    return s->clone();
}

Result<std::optional<RecordCipher>, DtlsErrorCode> clone_cipher(const std::optional<RecordCipher>& c) {
    if (!c) return std::optional<RecordCipher>();
    auto gcm = c->gcm.clone();
    if (!gcm) return brenvo::fail(DtlsErrorCode::Internal);
    RecordCipher out(std::move(*gcm), c->implicit_iv, c->epoch);
    // The constructor takes no sequence number, so it is carried over separately. Both ciphers
    // then share key, IV and next number, so only one of the two may go on sealing records: GCM
    // does not tolerate a repeated nonce under one key.
    out.next_sequence = c->next_sequence;
    return std::optional<RecordCipher>(std::move(out));
}

// Events may carry SRTP keys, and each secret is duplicated through an explicit clone call. A
// field added to DtlsEvent has to be added here too.
DtlsEvent clone_event(const DtlsEvent& e) {
    DtlsEvent out{e.kind,
                  SrtpKeyingMaterial{e.keys.profile, e.keys.client_key.clone(), e.keys.server_key.clone(),
                                     e.keys.client_salt.clone(), e.keys.server_salt.clone()},
                  e.role, e.data, e.failure};
    return out;
}

// Copies field by field, so a new member of ClientRole or ServerRole that is forgotten here would
// silently start at its default in the clone.
HandshakeRole clone_role(const HandshakeRole& role) {
    if (const auto* c = std::get_if<ClientRole>(&role)) {
        ClientRole out;
        out.ephemeral = clone_secret(c->ephemeral);
        out.hello = c->hello;
        out.state = c->state;
        out.hello_verify_count = c->hello_verify_count;
        out.server_random = c->server_random;
        out.profile = c->profile;
        out.suite = c->suite;
        out.server_key = c->server_key;
        out.server_point = c->server_point;
        out.master = c->master;
        out.expected_server_verify = c->expected_server_verify;
        return out;
    }
    if (const auto* s = std::get_if<ServerRole>(&role)) {
        ServerRole out;
        out.ephemeral = clone_secret(s->ephemeral);
        out.random = s->random;
        out.cookie_key = s->cookie_key.clone();
        out.state = s->state;
        out.client_random = s->client_random;
        out.profile = s->profile;
        out.client_key = s->client_key;
        out.master = s->master;
        return out;
    }
    // Reached when prepare_handshake has not chosen a role yet.
    return std::monostate{};
}

}  // namespace

Result<DtlsEndpoint, DtlsErrorCode> clone_endpoint(const DtlsEndpoint& e) {
    const DtlsConfig& c = e.config;
    // Positional initialisation: the values have to stay in the declaration order of DtlsConfig.
    // The source config already passed through CheckedConfig, so it is wrapped again without
    // another validate_config.
    DtlsConfig config{c.certificate,      c.remote_fingerprints, c.srtp_profiles,        c.initial_timeout,
                      c.max_timeout,      c.max_retransmissions, c.private_key.clone(),  c.mtu,
                      c.max_message_size, c.max_fragment_ranges, c.max_buffered_bytes,   c.message_seq_window,
                      c.role,             c.cookie_exchange};
    DtlsEndpoint out(CheckedConfig(std::move(config)));
    auto write = clone_cipher(e.write_cipher);
    auto read = clone_cipher(e.read_cipher);
    if (!write || !read) return brenvo::fail(DtlsErrorCode::Internal);
    out.write_cipher = std::move(*write);
    out.transmit_queue = e.transmit_queue;
    out.epoch0_next_sequence = e.epoch0_next_sequence;
    out.current_datagram = e.current_datagram;
    // The constructor has filled this and the timer fields from config; they are overwritten
    // because the running values, such as a doubled current_timeout, may differ by now.
    out.mtu = e.mtu;
    out.protected_alerts = e.protected_alerts;
    out.read_cipher = std::move(*read);
    out.replay = e.replay;
    for (const DtlsEvent& event : e.events) out.events.push_back(clone_event(event));
    out.initial_timeout = e.initial_timeout;
    out.max_timeout = e.max_timeout;
    out.max_retransmissions = e.max_retransmissions;
    out.current_timeout = e.current_timeout;
    out.deadline = e.deadline;
    out.resend_count = e.resend_count;
    out.last_transmission = e.last_transmission;
    out.reassembly = e.reassembly;
    out.held_records = e.held_records;
    out.stored_flight = e.stored_flight;
    out.transcript = e.transcript;
    out.flight_mark = e.flight_mark;
    out.next_send_seq = e.next_send_seq;
    out.state = e.state;
    out.role_state = clone_role(e.role_state);
    return out;
}

namespace {

// Draws until the bytes form a valid private scalar, that is, neither zero nor at or above the
// curve order. Random bytes miss that range with a chance of about one in 2^32, so 32 misses in a
// row point to a broken random source.
std::optional<SecretBytes> draw_scalar(const RandomSource& random) {
    for (int i = 0; i < 32; ++i) {
        std::array<std::uint8_t, 32> bytes{};
        random(bytes);
        const bool valid = crypto::P256KeyPair::from_private(bytes).has_value();
        std::optional<SecretBytes> out;
        if (valid) out = SecretBytes(bytes);
        // Wipes the stack copy on both paths, after the accepted scalar has gone into out and
        // before the return or the next try.
        secure_wipe(bytes.data(), bytes.size());
        if (out) return out;
    }
    return std::nullopt;
}

}  // namespace

// Has to run before connect. The order of the draws is fixed, random, then scalar, then the
// server's cookie key, which matters to a source that replays set bytes.
Result<void, DtlsFailure> prepare_handshake(DtlsEndpoint& ep, const RandomSource& random) {
    if (ep.config.role == 0) {
        ClientRole client;
        random(client.hello.random);
        client.ephemeral = draw_scalar(random);
        if (!client.ephemeral) return brenvo::fail(DtlsFailure{DtlsErrorCode::Internal, 3});
        // These two bytes are DTLS 1.2 on the wire; DTLS versions count downwards from 0xFE 0xFF.
        client.hello.version = {0xFE, 0xFD};
        client.hello.cipher_suites = {kSuiteEcdheEcdsaAes128Gcm, kSuiteEcdheRsaAes128Gcm};
        client.hello.compression_methods = {0};
        auto extensions = client_hello_extensions(ep.config.srtp_profiles);
        if (!extensions) return brenvo::fail(DtlsFailure{DtlsErrorCode::Internal, static_cast<std::uint8_t>(extensions.error())});
        client.hello.extensions = std::move(*extensions);
        // Assigned last, so a failure above leaves the endpoint's previous role_state in place.
        ep.role_state = std::move(client);
    } else {
        ServerRole server;
        random(server.random);
        server.ephemeral = draw_scalar(random);
        if (!server.ephemeral) return brenvo::fail(DtlsFailure{DtlsErrorCode::Internal, 3});
        std::array<std::uint8_t, 32> key{};
        random(key);
        server.cookie_key = SecretBytes(key);
        secure_wipe(key.data(), key.size());
        ep.role_state = std::move(server);
    }
    return {};
}

Result<void, DtlsFailure> connect(DtlsEndpoint& ep, Instant now) {
    // For a server, or before prepare_handshake, this reports success without sending anything.
    if (ep.is_server() || !std::holds_alternative<ClientRole>(ep.role_state)) return {};
    return send_client_hello(ep, now);
}

void handle_timeout(DtlsEndpoint& ep, Instant now) {
    // Early or stale calls do nothing, so the caller may call this at any time.
    if (ep.state != DtlsState::Handshaking || !ep.deadline || now < *ep.deadline) return;
    if (ep.resend_count < ep.max_retransmissions) {
        ++ep.resend_count;
        const auto doubled = ep.current_timeout.checked_mul(2);
        // Doubles up to the cap, and an overflow takes the cap too. With 1 s initially, a 4 s
        // maximum and three retransmissions, the waits after each resend are 2, 4 and 4 s; the
        // next expiry fails the handshake.
        ep.current_timeout = (!doubled || *doubled > ep.max_timeout) ? ep.max_timeout : *doubled;
        ep.deadline = now.checked_add(ep.current_timeout);
        // fail comes after the new deadline is set and clears it again through set_state, so a
        // failed endpoint has no timer left.
        if (auto sent = transmit_flight(ep, now); !sent) fail(ep, DtlsErrorCode::Internal, sent.error().detail);
        return;
    }
    // Retransmissions are used up. This goes to Failed without calling fail, so the peer gets no
    // alert, only the local event.
    ep.deadline.reset();
    set_state(ep, DtlsState::Failed);
    DtlsEvent event{DtlsEvent::Kind::Failed, {}, 0, {}, DtlsFailure{DtlsErrorCode::Timeout, 0}};
    ep.events.push_back(std::move(event));
}

// Hands out one finished datagram per call, oldest first; call until nullopt. Records still in
// current_datagram are not included until they are flushed.
std::optional<std::vector<std::uint8_t>> poll_transmit(DtlsEndpoint& ep) {
    if (ep.transmit_queue.empty()) return std::nullopt;
    auto out = std::move(ep.transmit_queue.front());
    ep.transmit_queue.pop_front();
    return out;
}

std::optional<DtlsEvent> poll_event(DtlsEndpoint& ep) {
    if (ep.events.empty()) return std::nullopt;
    auto out = std::move(ep.events.front());
    ep.events.pop_front();
    return out;
}

// Queues a close_notify, so poll_transmit still has to be drained afterwards. A failure to send it
// does not stop the closing. No event is queued for a local close, and a second call does nothing.
void close(DtlsEndpoint& ep) {
    if (ep.state != DtlsState::Handshaking && ep.state != DtlsState::Connected) return;
    (void)send_alert(ep, 1, 0);
    set_state(ep, DtlsState::Closed);
}

std::optional<Instant> next_deadline(const DtlsEndpoint& ep) noexcept { return ep.deadline; }
DtlsState state(const DtlsEndpoint& ep) noexcept { return ep.state; }

// ---- record layer ----

void handle_datagram(DtlsEndpoint& ep, ByteView datagram, Instant now) {
    ByteView rest = datagram;
    while (!rest.empty()) {
        const auto record = read_record(rest);
        // Without a readable header the start of the next record is unknown, so the rest of the
        // datagram is dropped.
        if (!record) return;
        // Tested for each record because an earlier one in the same datagram may have ended the
        // connection.
        if (ep.state == DtlsState::Failed || ep.state == DtlsState::Closed) return;
        // Advances before any handling, so the continue below moves on to the next record instead
        // of looping on this one.
        rest = rest.subspan(kRecordHeaderSize + record->length);
        if (record->epoch == 0) {
            // Epoch 0 accepts the DTLS 1.2 and 1.0 version bytes, as early handshake records may
            // carry either; protected records must carry 1.2.
            const bool version_ok = record->version[0] == 254 && (record->version[1] == 253 || record->version[1] == 255);
            if (!version_ok || record->length > kMaxPlaintext) continue;
            if (record->content_type == kAlert) {
                // Epoch 0 alerts are not authenticated, so they count only during the handshake,
                // and not while a server still waits for its first hello. Once connected, a plain
                // alert cannot end the session.
                if (ep.state == DtlsState::Handshaking && !ep.awaiting_client_hello() && record->fragment.size() == 2 &&
                    (record->fragment[0] == 1 || record->fragment[0] == 2)) {
                    on_alert(ep, record->fragment[0], record->fragment[1]);
                }
            } else if (record->content_type == kHandshake) {
                handle_handshake_record(ep, 0, record->sequence, record->fragment, now);
            }
        } else if (record->epoch == 1) {
            handle_protected_record(ep, *record, now);
        }
    }
    // Runs after the loop because a record in this same datagram may have installed read_cipher.
    if (ep.read_cipher && !ep.held_records.empty()) {
        // Moved to a local first: handling a record can call set_state, which clears
        // ep.held_records and would invalidate the iteration.
        auto held = std::move(ep.held_records);
        ep.held_records.clear();
        for (const auto& bytes : held) {
            if (ep.state == DtlsState::Failed || ep.state == DtlsState::Closed) break;
            const auto record = read_record(bytes);
            if (record) handle_protected_record(ep, *record, now);
        }
    }
}

void handle_protected_record(DtlsEndpoint& ep, const DtlsRecord& record, Instant now) {
    if (record.version[0] != 254 || record.version[1] != 253) return;
    if (!ep.read_cipher) {
        // Datagrams can arrive out of order, so protected records may come before the keys. Up to
        // 8 are kept; later ones are dropped.
        if (ep.awaiting_client_hello() || ep.state != DtlsState::Handshaking || ep.held_records.size() >= 8) return;
        // The fragment points into the caller's datagram, so header and bytes are copied into one
        // buffer that handle_datagram can parse again with read_record.
        std::vector<std::uint8_t> copy;
        if (!write_record_header(record.content_type, record.version, record.epoch, record.sequence, record.length,
                                 copy)) {
            return;
        }
        copy.insert(copy.end(), record.fragment.begin(), record.fragment.end());
        ep.held_records.push_back(std::move(copy));
        return;
    }
    // Checked before decryption to spare the work on repeats, but the window is updated only after
    // open_record succeeds. Otherwise a forged record with a high number could push the window
    // past genuine ones.
    if (replay_rejects(ep.replay, record.sequence)) return;
    std::vector<std::uint8_t> plain;
    if (!open_record(*ep.read_cipher, record, plain)) return;
    replay_update(ep.replay, record.sequence);
    switch (record.content_type) {
        case kAlert:
            if (plain.size() == 2 && (plain[0] == 1 || plain[0] == 2)) on_alert(ep, plain[0], plain[1]);
            break;
        case kHandshake: handle_handshake_record(ep, 1, record.sequence, plain, now); break;
        case kApplicationData:
            // Application data that arrives before the handshake is complete is dropped, not
            // queued.
            if (ep.state == DtlsState::Connected) {
                DtlsEvent event{DtlsEvent::Kind::ApplicationData, {}, 0, std::move(plain), {}};
                ep.events.push_back(std::move(event));
            }
            break;
        default: break;
    }
}

Result<void, DtlsErrorCode> send_record(DtlsEndpoint& ep, bool protect, std::uint8_t content_type, ByteView fragment) {
    std::vector<std::uint8_t> record;
    record.reserve(fragment.size() + 37);
    if (!protect) {
        const std::uint64_t sequence = ep.epoch0_next_sequence;
        // Refuses once the numbers run out instead of wrapping round to ones already used.
        if (sequence > kMaxSequence) return brenvo::fail(DtlsErrorCode::BadSignature);
        // The number is used up before the checks below, so a refused record leaves a gap, which
        // DTLS receivers tolerate, and not a reused number.
        ++ep.epoch0_next_sequence;
        if (fragment.size() > kMaxPlaintext) return brenvo::fail(DtlsErrorCode::NoCommonParameters);
        if (fragment.empty() && content_type != kApplicationData) return brenvo::fail(DtlsErrorCode::NoCertificate);
        if (auto r = write_record_header(content_type, {254, 253}, 0, sequence,
                                         static_cast<std::uint16_t>(fragment.size()), record);
            !r) {
            return r;
        }
        record.insert(record.end(), fragment.begin(), fragment.end());
    } else {
        if (!ep.write_cipher) return brenvo::fail(DtlsErrorCode::ProtocolVersion);
        RecordCipher& cipher = *ep.write_cipher;
        if (cipher.next_sequence > kMaxSequence) return brenvo::fail(DtlsErrorCode::BadSignature);
        // Taken before sealing for the same reason: a failed seal must not let its number serve
        // again under this key.
        const std::uint64_t sequence = cipher.next_sequence++;
        if (auto r = seal_record(cipher, content_type, {254, 253}, cipher.epoch, sequence, fragment, record); !r) {
            return r;
        }
    }
    // With an mtu of 1200, 1000 bytes waiting and a 300-byte record, 1300 is too much, so the
    // waiting bytes leave first. A single record larger than the mtu is not split; it goes into an
    // empty datagram whole. The record then waits for a later flush.
    if (!ep.current_datagram.empty() && ep.current_datagram.size() + record.size() > ep.mtu) flush_datagram(ep);
    ep.current_datagram.insert(ep.current_datagram.end(), record.begin(), record.end());
    return {};
}

void flush_datagram(DtlsEndpoint& ep) {
    if (ep.current_datagram.empty()) return;
    ep.transmit_queue.push_back(std::move(ep.current_datagram));
    // A moved-from vector has an unspecified value, so it is reset to be certainly empty for the
    // next record.
    ep.current_datagram = {};
}

Result<void, DtlsErrorCode> send_alert(DtlsEndpoint& ep, std::uint8_t level, std::uint8_t description) {
    // Pushes out waiting records first, so the alert travels in a datagram of its own behind them;
    // the second flush makes it available to poll_transmit at once.
    flush_datagram(ep);
    const std::array<std::uint8_t, 2> alert = {level, description};
    // Both conditions are needed: a write cipher may exist while protected_alerts is still false,
    // and then the alert goes out in epoch 0.
    auto r = send_record(ep, ep.protected_alerts && ep.write_cipher.has_value(), kAlert, alert);
    flush_datagram(ep);
    return r;
}

void on_alert(DtlsEndpoint& ep, std::uint8_t level, std::uint8_t description) {
    // Description 0 is close_notify. It ends the connection whatever its level, is answered in
    // kind, and is reported as Closed, not as a failure.
    if (description == 0) {
        (void)send_alert(ep, 1, 0);
        set_state(ep, DtlsState::Closed);
        ep.events.push_back(DtlsEvent{DtlsEvent::Kind::Closed, {}, 0, {}, {}});
        return;
    }
    // Alerts that are not fatal are ignored. A fatal one gets no alert in reply.
    if (alert_is_fatal(level, description)) {
        set_state(ep, DtlsState::Failed);
        ep.events.push_back(DtlsEvent{DtlsEvent::Kind::Failed, {}, 0, {}, {DtlsErrorCode::PeerAlert, description}});
    }
}

// Inside this namespace the plain name fail finds this function, which is why Result errors in
// this file are written brenvo::fail.
void fail(DtlsEndpoint& ep, DtlsErrorCode code, std::uint8_t detail) {
    // The first end state wins, so later failures add neither a second alert nor a second event.
    if (ep.state == DtlsState::Failed || ep.state == DtlsState::Closed) return;
    if (const auto description = alert_for(code)) (void)send_alert(ep, 2, *description);
    set_state(ep, DtlsState::Failed);
    ep.events.push_back(DtlsEvent{DtlsEvent::Kind::Failed, {}, 0, {}, {code, detail}});
}

void set_state(DtlsEndpoint& ep, DtlsState state) {
    ep.state = state;
    ep.deadline.reset();
    // Connected keeps the stored flight because in DTLS the peer may have lost the last flight and
    // need it again.
    if (state != DtlsState::Connected) ep.stored_flight.reset();
    ep.held_records.clear();
}

}  // namespace brenvo::dtls
