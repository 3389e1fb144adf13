// tshark as an independent reader of pseudonymised SIP messages: every RFC 4475
// torture message that our parser reads, with credentials and an SDP key planted,
// goes into one pcap as sent and another as redacted. tshark must see the same
// request or response in both, a Content-Length equal to the redacted body, no
// new malformed packet, no digest response or SRTP key, and a changed From user.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "../command.h"
#include "../pcap.h"
#include "core/message/parser.h"
#include "diag/redact.h"

namespace brenvo::diag::redact {
namespace {

// SIP over UDP 5060.
void write_pcap(const std::filesystem::path& path, const std::vector<std::string>& datagrams) {
    std::vector<test::pcap::Datagram> frames;
    for (const auto& d : datagrams) frames.push_back({5060, std::vector<std::uint8_t>(d.begin(), d.end())});
    const auto out = test::pcap::file(frames);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                static_cast<std::streamsize>(out.size()));
}

std::string run(const std::string& command) { return test::run_output(command); }

struct Seen {
    std::string method, status, content_length, digest_response, master_key, malformed, from_user;
};

std::vector<Seen> dissect(const std::string& tshark, const std::filesystem::path& pcap) {
    const std::string cmd = tshark + " -n -r " + pcap.string() +
                            " -d udp.port==5060,sip -T fields -E separator=/t -E occurrence=f"
                            " -e sip.Method -e sip.Status-Code -e sip.Content-Length -e sip.auth.digest.response"
                            " -e sdp.crypto.master_key -e _ws.malformed -e sip.from.user 2>/dev/null";
    std::vector<Seen> rows;
    std::istringstream lines(run(cmd));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::size_t start = 0;
        while (true) {
            const std::size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        f.resize(7);
        rows.push_back(Seen{f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
    }
    return rows;
}

const char* const kPlantedHeaders =
    "Authorization: Digest username=\"alice\", realm=\"atlanta.com\", nonce=\"84a4cc6f\", "
    "uri=\"sip:bob@biloxi.com\", response=\"6629fae49393a05397450978507c4ef1\"\r\n";
const char* const kPlantedBody =
    "v=0\r\no=alice 1 1 IN IP4 10.1.1.1\r\ns=-\r\nc=IN IP4 10.1.1.1\r\nt=0 0\r\n"
    "m=audio 49170 RTP/SAVP 0\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:4\r\n";

// Planted headers after the start line; the body replaced by an SDP offer with
// a key, under its own Content-Type and Content-Length.
std::optional<std::string> plant(const std::string& original) {
    std::vector<message::HeaderSpan> spans;
    auto m = message::parse(as_bytes(original), spans);
    if (!m) return std::nullopt;
    const std::size_t first_end = original.find('\n') + 1;
    std::string out = original.substr(0, first_end) + kPlantedHeaders;
    for (const auto& s : m->headers()) {
        const std::string_view name = m->header_name_text(s);
        const auto classified = message::header::classify_name(name);
        if (message::is_content_length_name(name) ||
            (classified && classified->tag == message::HeaderName::Tag::ContentType)) {
            continue;
        }
        out += std::string(name) + ": " + std::string(m->header_value_text(s)) + "\r\n";
    }
    out += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(std::strlen(kPlantedBody)) +
           "\r\n\r\n" + kPlantedBody;
    return out;
}

// One message form: `pseudonymised` tells whether identities change (the
// pseudonymising form) or stay (the secrets-only form of diagnostic trace).
void check_form(const std::string& tshark, const std::string& form, bool pseudonymised) {
    SCOPED_TRACE(form);
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(BRENVO_TEST_DATA "/sip-torture")) {
        if (e.path().extension() == ".dat") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());

    Redactor r = new_redactor(SecretBytes(as_bytes(std::string_view("interop pseudonym key"))));
    std::vector<std::string> names, sent, redacted;
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        const std::string original((std::istreambuf_iterator<char>(in)), {});
        const auto planted = plant(original);
        if (!planted) continue;
        auto out = pseudonymised ? pseudonymize_message(as_bytes(*planted), r)
                                 : std::optional<std::string>(strip_message_secrets(as_bytes(*planted)));
        ASSERT_TRUE(out) << path;
        names.push_back(path.filename().string());
        sent.push_back(*planted);
        redacted.push_back(*out);
    }
    ASSERT_GE(sent.size(), 15u);

    const auto dir = std::filesystem::temp_directory_path() / ("brenvo-diag-interop-" + form + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Two placeholders are not well-formed for tshark: "Authorization: REDACTED"
    // is an auth-scheme without the parameters RFC 3261 credentials need, and
    // "inline:REDACTED" is no 30-byte SRTP key and salt, so tshark stops at each
    // as malformed. The rest is compared with the line left out and the key
    // swapped for a zero key of the right size; the whole redacted message is
    // still dissected for method, status and credentials.
    std::vector<std::string> comparable;
    for (std::string o : redacted) {
        const std::string line = "Authorization: REDACTED\r\n";
        for (std::size_t at = o.find(line); at != std::string::npos; at = o.find(line)) o.erase(at, line.size());
        const std::string key = "inline:REDACTED";
        if (const std::size_t at = o.find(key); at != std::string::npos) {
            o.replace(at, key.size(), "inline:" + std::string(40, 'A'));
            // Our Content-Length was right for the placeholder; keep it right.
            const std::string name = "\r\nContent-Length: ";
            const std::size_t cl = o.find(name);
            ASSERT_NE(cl, std::string::npos);
            const std::size_t digits = cl + name.size();
            const std::size_t digits_end = o.find("\r\n", digits);
            const std::size_t body = o.find("\r\n\r\n") + 4;
            const std::size_t body_length = o.size() - body;
            o.replace(digits, digits_end - digits, std::to_string(body_length));
        }
        comparable.push_back(std::move(o));
    }
    write_pcap(dir / "sent.pcap", sent);
    write_pcap(dir / "redacted.pcap", redacted);
    write_pcap(dir / "comparable.pcap", comparable);
    const auto before = dissect(tshark, dir / "sent.pcap");
    const auto whole = dissect(tshark, dir / "redacted.pcap");
    const auto after = dissect(tshark, dir / "comparable.pcap");
    std::filesystem::remove_all(dir);
    ASSERT_EQ(before.size(), sent.size());
    ASSERT_EQ(whole.size(), redacted.size());
    ASSERT_EQ(after.size(), comparable.size());

    int keys_seen = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const Seen& b = before[i];
        const Seen& a = after[i];
        EXPECT_EQ(a.method, b.method);
        EXPECT_EQ(a.status, b.status);
        EXPECT_TRUE(b.method.size() + b.status.size() > 0) << "tshark does not read the planted message";
        // The redacted body is what follows the blank line.
        const std::string& o = comparable[i];
        const std::size_t blank = o.find("\r\n\r\n");
        ASSERT_NE(blank, std::string::npos);
        // tshark leaves some oddities unread (intmeth's method); then both agree.
        if (b.content_length.empty()) {
            EXPECT_TRUE(a.content_length.empty());
        } else {
            EXPECT_EQ(a.content_length, std::to_string(o.size() - blank - 4));
        }
        EXPECT_TRUE(a.malformed.empty() || !b.malformed.empty()) << o;
        EXPECT_FALSE(b.digest_response.empty());
        EXPECT_TRUE(whole[i].digest_response.empty()) << whole[i].digest_response;
        EXPECT_EQ(whole[i].method, b.method);
        EXPECT_EQ(whole[i].status, b.status);
        EXPECT_EQ(whole[i].master_key.find("PS1uQCVe"), std::string::npos) << whole[i].master_key;
        if (!b.master_key.empty()) {
            ++keys_seen;
            EXPECT_FALSE(a.master_key.empty());  // the body still reads as SDP with a crypto line
        }
        if (!b.from_user.empty() && pseudonymised) {
            EXPECT_NE(a.from_user, b.from_user);
            EXPECT_EQ(a.from_user, pseudonym(r, b.from_user));
        } else {
            EXPECT_EQ(a.from_user, b.from_user);
        }
    }
    EXPECT_GT(keys_seen, 0);  // tshark did read the planted key before redaction
}

TEST(RedactTshark, TortureMessagesReadTheSameAfterRedaction) {
    const std::string tshark = BRENVO_TSHARK;
    if (tshark.empty() || !std::filesystem::exists(tshark)) GTEST_SKIP() << "tshark is not installed";
    check_form(tshark, "pseudonymised", true);
    check_form(tshark, "secrets", false);
}

}  // namespace
}  // namespace brenvo::diag::redact
