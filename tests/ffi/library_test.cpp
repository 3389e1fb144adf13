// The library-wide exports through the C interface, and the record description.

#include <gtest/gtest.h>

#include "export_support.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "brenvo.h"
#include "ffi/abi_description.h"

namespace {

using brenvo::ffi::testing::last_error;

// A query that fails, to give the thread a last error.
void fail_a_query() {
    // ABI 9.9 gets status 4, unsupported version, and leaves the text that the tests below compare
    // against. ASSERT_EQ returns from this helper only, so a calling test carries on after a
    // failure here.
    ASSERT_EQ(brenvo_abi_check(9, 9), 4u);
}

TEST(StatusName, TheTableAndItsGaps) {
    // The position in the array is the status code, so the order matters. The nullptr at 17 is a
    // hole in the numbering: that code has no name, while 16 and 18 do.
    const char* texts[] = {"ok", "invalid argument", "invalid handle", "stale handle", "unsupported version",
                           "buffer too small", "busy", "exhausted", "panic", "wrong state", "not sent",
                           "not supported in this build", "stream broken", "no such device", "device unusable",
                           "device timed out", "limit reached", nullptr, "refused by security policy",
                           "recording failed", "not negotiated", "not a focus", "transport down",
                           "conference refused", "clock behind", "certificate refused", "unreachable address"};
    fail_a_query();
    // Codes 0 to 26 match the 27 entries of texts. A longer table needs this bound and the first
    // check past the end moved together with it.
    for (BrenvoStatus code = 0; code < 27; ++code) {
        SCOPED_TRACE(code);
        const char* got = brenvo_status_name(code);
        if (texts[code] == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, texts[code]);
            EXPECT_EQ(got, brenvo_status_name(code));  // static, the same pointer every time
        }
    }
    // The first code past the table and the largest 32-bit value both give null.
    EXPECT_EQ(brenvo_status_name(27), nullptr);
    EXPECT_EQ(brenvo_status_name(0xFFFFFFFFu), nullptr);
    // Name lookups leave the last error alone.
    EXPECT_EQ(last_error(), "this library provides ABI 1.2 and the caller was built against 9.9");
}

TEST(LastErrorMessage, EdgeCases) {
    fail_a_query();
    const std::string message = "this library provides ABI 1.2 and the caller was built against 9.9";
    std::size_t len = 0;
    // A null buffer with capacity 0 is the way to ask for the size. It answers 5, buffer too
    // small, and len receives the room needed, which includes the terminating zero.
    EXPECT_EQ(brenvo_last_error_message(nullptr, 0, &len), 5u);
    EXPECT_EQ(len, message.size() + 1);

    // 1234 is a marker. A null buffer that claims 8 bytes is an invalid argument, not a size
    // query, so it must leave len untouched.
    len = 1234;
    char buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(brenvo_last_error_message(nullptr, 8, &len), 1u);
    EXPECT_EQ(len, 1234u);
    // Eight bytes cannot hold the message, so the call again reports the full size needed instead
    // of writing a truncated text.
    EXPECT_EQ(brenvo_last_error_message(buffer, sizeof buffer, &len), 5u);
    EXPECT_EQ(len, message.size() + 1);
    EXPECT_EQ(buffer[0], 'x');  // nothing copied when short

    // Reading does not clear it, and out_len may be null.
    std::vector<char> whole(message.size() + 1, 'x');
    // A buffer of exactly the reported size is enough. The vector is filled with 'x', so the
    // string comparison after this also depends on the terminator being written.
    EXPECT_EQ(brenvo_last_error_message(whole.data(), whole.size(), nullptr), 0u);
    EXPECT_EQ(std::string(whole.data()), message);
    EXPECT_EQ(last_error(), message);

    // A call that succeeds clears the last error. The needed size then falls to 1, the terminator
    // alone, and a capacity of 0 is still too small for that, hence status 5 once more.
    size_t count = 0;
    ASSERT_EQ(brenvo_codec_count(&count), 0u);
    EXPECT_EQ(brenvo_last_error_message(nullptr, 0, &len), 5u);
    EXPECT_EQ(len, 1u);
    char one = 'x';
    EXPECT_EQ(brenvo_last_error_message(&one, 1, &len), 0u);
    EXPECT_EQ(one, '\0');
}

TEST(LastErrorMessage, EachThreadHasItsOwn) {
    fail_a_query();
    std::string other_before, other_after;
    std::thread([&] {
        // A new thread starts with an empty last error, although the thread that started it
        // already has one.
        other_before = last_error();
        size_t n = 0;
        EXPECT_EQ(brenvo_codec_count(nullptr), 1u);
        other_after = last_error();
        // This success clears the error of the inner thread. other_after was copied before it and
        // keeps the text of the failure.
        EXPECT_EQ(brenvo_codec_count(&n), 0u);
    }).join();
    // The join comes before these reads, so the strings written by the other thread are complete.
    // The outer thread still has the error it had before the other one ran.
    EXPECT_EQ(other_before, "");
    EXPECT_EQ(other_after, "out_count is null");
    EXPECT_EQ(last_error(), "this library provides ABI 1.2 and the caller was built against 9.9");
}

// Reads the last error from a destructor that runs after the thread's own
// text is gone (thread-locals die in reverse order of construction).
struct ReadsAtThreadExit {
    // While this is null the destructor does nothing, so an unarmed object makes no call at thread
    // exit.
    std::size_t* out;
    void arm(std::size_t* where) { out = where; }
    ~ReadsAtThreadExit() {
        if (out != nullptr) {
            *out = 0;
            (void)brenvo_last_error_message(nullptr, 0, out);
        }
    }
};

// The probe must be constructed before the first library call on this thread. Its destructor then
// runs after that of the error text, and the query it makes has to work without that text.
TEST(LastErrorMessage, ReadsAsEmptyWhileTheThreadIsTornDown) {
    // The value shows how far the probe got: 999 means the destructor never wrote, 0 means the
    // call did not report a size, and 1 is the size of an empty message. The variable outlives the
    // thread because of the join.
    std::size_t needed_at_exit = 999;
    std::thread([&] {
        thread_local ReadsAtThreadExit probe{nullptr};
        probe.arm(&needed_at_exit);
        EXPECT_EQ(brenvo_abi_check(2, 0), 4u);  // the thread's text is made after the probe
    }).join();
    EXPECT_EQ(needed_at_exit, 1u);
}

TEST(AbiVersion, WritesOnePointTwoPointZero) {
    brenvo_abi_version_t v;
    // The record is filled with 0xAA so that a field the call forgot to write shows up, the
    // reserved one included. The size is set afterwards because the library reads it to learn how
    // much room the caller has.
    std::memset(&v, 0xAA, sizeof v);
    v.size = sizeof v;
    ASSERT_EQ(brenvo_abi_version(&v), 0u);
    EXPECT_EQ(v.size, 24u);
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 2u);
    EXPECT_EQ(v.patch, 0u);
    EXPECT_EQ(v.reserved, 0u);
    EXPECT_EQ(last_error(), "");

    EXPECT_EQ(brenvo_abi_version(nullptr), 1u);
    EXPECT_EQ(last_error(), "brenvo_abi_version is null");
    // One byte short of the 24 this build needs. That is reported as status 4, unsupported
    // version, while a null pointer is status 1, invalid argument.
    v.size = 23;
    EXPECT_EQ(brenvo_abi_version(&v), 4u);
    EXPECT_EQ(last_error(), "brenvo_abi_version says it is 23 bytes and this build needs at least 24");
}

// The major must be 1 and the minor at most 2. So 1.3 is refused for its minor, and 0.2 is refused
// for its major although the minor would do.
TEST(AbiCheck, AcceptsMajorOneUpToMinorTwo) {
    struct Case {
        uint32_t major, minor;
        BrenvoStatus status;
    };
    for (const Case c : {Case{1, 0, 0}, Case{1, 1, 0}, Case{1, 2, 0}, Case{1, 3, 4}, Case{0, 0, 4}, Case{2, 0, 4},
                         Case{0, 2, 4}}) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        EXPECT_EQ(brenvo_abi_check(c.major, c.minor), c.status);
        // The message repeats the caller's own numbers. A success leaves it empty, even when the
        // case before it failed.
        if (c.status != 0) {
            EXPECT_EQ(last_error(), "this library provides ABI 1.2 and the caller was built against " +
                                        std::to_string(c.major) + "." + std::to_string(c.minor));
        } else {
            EXPECT_EQ(last_error(), "");
        }
    }
}

TEST(AbiStructSize, FindsRecordsByTheirCNames) {
    struct Case {
        const char* name;
        // A real length is given where the name is null, empty or cut short, since strlen cannot
        // serve there.
        std::size_t length;  // SIZE_MAX: strlen
        BrenvoStatus status;
        std::size_t size;
        const char* message;
    };
    // Only the full C name matches: the one without _t and the mixed-case one are unknown. A quote
    // inside a name is escaped in the message, and the tab is reported at offset 6 because
    // "brenvo" takes offsets 0 to 5. In the last row a length of 18 cuts the 20-character name
    // down to "brenvo_abi_version", so the length decides and not the terminator.
    const Case cases[] = {
        {"brenvo_abi_version_t", SIZE_MAX, 0, 24, ""},
        {"brenvo_capabilities_t", SIZE_MAX, 0, 24, ""},
        {"brenvo_codec_info_t", SIZE_MAX, 0, 32, ""},
        {"brenvo_stack_config", SIZE_MAX, 1, 0, "this ABI has no struct called \"brenvo_stack_config\""},
        {"BrenvoAbiVersion", SIZE_MAX, 1, 0, "this ABI has no struct called \"BrenvoAbiVersion\""},
        {"brenvo_abi_version_t\"x", SIZE_MAX, 1, 0, "this ABI has no struct called \"brenvo_abi_version_t\\\"x\""},
        {"brenvo_abi_version_t", 0, 1, 0, "name is empty"},
        {nullptr, 0, 1, 0, "name is empty"},
        {nullptr, 5, 1, 0, "name is null and says it is 5 bytes long"},
        {"brenvo\tx", SIZE_MAX, 1, 0,
         "name carries a control byte at offset 6, and a header field written from it would not be the field the "
         "caller meant"},
        {"brenvo_abi_version_t", 18, 1, 0, "this ABI has no struct called \"brenvo_abi_version\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The marker must survive each failing lookup, as out_size is written only on success.
        std::size_t size = 12345;
        const std::size_t length = c.length == SIZE_MAX ? std::strlen(c.name) : c.length;
        EXPECT_EQ(brenvo_abi_struct_size(c.name, length, &size), c.status);
        EXPECT_EQ(size, c.status == 0 ? c.size : 12345u);
        EXPECT_EQ(last_error(), c.message);
    }
    // The name is valid and its length right, so the null output pointer is the one thing left to
    // refuse.
    EXPECT_EQ(brenvo_abi_struct_size("brenvo_abi_version_t", 20, nullptr), 1u);
    EXPECT_EQ(last_error(), "out_size is null");
}

// The record sizes, in the description's order, as the interface defines them.
struct Described {
    const char* name;
    std::size_t size;
    // True when the first member of the record is called "size".
    bool versioned;
};
// Both description tests rely on this order, the second one by index. A new record therefore
// belongs at the place where the description lists it, not simply at the end.
const Described kDescribed[] = {
    {"BrenvoAbiVersion", 24, true}, {"BrenvoCapabilities", 24, true}, {"BrenvoCounters", 232, true},
    {"BrenvoStackConfig", 432, true}, {"BrenvoPollResult", 48, true}, {"BrenvoStackSettings", 136, true},
    {"BrenvoHeader", 32, false}, {"BrenvoAccountConfig", 496, true}, {"BrenvoCallConfig", 160, true},
    {"BrenvoCodecInfo", 32, true}, {"BrenvoCodecCandidate", 24, true}, {"BrenvoPathCandidate", 88, true},
    {"BrenvoMediaInfo", 104, true}, {"BrenvoStreamStats", 328, true}, {"BrenvoMediaPacket", 64, true},
    {"BrenvoProcessorFrame", 64, true}, {"BrenvoTransmit", 88, true}, {"BrenvoTransportFailure", 40, true},
    {"BrenvoRegistrationEvent", 40, false}, {"BrenvoCallEvent", 328, false}, {"BrenvoTransferEvent", 24, false},
    {"BrenvoMediaEvent", 96, false}, {"BrenvoRecoveryEvent", 16, false}, {"BrenvoTransportWantedEvent", 40, false},
    {"BrenvoSubscriptionEvent", 56, false}, {"BrenvoAnnounceEvent", 16, false}, {"BrenvoResolveEvent", 32, false},
    {"BrenvoMessageEvent", 96, false}, {"BrenvoNatEvent", 64, false}, {"BrenvoNatRelayEvent", 72, false},
    {"BrenvoReferralEvent", 40, false}, {"BrenvoTurnStreamEvent", 40, false}, {"BrenvoAudioEvent", 20, false},
    {"BrenvoStunServerEvent", 40, false}, {"BrenvoVerificationEvent", 96, false}, {"BrenvoProgressEvent", 80, false},
    {"BrenvoConferenceEvent", 24, false}, {"BrenvoTextEvent", 24, false}, {"BrenvoPresenceEvent", 88, false},
    {"BrenvoTransportFailedEvent", 32, false}, {"BrenvoLocalConferenceEvent", 40, false},
    {"BrenvoLocateEvent", 48, false}, {"BrenvoChallengeEvent", 40, false}, {"BrenvoTokenEvent", 88, false},
    {"BrenvoNetworkTestEvent", 104, false}, {"BrenvoEventPayload", 328, false}, {"BrenvoEvent", 384, true},
    {"BrenvoSuspending", 32, true}, {"BrenvoScreenRequest", 48, true}, {"BrenvoSubscribeConfig", 88, true},
    {"BrenvoWatchedDialog", 32, true}, {"BrenvoPushEcho", 24, true}, {"BrenvoAudioDevice", 32, true},
    {"BrenvoAudioInfo", 48, true}, {"BrenvoAudioTransmit", 56, true}, {"BrenvoLogRecord", 64, true},
    {"BrenvoStirConfig", 56, true}, {"BrenvoStreamEncryption", 32, true}, {"BrenvoProgressConfig", 72, true},
    {"BrenvoConsentTone", 32, true}, {"BrenvoRecordingOptions", 32, true}, {"BrenvoConference", 32, true},
    {"BrenvoConferenceUser", 24, true}, {"BrenvoPresence", 32, true}, {"BrenvoRecordConfig", 80, true},
    {"BrenvoLocalConferenceConfig", 24, true}, {"BrenvoLocalConferenceInfo", 56, true},
    {"BrenvoLocalConferenceMember", 40, true}, {"BrenvoPinnedCertificate", 40, true},
    {"BrenvoNetworkTestConfig", 48, true},
};
// The loops below use a literal 70 as their bound. If the table changes length, this stops the
// build until those bounds are looked at too.
static_assert(sizeof kDescribed / sizeof kDescribed[0] == 70);

TEST(AbiDescription, RecordsFollowTheFixedOrderWithTheirSizes) {
    // While the header is partial the table holds a subsequence of the list.
    std::size_t next = 0;
    // next moves forward only. A record that comes after its place in the list finds no match in
    // the rest, runs next up to 70 and fails. With records 1, 3 and 4 present, entry 2 is just
    // passed over.
    for (const auto& record : brenvo::abi::described_records()) {
        while (next < 70 && record.name != kDescribed[next].name) ++next;
        // This has to stop the test, because the checks after it would read kDescribed past its
        // end.
        ASSERT_LT(next, 70u) << record.name << " is out of order or not a described record";
        EXPECT_EQ(record.size, kDescribed[next].size) << record.name;
        // The check for empty members comes first and guards the access to members[0].
        EXPECT_EQ(!record.members.empty() && record.members[0].name == "size", kDescribed[next].versioned)
            << record.name;
        EXPECT_EQ(record.is_union, record.name == "BrenvoEventPayload");
        EXPECT_FALSE(record.doc.empty()) << record.name;
        for (const auto& m : record.members) {
            EXPECT_FALSE(m.type.empty()) << record.name << "." << m.name;
        }
    }
}

TEST(AbiDescription, AllSeventyRecords) {
    // A shorter table is skipped here, since the comparison by index below holds only when no
    // record is left out. The subsequence test above still covers the partial table.
    if (brenvo::abi::described_records().size() < brenvo::abi::kDescribedRecordCount) {
        GTEST_SKIP() << "the header describes " << brenvo::abi::described_records().size()
                     << " of 70 records; regenerate abi_description_table.inc once it is complete";
    }
    ASSERT_EQ(brenvo::abi::described_records().size(), 70u);
    for (std::size_t i = 0; i < 70; ++i) {
        const auto& record = brenvo::abi::described_records()[i];
        EXPECT_EQ(record.name, kDescribed[i].name);
        EXPECT_EQ(record.size, kDescribed[i].size) << record.name;
        std::size_t size = 0;
        // This ties the two spellings together: the description's name is turned into the C name,
        // and the exported lookup must find it with the same size.
        const std::string c_name = brenvo::abi::c_record_name(record.name);
        EXPECT_EQ(brenvo_abi_struct_size(c_name.data(), c_name.size(), &size), 0u) << c_name;
        EXPECT_EQ(size, kDescribed[i].size) << c_name;
    }
    std::size_t size = 0;
    EXPECT_EQ(brenvo_abi_struct_size("brenvo_event_t", 14, &size), 0u);
    EXPECT_EQ(size, 384u);
    std::size_t count = 0;
    EXPECT_EQ(brenvo_abi_versioned_count(&count), 0u);
    // 41 is the number of entries marked versioned in kDescribed, so a change to one of those
    // marks changes this figure too.
    EXPECT_EQ(count, 41u);
}

// Each capital after the first starts a new word with an underscore, all letters become lower case
// and _t is added.
TEST(AbiDescription, CNamesFromMixedCase) {
    EXPECT_EQ(brenvo::abi::c_record_name("BrenvoStackConfig"), "brenvo_stack_config_t");
    EXPECT_EQ(brenvo::abi::c_record_name("BrenvoAbiVersion"), "brenvo_abi_version_t");
    EXPECT_EQ(brenvo::abi::c_record_name("BrenvoEvent"), "brenvo_event_t");
}

TEST(AbiVersionedCount, CountsRecordsThatBeginWithSize) {
    std::size_t count = 0;
    ASSERT_EQ(brenvo_abi_versioned_count(&count), 0u);
    // The expected count comes from the description itself and not from a fixed number, so this
    // test also holds while the table is partial.
    std::size_t expected = 0;
    for (const auto& record : brenvo::abi::described_records()) {
        if (record.members[0].name == "size") ++expected;
    }
    EXPECT_EQ(count, expected);
    EXPECT_EQ(brenvo_abi_versioned_count(nullptr), 1u);
    EXPECT_EQ(last_error(), "out_count is null");
}

TEST(Capabilities, EveryBitOfThisBuild) {
    // The buffer is 8 bytes longer than the 24-byte record and stands for a caller whose record is
    // larger than the one this build knows. The declared size of 32 goes into the first bytes,
    // where the size member lies.
    unsigned char raw[32];
    std::memset(raw, 0xAA, sizeof raw);
    const std::size_t declared = 32;
    std::memcpy(raw, &declared, sizeof declared);
    auto* caps = reinterpret_cast<brenvo_capabilities_t*>(raw);
    ASSERT_EQ(brenvo_capabilities(caps), 0u);
    // The library writes back the size it filled in, so a caller with a larger record can tell
    // that only 24 of its 32 bytes carry values.
    EXPECT_EQ(caps->size, 24u);
    EXPECT_EQ(caps->codec_count, 7u);
    EXPECT_EQ(caps->transports, 0x1Fu);
    // Every feature but device mode, whose audio backend has not landed: creating a device-mode stack is
    // refused with status 11, and this bit comes back with the backend.
    EXPECT_EQ(caps->features, 33554431u & ~BRENVO_FEATURE_AUDIO_DEVICE);
    // The bytes the caller declared beyond the known record must be zero, not left at 0xAA.
    for (std::size_t i = 24; i < 32; ++i) {
        EXPECT_EQ(raw[i], 0) << i;
    }
    EXPECT_EQ(brenvo_capabilities(nullptr), 1u);
    EXPECT_EQ(last_error(), "brenvo_capabilities is null");
}

TEST(Codecs, TheTableInListingOrder) {
    struct Row {
        const char* name;
        // has_pt is needed because 0 is a real payload type: PCMU has 0 with the flag set, while
        // opus has 0 with the flag clear and so has none.
        uint32_t codec, clock, sample, pt, has_pt;
    };
    // The listing order is not the order of the codec numbers: opus is number 4 and comes first.
    // G722 has a clock of 8000 beside a sample rate of 16000, so the two rates must not be taken
    // for each other.
    const Row rows[] = {
        {"opus", 4, 48000, 48000, 0, 0}, {"G722", 3, 8000, 16000, 9, 1},  {"PCMU", 1, 8000, 8000, 0, 1},
        {"PCMA", 2, 8000, 8000, 8, 1},   {"G729", 5, 8000, 8000, 18, 1},  {"L16/16000", 7, 16000, 16000, 0, 0},
        {"L16/8000", 6, 8000, 8000, 0, 0},
    };
    std::size_t count = 0;
    ASSERT_EQ(brenvo_codec_count(&count), 0u);
    // This must stop the test on a mismatch, because the loop uses count to index the seven rows.
    ASSERT_EQ(count, 7u);
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(rows[i].name);
        brenvo_codec_info_t info;
        std::memset(&info, 0xAA, sizeof info);
        info.size = sizeof info;
        ASSERT_EQ(brenvo_codec_at(i, &info), 0u);
        EXPECT_EQ(info.size, 32u);
        EXPECT_EQ(info.codec, rows[i].codec);
        EXPECT_EQ(info.clock_rate, rows[i].clock);
        EXPECT_EQ(info.sample_rate, rows[i].sample);
        EXPECT_EQ(info.static_payload_type, rows[i].pt);
        EXPECT_EQ(info.has_static_payload_type, rows[i].has_pt);
        EXPECT_EQ(info.reserved, 0u);
        // Names are looked up by codec number, not by position, so the number just read from the
        // record is passed on.
        EXPECT_STREQ(brenvo_codec_name(info.codec), rows[i].name);
    }
    EXPECT_EQ(brenvo_codec_count(nullptr), 1u);
    EXPECT_EQ(last_error(), "out_count is null");
}

TEST(Codecs, AnIndexPastTheEndIsRefusedBeforeTheRecord) {
    // Valid indexes are 0 to 6. The index is checked before the pointer, so a null record with
    // index 7 gets the message about the index, and the null is reported only once the index is
    // good.
    EXPECT_EQ(brenvo_codec_at(7, nullptr), 1u);
    EXPECT_EQ(last_error(), "there is no codec 7; this build has 7");
    EXPECT_EQ(brenvo_codec_at(SIZE_MAX, nullptr), 1u);
    EXPECT_EQ(last_error(), "there is no codec 18446744073709551615; this build has 7");
    EXPECT_EQ(brenvo_codec_at(0, nullptr), 1u);
    EXPECT_EQ(last_error(), "brenvo_codec_info is null");
    brenvo_codec_info_t info{};
    info.size = 31;
    EXPECT_EQ(brenvo_codec_at(0, &info), 4u);
    EXPECT_EQ(last_error(), "brenvo_codec_info says it is 31 bytes and this build needs at least 32");
}

TEST(Names, CodecAndEventKindGaps) {
    fail_a_query();
    EXPECT_EQ(brenvo_codec_name(0), nullptr);
    EXPECT_EQ(brenvo_codec_name(8), nullptr);
    // Here the position is the codec number minus 1, unlike the listing order in the table test.
    const char* codecs[] = {"PCMU", "PCMA", "G722", "opus", "G729", "L16/8000", "L16/16000"};
    for (uint32_t c = 1; c <= 7; ++c) {
        EXPECT_STREQ(brenvo_codec_name(c), codecs[c - 1]);
    }
    // 0 and 61 lie just outside the range of kinds, while 16 and 44 are holes inside it.
    for (uint32_t k : {0u, 16u, 44u, 61u, 0xFFFFFFFFu}) {
        EXPECT_EQ(brenvo_event_kind_name(k), nullptr) << k;
    }
    struct Kind {
        uint32_t kind;
        const char* name;
    };
    for (const Kind k : {Kind{1, "started"}, Kind{15, "subscription changed"}, Kind{17, "media statistics"},
                         Kind{43, "audio devices changed"}, Kind{45, "call address wanted"},
                         Kind{48, "in-band digit"}, Kind{60, "network test"}}) {
        EXPECT_STREQ(brenvo_event_kind_name(k.kind), k.name);
    }
    int named = 0;
    for (uint32_t k = 1; k <= 60; ++k) named += brenvo_event_kind_name(k) != nullptr;
    // The 60 numbers less the two holes at 16 and 44 leave 58, so each other kind must have a
    // name, including those not spelled out above.
    EXPECT_EQ(named, 58);
    EXPECT_EQ(last_error(), "this library provides ABI 1.2 and the caller was built against 9.9");
}

}  // namespace
