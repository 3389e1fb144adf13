// The decision logic of the handshake for both roles, and the key schedule steps
// that act on the endpoint (record keys, completion).

#include <algorithm>

#include "crypto/digest.h"
#include "crypto/ecdsa.h"
#include "crypto/gcm.h"
#include "crypto/rsa.h"
#include "dtls/handshake/endpoint.h"

namespace brenvo::dtls {

namespace {

using Bytes = std::vector<std::uint8_t>;

// One handshake step: done, or the failure dtls::fail is to report.
using Step = Result<void, DtlsFailure>;

// Only builds the failure and leaves the endpoint alone. handshake_step and process_client_hello
// later pass code and detail on to fail, so a step can return this at once; the detail tells apart
// refusals that share a code.
Unexpected<DtlsFailure> refuse(DtlsErrorCode code, std::uint8_t detail = 0) {
    return brenvo::fail(DtlsFailure{code, detail});
}
// The numeric ParseFailure becomes the detail, so the exact parse error survives in the reported
// failure.
Unexpected<DtlsFailure> decode_error(ParseFailure reason) {
    return brenvo::fail(DtlsFailure{DtlsErrorCode::DecodeError, static_cast<std::uint8_t>(reason)});
}

// Hash and signature must sit in the same entry: with {4, 1} and {2, 3} in the list, a search for
// 4 and 3 finds nothing.
bool has_pair(const std::vector<SignatureScheme>& pairs, std::uint8_t hash, std::uint8_t signature) {
    return std::find(pairs.begin(), pairs.end(), SignatureScheme{hash, signature}) != pairs.end();
}

// Frames one message into the flight; message_seq exhaustion is Internal 10.
Step append(DtlsEndpoint& ep, Flight& flight, std::uint8_t type, const Bytes& body) {
    // Received messages enter the transcript through transcript_add, sent ones here through
    // frame_message. The flight code below depends on that: a transcript_hash taken after an
    // append has to cover the appended message.
    auto entry = frame_message(ep, type, body);
    if (!entry) return refuse(DtlsErrorCode::Internal, static_cast<std::uint8_t>(entry.error()));
    push_flight_entry(flight, std::move(*entry));
    return {};
}

// A failed encoder means that our own data did not fit its field, not that the peer erred. Its
// code is therefore turned into the detail of an Internal failure instead of being reported as it
// stands.
Step encoded(Result<void, DtlsErrorCode> r) {
    if (!r) return refuse(DtlsErrorCode::Internal, static_cast<std::uint8_t>(r.error()));
    return {};
}

// The SignatureAlgorithm numbers of TLS 1.2: 3 is ECDSA, 1 is RSA. Callers compare this with the
// byte the peer sent, so a peer can't name an algorithm that its certificate key doesn't have.
std::uint8_t signature_byte(const PeerPublicKey& key) { return key.kind == PeerPublicKey::Kind::P256 ? 3 : 1; }

// Leaves the enclosing function with the failure of expr, so it fits functions that return Step.
// expr is evaluated once, and the do/while shell makes the macro one statement.
#define BRENVO_STEP(expr)                  \
    do {                                   \
        if (auto r_ = (expr); !r_) return r_; \
    } while (0)

// ---- client ----

Step client_server_hello(DtlsEndpoint& ep, ClientRole& c, const CompleteMessage& m) {
    // Judges the whole ServerHello before anything is stored. ClientRole and the transcript change
    // only after the last check, so a refused hello leaves no half-taken parameters behind.
    auto parsed = parse_server_hello(m.body);
    if (!parsed) return decode_error(parsed.error());
    const ServerHello& h = *parsed;
    // DTLS writes versions as ones' complement, so FE FD is DTLS 1.2. The server has made its
    // choice at this point, hence the exact match.
    if (h.version[0] != 0xFE || h.version[1] != 0xFD) return refuse(DtlsErrorCode::ProtocolVersion);
    // Both certificate types are possible here. Which suite was taken is remembered in c.suite and
    // held against the key type once the certificate arrives.
    if ((h.cipher_suite != kSuiteEcdheEcdsaAes128Gcm && h.cipher_suite != kSuiteEcdheRsaAes128Gcm) ||
        h.compression_method != 0) {
        return refuse(DtlsErrorCode::IllegalParameter, 1);
    }
    if (!h.extensions || h.extensions->empty()) return refuse(DtlsErrorCode::MissingExtension);
    // A server may answer only extensions that were offered, and of those, supported groups and
    // signature algorithms have no place in a ServerHello. Unknown codes parse as Opaque and are
    // refused here as well.
    for (const Extension& e : *h.extensions) {
        const bool allowed = e.kind == Extension::Kind::EcPointFormats || e.kind == Extension::Kind::UseSrtp ||
                             e.kind == Extension::Kind::ExtendedMasterSecret ||
                             e.kind == Extension::Kind::RenegotiationInfo;
        if (!allowed) return refuse(DtlsErrorCode::UnsupportedExtension);
    }
    // Required, not preferred: client_second_flight derives the master secret from the session
    // hash and has no other derivation to fall back on.
    if (!find_extension(*h.extensions, kExtExtendedMasterSecret)) return refuse(DtlsErrorCode::MissingExtension);
    // In a first handshake the renegotiation field has to be empty; bytes in it would refer to the
    // Finished values of an earlier handshake. Leaving the extension out is accepted.
    if (const Extension* reneg = find_extension(*h.extensions, kExtRenegotiationInfo); reneg && !reneg->bytes.empty()) {
        return refuse(DtlsErrorCode::BadRenegotiationInfo);
    }
    // Optional, but a list that is present must name format 0, uncompressed, because that is the
    // form ecdhe_public_point produces for our own key share.
    if (const Extension* formats = find_extension(*h.extensions, kExtEcPointFormats)) {
        if (std::find(formats->bytes.begin(), formats->bytes.end(), 0) == formats->bytes.end()) {
            return refuse(DtlsErrorCode::IllegalParameter, 2);
        }
    }
    const Extension* srtp = find_extension(*h.extensions, kExtUseSrtp);
    if (!srtp) return refuse(DtlsErrorCode::NoSrtpProfile);
    const auto& offered = ep.config.srtp_profiles;
    // The answer has to be one profile, without an MKI, taken from our own list. With {7, 1}
    // configured, {1} passes, while {7, 1} and {2} are refused.
    if (srtp->values.size() != 1 || !srtp->bytes.empty() ||
        std::find(offered.begin(), offered.end(), srtp->values[0]) == offered.end()) {
        return refuse(DtlsErrorCode::IllegalParameter, 3);
    }
    if (!transcript_add(ep.transcript, m.type, m.message_seq, m.body)) return refuse(DtlsErrorCode::Internal, 5);
    c.server_random = h.random;
    c.profile = srtp->values[0];
    c.suite = h.cipher_suite;
    c.state = ClientState::AwaitCertificate;
    return {};
}

// Answers a HelloVerifyRequest by sending the ClientHello again with the cookie in it. The state
// stays AwaitServerHello, and the request itself is not added to the transcript, since DTLS leaves
// this exchange out of the handshake hash.
Step client_hello_verify(DtlsEndpoint& ep, ClientRole& c, const CompleteMessage& m, Instant now) {
    auto cookie = parse_hello_verify_request(m.body);
    if (!cookie) return decode_error(cookie.error());
    ++c.hello_verify_count;
    // Bounds the cookie loop. The counter is raised before the test, so counting from 0 the fourth
    // request is still answered and the fifth is refused.
    if (c.hello_verify_count > 4) return refuse(DtlsErrorCode::UnexpectedMessage, 1);
    // Only the cookie changes. The random and the offers in c.hello must stay the same, because
    // the server recomputes its cookie over them.
    c.hello.cookie = std::move(*cookie);
    return send_client_hello(ep, now);
}

Step client_second_flight(DtlsEndpoint& ep, ClientRole& c, Instant now) {
    // Runs once ServerHelloDone is in the transcript. The ephemeral scalar is moved out and the
    // member reset, so it serves a single key agreement; coming here again without a new one ends
    // in Internal 3.
    if (!c.ephemeral) return refuse(DtlsErrorCode::Internal, 3);
    SecretBytes scalar = std::move(*c.ephemeral);
    c.ephemeral.reset();
    const auto point = ecdhe_public_point(scalar.view());
    auto pre_master = ecdh_shared_secret(scalar, c.server_point);
    // A server point that yields no shared secret ends the handshake here, before any message of
    // the flight has been framed.
    if (!pre_master || !point) return refuse(DtlsErrorCode::IllegalParameter, 4);
    if (ep.next_send_seq == 0xFFFF) return refuse(DtlsErrorCode::Internal, 10);

    Flight flight;
    Bytes body;
    const std::array<ByteView, 1> own = {ByteView(ep.config.certificate)};
    BRENVO_STEP(encoded(encode_certificate(own, body)));
    BRENVO_STEP(append(ep, flight, kCertificate, body));
    // body is reused and the encoders append to it, so it has to be emptied before each message.
    // The key exchange body is then a length byte of 65 followed by the 65-byte point, 66 bytes in
    // total.
    body.clear();
    BRENVO_STEP(encoded(write_u8_vector(body, *point, 1, 255)));
    BRENVO_STEP(append(ep, flight, kClientKeyExchange, body));

    // Must be taken after ClientKeyExchange and before CertificateVerify. The same hash feeds the
    // extended master secret and the CertificateVerify signature, and the server computes both
    // over exactly these messages.
    const auto session_hash = transcript_hash(ep);
    c.master = extended_master_secret(*pre_master, session_hash, c.hello.random, c.server_random);
    auto signature = sign_digest(ep.config.private_key, session_hash);
    if (!signature) return refuse(DtlsErrorCode::Internal, 6);
    body.clear();
    // 4 and 3 name SHA-256 with ECDSA, which is what sign_digest produces. The
    // AwaitCertificateRequest state has made sure that the server accepts this pair.
    BRENVO_STEP(encoded(encode_digitally_signed(DigitallySigned{4, 3, std::move(*signature)}, body)));
    BRENVO_STEP(append(ep, flight, kCertificateVerify, body));

    // This entry holds the place of ChangeCipherSpec in front of Finished. It isn't a handshake
    // message, so it is pushed directly instead of through append: it takes no message_seq and
    // stays out of the transcript.
    push_flight_entry(flight, FlightEntry{true, {}, 0, 0});
    // Our value covers the transcript up to CertificateVerify. The server's value also covers our
    // Finished, so it can be computed only after the append below; it is kept for the comparison
    // in AwaitFinished.
    const auto verify = finished_verify_data(c.master, true, transcript_hash(ep));
    body.clear();
    write_verify_data(body, verify);
    BRENVO_STEP(append(ep, flight, kFinished, body));
    c.expected_server_verify = finished_verify_data(c.master, false, transcript_hash(ep));

    // The new write cipher has to exist before the flight starts, because Finished is the first
    // message sent under the new keys.
    if (auto keys = expand_keys(ep, c.master); !keys) return refuse(keys.error().code, keys.error().detail);
    c.state = ClientState::AwaitFinished;
    return start_flight(ep, std::move(flight), true, now);
}

Step client_message(DtlsEndpoint& ep, ClientRole& c, const CompleteMessage& m, Instant now) {
    // Each waiting state accepts its own message type, so the order of the enum is the order of
    // the handshake. A case checks the message, adds it to the transcript, and only then stores
    // results and moves the state.
    switch (c.state) {
        case ClientState::AwaitServerHello:
            if (m.type == kHelloVerifyRequest) return client_hello_verify(ep, c, m, now);
            if (m.type == kServerHello) return client_server_hello(ep, c, m);
            return refuse(DtlsErrorCode::UnexpectedMessage, m.type);
        case ClientState::AwaitCertificate: {
            if (m.type != kCertificate) return refuse(DtlsErrorCode::UnexpectedMessage, m.type);
            auto certificates = parse_certificate(m.body);
            if (!certificates) return decode_error(certificates.error());
            auto key = check_peer_certificate(ep.config.remote_fingerprints, *certificates);
            if (!key) return refuse(key.error());
            // True when both sides agree on RSA or both on not RSA. A P-256 key with the RSA suite
            // gives false == true, so it doesn't fit; the same key with the ECDSA suite gives
            // false == false and does.
            const bool fits = (key->kind == PeerPublicKey::Kind::Rsa) == (c.suite == kSuiteEcdheRsaAes128Gcm);
            if (!fits) return refuse(DtlsErrorCode::UnsupportedCertificate, 1);
            if (!transcript_add(ep.transcript, m.type, m.message_seq, m.body)) return refuse(DtlsErrorCode::Internal, 5);
            c.server_key = std::move(*key);
            c.state = ClientState::AwaitServerKeyExchange;
            return {};
        }
        case ClientState::AwaitServerKeyExchange: {
            if (m.type != kServerKeyExchange) return refuse(DtlsErrorCode::UnexpectedMessage, m.type);
            auto ske = parse_server_key_exchange(m.body);
            if (!ske) return decode_error(ske.error());
            // Curve 23 is secp256r1 and hash 4 is SHA-256, the only choices this client works
            // with. server_key was set in the state before, so the dereference holds.
            if (ske->named_curve != 23 || ske->hash != 4 || ske->signature_algorithm != signature_byte(*c.server_key)) {
                return refuse(DtlsErrorCode::IllegalParameter, 5);
            }
            // The signature spans both randoms as well as the point, which ties the key share to
            // this handshake. A signed share taken from another one would fail here.
            const auto content = server_key_exchange_params(c.hello.random, c.server_random, ske->named_curve, ske->point);
            if (!verify_signed(*c.server_key, ske->hash, ske->signature_algorithm, content, ske->signature)) {
                return refuse(DtlsErrorCode::BadSignature);
            }
            if (!transcript_add(ep.transcript, m.type, m.message_seq, m.body)) return refuse(DtlsErrorCode::Internal, 5);
            c.server_point = std::move(ske->point);
            // The key has done its work once this signature holds; the later proof from the server
            // is its Finished value.
            c.server_key.reset();
            c.state = ClientState::AwaitCertificateRequest;
            return {};
        }
        case ClientState::AwaitCertificateRequest: {
            // A server that goes straight to ServerHelloDone isn't asking for our certificate.
            // Both sides must authenticate here, so this gets its own error instead of
            // UnexpectedMessage.
            if (m.type == kServerHelloDone) return refuse(DtlsErrorCode::NoCertificate);
            if (m.type != kCertificateRequest) return refuse(DtlsErrorCode::UnexpectedMessage, m.type);
            auto request = parse_certificate_request(m.body);
            if (!request) return decode_error(request.error());
            const auto& types = request->certificate_types;
            // 64 is the ecdsa_sign certificate type. Both it and the pair {4, 3} are needed
            // because our CertificateVerify is signed with ECDSA over SHA-256.
            if (std::find(types.begin(), types.end(), 64) == types.end() ||
                !has_pair(request->signature_algorithms, 4, 3)) {
                return refuse(DtlsErrorCode::NoCommonParameters);
            }
            if (!transcript_add(ep.transcript, m.type, m.message_seq, m.body)) return refuse(DtlsErrorCode::Internal, 5);
            c.state = ClientState::AwaitServerHelloDone;
            return {};
        }
        case ClientState::AwaitServerHelloDone: {
            if (m.type != kServerHelloDone) return refuse(DtlsErrorCode::UnexpectedMessage, m.type);
            if (auto r = parse_empty(m.body); !r) return decode_error(r.error());
            if (!transcript_add(ep.transcript, m.type, m.message_seq, m.body)) return refuse(DtlsErrorCode::Internal, 5);
            return client_second_flight(ep, c, now);
        }
        case ClientState::AwaitFinished: {
            if (m.type != kFinished) return refuse(DtlsErrorCode::UnexpectedMessage, m.type);
            auto verify = parse_finished(m.body);
            if (!verify) return decode_error(verify.error());
            // Compared in constant time with the value stored by client_second_flight. The message
            // isn't added to the transcript, since the client hashes nothing after it.
            if (!ct_equal(*verify, c.expected_server_verify)) return refuse(DtlsErrorCode::BadFinished);
            // The server's Finished proves that our last flight arrived, so the copy kept for
            // retransmission and its timer can go.
            ep.stored_flight.reset();
            ep.deadline.reset();
            // The member is blanked before the step ends; the local copy lives just long enough to
            // export the SRTP keys.
            const MasterSecret master = c.master;
            c.master = MasterSecret{};
            return report_connected(ep, master, c.profile);
        }
    }
    return refuse(DtlsErrorCode::UnexpectedMessage);
}

// ---- server ----

Step server_message(DtlsEndpoint& ep, ServerRole& s, const CompleteMessage& m, Instant now) {
    switch (s.state) {
        // The opening ClientHello doesn't come this way. It enters through process_client_hello,
        // which moves the state on to AwaitCertificate.
        case ServerState::AwaitClientHello: return refuse(DtlsErrorCode::UnexpectedMessage, m.type);
        case ServerState::AwaitCertificate: {
            // A client that starts with ClientKeyExchange has skipped its Certificate. The detail
            // 1 separates this from an empty certificate list, which check_peer_certificate
            // reports with detail 0.
            if (m.type == kClientKeyExchange) return refuse(DtlsErrorCode::NoCertificate, 1);
            if (m.type != kCertificate) return refuse(DtlsErrorCode::UnexpectedMessage, m.type);
            auto certificates = parse_certificate(m.body);
            if (!certificates) return decode_error(certificates.error());
            auto key = check_peer_certificate(ep.config.remote_fingerprints, *certificates);
            if (!key) return refuse(key.error());
            if (!transcript_add(ep.transcript, m.type, m.message_seq, m.body)) return refuse(DtlsErrorCode::Internal, 5);
            s.client_key = std::move(*key);
            s.state = ServerState::AwaitClientKeyExchange;
            return {};
        }
        case ServerState::AwaitClientKeyExchange: {
            if (m.type != kClientKeyExchange) return refuse(DtlsErrorCode::UnexpectedMessage, m.type);
            auto point = parse_client_key_exchange(m.body);
            if (!point) return decode_error(point.error());
            if (!s.ephemeral) return refuse(DtlsErrorCode::Internal, 3);
            SecretBytes scalar = std::move(*s.ephemeral);
            s.ephemeral.reset();
            auto pre_master = ecdh_shared_secret(scalar, *point);
            if (!pre_master) return refuse(DtlsErrorCode::IllegalParameter, 4);
            if (!transcript_add(ep.transcript, m.type, m.message_seq, m.body)) return refuse(DtlsErrorCode::Internal, 5);
            // ClientKeyExchange has to be in the transcript by now, as the client's session hash
            // includes it. The randoms go in as client, then server, on both sides.
            s.master = extended_master_secret(*pre_master, transcript_hash(ep), s.client_random, s.random);
            // The client's Finished arrives encrypted, so the read cipher must be ready before it.
            // Having keys doesn't make the peer accepted yet: Connected is reported only after
            // CertificateVerify and Finished have both held.
            if (!expand_keys(ep, s.master)) return refuse(DtlsErrorCode::Internal, 10);
            s.state = ServerState::AwaitCertificateVerify;
            return {};
        }
        case ServerState::AwaitCertificateVerify: {
            if (m.type != kCertificateVerify) return refuse(DtlsErrorCode::UnexpectedMessage, m.type);
            auto verify = parse_certificate_verify(m.body);
            if (!verify) return decode_error(verify.error());
            if (verify->hash != 4 || verify->signature_algorithm != signature_byte(*s.client_key)) {
                return refuse(DtlsErrorCode::IllegalParameter, 5);
            }
            // Taken before this message is added, because the client signed the transcript as it
            // stood ahead of its CertificateVerify.
            const auto hash = transcript_hash(ep);
            bool ok = false;
            // verify_signed can't be used here: it hashes its content, while the transcript hash
            // already is the digest that was signed.
            if (s.client_key->kind == PeerPublicKey::Kind::P256) {
                ok = crypto::ecdsa::verify_der(s.client_key->point, hash, verify->signature);
            } else {
                // An RSA signature is as long as the modulus. With a 256-byte modulus, one of 255
                // bytes is refused without being tried.
                ok = verify->signature.size() == s.client_key->modulus.size() &&
                     crypto::rsa_pkcs1_sha256_verify(s.client_key->rsa_spki, hash, verify->signature);
            }
            if (!ok) return refuse(DtlsErrorCode::BadSignature);
            if (!transcript_add(ep.transcript, m.type, m.message_seq, m.body)) return refuse(DtlsErrorCode::Internal, 5);
            s.client_key.reset();
            s.state = ServerState::AwaitFinished;
            return {};
        }
        case ServerState::AwaitFinished: {
            if (m.type != kFinished) return refuse(DtlsErrorCode::UnexpectedMessage, m.type);
            auto verify = parse_finished(m.body);
            if (!verify) return decode_error(verify.error());
            // The order matters: the client's value is checked against the transcript without its
            // Finished, then the message is added, and our own value below is computed with it
            // included.
            const auto expected = finished_verify_data(s.master, true, transcript_hash(ep));
            if (!ct_equal(*verify, expected)) return refuse(DtlsErrorCode::BadFinished);
            if (!transcript_add(ep.transcript, m.type, m.message_seq, m.body)) return refuse(DtlsErrorCode::Internal, 5);
            const auto own = finished_verify_data(s.master, false, transcript_hash(ep));
            Flight flight;
            push_flight_entry(flight, FlightEntry{true, {}, 0, 0});
            Bytes body;
            write_verify_data(body, own);
            BRENVO_STEP(append(ep, flight, kFinished, body));
            BRENVO_STEP(start_flight(ep, std::move(flight), false, now));
            // The secret leaves the role state only after the last flight has been started. From
            // here on it is needed for the SRTP export alone.
            const MasterSecret master = s.master;
            s.master = MasterSecret{};
            return report_connected(ep, master, s.profile);
        }
    }
    return refuse(DtlsErrorCode::UnexpectedMessage);
}

// Separates types that have a parser from the rest. A type missing here is reported as
// DecodeError, a listed one in the wrong place as UnexpectedMessage, so a new message type has to
// be added here too.
bool has_reader(std::uint8_t type) noexcept {
    switch (type) {
        case kHelloRequest: case kClientHello: case kServerHello: case kHelloVerifyRequest: case kCertificate:
        case kServerKeyExchange: case kCertificateRequest: case kServerHelloDone: case kCertificateVerify:
        case kClientKeyExchange: case kFinished: return true;
        default: return false;
    }
}

Step server_hello_checks(const DtlsEndpoint& ep, const ClientHello& h, std::uint16_t& profile, bool& secure_reneg) {
    // The lower the second byte, the newer the version: FE FF is DTLS 1.0 and refused, FE FD is
    // 1.2, and a smaller byte announces a newer client that can still settle for 1.2.
    if (h.version[0] != 0xFE || h.version[1] > 0xFD) return refuse(DtlsErrorCode::ProtocolVersion);
    const auto& suites = h.cipher_suites;
    // The server signs with an ECDSA key, so the RSA suite is no use to it even though the client
    // role accepts one.
    if (std::find(suites.begin(), suites.end(), kSuiteEcdheEcdsaAes128Gcm) == suites.end()) {
        return refuse(DtlsErrorCode::NoCommonParameters, 1);
    }
    const auto& methods = h.compression_methods;
    if (std::find(methods.begin(), methods.end(), 0) == methods.end()) return refuse(DtlsErrorCode::IllegalParameter, 1);
    if (!h.extensions || h.extensions->empty() || !find_extension(*h.extensions, kExtExtendedMasterSecret)) {
        return refuse(DtlsErrorCode::MissingExtension);
    }
    const ExtensionList& ext = *h.extensions;
    const Extension* reneg = find_extension(ext, kExtRenegotiationInfo);
    if (reneg && !reneg->bytes.empty()) return refuse(DtlsErrorCode::BadRenegotiationInfo);
    // A client that sends no groups extension has stated no limit, so the curve is taken as
    // acceptable; a list that is sent must contain 23.
    if (const Extension* groups = find_extension(ext, kExtSupportedGroups)) {
        if (std::find(groups->values.begin(), groups->values.end(), 23) == groups->values.end()) {
            return refuse(DtlsErrorCode::NoCommonParameters, 2);
        }
    }
    // Unlike the groups, this extension must be present. Without it TLS 1.2 assumes SHA-1
    // signatures, which this server doesn't make.
    const Extension* sigalgs = find_extension(ext, kExtSignatureAlgorithms);
    if (!sigalgs || !has_pair(sigalgs->pairs, 4, 3)) return refuse(DtlsErrorCode::NoCommonParameters, 3);
    if (const Extension* formats = find_extension(ext, kExtEcPointFormats)) {
        if (std::find(formats->bytes.begin(), formats->bytes.end(), 0) == formats->bytes.end()) {
            return refuse(DtlsErrorCode::IllegalParameter, 2);
        }
    }
    const Extension* srtp = find_extension(ext, kExtUseSrtp);
    if (!srtp) return refuse(DtlsErrorCode::NoSrtpProfile);
    profile = 0;
    // Our configured order decides, not the client's. With {7, 1} configured and {1, 7} offered,
    // the first own entry found is 7. The value 0 stands for no match.
    for (std::uint16_t own : ep.config.srtp_profiles) {
        if (std::find(srtp->values.begin(), srtp->values.end(), own) != srtp->values.end()) {
            profile = own;
            break;
        }
    }
    if (profile == 0) return refuse(DtlsErrorCode::NoSrtpProfile, 1);
    // The client can signal renegotiation support by the extension or by the cipher suite value
    // 0x00FF; either one lets the ServerHello carry the extension.
    secure_reneg = reneg != nullptr || std::find(suites.begin(), suites.end(), 0x00FF) != suites.end();
    return {};
}

Step server_first_flight(DtlsEndpoint& ep, ServerRole& s, const ClientHello& h, Instant now) {
    std::uint16_t profile = 0;
    bool secure_reneg = false;
    // Nothing has been framed or stored at this point, so a refused hello changes neither the role
    // state nor the transcript.
    BRENVO_STEP(server_hello_checks(ep, h, profile, secure_reneg));

    ServerHello hello;
    hello.random = s.random;
    hello.cipher_suite = kSuiteEcdheEcdsaAes128Gcm;
    ExtensionList extensions;
    if (secure_reneg) extensions.push_back(Extension::renegotiation_info());
    extensions.push_back(Extension::extended_master_secret());
    extensions.push_back(Extension::use_srtp({profile}));
    // Sent only when the client sent the list itself, as a server must not volunteer extensions.
    // Extended master secret and SRTP need no such test, because server_hello_checks insists on
    // both.
    if (find_extension(*h.extensions, kExtEcPointFormats)) extensions.push_back(Extension::ec_point_formats({0}));
    hello.extensions = std::move(extensions);

    Flight flight;
    Bytes body;
    BRENVO_STEP(encoded(encode_server_hello(hello, body)));
    BRENVO_STEP(append(ep, flight, kServerHello, body));
    body.clear();
    const std::array<ByteView, 1> own = {ByteView(ep.config.certificate)};
    BRENVO_STEP(encoded(encode_certificate(own, body)));
    BRENVO_STEP(append(ep, flight, kCertificate, body));

    if (!s.ephemeral) return refuse(DtlsErrorCode::Internal, 3);
    // Only a view is taken here. The scalar stays in the role state until ClientKeyExchange
    // arrives and consumes it.
    const auto point = ecdhe_public_point(s.ephemeral->view());
    if (!point) return refuse(DtlsErrorCode::Internal, 3);
    // These are the same bytes the client rebuilds from its own copies of the randoms. sign_digest
    // expects a finished digest, so the hashing happens here.
    const auto params = server_key_exchange_params(h.random, s.random, 23, *point);
    auto signature = sign_digest(ep.config.private_key, digest::sha256(params));
    if (!signature) return refuse(DtlsErrorCode::Internal, 6);
    // Curve, hash and algorithm keep the defaults of ServerKeyExchange. They have to stay in line
    // with the 23 signed above and the ECDSA signature, or the client refuses the message.
    ServerKeyExchange ske;
    ske.point.assign(point->begin(), point->end());
    ske.signature = std::move(*signature);
    body.clear();
    BRENVO_STEP(encoded(encode_server_key_exchange(ske, body)));
    BRENVO_STEP(append(ep, flight, kServerKeyExchange, body));

    CertificateRequest request;
    // 64 and 1 are ecdsa_sign and rsa_sign. Both are offered because the AwaitCertificateVerify
    // state can check either kind of client key.
    request.certificate_types = {64, 1};
    request.signature_algorithms = {{4, 3}, {4, 1}};
    body.clear();
    BRENVO_STEP(encoded(encode_certificate_request(request, body)));
    BRENVO_STEP(append(ep, flight, kCertificateRequest, body));
    BRENVO_STEP(append(ep, flight, kServerHelloDone, {}));

    // Stored only after the whole flight has been framed. The client random is kept because the
    // master secret needs it two messages later.
    s.client_random = h.random;
    s.profile = profile;
    s.state = ServerState::AwaitCertificate;
    return start_flight(ep, std::move(flight), true, now);
}

#undef BRENVO_STEP

}  // namespace

void handshake_step(DtlsEndpoint& ep, Instant now) {
    // Handles as many messages as are complete and in order, since one datagram can close several
    // gaps. Reaching Connected ends the loop through the state test.
    while (ep.state == DtlsState::Handshaking) {
        auto message = next_complete_message(ep.reassembly);
        if (!message) return;
        if (!has_reader(message->type)) {
            fail(ep, DtlsErrorCode::DecodeError, static_cast<std::uint8_t>(ParseFailure::NotHandled));
            return;
        }
        // Starts out as a refusal, so the branches for HelloRequest and ClientHello only decide
        // between UnexpectedMessage and DecodeError. The role functions overwrite it with their
        // own result.
        Step step = refuse(DtlsErrorCode::UnexpectedMessage, message->type);
        if (message->type == kHelloRequest) {
            if (auto r = parse_empty(message->body); !r) step = decode_error(r.error());
        } else if (message->type == kClientHello) {
            // A ClientHello is read by the dispatcher alone; here it only proves unexpected.
            if (auto r = parse_client_hello(message->body); !r) step = decode_error(r.error());
        } else if (auto* client = std::get_if<ClientRole>(&ep.role_state)) {
            step = client_message(ep, *client, *message, now);
        } else if (auto* server = std::get_if<ServerRole>(&ep.role_state)) {
            step = server_message(ep, *server, *message, now);
        }
        if (!step) {
            fail(ep, step.error().code, step.error().detail);
            return;
        }
    }
}

void process_client_hello(DtlsEndpoint& ep, const ClientHello& hello, Instant now) {
    // Does nothing for an endpoint in the client role.
    auto* server = std::get_if<ServerRole>(&ep.role_state);
    if (server == nullptr) return;
    if (auto r = server_first_flight(ep, *server, hello, now); !r) fail(ep, r.error().code, r.error().detail);
}

Result<PeerPublicKey, DtlsErrorCode> check_peer_certificate(std::span<const CertificateFingerprint> fingerprints,
                                                            std::span<const std::vector<std::uint8_t>> certificates) {
    // Only the first certificate counts, as it carries the key the peer signs with; further
    // entries are neither compared nor checked as a chain.
    if (certificates.empty()) return brenvo::fail(DtlsErrorCode::NoCertificate);
    if (fingerprints.empty()) return brenvo::fail(DtlsErrorCode::BadCertificate);
    HashKind strongest = HashKind::Sha1;
    // Only fingerprints of the strongest kind present are compared, which relies on HashKind
    // running from weak to strong. With a SHA-1 and a SHA-256 fingerprint given, a match on SHA-1
    // alone is refused.
    for (const auto& f : fingerprints) strongest = std::max(strongest, f.kind);
    const auto computed = digest(strongest, certificates[0]);
    bool match = false;
    // Goes through the whole list without stopping at a match. Several fingerprints of the
    // strongest kind are alternatives, and one match is enough.
    for (const auto& f : fingerprints) {
        if (f.kind == strongest) match |= ct_equal(computed, f.digest);
    }
    if (!match) return brenvo::fail(DtlsErrorCode::BadCertificate);
    auto key = read_peer_key(certificates[0]);
    if (!key) return brenvo::fail(DtlsErrorCode::UnsupportedCertificate);
    return std::move(*key);
}

bool verify_signed(const PeerPublicKey& key, std::uint8_t hash, std::uint8_t signature_algorithm, ByteView content,
                   ByteView signature) {
    // Takes the content itself and hashes it here, so callers must not pass a digest. The
    // algorithm byte has to agree with the key before either verifier is tried.
    if (hash != 4 || signature_algorithm != signature_byte(key)) return false;
    const auto d = digest::sha256(content);
    if (key.kind == PeerPublicKey::Kind::P256) return crypto::ecdsa::verify_der(key.point, d, signature);
    return signature.size() == key.modulus.size() && crypto::rsa_pkcs1_sha256_verify(key.rsa_spki, d, signature);
}

std::optional<Bytes> sign_digest(const DtlsPrivateKey& key, ByteView digest32) {
    // Takes a digest and does not hash again. The raw result is r followed by s, 32 bytes each;
    // TLS wants a DER SEQUENCE (0x30) of two INTEGERs, whose length varies with the values, so no
    // fixed signature size may be assumed.
    auto rs = crypto::ecdsa::sign_deterministic(key.scalar.view(), digest32);
    if (!rs) return std::nullopt;
    Bytes integers;
    Bytes out;
    const ByteView raw(*rs);
    if (!der_write_integer(integers, raw.first(32)) || !der_write_integer(integers, raw.last(32)) ||
        !der_write_tlv(out, 0x30, integers)) {
        return std::nullopt;
    }
    return out;
}

Result<void, DtlsFailure> expand_keys(DtlsEndpoint& ep, const MasterSecret& master) {
    KeyBlock block;
    derive_key_block(master, block);
    // No write cipher yet counts as epoch 0, so the first expansion writes in epoch 1. At 0xFFFF
    // the increment would wrap to 0 and reuse an epoch, hence the refusal.
    const std::uint16_t current_epoch = ep.write_cipher ? ep.write_cipher->epoch : 0;
    if (current_epoch == 0xFFFF) return brenvo::fail(DtlsFailure{DtlsErrorCode::Internal, 10});
    const bool client = !ep.is_server();
    // The roles mirror each other: what the client writes with is what the server reads with. Key
    // and IV must be swapped together.
    auto write = crypto::AesGcm::create(client ? ByteView(block.client_key) : ByteView(block.server_key));
    auto read = crypto::AesGcm::create(client ? ByteView(block.server_key) : ByteView(block.client_key));
    // Both ciphers are created before either member is touched, so a failure leaves the endpoint
    // with the ciphers it had.
    if (!write || !read) return brenvo::fail(DtlsFailure{DtlsErrorCode::Internal, 10});
    ep.write_cipher.reset();
    ep.write_cipher.emplace(std::move(*write), client ? block.client_iv : block.server_iv,
                            static_cast<std::uint16_t>(current_epoch + 1));
    ep.read_cipher.reset();
    ep.read_cipher.emplace(std::move(*read), client ? block.server_iv : block.client_iv, 1);
    // Record numbers start again from 0 in a new epoch. A window left from the old one would take
    // the first new records for repeats.
    ep.replay.reset();
    return {};
}

Result<void, DtlsFailure> report_connected(DtlsEndpoint& ep, const MasterSecret& master, std::uint16_t profile) {
    // The export comes before the state change, so an endpoint whose SRTP keys can't be derived
    // never shows up as Connected. The keys then move into the event, which is how the application
    // gets them.
    auto keys = export_srtp_keys(master, profile);
    if (!keys) return brenvo::fail(DtlsFailure{DtlsErrorCode::Internal, static_cast<std::uint8_t>(keys.error())});
    set_state(ep, DtlsState::Connected);
    DtlsEvent event{DtlsEvent::Kind::Connected, std::move(*keys), ep.config.role, {}, {}};
    ep.events.push_back(std::move(event));
    return {};
}

}  // namespace brenvo::dtls
