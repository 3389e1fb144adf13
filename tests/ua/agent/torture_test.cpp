// RFC 4475 torture messages the agent must refuse with the right status.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../agent_pair.h"

namespace brenvo::agent::test {
namespace {

// Whole messages are loaded from the sip-torture directory, and each goes as one datagram to an
// agent of its own, which must give a single refusal and raise no event. Files are read in binary
// so that their bytes reach the parser unchanged. A file that cannot be opened fails the test here
// and yields an empty string.
std::string torture(std::string_view name) {
    const auto path = std::filesystem::path(BRENVO_TEST_DATA) / "sip-torture" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AgentTorture, UnknownSchemeUnsupportedExtensionsAndUnknownMethodGetTheirStatus) {
    struct Case {
        const char* file;
        std::uint16_t status;
        const char* unsupported;
    } cases[] = {
        {"unkscm.dat", 416, ""},
        // Only the Require tags are named: Proxy-Require is for proxies (RFC 3261 section 8.2.2.3).
        {"bext01.dat", 420, "nothingSupportsThis, nothingSupportsThisEither"},
        {"intmeth.dat", 501, ""},
    };
    for (const auto& c : cases) {
        SoloAgent a;
        const std::string wire = torture(c.file);
        // The bytes bypass SoloAgent::datagram, which puts a CR before each LF and would turn the
        // file's CRLF into CR CR LF.
        ASSERT_TRUE(drive(a.agent, ua::input::Datagram{ua_addr("198.51.100.7:5060"), a.local, as_bytes(wire), 0},
                          a.now()))
            << c.file;
        const RawMessage answer = a.only_response();
        EXPECT_EQ(ua_status(answer), c.status) << c.file;
        EXPECT_EQ(ua_header(answer, message::HeaderName::Tag::Unsupported), c.unsupported) << c.file;
        EXPECT_TRUE(a.events().empty()) << c.file;
    }
}

}  // namespace
}  // namespace brenvo::agent::test
