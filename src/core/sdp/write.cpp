#include "core/sdp/write.h"

#include <string_view>

namespace brenvo::sdp {


WriteResult write_session(const SessionDescription& d, TextSink& sink) {
#define BRENVO_SDP_TRY(expr)        \
    do {                            \
        if (auto r_ = (expr); !r_) return r_; \
    } while (false)
    BRENVO_SDP_TRY(sink.append("v=0\r\n"));
    BRENVO_SDP_TRY(write_origin(d.origin, sink));
    BRENVO_SDP_TRY(write_line(sink, "s=", d.session_name));
    if (d.information) BRENVO_SDP_TRY(write_line(sink, "i=", *d.information));
    if (d.uri) BRENVO_SDP_TRY(write_line(sink, "u=", *d.uri));
    for (const auto& e : d.emails) BRENVO_SDP_TRY(write_line(sink, "e=", e));
    for (const auto& p : d.phones) BRENVO_SDP_TRY(write_line(sink, "p=", p));
    if (d.connection) BRENVO_SDP_TRY(write_connection(*d.connection, sink));
    for (const auto& b : d.bandwidths) BRENVO_SDP_TRY(write_line(sink, "b=", b));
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
    StringSink sink(out);
    (void)write_session(description, sink);  // a string sink does not fail
    return out;
}

}  // namespace brenvo::sdp
