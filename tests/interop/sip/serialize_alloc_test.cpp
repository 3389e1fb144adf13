// The serializer's allocations, counted by replacing the global operator new in
// this binary: writing into a caller's buffer allocates nothing, and a full
// write allocates the same number of times whatever the number of headers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/message/serialize.h"

#include "../../allocation_counter.h"

namespace brenvo::builder {
namespace {

using Tag = HeaderName::Tag;

OutgoingRequest request_with(std::size_t extra) {
    const Method invite{Method::Tag::Invite, {}};
    OutgoingRequest r;
    r.method = invite;
    r.request_uri = "sip:bob@example.com";
    r.headers = {OutgoingHeader::text(Tag::Via, "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1"),
                 OutgoingHeader::number(Tag::MaxForwards, 70),
                 {Tag::From, TextWithTagValue{BorrowedOrOwned(std::string_view("<sip:a@example.com>")), "t1"}},
                 OutgoingHeader::text(Tag::To, "<sip:b@example.com>"),
                 OutgoingHeader::text(Tag::CallId, "c1@example.com"),
                 OutgoingHeader::cseq(1, invite)};
    for (std::size_t i = 0; i < extra; ++i) {
        r.headers.push_back(OutgoingHeader::text(HeaderName::extension_named("X-Folded"), "a\r\n b"));
        r.headers.push_back(OutgoingHeader::number(Tag::Expires, 3600));
    }
    r.content_type = "application/sdp";
    r.body = as_bytes("v=0\r\n");
    return r;
}

TEST(SerializeAllocations, IntoACallersBufferNothing) {
    const auto request = request_with(30);
    std::string buffer;
    ASSERT_TRUE(serialize_request(request, buffer).has_value());  // grows once to its size
    const std::size_t before = allocations.load();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(serialize_request(request, buffer).has_value());
    EXPECT_EQ(allocations.load(), before);
}

TEST(SerializeAllocations, AWholeWriteDoesNotGrowWithTheHeaders) {
    const auto count = [](std::size_t extra) {
        auto request = request_with(extra);
        // Warm the per-thread parse-back scratch, then count one write.
        ASSERT_TRUE(write_request(request).has_value());
        std::string sized;
        ASSERT_TRUE(serialize_request(request, sized).has_value());
        const std::size_t before = allocations.load();
        auto m = write_request(std::move(request));
        const std::size_t used = allocations.load() - before;
        ASSERT_TRUE(m.has_value());
        // The output buffer, its doublings past 512 bytes, and the shared copy
        // the message keeps: one block for both records, the bytes and the span table.
        std::size_t growths = 0;
        for (std::size_t capacity = 512; capacity < sized.size(); capacity *= 2) ++growths;
        EXPECT_EQ(used, 1 + growths + 3) << extra << " extra headers, " << sized.size() << " bytes";
    };
    count(0);
    count(20);
    count(40);
}

}  // namespace
}  // namespace brenvo::builder
