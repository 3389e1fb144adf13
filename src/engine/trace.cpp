// SIP trace lines: at level 5 every message the stack sends or receives is
// written whole with target "sip", redacted by the diagnostic-trace switch
// (the sink does the redaction, on the whole message rather than free text).

#include "engine/engine.h"

namespace brenvo::engine {

void sip_trace_line(diag::LogSink* sink, bool sent, const std::optional<SocketAddress>& peer, ByteView message,
                    Instant now) {
    if (sink == nullptr) {
        return;
    }
    sink->write_sip_trace(now, sent ? diag::TraceDirection::Sent : diag::TraceDirection::Received, peer, message);
}

void trace_sip(Engine& engine, bool sent, const std::optional<SocketAddress>& peer, ByteView message, Instant now) {
    sip_trace_line(engine.log_sink.get(), sent, peer, message, now);
}

void trace_sip_stream(Engine& engine, bool sent, ByteView message, Instant now) {
    sip_trace_line(engine.log_sink.get(), sent, std::nullopt, message, now);
}

}  // namespace brenvo::engine
