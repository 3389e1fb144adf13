/*
 * Writes a session description in a fixed line order through the single-line writers, and works
 * out beforehand how much room the text can take. to_text() reserves that bound and then runs
 * write_session() over a sink that appends to the same string. The bound functions mirror the
 * writers field by field, so a change to what a writer emits needs a matching change here.
 */
#include "core/sdp/write.h"

#include <string_view>

namespace brenvo::sdp {

namespace {

// A line's "x=" and its CR LF.
constexpr std::size_t kLineFrame = 4;
// The digits of the largest 64-bit number, and of the largest 16-bit one.
constexpr std::size_t kNumber64 = 20;
constexpr std::size_t kNumber16 = 5;

std::size_t line_bound(std::string_view value) noexcept { return kLineFrame + value.size(); }

std::size_t optional_line_bound(const std::optional<std::string>& value) noexcept {
    return value ? line_bound(*value) : 0;
}

std::size_t lines_bound(const std::vector<std::string>& values) noexcept {
    std::size_t n = 0;
    for (const auto& v : values) n += line_bound(v);
    return n;
}

std::size_t connection_bound(const std::optional<Connection>& c) noexcept {
    // The 2 stands for the blanks between the three fields.
    return c ? kLineFrame + 2 + c->nettype.size() + c->addrtype.size() + c->address.size() : 0;
}

std::size_t attributes_bound(const std::vector<Attribute>& attributes) noexcept {
    std::size_t n = 0;
    // The extra 1 is the colon, counted for an empty value too, just as write_attribute() writes
    // it.
    for (const auto& a : attributes) n += kLineFrame + a.name.size() + (a.value ? 1 + a.value->size() : 0);
    return n;
}

// The slash and count are reckoned in even without a port count. For "m=audio 9 RTP/AVP 0" that is
// ten bytes too many: four unused port digits, the slash and five count digits.
std::size_t media_bound(const MediaDescription& m) noexcept {
    // "m=media port/count proto" and a blank before each format.
    std::size_t n = kLineFrame + m.media.size() + 1 + kNumber16 + 1 + kNumber16 + 1 + m.proto.size();
    for (const auto& f : m.formats) n += 1 + f.size();
    return n + optional_line_bound(m.information) + connection_bound(m.connection) + lines_bound(m.bandwidths) +
           optional_line_bound(m.key) + attributes_bound(m.attributes);
}

}  // namespace

std::size_t text_size_bound(const SessionDescription& d) noexcept {
    const Origin& o = d.origin;
    // The first term is the v= line; the rest is the o= line, with five blanks between its six
    // fields.
    std::size_t n = line_bound("0") + kLineFrame + o.username.size() + 1 + kNumber64 + 1 + kNumber64 + 1 +
                    o.nettype.size() + 1 + o.addrtype.size() + 1 + o.address.size();
    n += line_bound(d.session_name) + optional_line_bound(d.information) + optional_line_bound(d.uri);
    n += lines_bound(d.emails) + lines_bound(d.phones) + connection_bound(d.connection) + lines_bound(d.bandwidths);
    // For "t=0 0" this counts 4 + 20 + 1 + 20 = 45 bytes where 7 are written.
    for (const auto& t : d.timings) n += kLineFrame + kNumber64 + 1 + kNumber64 + lines_bound(t.repeats);
    n += optional_line_bound(d.time_zones) + optional_line_bound(d.key) + attributes_bound(d.attributes);
    for (const auto& m : d.media) n += media_bound(m);
    return n;
}

WriteResult write_session(const SessionDescription& d, TextSink& sink) {
// The return leaves write_session() itself, handing the sink's error to the caller. The do/while
// wrapper makes the macro a single statement, so it can be the body of an if or for without
// braces.
#define BRENVO_SDP_TRY(expr)        \
    do {                            \
        if (auto r_ = (expr); !r_) return r_; \
    } while (false)
    BRENVO_SDP_TRY(write_line(sink, "v=", "0"));
    BRENVO_SDP_TRY(write_origin(d.origin, sink));
    BRENVO_SDP_TRY(write_line(sink, "s=", d.session_name));
    if (d.information) BRENVO_SDP_TRY(write_line(sink, "i=", *d.information));
    if (d.uri) BRENVO_SDP_TRY(write_line(sink, "u=", *d.uri));
    for (const auto& e : d.emails) BRENVO_SDP_TRY(write_line(sink, "e=", e));
    for (const auto& p : d.phones) BRENVO_SDP_TRY(write_line(sink, "p=", p));
    if (d.connection) BRENVO_SDP_TRY(write_connection(*d.connection, sink));
    for (const auto& b : d.bandwidths) BRENVO_SDP_TRY(write_line(sink, "b=", b));
    // write_timing() puts the r= lines directly under their own t= line, so each repeat stays with
    // its timing when there are several.
    for (const auto& t : d.timings) BRENVO_SDP_TRY(write_timing(t, sink));
    if (d.time_zones) BRENVO_SDP_TRY(write_line(sink, "z=", *d.time_zones));
    if (d.key) BRENVO_SDP_TRY(write_line(sink, "k=", *d.key));
    for (const auto& a : d.attributes) BRENVO_SDP_TRY(write_attribute(a, sink));
    for (const auto& m : d.media) BRENVO_SDP_TRY(write_media_section(m, sink));
#undef BRENVO_SDP_TRY
    return {};
}

std::string to_text(const SessionDescription& description) {
    std::string out;
    out.reserve(text_size_bound(description));
    // The sink keeps a reference to out, so out has to be declared before it and stay in place
    // while it is written.
    StringSink sink(out);
    (void)write_session(description, sink);  // a string sink does not fail
    return out;
}

}  // namespace brenvo::sdp
