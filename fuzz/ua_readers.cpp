// The call layer's header and body readers on arbitrary bytes (caller
// information among them): the input is
// read as a whole SIP message, as the value of each header a reader looks at,
// and as a bare element or body. Besides not crashing, what is read must
// hold: a Reason value written and read back is the same value, a message
// gives at most one value per protocol, a digit is one of the sixteen keys, a
// Session-Expires written from what was read reads back the same, a decoded
// Replaces holds no control byte, a close code is one a server may send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "core/message/parser.h"
#include "core/message/typed.h"
#include "ua/address.h"
#include "ua/body.h"
#include "ua/call/caller_info.h"
#include "ua/dtmf_body.h"
#include "ua/option_tags.h"
#include "ua/privacy.h"
#include "ua/reason.h"
#include "ua/refer.h"
#include "ua/text.h"
#include "ua/timers.h"
#include "ua/websocket/frame.h"

using namespace brenvo;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool writes_back(const std::string& text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

void reason_value(std::string_view element) {
    const auto value = reason::parse(element);
    if (!value) return;
    if (value->text && !writes_back(*value->text)) return;
    const auto again = reason::parse(reason::write(*value));
    check(again.has_value() && *again == *value);
}

void session_expires_again(std::uint32_t interval, std::uint8_t refresher, bool uac) {
    const std::string wire = "SIP/2.0 200 OK\r\nSession-Expires: " +
                             timers::refresher_token(interval, refresher, uac) + "\r\nContent-Length: 0\r\n\r\n";
    std::vector<message::HeaderSpan> spans;
    auto m = message::parse(as_bytes(wire), spans);
    check(m.has_value());
    const auto read = timers::read_session_expires(*m, uac);
    check(read.has_value() && read->first == interval && read->second == refresher);
}

void message_readers(const message::RawMessage& m) {
    const auto reasons = reason::from_message(m);
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        for (std::size_t j = i + 1; j < reasons.size(); ++j) check(!(reasons[i].protocol == reasons[j].protocol));
    }
    (void)reason::join(reasons);

    for (const bool uac : {false, true}) {
        if (const auto se = timers::read_session_expires(m, uac)) {
            check(se->second <= timers::kRefresherUnstated);
            session_expires_again(se->first, se->second, uac);
        }
    }
    (void)timers::peer_lists_timer(m, message::HeaderName::Tag::Supported);
    (void)call::peer_lists_100rel(m, message::HeaderName::Tag::Require);
    for (auto tag : ua_text::option_tags(m, true, false)) check(!tag.empty());
    (void)ua_text::retry_after_seconds(m);

    if (const auto refer = refer::read_request(m)) {
        if (refer->replaces) {
            for (const char c : *refer->replaces) {
                const auto b = static_cast<unsigned char>(c);
                check(!((b < 0x20 && c != '\t') || b == 0x7F));
            }
        }
    }
    (void)refer::event_is_refer(m);
    (void)refer::event_id(m);

    if (const auto refusal = body::refusal(m)) check(refusal->status.value == 415 && refusal->extra_headers.size() == 1);
    (void)message::date(m);
    for (const bool trusted : {false, true}) (void)call::read_caller_info(m, trusted);

    std::optional<std::string_view> type;
    if (auto ct = message::header_value(m, message::HeaderName::Tag::ContentType)) type = *ct;
    const auto info = dtmf::read_info_body(type, m.body());
    if (info.kind == dtmf::DtmfInfo::Kind::Digit) {
        check(dtmf::kDigits.find(info.digit) != std::string_view::npos);
        check(!info.duration_ms || *info.duration_ms <= dtmf::kMaxDurationMs);
    }
}

void parse_and_read(std::string_view wire) {
    std::vector<message::HeaderSpan> spans;
    auto m = message::parse(as_bytes(wire), spans);
    if (m) message_readers(*m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The input as a whole message, then as the value of every header read here.
    parse_and_read(text);
    static constexpr std::string_view kHeaders[] = {
        "Reason",           "Refer-To",          "Session-Expires",     "Event",         "Retry-After",
        "Require",          "Content-Disposition", "Content-Encoding", "Referred-By",   "Refer-Sub",
        "Date",             "From",              "P-Asserted-Identity", "Remote-Party-ID", "Diversion",
        "History-Info",     "Alert-Info",        "Answer-Mode",         "Priv-Answer-Mode", "Privacy"};
    const std::string_view line = text.substr(0, std::min<std::size_t>(text.find_first_of("\r\n"), text.size()));
    for (const std::string_view name : kHeaders) {
        const std::string wire = "REFER sip:a@192.0.2.1 SIP/2.0\r\n" + std::string(name) + ": " + std::string(line) +
                                 "\r\nContent-Type: application/sdp\r\nContent-Length: 1\r\n\r\nv";
        parse_and_read(wire);
    }

    // The input as a bare element, number, URI pair and body.
    reason_value(text);
    (void)ua_text::params_list(text);
    if (const auto n = ua_text::read_u64(text)) check(std::to_string(*n).size() <= 20);
    const std::size_t cut = text.find('\0');
    const std::string_view first = text.substr(0, std::min(cut, text.size()));
    const std::string_view second = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    const bool same = ua_text::same_uri_target(first, second);
    check(same == ua_text::same_uri_target(second, first));
    if (const auto range = address::parse_authority(text)) check(range->first < range->second && range->second <= size);
    (void)address::uri_targets(text, *SocketAddress::parse("192.0.2.1:5060"));
    (void)address::check_advertised(text, *SocketAddress::parse("192.0.2.1:5060"));
    for (auto piece : uri::params_without_method(first)) check(piece.size() <= first.size());
    std::string escaped;
    uri::escape_param_value(escaped, text);
    check(escaped.size() >= size && escaped.size() <= 3 * size);
    const std::pair<std::string, std::string> field{"Privacy", std::string(text)};
    (void)privacy::requested(std::span(&field, 1));

    for (const std::string_view type : {"application/dtmf-relay", "application/dtmf"}) {
        const auto info = dtmf::read_info_body(type, text);
        check(info.kind != dtmf::DtmfInfo::Kind::NotDtmf);
        if (info.kind == dtmf::DtmfInfo::Kind::Digit) {
            check(dtmf::kDigits.find(info.digit) != std::string_view::npos);
            check(!info.duration_ms || *info.duration_ms <= dtmf::kMaxDurationMs);
        }
    }
    if (const auto close = websocket::read_close_body(ByteView(data, size)); close && close->code) {
        const std::uint16_t c = *close->code;
        check((c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999));
    }
    return 0;
}
