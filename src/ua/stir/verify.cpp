/*
 * Runs caller verification for an incoming call from INVITE to verdict. start_verification either
 * presents the call unverified, reaches a verdict at once, or stores the first PASSporT that
 * decodes in pending_ and asks for its certificate. A stored call leaves pending_ through
 * take_certificate or, once its deadline is reached, through expire_waits. Verdicts go out through
 * publish_verdict, which queues the incoming call or, in Refuse mode, may end it instead. Time
 * comes in as now, and next_deadline tells when expire_waits next has work.
 */
#include "ua/stir/verify.h"

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/message/address.h"
#include "core/message/typed.h"

namespace brenvo::stir {

namespace {

constexpr Duration kDefaultWait = Duration::from_millis(4000);

// The defaults apply when Refuse is asked for without a configuration.
struct Settings {
    std::uint64_t freshness_seconds = kDefaultFreshnessSeconds;
    bool accept_service_provider_codes = false;
    Duration wait = kDefaultWait;
};

// An empty result means the call is presented without verification. Report is dropped when there
// is no configuration or no anchor; Refuse still runs then, so a request to refuse is not silently
// turned off.
std::optional<Settings> settings_for(const std::optional<StirConfig>& config, StirVerificationMode mode) {
    if (config) {
        switch (mode) {
            case StirVerificationMode::Off: return std::nullopt;
            case StirVerificationMode::Report:
                if (config->anchors.empty()) return std::nullopt;
                break;
            case StirVerificationMode::Refuse: break;
        }
        return Settings{config->freshness_seconds, config->accept_service_provider_codes, config->certificate_wait};
    }
    if (mode == StirVerificationMode::Refuse) return Settings{};
    return std::nullopt;
}

std::optional<std::string> number_of_text(std::string_view uri_text) {
    auto view = ::brenvo::uri::parse_view(uri_text);
    if (!view) return std::nullopt;
    return uri_number(*view);
}

// Keeps first occurrences in order, because To and the request URI often name the same party.
void add_destination(std::vector<RequestDestination>& list, RequestDestination d) {
    for (const auto& have : list) {
        if (have == d) return;
    }
    list.push_back(std::move(d));
}

// A SIP URI that carries a number yields two entries, the number and then the canonical URI, so a
// PASSporT signed for either form can match.
void add_uri_destinations(std::vector<RequestDestination>& list, const ::brenvo::uri::UriView& view, std::string_view text) {
    if (auto n = uri_number(view)) add_destination(list, {RequestDestination::Kind::Tn, std::move(*n)});
    if (view.sip()) add_destination(list, {RequestDestination::Kind::Uri, canonical_uri(text)});
}

}  // namespace

Result<StirVerificationMode, std::string> verification_mode(std::uint32_t value) {
    switch (value) {
        case 0:
        case 2: return StirVerificationMode::Report;
        case 1: return StirVerificationMode::Off;
        case 3: return StirVerificationMode::Refuse;
        default:
            return fail(fmt::format("stir_verification is {}, and it is 0 for the default, 1 for off, 2 to report or 3 "
                                    "to refuse what does not verify",
                                    value));
    }
}

std::optional<Verstat> read_verstat(std::string_view identity_value, bool trusted) {
    if (!trusted) return std::nullopt;
    auto name_addr = message::header::parse_name_addr(identity_value);
    if (!name_addr) return std::nullopt;
    const std::string_view uri_text = name_addr->addr_spec;
    constexpr std::string_view kKey = "verstat=";
    std::size_t at = std::string_view::npos;
    for (std::size_t i = 0; i + kKey.size() <= uri_text.size(); ++i) {
        if (ascii::iequals(uri_text.substr(i, kKey.size()), kKey)) {
            at = i;
            break;
        }
    }
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = uri_text.substr(at + kKey.size());
    // Cuts at the next delimiter, so verstat=No-TN-Validation@host gives No-TN-Validation; with no
    // delimiter the rest of the text is kept.
    value = value.substr(0, value.find_first_of(",;>?@"));
    if (value.empty() || !utf8::is_valid(value)) return std::nullopt;
    if (ascii::iequals(value, "TN-Validation-Passed")) return Verstat{Verstat::Kind::Passed, {}};
    if (ascii::iequals(value, "TN-Validation-Failed")) return Verstat{Verstat::Kind::Failed, {}};
    if (ascii::iequals(value, "No-TN-Validation")) return Verstat{Verstat::Kind::NotValidated, {}};
    return Verstat{Verstat::Kind::Other, std::string(value)};
}

// Adds the time since the stored Instant to the wall time stored with it. Fractions are cut: a
// stored 1000 read 2.5 s later gives 1002. The sum stops at the maximum instead of wrapping, and
// without a clock the result is 0.
std::uint64_t VerificationState::wall_clock(Instant now) const noexcept {
    if (!clock_) return 0;
    const auto elapsed = now.duration_since(clock_->second);
    const auto seconds = static_cast<std::uint64_t>(elapsed.nanos() / 1'000'000'000);
    return clock_->first > UINT64_MAX - seconds ? UINT64_MAX : clock_->first + seconds;
}

std::optional<Instant> VerificationState::next_deadline() const noexcept {
    std::optional<Instant> earliest;
    for (const auto& [call, p] : pending_) {
        if (!earliest || p.deadline < *earliest) earliest = p.deadline;
    }
    return earliest;
}

std::optional<std::string> request_orig_of(const message::RawMessage& invite,
                                           const std::optional<std::vector<std::string>>& asserted) {
    // The asserted identities are tried in order and the first with a number wins. If none has
    // one, From is still consulted, even though a list was given.
    if (asserted) {
        for (const auto& a : *asserted) {
            if (auto n = number_of_text(a)) return n;
        }
    }
    auto from = message::from(invite);
    if (!from) return std::nullopt;
    return uri_number(from->uri);
}

// To comes before the request URI, and start_verification builds its claims from the first entry,
// so the order matters.
std::vector<RequestDestination> request_destinations_of(const message::RawMessage& invite) {
    std::vector<RequestDestination> out;
    if (auto to = message::to(invite)) add_uri_destinations(out, to->uri, to->addr_spec);
    if (auto ruri = message::request_uri(invite)) add_uri_destinations(out, *ruri, invite.request_uri_text());
    return out;
}

// Identifies the request by Call-ID, From tag and CSeq number, one per line; without a tag the
// middle line is empty. take_certificate pairs it with the account and hands it to
// check_certificate along with the replay state.
std::optional<std::string> request_key_text(const message::RawMessage& invite) {
    auto call_id = message::call_id(invite);
    auto from = message::from(invite);
    auto cseq = message::cseq(invite);
    if (!call_id || !from || !cseq) return std::nullopt;
    const auto tag = message::header::tag_param(*from);
    return fmt::format("{}\n{}\n{}", *call_id, tag ? tag->view() : std::string_view{}, cseq->number);
}

void start_verification(VerificationState& state, CallSide& side, CallId call, const SharedInvite& invite,
                        std::optional<ReceivingAccount> account, const std::optional<std::vector<std::string>>& asserted,
                        Instant now) {
    // An INVITE that comes without an account is only reported on, not refused.
    const StirVerificationMode mode = account ? account->mode : StirVerificationMode::Report;
    const std::optional<std::uint32_t> account_id = account ? std::optional(account->id) : std::nullopt;
    const auto settings = settings_for(state.config_, mode);
    if (!settings) {
        side.queue_incoming_call(call, account_id);
        return;
    }
    VerificationRequest request;
    request.request_orig = request_orig_of(*invite, asserted);
    request.request_destinations = request_destinations_of(*invite);
    request.receiving_account = account_id;
    request.invite = invite;
    request.has_caller_identity = asserted.has_value();
    request.mode = mode;
    const auto date = read_date(*invite);

    std::optional<PassportClaims> rebuild;
    // Claims as the request itself implies them, offered to decode_passport. Both parties are
    // required, otherwise it gets a null pointer. iat is the request's date, or the local clock
    // without one.
    if (request.request_orig && !request.request_destinations.empty()) {
        rebuild.emplace();
        rebuild->orig = *request.request_orig;
        const auto& first = request.request_destinations.front();
        rebuild->dest = first.kind == RequestDestination::Kind::Tn ? passport::dest_for_number(first.text)
                                                                   : passport::dest_for_uri(first.text);
        rebuild->iat = date ? *date : state.wall_clock(now);
    }

    std::optional<StirError> first_error;
    bool unsupported_seen = false;
    for (std::string_view raw : message::header_values_named(*invite, "Identity")) {
        // A value that is not UTF-8 is passed on as empty text, so it still goes through decoding
        // and is not just skipped.
        const std::string_view value = utf8::is_valid(raw) ? utf8::trim_white_space(raw) : std::string_view{};
        auto decoded = decode_passport(value, kFetchableSchemes, settings->freshness_seconds,
                                       settings->accept_service_provider_codes, rebuild ? &*rebuild : nullptr);
        if (decoded) {
            decoded->date = date;
            // Copied first, because decoded is moved into pending_ before info is used.
            const std::string info = decoded->info;
            // The first PASSporT that decodes is the only one followed: later header values are
            // not looked at, even if its certificate fails. request can be moved from because this
            // path returns.
            state.pending_[call] = PendingVerification{std::move(*decoded), std::move(request),
                                                       now.saturating_add(settings->wait)};
            side.queue_certificate_wanted(call, info);
            return;
        }
        if (decoded.error().kind == StirError::Kind::UnsupportedPpt) {
            unsupported_seen = true;
        } else if (!first_error) {
            first_error = decoded.error();
        }
    }
    // An unsupported extension ranks below other errors: one unsupported value and one stale value
    // give Stale. NoIdentity is left for a request with no Identity value.
    const StirError error = first_error ? *first_error
                                        : StirError::of(unsupported_seen ? StirError::Kind::UnsupportedPpt
                                                                         : StirError::Kind::NoIdentity);
    publish_verdict(side, call, request, make_verdict(error, request.parties()), now);
}

Result<void, std::string_view> take_certificate(VerificationState& state, CallSide& side, CallId call,
                                                std::optional<ByteView> bytes, Instant now) {
    const auto it = state.pending_.find(call);
    if (it == state.pending_.end()) return fail(std::string_view("no such call"));
    // Taken out before the verdict is published, so a second answer for the call, or one after
    // expire_waits, finds no entry and fails.
    PendingVerification pending = std::move(it->second);
    state.pending_.erase(it);
    const std::uint64_t unix_now = state.wall_clock(now);
    const RequestKey key{request_key_text(*pending.request.invite), pending.request.receiving_account};
    // Stands when bytes has no value, which is how a failed fetch is reported.
    CheckResult result = StirError::of(BadIdentityInfo::NotFetched);
    if (bytes) {
        static const std::vector<TrustAnchor> kNoAnchors;
        auto checked = check_certificate(pending.passport, *bytes, state.config_ ? state.config_->anchors : kNoAnchors,
                                         unix_now, state.replay_, key);
        if (checked) {
            result = std::move(*checked);
        } else {
            result = checked.error();
        }
    }
    publish_verdict(side, call, pending.request, make_verdict(result, pending.request.parties()), now);
    side.pump_endpoint(now);
    return {};
}

void expire_waits(VerificationState& state, CallSide& side, Instant now) {
    // Publishing calls into side, so due entries are first moved out and the map is not being
    // iterated while that happens.
    std::vector<std::pair<CallId, PendingVerification>> due;
    for (auto it = state.pending_.begin(); it != state.pending_.end();) {
        if (it->second.deadline <= now) {
            due.emplace_back(it->first, std::move(it->second));
            it = state.pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [call, pending] : due) {
        publish_verdict(side, call, pending.request,
                        make_verdict(StirError::of(BadIdentityInfo::NotFetched), pending.request.parties()), now);
    }
}

void publish_verdict(CallSide& side, CallId call, const VerificationRequest& request, CallerVerification verdict,
                     Instant now) {
    // Absent is refused as well as Invalid, for example with 428 when there was no Identity field.
    // This is settled before the verdict becomes const and shared.
    verdict.refused = request.mode == StirVerificationMode::Refuse && verdict.outcome != VerificationOutcome::Valid &&
                      verdict.response && verdict.response->code >= 100 && verdict.response->code <= 699;
    const auto shared = std::make_shared<const CallerVerification>(std::move(verdict));
    if (request.has_caller_identity) side.replace_identity(call, shared);
    // Queued before the incoming call or its end, so the verdict precedes both.
    side.queue_caller_verified(call, request.receiving_account, request.invite, shared);
    if (shared->refused) {
        // A response goes out only while the INVITE still awaits one; the call is ended in either
        // case.
        if (side.has_unanswered_invite(call)) side.respond(call, shared->response->code, shared->response->reason, now);
        side.end_call(call, shared->response->code, now);
        return;
    }
    side.queue_incoming_call(call, request.receiving_account);
}

}  // namespace brenvo::stir
