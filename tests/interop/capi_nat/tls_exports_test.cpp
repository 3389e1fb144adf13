// A stack whose TURN server is reached over TLS (turn_transport 3) against
// coturn's TLS listener: the application opens the TLS connection the stream
// event asks for (OpenSSL, the server's certificate checked) and carries only
// plaintext through brenvo_stack_poll_stun and brenvo_stack_turn_receive.

#include <gtest/gtest.h>

#include <string>

#include "nat_app.h"

namespace {

using namespace brenvo::test::capi_nat;
using brenvo::test::coturn::TlsCoturn;

struct TlsCase {
    const char* what;
    bool right_password;
};

class CapiNatTls : public ::testing::TestWithParam<TlsCase> {};

// The stream is asked for as TLS toward the server named; with the right
// password the relay is allocated on 127.0.0.1, with a wrong one it fails with
// coturn's 401; either way every byte crossed the application's TLS connection.
TEST_P(CapiNatTls, RelayOutcomeOverTheApplicationsTlsConnection) {
    if (std::string(BRENVO_TURNSERVER).empty()) GTEST_SKIP() << "turnserver (coturn) is not installed";
    const TlsCase& c = GetParam();
    TlsCoturn coturn(BRENVO_TURNSERVER);
    ASSERT_TRUE(coturn.ready()) << coturn.why() << "\n" << coturn.log();
    NatApp app(coturn.tls_address(),
               c.right_password ? brenvo::test::coturn::kPassword : std::string("not-the-password"),
               BRENVO_TRANSPORT_TLS);
    ASSERT_TRUE(app.created());
    app.use_tls(coturn.certificate());
    const std::string media = app.add_media();
    ASSERT_FALSE(media.empty());
    ASSERT_TRUE(app.run_until([&] { return app.find(BRENVO_EVENT_KIND_NAT_RELAY, media) != nullptr; }))
        << c.what << ": no relay outcome; log in " << coturn.log_path();
    const NatSeen* stream = app.find(BRENVO_EVENT_KIND_TURN_STREAM, media);
    ASSERT_NE(stream, nullptr) << c.what;
    EXPECT_EQ(stream->value, BRENVO_TURN_STREAM_WANTED);
    EXPECT_EQ(stream->code, BRENVO_TRANSPORT_TLS) << c.what;
    EXPECT_EQ(stream->address, coturn.tls_address().to_string());
    EXPECT_GT(app.stream_bytes_out(), 0u);
    EXPECT_GT(app.stream_bytes_in(), 0u);

    const NatSeen& relay = *app.find(BRENVO_EVENT_KIND_NAT_RELAY, media);
    if (!c.right_password) {
        EXPECT_EQ(relay.value, BRENVO_NAT_RELAY_FAILED) << c.what;
        EXPECT_EQ(relay.code, 401u) << c.what << ": " << relay.reason;
        EXPECT_TRUE(relay.address.empty());
        return;
    }
    ASSERT_EQ(relay.value, BRENVO_NAT_RELAY_ALLOCATED) << c.what << ": " << relay.code << " " << relay.reason;
    const auto relayed = SocketAddress::parse(relay.address);
    ASSERT_TRUE(relayed.has_value()) << relay.address;
    EXPECT_EQ(relayed->ip().to_string(), "127.0.0.1");
}

INSTANTIATE_TEST_SUITE_P(Coturn, CapiNatTls,
                         ::testing::Values(TlsCase{"right_password", true}, TlsCase{"wrong_password", false}),
                         [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.what); });

}  // namespace
