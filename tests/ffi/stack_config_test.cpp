// The configuration readers: the stack record member by member in its order,
// the codec and suite lists, and the call record's members, header list and
// media overrides.

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffi/stack/call_config.h"
#include "ffi/stack/config.h"

namespace {

using brenvo::Instant;
using brenvo::stack::IcePolicy;
using brenvo::stack::SrtpPolicy;
namespace stack = brenvo::stack;
namespace media = brenvo::media;
namespace sdp = brenvo::sdp;

// Does nothing: the tests here read configurations and create no stack, but the reader refuses a
// null callback.
void config_test_callback(const brenvo_event_t*, void*) {}

// Has to differ from kConfigSeed, or every case would be refused for equal seeds. The "equal
// seeds" case points media_seed at this array on purpose.
const std::uint8_t kConfigEntropy[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::uint8_t kConfigSeed[32] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                      9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// A configuration every reader accepts; each case changes what it tests.
struct ConfigUnderTest {
    // Larger than the record, so a case can announce a size beyond what this build knows and set a
    // byte there. With size 440 the reader counts 8 unknown bytes, and storage[439] is the last of
    // them.
    std::vector<unsigned char> storage = std::vector<unsigned char>(512, 0);
    // c refers into this object's own storage. A copy of the struct would keep referring to the
    // original's bytes, so pass it by reference, as the helpers and the cases do.
    brenvo_stack_config_t& c = *reinterpret_cast<brenvo_stack_config_t*>(storage.data());

    // Fills in what the reader insists on: size, callback, transport, bind address and the two
    // 32-byte seeds. Everything else stays zero, which the reader takes as not set or default.
    ConfigUnderTest() {
        c.size = sizeof(brenvo_stack_config_t);
        c.event_callback = config_test_callback;
        c.transport = BRENVO_TRANSPORT_UDP;
        text(c.bind_address, c.bind_address_len, "192.0.2.1:5060");
        c.entropy = kConfigEntropy;
        c.entropy_len = 32;
        c.media_seed = kConfigSeed;
        c.media_seed_len = 32;
    }
    // The pointer type is deduced from the member, so one helper serves members of differing
    // character types. It stores the pointer and does not copy, so value has to outlive the read;
    // string literals do.
    template <class P>
    static void text(P& pointer, size_t& len, const char* value) {
        pointer = reinterpret_cast<P>(value);
        len = std::strlen(value);
    }
};

// The instant is fixed at 5 ms, so no result depends on when the test runs.
brenvo::Result<stack::StackSettings, brenvo::ffi::ApiError> config_read(ConfigUnderTest& t) {
    return stack::read_stack_config(&t.c, Instant::from_millis(5));
}

// Joins status and message so that one comparison checks both: a missing callback gives "1 a stack
// needs an event callback", a record that is too short starts with "4 ".
std::string config_refusal(ConfigUnderTest& t) {
    auto r = config_read(t);
    if (r) return "accepted";
    return std::to_string(r.error().status()) + " " + std::string(r.error().message());
}

// change runs on a fresh, valid configuration, so a case states just its difference from one that
// is accepted.
struct ConfigCase {
    const char* what;
    std::function<void(ConfigUnderTest&)> change;
    std::string expected;  // "accepted" or "<status> <message>"
};

// Most cases break one member. Those that break two pin the order of the checks: with T2 and T4
// both set on TLS the text names T2, a bad srtp is reported before a short pseudonym_salt, and
// fallbacks without a stun_server are reported before the bad nat of 7. Moving a check in the
// reader can therefore fail a case although each rule still holds.
TEST(StackConfig, EachMemberIsRefusedWithItsText) {
    using T = ConfigUnderTest;
    // Several limits depend on defaults that the case leaves unset: a T2 of 400 is refused against
    // a default T1 of 500, and a T1 of 5000 against a default T2 of 4000. A port range must hold
    // an even port with the odd one above it: 5000..5001 does, while 5001..5002 does not, as 5002
    // would need 5003. Sizes start at 368, and bytes beyond the known record are accepted as long
    // as they are zero.
    const ConfigCase cases[] = {
        {"valid", [](T&) {}, "accepted"},
        {"size 367", [](T& t) { t.c.size = 367; }, "4 brenvo_stack_config says it is 367 bytes and this build needs at least 368"},
        {"size 368", [](T& t) { t.c.size = 368; }, "accepted"},
        {"size 440 zero tail", [](T& t) { t.c.size = 440; }, "accepted"},
        {"size 440 set tail", [](T& t) { t.c.size = 440; t.storage[439] = 1; },
         "11 brenvo_stack_config carries 8 bytes this build does not know, and they are not zero, so something was set "
         "that nothing here reads"},
        {"no callback", [](T& t) { t.c.event_callback = nullptr; }, "1 a stack needs an event callback"},
        {"transport 0", [](T& t) { t.c.transport = 0; }, "1 a stack has to be told which transport it is speaking"},
        {"transport 6", [](T& t) { t.c.transport = 6; }, "1 6 is not a transport this library speaks"},
        {"no bind", [](T& t) { t.c.bind_address_len = 0; }, "1 bind_address is required and was not given"},
        {"bind name", [](T& t) { T::text(t.c.bind_address, t.c.bind_address_len, "pbx.example:5060"); },
         "1 bind_address is \"pbx.example:5060\", which is not an address and a port"},
        {"entropy 31", [](T& t) { t.c.entropy_len = 31; },
         "1 entropy is 31 bytes and a stack needs exactly 32, from the platform's own generator"},
        {"entropy absent", [](T& t) { t.c.entropy = nullptr; t.c.entropy_len = 0; },
         "1 entropy is 0 bytes and a stack needs exactly 32, from the platform's own generator"},
        {"equal seeds", [](T& t) { t.c.media_seed = kConfigEntropy; },
         "1 media_seed is the same as entropy; they must be two independent draws, because what is drawn from entropy "
         "goes on the wire in clear and must not permit deriving a key"},
        {"t2 below t1", [](T& t) { t.c.timer_t2_ms = 400; },
         "1 timer_t2_ms is 400 and timer_t1_ms is 500, and T2 caps the interval T1 doubles from, so a T2 below it is a "
         "T1 nothing would ever use"},
        {"t1 on tcp", [](T& t) { t.c.transport = BRENVO_TRANSPORT_TCP; t.c.timer_t1_ms = 5000; },
         "1 timer_t2_ms is 4000 and timer_t1_ms is 5000, and T2 caps the interval T1 doubles from, so a T2 below it is "
         "a T1 nothing would ever use"},
        {"t4 on tls", [](T& t) { t.c.transport = BRENVO_TRANSPORT_TLS; t.c.timer_t4_ms = 1; },
         "1 timer_t4_ms is 1 and this stack speaks TLS, which retransmits nothing, so the timer it paces is never armed"},
        {"t2 and t4 on tls", [](T& t) { t.c.transport = BRENVO_TRANSPORT_TLS; t.c.timer_t4_ms = 1; t.c.timer_t2_ms = 9; },
         "1 timer_t2_ms is 9 and this stack speaks TLS, which retransmits nothing, so the timer it paces is never armed"},
        {"stall with watchdog off", [](T& t) { t.c.media_stall_ms = 5000; t.c.media_stall_watchdog = 2; },
         "1 media_stall_ms is 5000 and media_stall_watchdog is off, so the threshold it sets is one nothing reads"},
        {"bad toggle", [](T& t) { t.c.silence_suppression = 3; },
         "1 silence_suppression is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
        {"dtmf 3", [](T& t) { t.c.dtmf_detection = 3; }, "1 dtmf_detection is 3; it is 0 for auto, 1 for off or 2 for always"},
        {"held 3", [](T& t) { t.c.held_audio = 3; },
         "1 held_audio is 3, and what a held party is sent is 0 or 1 for silence, or 2 for the application's frames"},
        {"ports 5000..5001", [](T& t) { t.c.rtp_port_min = 5000; t.c.rtp_port_max = 5001; }, "accepted"},
        {"ports 5001..5002", [](T& t) { t.c.rtp_port_min = 5001; t.c.rtp_port_max = 5002; },
         "1 the RTP port range 5001..5002 holds no even port with the odd port above it for RTCP, so it holds no call"},
        {"ports 6000..5000", [](T& t) { t.c.rtp_port_min = 6000; t.c.rtp_port_max = 5000; },
         "1 the RTP port range 6000..5000 ends before it starts"},
        {"ports 0..6000", [](T& t) { t.c.rtp_port_max = 6000; },
         "1 rtp_port_min is 0 and rtp_port_max is 6000: a range needs both ends, or neither for none"},
        {"ports 70000..80000", [](T& t) { t.c.rtp_port_min = 70000; t.c.rtp_port_max = 80000; },
         "1 rtp_port_min is 70000, and a port is at most 65535"},
        {"stun asked, none named", [](T& t) { t.c.nat = BRENVO_NAT_STUN; },
         "1 nat is BRENVO_NAT_STUN and stun_server names no server to ask"},
        {"stun named, not asked", [](T& t) { T::text(t.c.stun_server, t.c.stun_server_len, "192.0.2.9:3478"); },
         "1 stun_server names a server and nat does not ask one: set nat to BRENVO_NAT_STUN, or leave stun_server out"},
        {"fallbacks first", [](T& t) { t.c.nat = 7; T::text(t.c.stun_fallbacks, t.c.stun_fallbacks_len, "192.0.2.9:1"); },
         "1 stun_fallbacks names servers to turn to and stun_server names none to turn from: the first server goes in "
         "stun_server"},
        {"fallback empty piece",
         [](T& t) {
             // nat and stun_server have to be right first; fallbacks without a first server are
             // refused earlier, with another text.
             t.c.nat = BRENVO_NAT_STUN;
             T::text(t.c.stun_server, t.c.stun_server_len, "192.0.2.9:3478");
             // Splits into three pieces, and the empty one in the middle is entry 1 because
             // entries count from 0.
             T::text(t.c.stun_fallbacks, t.c.stun_fallbacks_len, "192.0.2.9:1,,192.0.2.9:2");
         },
         "1 stun_fallbacks entry 1 is \"\", which is not an address and a port; the list is host:port addresses "
         "separated by commas, and resolving a name is the application's"},
        {"fallback spaced",
         [](T& t) {
             t.c.nat = BRENVO_NAT_STUN;
             T::text(t.c.stun_server, t.c.stun_server_len, "192.0.2.9:3478");
             // Spaces around an entry are trimmed and do not make the address invalid.
             T::text(t.c.stun_fallbacks, t.c.stun_fallbacks_len, "  192.0.2.9:1  ");
         },
         "accepted"},
        {"turn transport alone", [](T& t) { t.c.turn_transport = 1; },
         "1 turn_username, turn_password or turn_transport is set and turn_server names no server to use them with"},
        {"turn transport 4", [](T& t) { t.c.turn_transport = 4; },
         "1 turn_transport is 4, and a TURN server is reached over BRENVO_TRANSPORT_UDP, BRENVO_TRANSPORT_TCP or "
         "BRENVO_TRANSPORT_TLS (RFC 8656 §3.1), or zero for UDP"},
        {"turn without password",
         [](T& t) {
             // A valid STUN setup, so that what remains to refuse is the TURN server that has a
             // user name and no password.
             t.c.nat = BRENVO_NAT_STUN;
             T::text(t.c.stun_server, t.c.stun_server_len, "192.0.2.9:3478");
             T::text(t.c.turn_server, t.c.turn_server_len, "192.0.2.9:3479");
             T::text(t.c.turn_username, t.c.turn_username_len, "u");
         },
         "1 turn_server needs turn_username and turn_password, the password as UTF-8: a TURN server that relays for "
         "anyone is one somebody else is already using"},
        {"mtu 575", [](T& t) { t.c.path_mtu = 575; },
         "1 path_mtu is 575, and no IPv4 path carries less than 576 bytes (RFC 791)"},
        {"datagram 65508", [](T& t) { t.c.datagram_without_stream_bytes = 65508; },
         "1 datagram_without_stream_bytes is 65508, and one UDP datagram carries at most 65507"},
        {"device without callback", [](T& t) { t.c.audio = BRENVO_AUDIO_DEVICE; },
         "1 a stack in device mode needs an audio_transmit_callback: the packets the engine encodes have to leave from "
         "the application's socket"},
        {"device mode has no backend",
         [](T& t) {
             t.c.audio = BRENVO_AUDIO_DEVICE;
             // The pointer just has to be non-null to get past the check for a missing callback.
             // It has the wrong function type and must not be called. The expected refusal holds
             // for builds without an audio backend, so this case depends on the platform.
             t.c.audio_transmit_callback = reinterpret_cast<BrenvoAudioTransmitCallback>(&config_test_callback);
         },
         "11 this build has no audio backend for this platform: pump the frames from the application, as "
         "BRENVO_FEATURE_AUDIO_DEVICE says"},
        {"audio 2", [](T& t) { t.c.audio = 2; }, "1 audio is 2, and a stack is BRENVO_AUDIO_APPLICATION or BRENVO_AUDIO_DEVICE"},
        {"salt 15, after the policy", [](T& t) { t.c.pseudonym_salt = kConfigSeed; t.c.pseudonym_salt_len = 15; t.c.srtp = 8; },
         "1 srtp is 8, and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for "
         "DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on RTP/AVP"},
        {"salt 15", [](T& t) { t.c.pseudonym_salt = kConfigSeed; t.c.pseudonym_salt_len = 15; },
         "1 pseudonym_salt: a pseudonym salt of 15 bytes is under the 16 a salt needs"},
        {"salt 16", [](T& t) { t.c.pseudonym_salt = kConfigSeed; t.c.pseudonym_salt_len = 16; }, "accepted"},
        {"keepalive 999", [](T& t) { t.c.registrar_keepalive_ms = 999; },
         "1 registrar_keepalive_ms: a registrar keep-alive every 999 ms is outside 1 000 to 120 000 ms"},
        {"keepalive 120000", [](T& t) { t.c.registrar_keepalive_ms = 120000; }, "accepted"},
        {"keepalive 120001", [](T& t) { t.c.registrar_keepalive_ms = 120001; },
         "1 registrar_keepalive_ms: a registrar keep-alive every 120001 ms is outside 1 000 to 120 000 ms"},
        {"keepalive off with interval", [](T& t) { t.c.registrar_keepalive = 2; t.c.registrar_keepalive_ms = 5000; },
         "1 registrar_keepalive_ms is 5000 and registrar_keepalive is off, so the interval it sets is one nothing reads"},
        {"ice 5", [](T& t) { t.c.ice = 5; },
         "1 ice is 5, and ice is 0 to leave it unspecified, 1 for off, 2 for offered, 3 for required or 4 for lite"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so no change leaks into the next.
        ConfigUnderTest t;
        c.change(t);
        // EXPECT and not ASSERT: a failing case prints its name and the rest of the table still
        // runs.
        EXPECT_EQ(config_refusal(t), c.expected) << c.what;
    }
}

TEST(StackConfig, OldestSizeReadsTheLaterMembersAsDefaults) {
    ConfigUnderTest t;
    // 368 is the smallest size the reader accepts. Members that lie beyond it have to read as
    // zero, whatever the memory there holds.
    t.c.size = 368;
    ConfigUnderTest::text(t.c.srtp_suites, t.c.srtp_suites_len, "nonsense");  // past the caller's size
    // Would be refused if it were read, as the table above shows for 3. Together with the unknown
    // suite name it turns a plain success into proof that the reader stops at the caller's size.
    t.c.held_audio = 9;
    auto s = config_read(t);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(s->policy.suites.has_value());
    EXPECT_EQ(s->media.held_audio, 0);
    EXPECT_FALSE(s->endpoint.path_mtu.has_value());
    EXPECT_TRUE(s->system_echo_cancellation);
    // With nothing set, the policy read equals a default-constructed one, so the defaults of the
    // two have to change together.
    EXPECT_EQ(s->policy, stack::MediaPolicy{});
    EXPECT_EQ(s->endpoint.max_dialogs, 128u);
    EXPECT_EQ(s->endpoint.max_server_transactions, 256u);
    EXPECT_EQ(s->registrar_keepalive, brenvo::Duration::from_secs(25));
    EXPECT_EQ(s->media.stall_after, brenvo::Duration::from_secs(10));
    EXPECT_FALSE(s->clock.given);
    // No clock was given, so the value is Unix time zero in NTP form: 2208988800 is the number of
    // seconds from 1900 to 1970, and the seconds sit in the upper 32 bits.
    EXPECT_EQ(s->clock.ntp, std::uint64_t{2208988800} << 32);
}

// Regression: a T1 of 2^64 - 1 ms was turned into a duration by a multiplication that overflowed.
TEST(StackConfig, HugeTimersSaturateInsteadOfOverflowing) {
    ConfigUnderTest t;
    // T1 and T2 are equal, so the rule that T2 may not be below T1 is met and the conversion
    // itself is what gets tested.
    t.c.timer_t1_ms = std::numeric_limits<std::uint64_t>::max();
    t.c.timer_t2_ms = std::numeric_limits<std::uint64_t>::max();
    t.c.timer_t4_ms = std::numeric_limits<std::uint64_t>::max() / 3;
    auto s = config_read(t);
    ASSERT_TRUE(s) << s.error().message();
    // A value too large for a duration becomes the largest one. A wrapped product could come out
    // as a short timer.
    EXPECT_EQ(s->endpoint.timers.t1, brenvo::Duration::max());
    // SIP derives its transaction timeouts as 64 times T1, so the product has to stay at the
    // maximum as well.
    EXPECT_EQ(s->endpoint.timers.t1.saturating_mul(64), brenvo::Duration::max());
    // A third of the range is about 6.1e18 ms, or 6.1e15 seconds. The bound of a million seconds
    // lies far below that but catches a product that wrapped to something small, without pinning
    // the exact value.
    EXPECT_GT(s->endpoint.timers.t4, brenvo::Duration::from_secs(1'000'000));
}

TEST(StackConfig, SettingsCarryWhatTheMembersSay) {
    ConfigUnderTest t;
    t.c.transport = BRENVO_TRANSPORT_TCP;
    t.c.nat = BRENVO_NAT_STUN;
    ConfigUnderTest::text(t.c.stun_server, t.c.stun_server_len, "192.0.2.9:3478");
    // Covers a space after the comma and an IPv6 address, whose brackets keep its own colons apart
    // from the port.
    ConfigUnderTest::text(t.c.stun_fallbacks, t.c.stun_fallbacks_len, "192.0.2.10:3478, [2001:db8::1]:3478");
    ConfigUnderTest::text(t.c.user_agent, t.c.user_agent_len, "Phone/1");
    // An odd start is fine here, because 10002 and 10003 form a pair inside 10001..10004.
    t.c.rtp_port_min = 10001;
    t.c.rtp_port_max = 10004;
    t.c.media_clock_unix_seconds = 1'700'000'000;
    t.c.media_stall_ms = 5000;
    t.c.referrals = 1;
    auto s = config_read(t);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->protocol, brenvo::transport::Protocol::Tcp);
    // stun_server comes first, followed by the two fallbacks in the order given, so index 2 is the
    // IPv6 one.
    ASSERT_EQ(s->stun_servers.size(), 3u);
    EXPECT_EQ(s->stun_servers[2].to_string(), "[2001:db8::1]:3478");
    EXPECT_EQ(s->user_agent, "Phone/1");
    ASSERT_TRUE(s->rtp_ports);
    // The lower end is kept as the caller gave it and not rounded up to the even 10002.
    EXPECT_EQ(s->rtp_ports->min, 10001);
    EXPECT_TRUE(s->clock.given);
    // The shift leaves the whole seconds: 1700000000 + 2208988800 = 3908988800, which still fits
    // in the upper 32 bits.
    EXPECT_EQ(s->clock.ntp >> 32, 1'700'000'000ull + 2208988800ull);
    EXPECT_EQ(s->media.stall_after, brenvo::Duration::from_secs(5));
    EXPECT_TRUE(s->referrals);
    // No pseudonym_salt was set, and there is a key of 32 bytes all the same.
    EXPECT_EQ(s->pseudonym_key.size(), 32u);
}

// The numbers in expected are what codec_numbers returns, in list order, so a case checks both
// which codecs were chosen and their preference.
struct PolicyCase {
    const char* codecs;
    std::uint32_t frame_ms;
    std::string expected;  // "accepted: <numbers>" or "<status> <message>"
};

TEST(StackConfig, CodecListsAndFrameLengths) {
    // Names match without regard to case, and the spaces around them are trimmed, including the
    // multi-byte UTF-8 ones in the last case. Positions in the texts count from 0, so the stray
    // comma in "PCMU," is reported at position 1. Whether a frame length is accepted depends on
    // the list too: 30 ms is refused for the default list but accepted for G729 alone, and 25 ms
    // is refused for G729.
    const PolicyCase cases[] = {
        {"PCMU, pcma", 0, "accepted: 1 2"},
        {"PCMU,pcmu", 0, "1 codecs names pcmu twice, and an offer lists each format once"},
        {"PCMU,", 0, "1 codecs names nothing at position 1, so the list has a stray comma"},
        {",PCMU", 0, "1 codecs names nothing at position 0, so the list has a stray comma"},
        {"G.711", 0, "11 this build has no codec called G.711; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000"},
        {"PCMU", 100, "accepted: 1"},
        {"PCMU", 160, "1 no codec here cuts a frame at 160 ms"},
        {"", 30, "1 no codec here cuts a frame at 30 ms"},
        {"", 60, "accepted: 4 3 1 2"},
        {"G729", 25, "1 no codec here cuts a frame at 25 ms"},
        {"G729", 30, "accepted: 5"},
        {"\xE2\x80\x83opus\xC2\xA0,L16/8000", 0, "accepted: 4 6"},
    };
    for (const auto& c : cases) {
        ConfigUnderTest t;
        // For "" the pointer is set and the length is 0. The reader takes that as no list given
        // and uses its default codecs, as the 60 ms case shows.
        t.c.codecs = c.codecs;
        t.c.codecs_len = std::strlen(c.codecs);
        t.c.frame_ms = c.frame_ms;
        auto s = config_read(t);
        std::string got;
        if (s) {
            got = "accepted:";
            // Each number is written with a space before it, so "PCMU, pcma" becomes "accepted: 1
            // 2".
            for (auto n : stack::codec_numbers(s->policy)) got += " " + std::to_string(n);
        } else {
            got = std::to_string(s.error().status()) + " " + std::string(s.error().message());
        }
        EXPECT_EQ(got, c.expected) << c.codecs << " " << c.frame_ms;
    }
}

TEST(StackConfig, SuiteListsAreExactNamesEachOnce) {
    // A policy without suites still reports numbers: these are the defaults, in order of
    // preference.
    EXPECT_EQ(stack::suite_numbers(stack::MediaPolicy{}), (std::vector<std::uint32_t>{7, 1}));
    // Spaces are trimmed and the caller's order is kept; the first name is the preferred one.
    auto spaced = stack::parse_srtp_suites(" AES_CM_128_HMAC_SHA1_32 , AEAD_AES_128_GCM ");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(*spaced, (std::vector<sdp::SrtpSuite>{sdp::SrtpSuite::AesCm32, sdp::SrtpSuite::AeadAes128Gcm}));
    // Unlike codec names, suite names have to match in case.
    auto lower = stack::parse_srtp_suites("aead_aes_128_gcm");
    ASSERT_FALSE(lower);
    EXPECT_EQ(lower.error().message().substr(0, 40), "srtp_suites names \"aead_aes_128_gcm\", wh");
    auto twice = stack::parse_srtp_suites("AEAD_AES_128_GCM,AEAD_AES_128_GCM");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "srtp_suites names AEAD_AES_128_GCM twice");
    // The trailing comma leaves an empty last name, which is refused as an unknown suite. The
    // codec list reports the same slip in different words, as a stray comma.
    auto empty = stack::parse_srtp_suites("AEAD_AES_128_GCM,");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message().substr(0, 22), "srtp_suites names \"\", ");
}

TEST(StackConfig, SrtpAndIceNumbersMapToPolicies) {
    // The reader returns a result that holds an optional. The first dereference gives the
    // optional, which then compares equal to a policy if it holds that one.
    EXPECT_EQ(*stack::read_srtp(7, "srtp"), SrtpPolicy::BestEffort);
    EXPECT_EQ(*stack::read_srtp(3, "srtp"), SrtpPolicy::Required);
    EXPECT_EQ(*stack::read_srtp(6, "srtp"), SrtpPolicy::DtlsOrSdes);
    // 0 is a successful read of an empty optional, meaning unspecified. A number out of range,
    // such as the ice value 5 below, makes the result itself fail. Callers have to keep the two
    // apart.
    EXPECT_FALSE(stack::read_srtp(0, "srtp")->has_value());
    EXPECT_EQ(*stack::read_ice(4), IcePolicy::Lite);
    EXPECT_FALSE(stack::read_ice(5));
}

// ---------------------------------------------------------------------------
// The call record.

brenvo_header_t call_header(const char* name, const char* value) {
    // A null value gets length 0, since strlen must not be given a null pointer; name has no such
    // guard and has to be non-null. The record borrows both pointers.
    return brenvo_header_t{name, std::strlen(name), value, value ? std::strlen(value) : 0};
}

// Flattens either outcome into one string to compare: the refusal text, or "name=value;" for each
// header as the reader returned it. A name can therefore differ from the input, as "s" comes back
// as "Subject".
std::string headers_outcome(const std::vector<brenvo_header_t>& list, stack::HeaderListMode mode, bool user_agent) {
    auto r = stack::read_headers(list.data(), list.size(), mode, user_agent);
    if (!r) return std::string(r.error().message());
    std::string out;
    for (const auto& h : *r) out += h.name + "=" + h.value + ";";
    return out;
}

// Which names are refused depends on the message being written. Supported is refused for a call
// and allowed for a registration, Expires is the other way round, and User-Agent is refused just
// when the flag says the stack writes its own.
TEST(CallConfig, HeaderListsRefuseWhatTheStackWrites) {
    using Mode = stack::HeaderListMode;
    struct Case {
        std::vector<brenvo_header_t> list;
        Mode mode;
        bool user_agent;
        std::string expected;
    };
    // Compact forms are expanded before the check, so "i" is refused as Call-ID, and the
    // comparison ignores case, so "call-id" is as well. The index in the text counts from 0 and
    // names the offending entry: two good headers before a bad one give headers[2]. A null value
    // counts as an empty one, while a null name is refused. The tab in "a\tb" is reported at
    // offset 1.
    const Case cases[] = {
        {{call_header("X-A", "1"), call_header("s", nullptr)}, Mode::Call, false, "X-A=1;Subject=;"},
        {{call_header("i", "x")}, Mode::Call, false,
         "headers[0]: Call-ID is written by the stack itself, and a second line of it is a message the two ends read "
         "differently"},
        {{call_header("X-A", "1"), call_header("X-B", "2"), call_header("call-id", "x")},
         Mode::Call,
         false,
         "headers[2]: Call-ID is written by the stack itself, and a second line of it is a message the two ends read "
         "differently"},
        {{call_header("Supported", "timer")}, Mode::Call, false,
         "headers[0]: Supported is written by the stack itself, and a second line of it is a message the two ends read "
         "differently"},
        {{call_header("Supported", "timer"), call_header("Require", "x")}, Mode::Register, false,
         "Supported=timer;Require=x;"},
        {{call_header("Expires", "60")}, Mode::Call, false, "Expires=60;"},
        {{call_header("Expires", "60")}, Mode::Register, false,
         "headers[0]: Expires is written by the stack itself, and a second line of it is a message the two ends read "
         "differently"},
        {{call_header("User-Agent", "x")}, Mode::Call, false, "User-Agent=x;"},
        {{call_header("User-Agent", "x")}, Mode::Call, true,
         "headers[0]: User-Agent is written by the stack, from brenvo_stack_config_t::user_agent, and a second line of "
         "it is a message the two ends read differently"},
        {{call_header("X A", "x")}, Mode::Call, false, "headers[0]: the name is not a token"},
        {{call_header("X-A", "a\tb")}, Mode::Call, false,
         "headers[0]: value carries a control byte at offset 1, and a header field written from it would not be the "
         "field the caller meant"},
        {{brenvo_header_t{nullptr, 0, "v", 1}}, Mode::Call, false, "headers[0]: name is required and was not given"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(headers_outcome(c.list, c.mode, c.user_agent), c.expected);
    }
    // One entry over the limit; the 64 below sit exactly on it. The entries are all alike, so the
    // accepted list also shows that an application may repeat a header of its own.
    const std::vector<brenvo_header_t> many(65, call_header("X-A", "1"));
    EXPECT_EQ(headers_outcome(many, Mode::Call, false),
              "headers_len is 65, and no message takes more than 64 fields of an application's");
    const std::vector<brenvo_header_t> most(64, call_header("X-A", "1"));
    EXPECT_EQ(stack::read_headers(most.data(), 64, Mode::Call, false)->size(), 64u);
    // A null list with a count is refused with an error and must not be read from.
    auto null_list = stack::read_headers(nullptr, 2, Mode::Call, false);
    ASSERT_FALSE(null_list);
    EXPECT_EQ(null_list.error().message(), "headers is null and headers_len says 2");
}

TEST(CallConfig, MemberReadersAndTheirRefusals) {
    // The steps share this record, and each builds on what the earlier ones left in it, so their
    // order matters.
    brenvo_call_config_t c{};
    c.size = sizeof c;
    c.media_address = "192.0.2.5:4000";
    c.media_address_len = 14;
    c.sdp = reinterpret_cast<const std::uint8_t*>("v=0");
    c.sdp_len = 3;
    EXPECT_EQ(stack::read_media_address(c).error().message().substr(0, 40), "media_address and sdp are both set, and ");
    // Clearing the length alone is enough to make sdp absent; its pointer is still set.
    c.sdp_len = 0;
    EXPECT_EQ(stack::read_media_address(c)->value().to_string(), "192.0.2.5:4000");

    // For text_address the pointer decides: non-null with length 0 counts as given but empty, and
    // is refused. A null pointer below means not given and reads as an empty optional.
    c.text_address = "x";
    c.text_address_len = 0;
    EXPECT_EQ(stack::read_text_address(c, true).error().message(), "text_address is required and was not given");
    // The second argument tells whether the call has a media address. Without one, a text address
    // is refused for that reason, before its emptiness is looked at.
    EXPECT_EQ(stack::read_text_address(c, false).error().message().substr(0, 42),
              "text_address is set without media_address:");
    c.text_address = nullptr;
    EXPECT_FALSE(stack::read_text_address(c, false)->has_value());

    EXPECT_EQ(stack::read_focus(2).error().message(), "focus is 2, and it is 0 or 1");
    EXPECT_TRUE(*stack::read_focus(1));
    EXPECT_EQ(stack::read_follow_redirects(2).error().message(), "follow_redirects is 2, and it is 0 or 1");

    // Stands in for the stack's table of transports: just number 0 exists.
    const auto only_main = [](std::uint32_t t) { return t == 0; };
    // Transport 1 is unknown to only_main as well, yet the text speaks of the missing destination,
    // so that check comes first. Once destination is set, the same number is refused as unknown.
    c.transport = 1;
    EXPECT_EQ(stack::read_destination(c, only_main).error().message(),
              "transport is read together with destination; a call with no destination override already goes out on "
              "its account's own transport");
    c.destination = "192.0.2.7:5060";
    c.destination_len = 14;
    EXPECT_EQ(stack::read_destination(c, only_main).error().message(),
              "transport 1 is not one this stack has; brenvo_stack_transport_bind is what adds one, and 0 is "
              "BRENVO_TRANSPORT_MAIN, which every stack has from its creation");
    // 0 names the main transport, which every stack has, so the destination is now read.
    c.transport = 0;
    EXPECT_EQ(stack::read_destination(c, only_main)->value().address.to_string(), "192.0.2.7:5060");
}

TEST(CallConfig, AnsweringNamesTheFirstMemberItDoesNotRead) {
    brenvo_call_config_t c{};
    c.size = sizeof c;
    // A zeroed record sets none of the members that belong to placing a call, so answering accepts
    // it.
    EXPECT_TRUE(stack::refuse_members_of_placing(c));
    c.transport = 1;
    EXPECT_EQ(stack::refuse_members_of_placing(c).error().message().substr(0, 28), "transport is not read here: ");
    // Three members are now set that answering does not read. The text names target, so it is
    // checked before transport and headers, whatever order the caller filled them in.
    c.headers_len = 1;
    c.target_len = 1;
    EXPECT_EQ(stack::refuse_members_of_placing(c).error().message().substr(0, 25), "target is not read here: ");
}

TEST(CallConfig, RecordReadingFollowsTheVersionRule) {
    brenvo_call_config_t c{};
    // One byte below the smallest size accepted.
    c.size = 151;
    auto small = stack::read_call_config(&c);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message(), "brenvo_call_config says it is 151 bytes and this build needs at least 152");
    c.size = 152;
    // The record in memory holds 7, but with size 152 the reader returns 0 for it. What comes back
    // is a copy filled from the caller's bytes up to the size and from zeros beyond.
    c.follow_redirects = 7;  // past the caller's size: reads as zero
    auto oldest = stack::read_call_config(&c);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->follow_redirects, 0u);
    EXPECT_EQ(stack::read_call_config(nullptr).error().message(), "brenvo_call_config is null");
}

TEST(CallConfig, OverridesAreStricterThanTheAccountNeverLooser) {
    struct Case {
        // The account's requirement; nullopt means the account sets none.
        std::optional<SrtpPolicy> floor;
        SrtpPolicy asked;
        bool accepted;
    };
    // Required and DtlsOrSdes are accepted under each other, so neither counts as looser.
    // DtlsRequired is stricter: plain Required under it is refused. Offered sets no minimum, which
    // is why a call may go down to NotOffered.
    const Case cases[] = {
        {SrtpPolicy::Required, SrtpPolicy::Offered, false},
        {SrtpPolicy::Required, SrtpPolicy::DtlsOrSdes, true},
        {SrtpPolicy::DtlsOrSdes, SrtpPolicy::Required, true},
        {SrtpPolicy::DtlsRequired, SrtpPolicy::Required, false},
        {SrtpPolicy::DtlsRequired, SrtpPolicy::DtlsRequired, true},
        {SrtpPolicy::Offered, SrtpPolicy::NotOffered, true},
        {std::nullopt, SrtpPolicy::NotOffered, true},
    };
    for (const auto& c : cases) {
        stack::CallMediaToggles toggles;
        toggles.srtp = c.asked;
        auto r = stack::apply_call_overrides(stack::MediaPolicy{}, c.floor, toggles, std::nullopt);
        EXPECT_EQ(static_cast<bool>(r), c.accepted) << stack::srtp_policy_name(c.asked);
        if (r) {
            // An accepted override has to reach the policy returned. The starting policy is a
            // default one, so the value cannot have come from the account.
            EXPECT_EQ(r->value().srtp, c.asked);
        }
    }
    stack::CallMediaToggles offered;
    offered.srtp = SrtpPolicy::Offered;
    auto refused = stack::apply_call_overrides(stack::MediaPolicy{}, SrtpPolicy::Required, offered, std::nullopt);
    ASSERT_FALSE(refused);
    // A status of its own, so that a caller can tell a refusal by policy from a malformed
    // argument.
    EXPECT_EQ(refused.error().status(), BRENVO_STATUS_SECURITY_POLICY);
    EXPECT_EQ(refused.error().message(),
              "this call asked for Offered, and its account requires SRTP (Required): a call may ask for more than its "
              "account and never for less");
    // With nothing to override, the call succeeds with an empty optional and not with a copy of
    // the starting policy.
    EXPECT_FALSE(stack::apply_call_overrides(stack::MediaPolicy{}, std::nullopt, {}, std::nullopt)->has_value());
}

TEST(CallConfig, CodecOverridesMustSuitTheFrameLength) {
    // PCMU at 100 ms is a valid pair, as the codec table above shows, so any refusal below comes
    // from the override.
    stack::MediaPolicy start;
    start.codecs = {media::CodecKind::Pcmu};
    start.frame_ms = 100;
    // The override names codecs and no frame length, so the new list is checked against the
    // inherited 100 ms, which opus cannot cut.
    auto opus = stack::apply_call_overrides(start, std::nullopt, {}, std::vector<std::string>{"opus"});
    ASSERT_FALSE(opus);
    EXPECT_EQ(opus.error().message(), "no codec here cuts a frame at 100 ms");
    // The list replaces the account's and does not add to it, and the new order counts: PCMA is
    // now preferred over PCMU. Names are matched without regard to case here too.
    auto pcma = stack::apply_call_overrides(start, std::nullopt, {}, std::vector<std::string>{"pcma", "PCMU"});
    ASSERT_TRUE(pcma);
    EXPECT_EQ(pcma->value().codecs, (std::vector<media::CodecKind>{media::CodecKind::Pcma, media::CodecKind::Pcmu}));
}

}  // namespace
