// Writing text forms that every offer, answer and request carries: one
// session description as an engine offers it (G.711, telephone-event, SDES),
// into a string and into a sink that is not a string; a socket address; and
// the host of a SIP URI.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "base/ip.h"
#include "core/message/uri.h"
#include "core/sdp/parse.h"
#include "core/sdp/write.h"

namespace {

using namespace brenvo;

constexpr std::string_view kOffer =
    "v=0\r\n"
    "o=- 3894710212 1 IN IP4 192.0.2.1\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.1\r\n"
    "t=0 0\r\n"
    "m=audio 40000 RTP/SAVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVV\r\n"
    "a=sendrecv\r\n";

sdp::SessionDescription offer() { return *sdp::parse_default(as_bytes(kOffer)); }

void SdpToText(benchmark::State& state) {
    const auto d = offer();
    for (auto _ : state) {
        auto text = sdp::to_text(d);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(SdpToText);

// A sink that is not a string: lines reach it through the virtual call.
class CountingSink final : public sdp::TextSink {
public:
    sdp::WriteResult append(std::string_view text) override {
        bytes += text.size();
        return {};
    }
    std::size_t bytes = 0;
};

void SdpWriteToOtherSink(benchmark::State& state) {
    const auto d = offer();
    CountingSink sink;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sdp::write_session(d, sink));
    }
    benchmark::DoNotOptimize(sink.bytes);
}
BENCHMARK(SdpWriteToOtherSink);

void SocketAddressV4Text(benchmark::State& state) {
    const auto a = *SocketAddress::parse("198.51.100.254:5060");
    for (auto _ : state) {
        auto text = a.to_string();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(SocketAddressV4Text);

void UriV4HostText(benchmark::State& state) {
    uri::UriHost host;
    host.kind = uri::UriHost::Kind::Ipv4;
    host.octets[0] = 203;
    host.octets[1] = 0;
    host.octets[2] = 113;
    host.octets[3] = 77;
    for (auto _ : state) {
        auto text = uri::host_text(host);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(UriV4HostText);

}  // namespace
