// The WebSocket layer fed a server's bytes: a connection is bound, and the
// input is the handshake answer followed by frames, split into chunks drawn
// from a hash of the input. The text "{ACCEPT}" in the input stands for the
// Sec-WebSocket-Accept the key calls for, so seeds reach the frame reader.
// Checks: the reader gives the same items whether fed whole or in chunks, the
// layer never keeps more than its bounds, and an ended connection is reported
// once with an end text.
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "ua/websocket/connection.h"
#include "ua/websocket/frame.h"
#include "ua/websocket/handshake.h"

namespace {

using namespace brenvo;

void check(bool ok) {
    if (!ok) std::abort();
}

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
    return h;
}

struct Chunks {
    std::uint64_t state;
    std::size_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return 1 + static_cast<std::size_t>(state >> 8) % 97;
    }
};

// Every item the reader gives for the bytes, and whether it ended in an error.
std::vector<std::string> read_items(const std::uint8_t* data, std::size_t size, std::uint64_t seed) {
    websocket::FrameReader reader;
    std::vector<std::string> out;
    Chunks chunks{seed | 1};
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = seed == 0 ? size : std::min(chunks.next(), size - at);
        reader.feed(ByteView(data + at, n));
        at += n;
        for (;;) {
            auto r = reader.next();
            if (!r) {
                out.push_back("error " + r.error().message());
                check(reader.buffered() == 0);
                return out;
            }
            if (!*r) break;
            std::string item = std::to_string((*r)->index()) + ":";
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, websocket::CloseFrame>) {
                        item += std::to_string(v.code.value_or(0)) + v.reason;
                    } else {
                        check(v.payload.size() <= websocket::kMaxMessageBytes);
                        item.append(v.payload.begin(), v.payload.end());
                    }
                },
                **r);
            out.push_back(std::move(item));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t seed = fnv1a(data, size);
    check(read_items(data, size, 0) == read_items(data, size, seed));

    endpoint::Identifier entropy;
    std::iota(entropy.begin(), entropy.end(), std::uint8_t{1});
    auto ep = endpoint::Endpoint::create(endpoint::EndpointConfig{}, entropy);
    check(ep.has_value());
    websocket::Layer layer;
    const SocketAddress server = *SocketAddress::parse("198.51.100.7:443");
    const SocketAddress local = *SocketAddress::parse("192.0.2.1:50000");
    Instant now = Instant::from_millis(1000);
    layer.on_input(ua::input::Bound{1, transport::Protocol::Wss, local, server}, now, *ep, {});
    const auto request = layer.pop_frame();
    check(request.has_value());
    const std::string text(request->text());
    const std::size_t k = text.find("Sec-WebSocket-Key: ") + 19;
    const std::string accept = websocket::accept_for_key(text.substr(k, 24));

    std::string input(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = input.find("{ACCEPT}"); at != std::string::npos; at = input.find("{ACCEPT}", at)) {
        input.replace(at, 8, accept);
        at += accept.size();
    }
    Chunks chunks{seed | 1};
    std::size_t ends = 0;
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t n = std::min(chunks.next(), input.size() - at);
        layer.on_input(ua::input::Stream{1, as_bytes(std::string_view(input).substr(at, n))}, now, *ep, {});
        at += n;
        now = now.saturating_add(Duration::from_millis(700));
        layer.on_timer(now);
        while (layer.pop_frame()) {
        }
        while (auto d = layer.pop_delivery()) {
            if (std::holds_alternative<websocket::delivered::Ended>(*d)) ++ends;
        }
        if (const auto* c = layer.connection(1)) check(c->answer_buffer.size() <= websocket::kMaxAnswerHead + 97);
    }
    check(ends <= 1);
    if (ends == 1) check(layer.connection(1) == nullptr && layer.last_end(1) != nullptr);
    return 0;
}
