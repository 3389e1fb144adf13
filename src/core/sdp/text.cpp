/*
 * Formats SDP records as text lines and picks a few values back out of stored ones. A line writer
 * takes a string from begin_line(), appends its parts and returns what end_line() reports; a
 * writer of several lines stops at the first that fails and passes that error up. The two cursor
 * functions keep their place in an object the caller holds, so repeated calls go through a list
 * once, from front to back.
 */
#include "core/sdp/text.h"

#include <charconv>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "core/sdp/payload.h"

namespace brenvo::sdp {

// Each writer builds its line where the sink says and ends it once, so a sink
// that is not a string still gets whole lines.
WriteResult write_line(TextSink& sink, std::string_view prefix, std::string_view value) {
    sink.begin_line().append(prefix).append(value).append("\r\n");
    return sink.end_line();
}

WriteResult write_origin(const Origin& o, TextSink& sink) {
    // With a string sink this is the whole output so far, not an empty line, so a writer may only
    // append to it; assigning or clearing would lose the earlier lines.
    std::string& out = sink.begin_line();
    out.append("o=").append(o.username).append(" ");
    ascii::append_decimal(out, o.session_id);
    out += ' ';
    ascii::append_decimal(out, o.session_version);
    out.append(" ").append(o.nettype).append(" ").append(o.addrtype).append(" ").append(o.address);
    out.append("\r\n");
    return sink.end_line();
}

WriteResult write_connection(const Connection& c, TextSink& sink) {
    sink.begin_line().append("c=").append(c.nettype).append(" ").append(c.addrtype).append(" ").append(c.address)
        .append("\r\n");
    return sink.end_line();
}

WriteResult write_timing(const Timing& t, TextSink& sink) {
    std::string& out = sink.begin_line();
    out.append("t=");
    ascii::append_decimal(out, t.start);
    out += ' ';
    ascii::append_decimal(out, t.stop);
    out.append("\r\n");
    // The t= line must be ended before the repeats, since write_line() calls begin_line(), which
    // clears the buffer a non-string sink keeps.
    if (auto r = sink.end_line(); !r) return r;
    for (const auto& repeat : t.repeats) {
        if (auto r = write_line(sink, "r=", repeat); !r) return r;
    }
    return {};
}

// This goes straight to append(), past the line buffer, so on a sink that buffers it must not be
// called between begin_line() and end_line(): the key would come out ahead of the open line.
WriteResult write_key(std::string_view key, TextSink& sink) { return sink.append(key); }

WriteResult write_attribute(const Attribute& a, TextSink& sink) {
    std::string& out = sink.begin_line();
    out.append("a=").append(a.name);
    // No value means no colon, as in "a=recvonly"; a value that is present but empty still gets
    // one.
    if (a.value) out.append(":").append(*a.value);
    out.append("\r\n");
    return sink.end_line();
}

WriteResult write_media_section(const MediaDescription& m, TextSink& sink) {
    std::string& head = sink.begin_line();
    head.append("m=").append(m.media).append(" ");
    ascii::append_decimal(head, m.port);
    if (m.port_count) {
        head += '/';
        ascii::append_decimal(head, *m.port_count);
    }
    head.append(" ").append(m.proto);
    // Each format brings its own leading blank, so an empty list leaves no blank at the end of the
    // line.
    for (const auto& f : m.formats) head.append(" ").append(f);
    head.append("\r\n");
    if (auto r = sink.end_line(); !r) return r;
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
        if (auto r = write_line(sink, "k=", *m.key); !r) return r;
    }
    for (const auto& a : m.attributes) {
        if (auto r = write_attribute(a, sink); !r) return r;
    }
    return {};
}

std::optional<std::uint64_t> bandwidth_value(std::string_view bandwidth, std::string_view modifier) noexcept {
    // The split is at the first colon and the modifier is compared with letter case: "RS:800"
    // gives 800 for "RS" and none for "rs".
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
        // The position moves on before the checks, so neither a skipped nor a returned attribute
        // is seen again, and a value that does not parse is passed over without ending the walk.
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
            // A pair {101, 96} whose 96 is telephone-event at 8000 gives {101, 96, 8000}; the
            // clock rate comes from the mapping found for the second number.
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
