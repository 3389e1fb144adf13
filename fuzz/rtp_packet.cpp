// Arbitrary datagrams through the RTP header reader. What it accepts must write back
// to a packet that reads the same, byte for byte when the input carried no padding,
// and the telephone-event reader must cope with any payload.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/telephone_event.h"
#include "rtp/wire.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool same(brenvo::ByteView a, brenvo::ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo;
    const ByteView input(data, size);
    (void)rtp::is_rtcp(input);
    auto h = rtp::parse_header(input);
    if (!h) return 0;

    std::vector<std::uint8_t> out(rtp::header_length(*h));
    auto n = rtp::write_header(*h, out);
    check(n.has_value() && *n == out.size());
    if ((data[0] & 0x20u) == 0) check(same(out, input));

    auto back = rtp::parse_header(out);
    check(back.has_value());
    check(back->marker == h->marker && back->payload_type == h->payload_type && back->sequence == h->sequence &&
          back->timestamp == h->timestamp && back->ssrc == h->ssrc);
    check(same(back->csrcs.raw(), h->csrcs.raw()) && same(back->payload, h->payload));
    check(back->extension.has_value() == h->extension.has_value());
    if (h->extension) {
        check(back->extension->profile == h->extension->profile && same(back->extension->data, h->extension->data));
    }

    rtp::TelephoneEventReceiver receiver;
    receiver.payload_type = h->payload_type;
    for (int i = 0; i < 2; ++i) {
        const auto outcome = rtp::receive_telephone_event(receiver, *h);
        if (const auto* malformed = std::get_if<rtp::EventMalformed>(&outcome)) {
            check(malformed->length == h->payload.size() && h->payload.size() < 4);
        }
    }
    (void)rtp::take_dtmf_digit(receiver);
    return 0;
}
