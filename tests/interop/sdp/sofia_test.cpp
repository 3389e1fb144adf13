// sofia-sip as a second, independent SDP stack: its table of well-known RTP
// payload types against our static payload table, and its strict SDP parser
// on every body we write.
#include <gtest/gtest.h>

#include <string>

#include "bodies.h"
#include "core/sdp/model.h"
#include "core/sdp/parse.h"
#include "core/sdp/payload.h"

#if BRENVO_HAVE_SOFIA
#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>
#endif

namespace brenvo::sdp {
namespace {

TEST(SdpSofia, StaticPayloadTableAgrees) {
#if BRENVO_HAVE_SOFIA
    for (unsigned pt = 0; pt < 128; ++pt) {
        SCOPED_TRACE(pt);
        const sdp_rtpmap_t* theirs = sdp_rtpmap_well_known[pt];
        const auto ours = static_payload(static_cast<std::uint8_t>(pt));
        // sofia keeps three RFC 1890 assignments that RFC 3551 withdrew
        // (Table 4 lists 1, 2 and 19 as reserved).
        if (pt == 1 || pt == 2 || pt == 19) {
            EXPECT_NE(theirs, nullptr);
            EXPECT_FALSE(ours.has_value());
            continue;
        }
        ASSERT_EQ(theirs != nullptr, ours.has_value());
        if (!theirs) continue;
        EXPECT_EQ(ours->encoding, theirs->rm_encoding);
        EXPECT_EQ(ours->clock_rate, theirs->rm_rate);
        EXPECT_EQ(ours->params.has_value(), theirs->rm_params != nullptr);
        if (theirs->rm_params) {
            EXPECT_EQ(*ours->params, theirs->rm_params);
        }
    }
#else
    GTEST_SKIP() << "sofia-sip-ua is not installed";
#endif
}

TEST(SdpSofia, StrictParserReadsOurBodies) {
#if BRENVO_HAVE_SOFIA
    su_home_t* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
    ASSERT_NE(home, nullptr);
    const auto bodies = interop::our_bodies();
    ASSERT_GE(bodies.size(), 30u);
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.name);
        sdp_parser_t* parser = sdp_parse(home, body.text.data(), static_cast<issize_t>(body.text.size()), sdp_f_strict);
        ASSERT_NE(parser, nullptr);
        const char* error = sdp_parsing_error(parser);
        EXPECT_EQ(error, nullptr) << error << "\n" << body.text;
        const sdp_session_t* session = sdp_session(parser);
        ASSERT_NE(session, nullptr);
        const auto ours = parse_default(as_bytes(body.text));
        ASSERT_TRUE(ours);
        std::size_t i = 0;
        for (const sdp_media_t* m = session->sdp_media; m; m = m->m_next, ++i) {
            ASSERT_LT(i, ours->media.size());
            EXPECT_EQ(m->m_port, ours->media[i].port);
            if (m->m_proto_name) {
                // sofia writes the names of the protocols it knows in its own case.
                EXPECT_TRUE(name_eq(m->m_proto_name, ours->media[i].proto)) << m->m_proto_name;
            }
        }
        EXPECT_EQ(i, ours->media.size());
        sdp_parser_free(parser);
    }
    su_home_unref(home);
#else
    GTEST_SKIP() << "sofia-sip-ua is not installed";
#endif
}

}  // namespace
}  // namespace brenvo::sdp
