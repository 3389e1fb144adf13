/*
 * Cuts a received byte stream into messages. stream_append drops bytes still owed by a skipped
 * message, discards what was consumed and adds the new chunk; stream_next then counts keep-alives,
 * looks for a header end and hands the bytes to the parser. When parsing fails, measure works out
 * the message's size from its header lines alone, so that it can be waited for or skipped. All
 * state sits in StreamBuffer: consumed and scan are offsets into buffer, so both must be adjusted
 * whenever its front is erased.
 */
#include "core/message/framing.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/message/header_name.h"

namespace brenvo::message {
namespace {

constexpr std::uint64_t kNotFound = ~std::uint64_t{0};

std::uint64_t find_seq(const std::vector<std::uint8_t>& buf, std::uint64_t from, std::string_view seq) {
    if (from >= buf.size()) return kNotFound;
    const auto* begin = buf.data() + from;
    const auto* end = buf.data() + buf.size();
    const auto* hit = std::search(begin, end, seq.begin(), seq.end(),
                                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    // The offset counts from the start of the buffer, not from `from`, so callers can store it in
    // scan or compare it with consumed.
    return hit == end ? kNotFound : static_cast<std::uint64_t>(hit - buf.data());
}

// The end of a header block: CR LF CR LF first, LF LF only when there is none.
// Starts 3 bytes early for a terminator split between chunks, never before
// the message start.
std::uint64_t find_header_end(const StreamBuffer& s) {
    const std::uint64_t later = std::max(s.scan, s.consumed);
    const std::uint64_t from = std::max(s.consumed, later >= 3 ? later - 3 : 0);
    const std::uint64_t p = find_seq(s.buffer, from, "\r\n\r\n");
    return p != kNotFound ? p : find_seq(s.buffer, from, "\n\n");
}

std::uint64_t buffered(const StreamBuffer& s) { return s.buffer.size() - s.consumed; }

struct Extent {
    std::uint64_t header_len;  // up to and including the empty line's LF
    std::uint64_t total;
};

// Learns the extent of a message that did not parse from its Content-Length,
// passing over anything else. Relative to the message start.
std::variant<Extent, StreamNeedMore, StreamFatal> measure(const StreamBuffer& s) {
    const std::uint8_t* data = s.buffer.data() + s.consumed;
    const std::uint64_t n = buffered(s);
    const auto line_end = [&](std::uint64_t from) -> std::uint64_t {
        const void* hit = from < n ? std::memchr(data + from, '\n', n - from) : nullptr;
        return hit ? static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - data) : kNotFound;
    };
    const auto content_end = [&](std::uint64_t from, std::uint64_t lf) {
        return (lf > from && data[lf - 1] == '\r') ? lf - 1 : lf;
    };
    const auto text = [&](std::uint64_t b, std::uint64_t e) {
        return std::string_view(reinterpret_cast<const char*>(data) + b, e - b);
    };

    std::uint64_t lf = line_end(0);
    if (lf == kNotFound) return StreamNeedMore{};
    std::uint64_t pos = lf + 1;
    std::optional<std::uint32_t> length;
    for (;;) {
        lf = line_end(pos);
        if (lf == kNotFound) return StreamNeedMore{};
        const std::uint64_t end = content_end(pos, lf);
        // An empty line ends the header block. pos then stands on the first body byte, which makes
        // it the header length.
        if (end == pos) {
            pos = lf + 1;
            break;
        }
        const std::uint64_t start = pos;
        std::uint64_t value_end = end;
        pos = lf + 1;
        // A following line that starts with a blank continues this header, so the value runs on to
        // that line's end. The name is still looked for in the first line only.
        while (pos < n && (data[pos] == ' ' || data[pos] == '\t')) {
            lf = line_end(pos);
            if (lf == kNotFound) return StreamNeedMore{};
            value_end = content_end(pos, lf);
            pos = lf + 1;
        }
        const std::string_view line = text(start, end);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && std::string_view(" \t\n\f\r").find(name.back()) != std::string_view::npos) {
            name.remove_suffix(1);
        }
        if (name.empty() || !header::is_token(name) || !is_content_length_name(name)) continue;
        const auto value = parse_decimal_u32(header::trim_lws(text(start + colon + 1, value_end)));
        const auto at = static_cast<std::uint32_t>(std::min<std::uint64_t>(start, 0xFFFFFFFFu));
        if (!value) return StreamFatal{ParseError::bad_header_line(at)};
        // Repeating the same length is accepted. Two different lengths leave no single message
        // end, so the stream cannot go on.
        if (length && *length != *value) return StreamFatal{ParseError::conflicting_content_length(*length, *value)};
        length = value;
    }
    if (!length) return StreamFatal{ParseError::missing_content_length()};
    // A 300-byte header block with a length of 142 gives a total of 442. The sum is 64-bit, so a
    // 32-bit length cannot overflow it.
    return Extent{pos, pos + *length};
}

}  // namespace

Result<void, ParseError> stream_append(StreamBuffer& s, ByteView chunk) {
    // owed is non-zero only after a skip that used up the whole buffer, so the first bytes to
    // arrive belong to the skipped message and must go before anything is stored.
    const std::uint64_t drop = std::min<std::uint64_t>(s.owed, chunk.size());
    chunk = chunk.subspan(static_cast<std::size_t>(drop));
    s.owed -= drop;
    // Consumed bytes are erased here and not in stream_next, because the items it returns still
    // point into the buffer.
    if (s.consumed > 0) {
        s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(s.consumed));
        s.scan = s.scan > s.consumed ? s.scan - s.consumed : 0;
        s.consumed = 0;
    }
    s.buffer.insert(s.buffer.end(), chunk.begin(), chunk.end());
    const std::uint64_t max = s.limits.max_message_bytes;
    if (buffered(s) <= max) return {};
    const std::uint64_t p = find_header_end(s);
    if (p == kNotFound) {
        s.scan = s.buffer.size();
        return fail(ParseError::message_too_large(s.limits.max_message_bytes));
    }
    s.scan = p;
    // A buffer above the limit is accepted while the header end starts inside the limit. With a
    // limit of 1000 and 1500 bytes held, an end at 400 passes and one at 1000 is refused.
    if (p - s.consumed < max) return {};
    return fail(ParseError::message_too_large(s.limits.max_message_bytes));
}

StreamItem stream_next(StreamBuffer& s, bool strict_line_ends) {
    // Keep-alives: a double CRLF is a ping, a single one a pong. The pongs owed
    // for our own pings come first; a CRLF taken as one cannot join the next
    // into a ping.
    std::uint64_t k = 0;
    while (buffered(s) >= 2 && s.buffer[s.consumed] == '\r' && s.buffer[s.consumed + 1] == '\n') {
        s.consumed += 2;
        if (s.pongs_awaited > 0) {
            --s.pongs_awaited;
            ++s.pongs;
            s.lone_crlf = false;
            continue;
        }
        ++k;
    }
    // A lone CRLF left by an earlier call joins this run. Three new ones after it make four, hence
    // two pings; three without it make one ping and one pong.
    const std::uint64_t n = k + (s.lone_crlf ? 1 : 0);
    s.pings += static_cast<std::uint32_t>(n / 2);
    if (n % 2 == 0) {
        s.lone_crlf = false;
    } else {
        // With lone_crlf already set, the odd CRLF was counted by an earlier call, so calling
        // again without new bytes adds no second pong.
        if (!s.lone_crlf) ++s.pongs;
        // The CRLF can still become half of a ping only if nothing follows it yet or the next byte
        // may begin another CRLF.
        s.lone_crlf = buffered(s) == 0 || s.buffer[s.consumed] == '\r';
    }
    s.scan = std::max(s.scan, s.consumed);

    const std::uint64_t max = s.limits.max_message_bytes;
    // The header end and the size are known from an earlier call, so nothing is searched or parsed
    // until the whole message is buffered.
    if (s.mode == 1) {
        if (buffered(s) < s.awaited_total) return StreamNeedMore{};
    } else {
        const std::uint64_t p = find_header_end(s);
        if (p == kNotFound) {
            // Everything held has been searched; the next call resumes just before this point and
            // not at the message start.
            s.scan = s.buffer.size();
            if (buffered(s) > max) return StreamFatal{ParseError::message_too_large(s.limits.max_message_bytes)};
            return StreamNeedMore{};
        }
        s.scan = p;
    }

    const ByteView input(s.buffer.data() + s.consumed, static_cast<std::size_t>(std::min(buffered(s), max)));
    auto parsed = parse_with_limits(input, s.spans, strict_line_ends, s.limits);
    if (parsed) {
        // Without a Content-Length nothing on a stream says where the body stops, so even a
        // message that parses ends the framing.
        if (count_headers(*parsed, HeaderName::Tag::ContentLength) == 0) {
            return StreamFatal{ParseError::missing_content_length()};
        }
        s.consumed += parsed->body_end();
        s.scan = s.consumed;
        s.mode = 0;
        return StreamMessage{*parsed};
    }

    auto measured = measure(s);
    if (auto* more = std::get_if<StreamNeedMore>(&measured)) return *more;
    if (auto* fatal = std::get_if<StreamFatal>(&measured)) return *fatal;
    const Extent extent = std::get<Extent>(measured);
    ParseError error = parsed.error();
    // A message over the limit is skipped at once and not waited for, so it never has to fit in
    // the buffer.
    if (extent.total > max) {
        error = ParseError::message_too_large(s.limits.max_message_bytes);
    } else if (buffered(s) < extent.total) {
        s.mode = 1;
        s.awaited_total = extent.total;
        return StreamNeedMore{};
    }
    const ByteView header_block(s.buffer.data() + s.consumed, static_cast<std::size_t>(extent.header_len));
    // With 1200 bytes buffered of a 5000-byte message, 1200 are consumed now and 3800 become owed,
    // for stream_append to drop. header_block always lies within the buffered part, since measure
    // has read up to the empty line.
    const std::uint64_t take = std::min(extent.total, buffered(s));
    s.consumed += take;
    s.owed = extent.total - take;
    s.scan = s.consumed;
    s.mode = 0;
    return StreamSkipped{header_block, extent.total, error};
}

}  // namespace brenvo::message
