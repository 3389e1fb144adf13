#include "core/sdp/text.h"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <utility>

#include "core/sdp/payload.h"

namespace brenvo::sdp {

// Each writer builds a line in one buffer and hands it over whole.
WriteResult write_line(TextSink& sink, std::string_view prefix, std::string_view value) {
    std::string text;
    text.reserve(prefix.size() + value.size() + 2);
    text.append(prefix).append(value).append("\r\n");
    return sink.append(text);
}


WriteResult write_origin(const Origin& o, TextSink& sink) {
    return sink.append(fmt::format("o={} {} {} {} {} {}\r\n", o.username, o.session_id, o.session_version,
                                   o.nettype, o.addrtype, o.address));
}

WriteResult write_connection(const Connection& c, TextSink& sink) {
    return sink.append(fmt::format("c={} {} {}\r\n", c.nettype, c.addrtype, c.address));
}

WriteResult write_timing(const Timing& t, TextSink& sink) {
    if (auto r = sink.append(fmt::format("t={} {}\r\n", t.start, t.stop)); !r) return r;
    for (const auto& repeat : t.repeats) {
        if (auto r = write_line(sink, "r=", repeat); !r) return r;
    }
    return {};
}

WriteResult write_key(std::string_view key, TextSink& sink) { return sink.append(key); }

WriteResult write_attribute(const Attribute& a, TextSink& sink) {
    if (!a.value) return write_line(sink, "a=", a.name);
    return sink.append(fmt::format("a={}:{}\r\n", a.name, *a.value));
}

WriteResult write_media_section(const MediaDescription& m, TextSink& sink) {
    std::string head = fmt::format("m={} {}", m.media, m.port);
    if (m.port_count) fmt::format_to(std::back_inserter(head), "/{}", *m.port_count);
    fmt::format_to(std::back_inserter(head), " {}", m.proto);
    for (const auto& f : m.formats) fmt::format_to(std::back_inserter(head), " {}", f);
    head.append("\r\n");
    if (auto r = sink.append(head); !r) return r;
    if (m.information) {
        if (auto r = write_line(sink, "i=", *m.information); !r) return r;
    }
    if (m.connection) {
        if (auto r = write_connection(*m.connection, sink); !r) return r;
    }
    for (const auto& b : m.bandwidths) {
        if (auto r = write_line(sink, "b=", b); !r) return r;
    }
    if (m.key) {
        if (auto r = sink.append("k="); !r) return r;
        if (auto r = write_key(*m.key, sink); !r) return r;
        if (auto r = sink.append("\r\n"); !r) return r;
    }
    for (const auto& a : m.attributes) {
        if (auto r = write_attribute(a, sink); !r) return r;
    }
    return {};
}

std::optional<std::uint64_t> bandwidth_value(std::string_view bandwidth, std::string_view modifier) noexcept {
    const auto colon = bandwidth.find(':');
    if (colon == std::string_view::npos || bandwidth.substr(0, colon) != modifier) return std::nullopt;
    return read_number(bandwidth.substr(colon + 1), std::numeric_limits<std::uint64_t>::max());
}

SdesCrypto new_crypto(std::uint32_t tag, SrtpSuite suite, SdesKeySalt key) {
    SdesCrypto crypto;
    crypto.tag = tag;
    crypto.suite = suite;
    SdesKey inline_key;
    inline_key.key_and_salt = std::move(key.key_and_salt);
    inline_key.key_length = key.key_length;
    crypto.keys.push_back(std::move(inline_key));
    return crypto;
}

std::optional<CryptoAttribute> next_crypto(CryptoCursor& cursor) {
    const std::vector<Attribute>& list = *cursor.attributes;
    while (cursor.position < list.size()) {
        const Attribute& attribute = list[cursor.position++];
        if (attribute.name != "crypto" || !attribute.value) continue;
        if (auto parsed = parse_crypto(*attribute.value)) return parsed;
    }
    return std::nullopt;
}

std::optional<TelephoneEventMatch> next_telephone_event(TelephoneEventCursor& cursor) {
    const std::vector<PayloadPair>& pairs = *cursor.pairs;
    while (cursor.position < pairs.size()) {
        const PayloadPair pair = pairs[cursor.position++];
        const auto rtpmap = rtpmap_or_static(*cursor.second, *cursor.first, pair.second);
        if (rtpmap && name_eq(rtpmap->encoding, "telephone-event")) {
            return TelephoneEventMatch{pair.first, pair.second, rtpmap->clock_rate};
        }
    }
    return std::nullopt;
}

bool crypto_key_eq(const SdesKeySalt& a, const SdesKeySalt& b) noexcept {
    if (a.key_length != b.key_length) return false;
    // ct_equal checks the lengths first and then folds every byte.
    return ct_equal(a.key_and_salt.view(), b.key_and_salt.view());
}

}  // namespace brenvo::sdp
