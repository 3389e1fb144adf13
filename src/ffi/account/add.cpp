// brenvo_account_add: the configuration record read member by member, the
// account's record built from it by the accounts layer's builder steps, the
// account added to the agent, its media overrides recorded with the engine,
// and its handle minted. Every failure leaves nothing behind.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "ffi/account/exports.h"
#include "ffi/stack/account_config.h"
#include "ffi/transport.h"
#include "ua/accounts.h"
#include "ua/stir/signer.h"

namespace accounts = brenvo::accounts;

namespace {

// A UUID text (already checked) as its 16 bytes.
std::array<std::uint8_t, 16> uuid_bytes(std::string_view text) {
    // high holds the first hex digit of a pair, or -1 while none is waiting. For "4f" it becomes
    // 4, then the second digit writes 4 * 16 + 15 = 79 and resets it.
    std::array<std::uint8_t, 16> out{};
    std::size_t n = 0;
    int high = -1;
    for (char c : text) {
        if (c == '-') continue;
        const int v = brenvo::ascii::hex_value(c);
        if (high < 0) {
            high = v;
        } else {
            out[n++] = static_cast<std::uint8_t>(high * 16 + v);
            high = -1;
        }
        // Leaving once the sixteenth byte is written keeps out[n++] inside the array.
        if (n == out.size()) break;
    }
    return out;
}

brenvo::privacy::Privacy privacy_of(std::uint32_t bits) {
    brenvo::privacy::Privacy p;
    p.header = (bits & BRENVO_PRIVACY_HEADER) != 0;
    p.session = (bits & BRENVO_PRIVACY_SESSION) != 0;
    p.user = (bits & BRENVO_PRIVACY_USER) != 0;
    p.id = (bits & BRENVO_PRIVACY_ID) != 0;
    p.critical = (bits & BRENVO_PRIVACY_CRITICAL) != 0;
    return p;
}

// The builder steps in the order the record's members are applied.
Result<agent::AccountRecord, ApiError> build_record(const stack::AccountSettings& a) {
    // An account either opens its own stream or uses a transport already on the stack. With a
    // stream protocol set, no transport id is handed to new_record, whatever a.transport holds.
    const bool own_stream = a.stream_protocol.has_value();
    agent::AccountRecord r = accounts::new_record(
        a.aor, a.contact, a.registrar, a.registrar_address,
        own_stream ? std::nullopt : std::optional<agent::TransportId>(a.transport), a.stream_protocol);
    // The target is set just for the two WebSocket protocols. A missing host is passed on as an
    // empty optional and not as empty text, so the two cases stay distinct.
    if (a.stream_protocol == brenvo::transport::Protocol::Ws || a.stream_protocol == brenvo::transport::Protocol::Wss) {
        std::optional<std::string_view> host;
        if (a.websocket_host) host = *a.websocket_host;
        auto targeted = accounts::set_websocket_target(std::move(r), host, std::string_view(a.websocket_resource));
        if (!targeted) return fail(refusal(std::string(targeted.error().message())));
        r = std::move(*targeted);
    }
    // The NAPTR choice belongs to the server URI: without one, ask_naptr keeps the value
    // new_record gave it.
    if (a.server_uri) {
        r = accounts::set_server_uri(std::move(r), *a.server_uri);
        r.ask_naptr = a.server_naptr;
    }
    if (a.keepalive) {
        // This step can refuse the value, and r has been moved into it by then. That is harmless
        // because the refusal returns at once and the half-built record is dropped.
        auto kept = accounts::set_keepalive(std::move(r), *a.keepalive);
        if (!kept) {
            return fail(refusal(fmt::format("keepalive_ms: {}", kept.error().message())));
        }
        r = std::move(*kept);
    }
    if (a.tls_pin) r.tls_pin = a.tls_pin->bytes;
    if (!a.realms.empty()) {
        // These views borrow the strings in a.realms, so they are good only while the settings
        // live, which covers this call.
        std::vector<std::string_view> realms(a.realms.begin(), a.realms.end());
        r = accounts::set_realms(std::move(r), realms);
    }
    if (a.display_name) r = accounts::set_display_name(std::move(r), *a.display_name);
    // Credentials need both a user and a password; one alone sets nothing here. The number 0
    // stands in until the agent has assigned an id, and brenvo_account_add then sets the
    // credentials again with the account's own number.
    if (a.auth_user && a.auth_password) {
        r = accounts::set_credentials(std::move(r), brenvo::auth::password_credentials(0, *a.auth_user,
                                                                                       a.auth_password->view()));
    }
    if (a.instance_id) r = accounts::set_instance_id(std::move(r), *a.instance_id);
    if (a.quality_report_uri) r = accounts::set_quality_report_uri(std::move(r), *a.quality_report_uri);
    if (a.push) {
        r = accounts::set_push_binding(std::move(r),
                                       agent::PushBinding{a.push->provider, a.push->prid, a.push->param,
                                                          a.push->wakes_itself});
    }
    // The settings hold 1800 s for the default and the given interval for
    // BRENVO_SESSION_TIMER_INTERVAL: both are what a placed call asks for.
    if (a.session_interval_seconds) {
        // Session-Expires is 32-bit delta-seconds (RFC 4028 section 4): a larger interval has no header to go in.
        if (*a.session_interval_seconds > std::numeric_limits<std::uint32_t>::max()) {
            return fail(refusal(fmt::format(
                "session_interval_seconds is {}, and a Session-Expires is a number of seconds up to 4294967295",
                *a.session_interval_seconds)));
        }
        // The limit above makes both casts lossless: 4294967295 passes and still fits
        // timer_request, while 4294967296 has already been refused.
        r.session_interval = brenvo::Duration::from_secs(static_cast<std::int64_t>(*a.session_interval_seconds));
        r.timer_request = static_cast<std::uint32_t>(*a.session_interval_seconds);
    } else {
        // No interval in the settings means no session timer request, so both members are cleared
        // together rather than left as new_record made them.
        r.session_interval = std::nullopt;
        r.timer_request = std::nullopt;
    }
    r.privacy = privacy_of(a.privacy);
    for (const brenvo::IpAddress& peer : a.trusted_peers) r = accounts::add_trusted_peer(std::move(r), peer);
    r.stir_verification = a.stir_verification;
    if (a.signer) {
        // The key is built while the record is still local, so a key or URL that is refused ends
        // the add before the agent holds anything.
        auto key = brenvo::stir::signer::create(a.signer->key.view(), a.signer->certificate_url);
        if (!key) {
            return fail(refusal(fmt::format("stir_key and stir_certificate_url: {}", key.error().message())));
        }
        agent::AccountSigner signer;
        signer.key = std::move(*key);
        signer.number = a.signer->orig;
        // The attestation is stored as a number counted from 0 and becomes a letter here: 0 gives
        // 'A', 1 gives 'B' and 2 gives 'C'.
        signer.attestation = static_cast<char>('A' + a.signer->attestation);
        std::optional<std::array<std::uint8_t, 16>> origid;
        // uuid_bytes does no validation of its own, so the text must have been checked as a UUID
        // when the settings were read. Without an origid the empty optional goes to
        // set_stir_signer.
        if (a.signer->origid) origid = uuid_bytes(*a.signer->origid);
        r = accounts::set_stir_signer(std::move(r), std::move(signer), origid);
    }
    r.expires = brenvo::Duration::from_secs(a.expires_seconds);
    for (const stack::ApplicationHeader& h : a.register_headers) {
        // An extension header is identified by its text, a known one by its tag alone, so h.name
        // is read only for extensions.
        const brenvo::message::HeaderName name = h.tag == brenvo::message::HeaderName::Tag::Extension
                                                     ? brenvo::message::HeaderName::extension_named(h.name)
                                                     : brenvo::message::HeaderName(h.tag);
        r = accounts::add_header(std::move(r), name, h.value);
    }
    return r;
}

// Members the settings leave out stay unset in the result. brenvo_account_add relies on that to
// tell whether the account has overrides to record.
brenvo::engine::AccountMedia media_of(const stack::AccountSettings& a) {
    brenvo::engine::AccountMedia m;
    // The cast carries the number over unchanged, so the settings and SrtpMode must number their
    // modes alike. The same holds for the two suite enums below.
    if (a.srtp) m.srtp = static_cast<brenvo::engine::session::SrtpMode>(*a.srtp);
    if (a.suites) {
        std::vector<brenvo::srtp::SrtpSuite> suites;
        for (brenvo::sdp::SrtpSuite suite : *a.suites) suites.push_back(static_cast<brenvo::srtp::SrtpSuite>(suite));
        // A list that was given but is empty still sets srtp_suites, to an empty vector, which is
        // not the same as leaving it unset.
        m.srtp_suites = std::move(suites);
    }
    m.recording_in_clear = a.recording_in_clear;
    return m;
}

}  // namespace

// The work is split between two callbacks: the first checks the pointers and fills preamble, the
// second consumes it with the stack at hand. Steps that can refuse come before accounts::add as
// far as possible; the two that follow it, recording media and minting the handle, undo the add
// themselves when they fail.
BrenvoStatus brenvo_account_add(BrenvoHandle stack_handle, const brenvo_account_config_t* config,
                                BrenvoHandle* out_account) {
    stack::AccountPreamble preamble;
    BrenvoHandle minted = BRENVO_HANDLE_NONE;
    const BrenvoStatus status = ffi::run_stack_export(
        stack_handle, {},
        [&]() -> Result<void, ApiError> {
            if (out_account == nullptr) return fail(ffi::null_argument("out_account"));
            auto read = stack::read_account_preamble(config);
            if (!read) return fail(std::move(read.error()));
            preamble = std::move(*read);
            return {};
        },
        [&](ffi::StackCall& call) -> Result<void, ApiError> {
            stack::Stack& s = call.as<stack::Stack>();
            // The members are checked against what this stack has: its user agent, its transports
            // and whether its wall clock is set. The has_transport callback refers to s, so the
            // context must not outlive this call.
            stack::AccountContext context;
            context.user_agent = s.settings.user_agent;
            context.has_transport = [&s](std::uint32_t n) { return s.transports.count(n) != 0; };
            context.wall_clock_known = s.wall_clock.has_value();
            auto settings = stack::read_account_members(preamble, context);
            if (!settings) return fail(std::move(settings.error()));
            auto record = build_record(*settings);
            if (!record) return fail(std::move(record.error()));
            // The slot is checked before the agent is touched, so a full table
            // leaves no account behind.
            if (!s.accounts.has_room()) return fail(brenvo::handle::exhausted(brenvo::handle::kNoRoomForAccount));
            const agent::AccountId id = accounts::add(s.agent, std::move(*record));
            // The id exists only now, so the credentials built with number 0 are replaced by ones
            // numbered with auth_number(id). The password is read again from the settings, which
            // are still alive here.
            if (settings->auth_user && settings->auth_password) {
                if (agent::AccountRecord* added = accounts::find(s.agent, id)) {
                    *added = accounts::set_credentials(
                        std::move(*added),
                        brenvo::auth::password_credentials(accounts::auth_number(id), *settings->auth_user,
                                                           settings->auth_password->view()));
                }
            }
            const brenvo::engine::AccountMedia media = media_of(*settings);
            // An account without overrides gets no entry in the engine. A suite list counts as an
            // override even when it is empty.
            if (media.srtp || media.srtp_suites || media.recording_in_clear) {
                auto recorded = brenvo::engine::set_account_media(s.engine, id, media);
                if (!recorded) {
                    // The agent already holds the account at this point, so it has to be taken out
                    // again before the error is returned.
                    accounts::remove(s.agent, id);
                    return fail(brenvo::status::from_media_error(recorded.error()));
                }
            }
            auto handle = s.accounts.mint(id);
            // Minting can still report failure although has_room was asked earlier. Both earlier
            // effects are then reversed: the account leaves the agent, and an empty AccountMedia
            // replaces the overrides recorded under its id.
            if (!handle) {
                accounts::remove(s.agent, id);
                (void)brenvo::engine::set_account_media(s.engine, id, {});
                return fail(brenvo::handle::exhausted(brenvo::handle::kNoRoomForAccount));
            }
            minted = *handle;
            return {};
        });
    // The caller's variable is written on success alone, so after a failure it still holds what it
    // held before. The null check in the first callback makes this write valid.
    if (status == BRENVO_STATUS_OK) *out_account = minted;
    return status;
}
