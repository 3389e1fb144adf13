/*
 * Turns a DNS answer supplied as text into typed records, and moves their expiry times when the
 * clock has advanced. read_dns_answer splits the text at commas and gives each piece to read_one,
 * which splits it at blanks, checks the field count for the record type and reads the time-to-live
 * first. Expiry times are counted from the Instant passed in, and rebased later shifts them to
 * another one. A single bad record refuses the whole answer, with its position in the message.
 */
#include "ffi/account/dns_answer.h"

#include <limits>
#include <variant>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/ip.h"
#include "base/utf8.h"
#include "ffi/refusal.h"

namespace brenvo::account {
namespace {

using ffi::refusal;

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A run of blanks counts as one separator, so no field is ever empty: " 300  10 " gives "300" and
// "10". The fields are views into record, whose text must outlive them.
std::vector<std::string_view> split_fields(std::string_view record) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < record.size()) {
        while (i < record.size() && is_blank(record[i])) ++i;
        const std::size_t start = i;
        while (i < record.size() && !is_blank(record[i])) ++i;
        // Trailing blanks bring the scan to the end with start equal to i, and this test keeps
        // that from adding an empty field.
        if (i > start) fields.push_back(record.substr(start, i - start));
    }
    return fields;
}

// Between double quotes, a backslash before each quote and backslash, and
// every character that does not print as \u{hex}.
std::string escaped(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        // next_code_point moves i, so the starting place is kept, both to copy a character's
        // original bytes and to recover from a bad one.
        const std::size_t at = i;
        const std::optional<char32_t> c = utf8::next_code_point(text, i);
        if (!c) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[at]));
            i = at + 1;
            continue;
        }
        if (*c == '"' || *c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(*c));
        } else if (*c < 0x20 || (*c >= 0x7F && *c < 0xA0)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
        } else {
            out.append(text.substr(at, i - at));
        }
    }
    out.push_back('"');
    return out;
}

// Decimal digits after an optional "+", at most `largest`.
std::optional<std::uint64_t> read_number(std::string_view field, std::uint64_t largest) {
    // One plus sign is dropped and no more, so "+5" is 5, "++5" fails at the second sign, and "+"
    // alone fails as empty.
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    if (field.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The limit is tested before multiplying, so value cannot overflow. With largest 65535 and
        // value 6553, a digit 5 gives (65535 - 5) / 10 = 6553 and passes, making 65535; a digit 6
        // gives 6552 and is refused. The subtraction needs largest to be at least 9.
        if (value > (largest - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The counts include the time-to-live, so an SRV record is five fields: time-to-live, priority,
// weight, port and target.
std::size_t field_count(locate::DnsRecordType type) noexcept {
    switch (type) {
        case locate::DnsRecordType::Naptr: return 6;
        case locate::DnsRecordType::Srv: return 5;
        case locate::DnsRecordType::A:
        case locate::DnsRecordType::Aaaa: return 2;
    }
    return 2;
}

// record and number serve the message alone. Both count from 0, and field 0 is the time-to-live,
// which is why the callers start at 1.
Result<std::uint16_t, ffi::ApiError> read_u16(std::string_view field, std::size_t record, std::string_view name,
                                              std::size_t number) {
    auto value = read_number(field, 65535);
    if (!value) {
        return fail(refusal(fmt::format("record {} of the answer has no {} a DNS record could carry at field {}", record,
                                        name, number)));
    }
    return static_cast<std::uint16_t>(*value);
}

Result<locate::DnsRecord, ffi::ApiError> read_one(locate::DnsRecordType type, std::string_view text, std::size_t i,
                                                  Instant now) {
    const std::vector<std::string_view> fields = split_fields(text);
    const std::size_t wanted = field_count(type);
    // The count must match exactly, which is what makes the fixed indexes below valid. An empty
    // piece has no fields and is refused here too.
    if (fields.size() != wanted) {
        return fail(refusal(fmt::format(
            "record {} of the answer is {}: {} fields, the time-to-live first, make one of the kind asked for", i,
            escaped(text), wanted)));
    }
    auto ttl = read_number(fields[0], std::numeric_limits<std::uint64_t>::max());
    if (!ttl) {
        return fail(refusal(
            fmt::format("record {} of the answer has no time-to-live a DNS record could carry at field 0", i)));
    }
    // A time-to-live beyond the signed range is lowered to the largest value rather than refused,
    // so the cast cannot turn it negative. The saturating addition then keeps the expiry from
    // wrapping into the past.
    const std::uint64_t secs = std::min<std::uint64_t>(*ttl, std::numeric_limits<std::int64_t>::max());
    const Instant expires = now.saturating_add(Duration::from_secs(static_cast<std::int64_t>(secs)));
    switch (type) {
        case locate::DnsRecordType::Naptr: {
            locate::NaptrRecord r;
            r.expires = expires;
            // Numbers are read into results first and stored after both succeeded; flags, service
            // and replacement are copied as text with no check of their form.
            auto order = read_u16(fields[1], i, "order", 1);
            if (!order) return fail(std::move(order.error()));
            auto preference = read_u16(fields[2], i, "preference", 2);
            if (!preference) return fail(std::move(preference.error()));
            r.order = *order;
            r.preference = *preference;
            r.flags = std::string(fields[3]);
            r.service = std::string(fields[4]);
            r.replacement = std::string(fields[5]);
            return locate::DnsRecord(std::move(r));
        }
        case locate::DnsRecordType::Srv: {
            locate::SrvRecord r;
            r.expires = expires;
            auto priority = read_u16(fields[1], i, "priority", 1);
            if (!priority) return fail(std::move(priority.error()));
            auto weight = read_u16(fields[2], i, "weight", 2);
            if (!weight) return fail(std::move(weight.error()));
            auto port = read_u16(fields[3], i, "port", 3);
            if (!port) return fail(std::move(port.error()));
            r.priority = *priority;
            r.weight = *weight;
            r.port = *port;
            r.target = std::string(fields[4]);
            return locate::DnsRecord(std::move(r));
        }
        case locate::DnsRecordType::A:
        case locate::DnsRecordType::Aaaa: {
            auto address = IpAddress::parse(fields[1]);
            if (!address) {
                return fail(refusal(
                    fmt::format("record {} of the answer has no address a DNS record could carry at field 1", i)));
            }
            const bool v4 = type == locate::DnsRecordType::A;
            // Text that parses as an address can still be of the wrong family for the lookup, such
            // as an IPv6 address in an A answer, and is refused here.
            if (address->is_v4() != v4) {
                return fail(refusal(fmt::format("record {} of the answer names {}, and an {} lookup answers with an {} "
                                                "address",
                                                i, fields[1], v4 ? "A" : "AAAA", v4 ? "IPv4" : "IPv6")));
            }
            return locate::DnsRecord(locate::AddressRecord{expires, *address});
        }
    }
    // The cases above all return, so this is reached only with a type outside the four
    // enumerators.
    return fail(refusal("unreachable record type"));
}

}  // namespace

Result<locate::DnsRecordType, ffi::ApiError> read_record_type(std::uint32_t record) {
    if (record < 1 || record > 4) {
        return fail(refusal(fmt::format(
            "record is {}, and a record type is 1 for NAPTR, 2 for SRV, 3 for A or 4 for AAAA", record)));
    }
    // The caller counts from 1 and the enum from 0, so 3 becomes the enumerator with value 2. This
    // ties the enum's order to the numbers named in the message: NAPTR, SRV, A, AAAA.
    return static_cast<locate::DnsRecordType>(record - 1);
}

Result<locate::DnsAnswer, ffi::ApiError> read_dns_answer(locate::DnsRecordType type, std::uint32_t answer,
                                                         std::optional<std::string_view> records, Instant now) {
    switch (answer) {
        case 1: break;
        case 2:
        case 3:
            // The test is whether records were given, not whether they hold text, so an empty
            // string counts as given and is refused.
            if (records) {
                return fail(refusal(fmt::format("answer is {}, which carries no records, and records were given", answer)));
            }
            return answer == 2 ? locate::DnsAnswer::nothing() : locate::DnsAnswer::resolver_failure();
        default:
            return fail(refusal(fmt::format(
                "answer is {}, and an answer is 1 for records, 2 for nothing or 3 for a resolver that failed", answer)));
    }
    // Records that were not given make an answer with an empty list. An empty string is different:
    // it yields one empty piece below, which read_one refuses.
    if (!records) return locate::DnsAnswer::of({});
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = records->find(',', start);
        // The piece after the last comma is kept even when empty, so n commas give n + 1 pieces
        // and a trailing comma makes the answer fail.
        pieces.push_back(records->substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // The limit is applied before the pieces are parsed, so an answer that is too long costs no
    // more than the splitting.
    if (pieces.size() > kMostDnsRecords) {
        return fail(refusal(fmt::format("the answer has {} records, and one carries at most {}", pieces.size(),
                                        kMostDnsRecords)));
    }
    std::vector<locate::DnsRecord> read;
    read.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto one = read_one(type, pieces[i], i, now);
        if (!one) return fail(std::move(one.error()));
        read.push_back(std::move(*one));
    }
    return locate::DnsAnswer::of(std::move(read));
}

// Keeps each record's time-to-live while moving its starting point. With read_at at 100 s, expires
// at 400 s and now at 130 s, the 300 s left are counted from 130 and the record expires at 430 s.
// read_at must be the Instant the answer was read with, or the lifetimes come out wrong.
locate::DnsAnswer rebased(locate::DnsAnswer answer, Instant read_at, Instant now) {
    for (locate::DnsRecord& record : answer.records) {
        // One generic lambda serves each record type because they share a member named expires.
        std::visit(
            [&](auto& r) {
                // A record that had expired before read_at has no valid difference; it gets a
                // lifetime of zero and so expires at now.
                const Duration ttl = r.expires.checked_duration_since(read_at).value_or(Duration::zero());
                r.expires = now.saturating_add(ttl);
            },
            record);
    }
    return answer;
}

}  // namespace brenvo::account
