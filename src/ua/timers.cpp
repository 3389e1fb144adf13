#include "ua/timers.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.h"
#include "core/message/header_text.h"
#include "ua/option_tags.h"

namespace brenvo::timers {

std::string refresher_token(std::uint64_t interval_seconds, std::uint8_t refresher, bool uac) {
    std::string out = fmt::format("{}", interval_seconds);
    if (refresher == kRefresherHere || refresher == kRefresherPeer) {
        out += (refresher == kRefresherHere) == uac ? ";refresher=uac" : ";refresher=uas";
    }
    return out;
}

std::optional<std::pair<std::uint32_t, std::uint8_t>> read_session_expires(const message::RawMessage& message,
                                                                           bool uac) {
    const auto value = message::header_value(message, message::HeaderName::Tag::SessionExpires);
    if (!value) return std::nullopt;
    const auto split = message::header::split_params(*value);
    const auto digits = message::header::parse_digits(split.head);
    if (!digits || !digits->fits) return std::nullopt;
    std::uint8_t refresher = kRefresherUnstated;
    const auto param = message::header::param_value(split.params, "refresher");
    if (param.kind == message::header::ParamLookup::Kind::Value) {
        const std::string_view r = param.value.view();
        if (ascii::iequals(r, "uac")) refresher = uac ? kRefresherHere : kRefresherPeer;
        else if (ascii::iequals(r, "uas")) refresher = uac ? kRefresherPeer : kRefresherHere;
    }
    return std::pair{static_cast<std::uint32_t>(digits->value), refresher};
}

bool peer_lists_timer(const message::RawMessage& message, const message::HeaderName& header) {
    return option_tags::lists(message, header, "timer");
}

Instant session_deadline(Duration interval, bool not_refresher, Instant now) noexcept {
    if (interval.is_negative()) interval = Duration::from_nanos(0);
    if (!not_refresher) return now.saturating_add(Duration::from_nanos(interval.nanos() / 2));
    const Duration third = std::min(Duration::from_nanos(interval.nanos() / 3), Duration::from_secs(32));
    return now.saturating_add(interval.saturating_sub(third));
}

Instant arm_session_deadline(agent::SessionTimer& timer, Instant now) noexcept {
    const auto seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(timer.interval, INT64_MAX / 1'000'000'000));
    const Instant deadline = session_deadline(Duration::from_secs(seconds), !timer.refresher_here, now);
    timer.deadline = deadline;
    return deadline;
}

}  // namespace brenvo::timers
