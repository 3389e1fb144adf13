#include "ua/call/caller_info.h"

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/message/typed.h"
#include "ua/text.h"

namespace brenvo::caller_info {
namespace {

namespace header = message::header;
using message::HeaderName;
using message::RawMessage;

HeaderName named(std::string_view text) { return HeaderName::extension_named(text); }

std::vector<Party> read_asserted(const RawMessage& request) {
    std::vector<Party> out;
    message::HeaderElements elements(request, named("P-Asserted-Identity"));
    while (auto element = message::next_header_element(elements)) {
        if (auto parsed = header::parse_name_addr(*element)) out.push_back(call::party_of(*parsed));
    }
    return out;
}

std::optional<Verstat> read_verstat(const std::vector<Party>& asserted, std::string_view from_uri) {
    // The URI stands in brackets so that its own parameters stay its own.
    for (const Party& p : asserted) {
        if (auto v = stir::read_verstat(fmt::format("<{}>", p.uri), true)) return v;
    }
    return stir::read_verstat(fmt::format("<{}>", from_uri), true);
}

Privacy read_privacy(const RawMessage& request) {
    Privacy p;
    for (std::string_view value : message::header_values_named(request, "Privacy")) {
        while (!value.empty()) {
            const auto cut = value.find_first_of(",;");
            const std::string_view token = header::trim_lws(value.substr(0, cut));
            if (ascii::iequals(token, "header")) p.header = true;
            if (ascii::iequals(token, "session")) p.session = true;
            if (ascii::iequals(token, "user")) p.user = true;
            if (ascii::iequals(token, "id")) p.id = true;
            if (ascii::iequals(token, "critical")) p.critical = true;
            if (ascii::iequals(token, "none")) p.none = true;
            if (cut == std::string_view::npos) break;
            value = value.substr(cut + 1);
        }
    }
    return p;
}

const std::optional<std::string>* find_param(const std::vector<std::pair<std::string, std::optional<std::string>>>& params,
                                             std::string_view name) {
    for (const auto& [n, v] : params) {
        if (ascii::iequals(n, name)) return &v;
    }
    return nullptr;
}

// A shorter delay replaces the one held; none is no candidate.
void offer_delay(Answering& a, std::optional<std::uint64_t> seconds) {
    if (seconds && (!a.answer_after || *seconds < *a.answer_after)) a.answer_after = seconds;
}

std::optional<std::uint64_t> seconds_of(const std::optional<std::string>* value) {
    if (value == nullptr || !*value) return std::nullopt;
    return ua_text::read_u64(**value);
}

void read_alert_info(const RawMessage& request, Answering& a) {
    static constexpr std::string_view kInternal = "urn:alert:source:internal";
    static constexpr std::string_view kExternal = "urn:alert:source:external";
    message::HeaderElements elements(request, named("Alert-Info"));
    while (auto element = message::next_header_element(elements)) {
        std::vector<std::pair<std::string, std::optional<std::string>>> params;
        if (!element->empty() && element->front() == '<') {
            const auto split = header::split_params(*element);
            if (split.head.size() >= 2 && split.head.back() == '>') {
                const std::string_view uri = split.head.substr(1, split.head.size() - 2);
                if (!a.source && uri.size() >= kInternal.size()) {
                    const std::string_view prefix = uri.substr(0, kInternal.size());
                    if (ascii::iequals(prefix, kInternal)) a.source = RingSource::Internal;
                    else if (ascii::iequals(prefix, kExternal)) a.source = RingSource::External;
                }
                a.alert_info.emplace_back(uri);
            }
            params = read_params(split.params);
        } else {
            params = read_params(*element);
        }
        offer_delay(a, seconds_of(find_param(params, "answer-after")));
        const auto* info = find_param(params, "info");
        if (info == nullptr || !*info) continue;
        const std::string& value = **info;
        if (!value.empty() && utf8::is_valid(value)) a.alert_names.push_back(value);
        if (ascii::iequals(value, "internal") || ascii::iequals(value, "alert-internal")) {
            if (!a.source) a.source = RingSource::Internal;
        } else if (ascii::iequals(value, "external") || ascii::iequals(value, "alert-external")) {
            if (!a.source) a.source = RingSource::External;
        } else if (ascii::iequals(value, "alert-autoanswer")) {
            offer_delay(a, seconds_of(find_param(params, "delay")).value_or(0));
        }
    }
}

void read_call_info(const RawMessage& request, Answering& a) {
    message::HeaderElements elements(request, named("Call-Info"));
    while (auto element = message::next_header_element(elements)) {
        const auto params = read_params(header::split_params(*element).params);
        offer_delay(a, seconds_of(find_param(params, "answer-after")));
    }
}

Answering read_answering(const RawMessage& request) {
    Answering a;
    a.answer_mode = read_answer_mode(request, "Answer-Mode");
    a.priv_answer_mode = read_answer_mode(request, "Priv-Answer-Mode");
    const auto is_auto = [](const std::optional<AnswerModeField>& f) {
        return f && f->mode.kind == AnswerMode::Kind::Auto;
    };
    if (is_auto(a.answer_mode) || is_auto(a.priv_answer_mode)) a.answer_after = 0;
    read_alert_info(request, a);
    read_call_info(request, a);
    return a;
}

}  // namespace

std::optional<AnswerModeField> read_answer_mode(const message::RawMessage& request, std::string_view name) {
    const auto value = message::first_header_named(request, name);
    if (!value) return std::nullopt;
    const auto split = header::split_params(*value);
    if (!utf8::is_valid(split.head)) return std::nullopt;
    AnswerModeField f;
    if (ascii::iequals(split.head, "manual")) {
        f.mode.kind = AnswerMode::Kind::Manual;
    } else if (ascii::iequals(split.head, "auto")) {
        f.mode.kind = AnswerMode::Kind::Auto;
    } else {
        f.mode = {AnswerMode::Kind::Other, std::string(split.head)};
    }
    f.required = header::has_param(split.params, "require");
    return f;
}

std::vector<std::pair<std::string, std::optional<std::string>>> read_params(std::string_view params) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (auto& p : ua_text::params_list(params)) {
        if (p.value) p.value = header::unquote(*p.value).into_string();
        out.emplace_back(std::move(p.name), std::move(p.value));
    }
    return out;
}

}  // namespace brenvo::caller_info

namespace brenvo::call {

std::optional<agent::CallIdentity> read_caller_info(const message::RawMessage& request, bool trusted) {
    auto from = message::from(request);
    auto to = message::to(request);
    auto call_id = message::call_id(request);
    if (!from || !to || !call_id) return std::nullopt;
    agent::CallIdentity id;
    id.from_uri = std::string(from->addr_spec);
    id.from_display = message::header::display_name(*from).value_or(std::string());
    id.to_uri = std::string(to->addr_spec);
    id.call_id = std::string(*call_id);

    caller_info::CallerIdentity& caller = id.caller;
    caller.trusted = trusted;
    if (trusted) {
        caller.asserted = caller_info::read_asserted(request);
        auto rpid = caller_info::remote_party_elements(request);
        while (auto r = caller_info::read_remote_party(rpid)) caller.remote_party.push_back(std::move(*r));
        caller.verstat = caller_info::read_verstat(caller.asserted, id.from_uri);
    }
    caller.privacy = caller_info::read_privacy(request);
    auto diversions = caller_info::diversion_elements(request);
    while (auto d = caller_info::read_diversion(diversions)) caller.diversions.push_back(std::move(*d));
    auto history = caller_info::history_elements(request);
    while (auto h = caller_info::read_history(history)) caller.history.push_back(std::move(*h));

    id.answering = caller_info::read_answering(request);
    return id;
}

}  // namespace brenvo::call
