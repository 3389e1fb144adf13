/*
 * Turns a finished call's media figures into a voice-quality report and sends it as a PUBLISH to
 * the URI set on the call's account. publish finds the call's identity, checks that the account
 * can send, has write_body produce the text and gives the request to the endpoint. write_body lays
 * out the session fields and calls write_metrics for the local figures and, if there are any, the
 * remote ones. An ended call's identity is removed from the agent's store when it is looked up, so
 * it serves for one attempt only.
 */
#include "ua/quality_report.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/message/builder.h"
#include "ua/accounts.h"
#include "ua/call/caller_info.h"
#include "ua/call/record.h"

namespace brenvo::quality_report {
namespace {

constexpr std::string_view kCrLf = "\r\n";
// 100 ns units from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ULL;
// 9999-12-31T23:59:59Z: the last time a four-digit year can write.
constexpr std::uint64_t kLastWritable = 253402300799ULL;

// A figure in 1/256 units as a percentage with one decimal: 1 is 0.3, 128 is 50.0.
std::string percentage(std::uint8_t x) {
    // Whole and tenths are worked out separately in integers, as x * 100 / 256 = 25x / 64 and x *
    // 1000 / 256 = 125x / 32. Both round down: 255 gives 99 and 996 % 10 = 6, so "99.6", and 100.0
    // is never reached.
    const unsigned v = x;
    return fmt::format("{}.{}", 25 * v / 64, (125 * v / 32) % 10);
}

// The score comes in tenths, so 42 is written as "4.2".
std::string mos(std::uint8_t m) { return fmt::format("{}.{}", m / 10, m % 10); }

// The SSRC is written in lower-case hex without padding: 255 becomes "0xff".
std::string address_line(const SocketAddress& address, std::uint32_t ssrc) {
    return fmt::format("IP={} PORT={} SSRC=0x{:x}", address.ip().to_string(), address.port(), ssrc);
}

// "Name:" then the present items separated by one space; none when no item is present.
std::optional<std::string> optional_line(std::string_view name, const std::vector<std::string>& items) {
    // With a signal level of -21 and an echo figure of 14 but no noise level, the line reads
    // "Signal:SL=-21 RERL=14".
    if (items.empty()) return std::nullopt;
    std::string out(name);
    out += ':';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i];
    }
    return out;
}

// What a report needs to know of a call, in one shape for live and ended calls. `incoming` decides
// which of the two URIs is this end's.
struct Identity {
    std::shared_ptr<const agent::CallIdentity> identity;
    std::optional<agent::AccountId> account;
    bool incoming = false;
};

// The live call's identity, else the one kept for it when it ended (taken out of the store).
std::optional<Identity> take_identity(agent::Agent& agent, agent::CallHandle call) {
    // While the call has a live record that record alone decides: without an identity or an
    // account the answer is none, and the store of ended calls is not searched.
    if (const agent::CallRecord* record = call::find(agent, call)) {
        Identity out{call::identity(agent, call), record->account, record->incoming};
        if (!out.identity || !out.account) return std::nullopt;
        return out;
    }
    auto kept = agent.ended_identities.find(call);
    if (kept == agent.ended_identities.end()) return std::nullopt;
    Identity out{std::move(kept->second.identity), kept->second.account, kept->second.incoming};
    // The entry leaves both the map and the list that keeps its order, so the two stay in step.
    // This happens even if the identity turns out to be null.
    agent.ended_identities.erase(kept);
    brenvo::erase(agent.ended_identity_order, call);
    if (!out.identity) return std::nullopt;
    return out;
}

}  // namespace

Result<Outcome, agent::UaError> publish(agent::Agent& agent, agent::CallHandle call, const QualitySummary& summary,
                                        Instant now) {
    // Done before the account is checked, so an ended call's identity is used up even if nothing
    // can be sent or the send fails; a second try then returns NothingSent. A live call's identity
    // is only read.
    const auto identity = take_identity(agent, call);
    if (!identity) return Outcome::NothingSent;
    const agent::AccountRecord* a = accounts::find(agent, *identity->account);
    // These checks also guard the dereferences below: the report URI, the flow's transport and the
    // server address are all used without another look.
    if (a == nullptr || !a->quality_report_uri || !a->located || !a->server_address || !a->flow_transport()) {
        return Outcome::NothingSent;
    }
    const uri::Uri& target = *a->quality_report_uri;
    // On an incoming call the far end wrote itself into From, so this end is the one in To.
    const LocalEnd local = identity->incoming ? LocalEnd::To : LocalEnd::From;
    const std::string body = write_body(*identity->identity, local, summary);
    auto spec = builder::request_new(message::Method{message::Method::Tag::Publish}, target, *a->flow_transport(),
                                     *a->server_address);
    // The angle brackets keep any parameters of the URI inside it; without them they would be read
    // as parameters of the To header.
    spec = builder::request_with_to(std::move(spec), "<" + std::string(target.text()) + ">");
    spec = builder::request_with_from(std::move(spec), accounts::name_addr(*a));
    spec = builder::request_add_header(std::move(spec), message::HeaderName::Tag::Event, kEvent);
    // Zero asks the server to keep no published state, so the report never has to be refreshed or
    // withdrawn.
    spec = builder::request_add_header(std::move(spec), message::HeaderName::Tag::Expires, "0");
    spec = builder::request_with_body(std::move(spec), kContentType, SharedBytes(as_bytes(body)));
    auto sent = agent.endpoint.send_request(spec, now);
    if (!sent) return fail(agent::UaError{agent::UaError::Send{sent.error()}});
    return Outcome::Sent;
}

// Local and remote swap with the direction of the call, but OrigID is the From URI either way. For
// a call from A answered here by B, LocalID is B while RemoteID and OrigID are both A. Bytes that
// are not valid UTF-8 are replaced, not refused.
std::string write_body(const agent::CallIdentity& identity, LocalEnd local, const QualitySummary& summary) {
    const std::string from = utf8::decode_lossy(identity.from_uri);
    const std::string to = utf8::decode_lossy(identity.to_uri);
    const bool from_is_local = local == LocalEnd::From;
    std::string out = "VQSessionReport: CallTerm";
    out += kCrLf;
    out += write_field("CallID", utf8::decode_lossy(identity.call_id));
    out += write_field("LocalID", from_is_local ? from : to);
    out += write_field("RemoteID", from_is_local ? to : from);
    out += write_field("OrigID", from);
    out += write_field("LocalAddr", address_line(summary.local_address, summary.local_ssrc));
    out += write_field("RemoteAddr", address_line(summary.remote_address, summary.remote_ssrc));
    out += "LocalMetrics:";
    out += kCrLf;
    out += write_metrics(summary.local_metrics, summary);
    // The remote block is left out entirely when the far end sent no figures. When present, it
    // repeats the same times and session description as the local one, as both come from the
    // summary.
    if (summary.remote_metrics) {
        out += "RemoteMetrics:";
        out += kCrLf;
        out += write_metrics(*summary.remote_metrics, summary);
    }
    return out;
}

std::string write_field(std::string_view name, std::string_view value) {
    std::string out;
    // The four extra bytes are the colon, the space and the CR LF.
    out.reserve(name.size() + value.size() + 4);
    out += name;
    out += ": ";
    out += value;
    out += kCrLf;
    return out;
}

// Collects the lines first and ends each with CR LF afterwards. The Signal and QualityEst lines
// are the only ones that can be missing; the others are written even when their figures are zero.
std::string write_metrics(const VoipMetrics& m, const QualitySummary& summary) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Timestamps:START={} STOP={}", format_timestamp(summary.start),
                                format_timestamp(summary.stop)));
    lines.push_back(fmt::format("SessionDesc:PT={} PD={} SR={}", summary.payload_type, summary.payload_name,
                                summary.sample_rate));
    lines.push_back(fmt::format("JitterBuffer:JBA={} JBR={} JBN={} JBM={} JBX={}", m.jitter_buffer_adaptive,
                                m.jitter_buffer_rate, m.jitter_buffer_nominal, m.jitter_buffer_maximum,
                                m.jitter_buffer_absolute_maximum));
    lines.push_back(fmt::format("PacketLoss:NLR={} JDR={}", percentage(m.loss_rate), percentage(m.discard_rate)));
    lines.push_back(fmt::format("BurstGapLoss:BLD={} BD={} GLD={} GD={} GMIN={}", percentage(m.burst_density),
                                m.burst_duration, percentage(m.gap_density), m.gap_duration, m.gmin));
    lines.push_back(fmt::format("Delay:RTD={} ESD={}", m.round_trip_delay, m.end_system_delay));
    std::vector<std::string> signal;
    // The cast has the one-byte figure printed as a signed number, such as -21, and not as a
    // character.
    if (m.signal_level) signal.push_back(fmt::format("SL={}", static_cast<int>(*m.signal_level)));
    if (m.noise_level) signal.push_back(fmt::format("NL={}", static_cast<int>(*m.noise_level)));
    if (m.residual_echo_return_loss) signal.push_back(fmt::format("RERL={}", *m.residual_echo_return_loss));
    if (auto line = optional_line("Signal", signal)) lines.push_back(std::move(*line));
    std::vector<std::string> quality;
    if (m.r_factor) quality.push_back(fmt::format("RCQ={}", *m.r_factor));
    if (m.external_r_factor) quality.push_back(fmt::format("EXTRI={}", *m.external_r_factor));
    if (m.mos_lq) quality.push_back("MOSLQ=" + mos(*m.mos_lq));
    if (m.mos_cq) quality.push_back("MOSCQ=" + mos(*m.mos_cq));
    if (auto line = optional_line("QualityEst", quality)) lines.push_back(std::move(*line));
    std::string out;
    for (const std::string& line : lines) {
        out += line;
        out += kCrLf;
    }
    return out;
}

std::string format_timestamp(std::uint64_t file_time) {
    // Comparing first keeps the unsigned subtraction from wrapping for times before 1970, and a
    // file time of 0 therefore gives the epoch. The division drops fractions of a second.
    const std::uint64_t since_1970 = file_time < kUnixEpochFileTime ? 0 : (file_time - kUnixEpochFileTime) / 10'000'000;
    const std::uint64_t seconds = std::min(since_1970, kLastWritable);
    using namespace std::chrono;
    // Split into whole days and the rest, so the calendar type deals with month lengths and leap
    // years. 90061 seconds are 1 day and 3661 seconds, written as 1970-01-02T01:01:01Z.
    const auto day_count = static_cast<std::int64_t>(seconds / 86400);
    const std::uint64_t in_day = seconds % 86400;
    const year_month_day date{sys_days{days{day_count}}};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), in_day / 3600,
                       in_day % 3600 / 60, in_day % 60);
}

}  // namespace brenvo::quality_report
