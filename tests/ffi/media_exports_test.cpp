// The brenvo_media_ exports over two real call medias: the handle frame, the
// packet rules, frames across the interface, the reports, pair mixing and
// dialling, all through the C functions an application calls.

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "export_support.h"

#include "../engine/call_media/media_pair.h"
#include "brenvo.h"
#include "engine/call_media/frame_guard.h"
#include "ffi/frame.h"
#include "ffi/handle.h"
#include "ffi/media/entry.h"
#include "ffi/media/packet.h"

namespace brenvo::ffi {
namespace {

using testing::last_error;
using testing::Packet;

using call_media::test::Keyed;
using call_media::test::MediaPair;
using call_media::test::PairOptions;
using call_media::test::Samples;

// A tag value carried in the handles these tests mint. A handle that differs in the tag alone must
// be refused: kTag ^ 1, which is 0xE4, serves as that case below.
constexpr std::uint8_t kTag = 0xE5;
// The same value goes to mint and to FrameEntry, so a frame entered in a test belongs to the stack
// that the test's handles were minted under.
const BrenvoHandle kFakeStack = testing::fake_stack(kTag);

// Each call gives a further handle to the media, so one media can have several live handles at
// once; whoever mints one releases it. With device_mode true the handle behaves as one from a
// stack whose audio engine takes the frames, and brenvo_media_set_app_rate refuses it.
BrenvoHandle mint(const call_media::SharedCallMedia& media, bool device_mode = false) {
    return testing::mint_media(media, kTag, kFakeStack, device_mode);
}

// Two medias reached only through their handles: what one sends the other receives.
struct HandlePair {
    // The handles are minted in the body, once pair has been built, because pair is declared ahead
    // of a and b and its shared medias must exist first.
    explicit HandlePair(const PairOptions& o = PairOptions{}) : pair(o) {
        a = mint(pair.shared_a());
        b = mint(pair.shared_b());
    }
    // The body runs before the members are destroyed, so the handles go while both medias still
    // exist. The statuses are dropped because cleanup has nothing to decide on them.
    ~HandlePair() {
        (void)brenvo_media_release(a);
        (void)brenvo_media_release(b);
    }
    // The pair's own clock, in milliseconds, not wall time. It moves when a test calls
    // pair.advance, as frame() does by 20 at its end, so time-dependent results repeat from run to
    // run.
    std::uint64_t now() const { return pair.now().millis(); }

    // Hands a packet from one handle's poll to the other's receive.
    void deliver(BrenvoHandle to, const Packet& p, const char* from) {
        // 99 is a marker: if the export returned OK without writing an outcome, 99 would show up
        // in outcomes.
        std::uint32_t outcome = 99;
        // A failed ASSERT returns from this helper alone. The caller carries on, with the failure
        // recorded against the test.
        ASSERT_EQ(brenvo_media_receive(to, p.data.data(), p.record.len, from, std::strlen(from), now(), &outcome),
                  BRENVO_STATUS_OK)
            << last_error();
        outcomes.push_back(outcome);
    }
    // Carries packets both ways until a whole round moves nothing. Several rounds are needed
    // because a delivered packet can make the receiver queue an answer, as in a DTLS handshake.
    // The limit of 64 rounds stops two sides that keep answering each other from hanging the test;
    // reaching it is not reported as a failure.
    void pump() {
        for (int round = 0; round < 64; ++round) {
            bool moved = false;
            for (int side = 0; side < 2; ++side) {
                // Drains one side completely before turning to the other. Status OK with len 0 is
                // how a poll says that nothing is waiting.
                for (;;) {
                    Packet p;
                    ASSERT_EQ(brenvo_media_poll_transmit(side == 0 ? a : b, now(), &p.record), BRENVO_STATUS_OK);
                    if (p.record.len == 0) break;
                    deliver(side == 0 ? b : a, p, side == 0 ? "10.0.0.1:4000" : "10.0.0.2:5000");
                    moved = true;
                }
            }
            if (!moved) return;
        }
    }
    // One frame: A captures `to_b`, B plays out into `heard`.
    void frame(const Samples& to_b, Samples* heard) {
        // Whatever is already queued crosses first, so a keyed pair has had its handshake packets
        // exchanged before audio is captured.
        pump();
        Packet p;
        ASSERT_EQ(brenvo_media_capture(a, now(), to_b.data(), to_b.size(), &p.record), BRENVO_STATUS_OK)
            << last_error();
        // A capture can succeed and still give no packet. B plays out a frame in that case too,
        // which keeps heard one frame long per call.
        if (p.record.len > 0) {
            EXPECT_EQ(p.to(), "10.0.0.2:5000");
            EXPECT_EQ(p.record.protocol, BRENVO_TRANSPORT_UDP);
            deliver(b, p, "10.0.0.1:4000");
        }
        std::uint64_t frame = 0;
        // A null buffer with room for 0 asks for the frame length: the status is BUFFER_TOO_SMALL,
        // yet frame is filled in. The second call then passes exactly that much room, so this
        // helper works at whatever rate B is set to.
        ASSERT_EQ(brenvo_media_playback(b, nullptr, 0, &frame, nullptr), BRENVO_STATUS_BUFFER_TOO_SMALL);
        Samples out(frame);
        std::uint32_t source = 0;
        ASSERT_EQ(brenvo_media_playback(b, out.data(), out.size(), nullptr, &source), BRENVO_STATUS_OK);
        sources.push_back(source);
        if (heard) heard->insert(heard->end(), out.begin(), out.end());
        // One frame is 20 ms, so the next call captures at a time exactly one frame later.
        pair.advance(Duration::from_millis(20));
    }

    MediaPair pair;
    BrenvoHandle a = BRENVO_HANDLE_NONE;
    BrenvoHandle b = BRENVO_HANDLE_NONE;
    // One entry per packet that deliver() got accepted with status OK, in order of delivery.
    std::vector<std::uint32_t> outcomes;
    // One entry per frame(), telling where playback took that frame from. The tone test reads the
    // first and the last.
    std::vector<std::uint32_t> sources;
};

// ---- the handle frame ----

TEST(MediaFrame, HandlesThatNameNoLiveMediaAreRefusedWithTheirText) {
    HandlePair p;
    // The release has to come before the next mint: that is what frees the slot for reuse. The old
    // value then names a slot occupied by a later handle, which must be reported as stale and not
    // reach the newcomer.
    const BrenvoHandle released = mint(p.pair.shared_a());
    ASSERT_EQ(brenvo_media_release(released), BRENVO_STATUS_OK);
    const BrenvoHandle reused = mint(p.pair.shared_a());  // takes the released slot back
    // The live handle's generation and index are reused for the "tag altered" case, so that handle
    // differs from p.a in its tag and nothing else.
    const auto f = handle::decode_fields(p.a);
    // Two kinds of refusal are told apart. A value that could not have named a media here is
    // INVALID_HANDLE, with a text of its own when it is a good handle of another kind; a value
    // that did name one, since released, is STALE_HANDLE.
    struct Case {
        const char* what;
        BrenvoHandle handle;
        BrenvoStatus status;
        std::string text;
    } cases[] = {
        {"none", BRENVO_HANDLE_NONE, BRENVO_STATUS_INVALID_HANDLE, "not a handle from this library"},
        {"a call handle", handle::encode(1, handle::HandleKind::Call, kTag, 0), BRENVO_STATUS_INVALID_HANDLE,
         "this handle names a call, and that is not what was asked for here"},
        {"kind 12", handle::encode(1, static_cast<handle::HandleKind>(12), kTag, 0), BRENVO_STATUS_INVALID_HANDLE,
         "not a handle from this library"},
        {"tag altered", handle::encode(f.generation, handle::HandleKind::CallMedia, kTag ^ 1, f.index),
         BRENVO_STATUS_INVALID_HANDLE, "not a handle from this library"},
        {"index beyond", handle::encode(1, handle::HandleKind::CallMedia, kTag, handle::kIndexLimit - 1),
         BRENVO_STATUS_INVALID_HANDLE, "not a handle from this library"},
        {"released, slot reused", released, BRENVO_STATUS_STALE_HANDLE, "what the handle named is gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set to 7 so that the check after the call shows a refused call leaves its output alone.
        std::uint32_t dialling = 7;
        EXPECT_EQ(brenvo_media_dialling(c.handle, &dialling, nullptr), c.status);
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(dialling, 7u);
        // Release runs the same handle check as the other exports, so it must give the same status
        // and text.
        EXPECT_EQ(brenvo_media_release(c.handle), c.status);
        EXPECT_EQ(last_error(), c.text);
    }
    // The reused slot's own handle works, and so does the other handle to the same media.
    EXPECT_EQ(brenvo_media_stop_dialling(reused), BRENVO_STATUS_OK);
    EXPECT_EQ(brenvo_media_release(reused), BRENVO_STATUS_OK);
    // The first release made this value stale, so a double release is reported and does no harm to
    // another handle.
    EXPECT_EQ(brenvo_media_release(reused), BRENVO_STATUS_STALE_HANDLE);
    EXPECT_EQ(brenvo_media_stop_dialling(p.a), BRENVO_STATUS_OK);
    // The failed release two calls back left a text behind; the successful call since then has
    // cleared it.
    EXPECT_EQ(last_error(), "");
}

// Here the handle itself is good and the media behind it is not usable, which is WRONG_STATE and
// not a stale handle. The two ways to get there, media marked as ended and media destroyed, give
// the same status and text, and outputs stay as they were.
TEST(MediaFrame, EndedOrDroppedMediaAnswersNineAndReleaseStillWorks) {
    const std::string ended_text =
        "this call's media has ended: the call is over or its stack was destroyed, and all that is left to do with "
        "the handle is release it";
    HandlePair p;
    // Set directly on the media, since no real call is running that could end.
    p.pair.a().ended = true;
    std::size_t count = 5;
    EXPECT_EQ(brenvo_media_encryption_count(p.a, &count), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), ended_text);
    EXPECT_EQ(count, 5u);
    std::uint32_t outcome = 42;
    const std::uint8_t byte = 0x80;
    // One byte, a well-formed address and time 0 are acceptable arguments, so the refusal can come
    // from the media's state alone.
    EXPECT_EQ(brenvo_media_receive(p.a, &byte, 1, "10.0.0.2:5000", 13, 0, &outcome), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(outcome, 42u);

    // Media the engine let go of: the entry's reference no longer resolves.
    BrenvoHandle orphan = BRENVO_HANDLE_NONE;
    {
        // The pair dies at the end of this block while its handle lives on: holding a handle does
        // not keep the media alive.
        MediaPair other{PairOptions{}};
        orphan = mint(other.shared_a());
    }
    EXPECT_EQ(brenvo_media_stop_dialling(orphan), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), ended_text);
    // No HandlePair owns this handle, so the test releases it itself, and release must work
    // without the media.
    EXPECT_EQ(brenvo_media_release(orphan), BRENVO_STATUS_OK);
}

// Two separate guards answer BUSY. Being inside a stack's frame bars the thread from the media
// exports tried here, whichever media they name; being inside one media bars it from that media
// and leaves the others open. The texts tell the two apart.
TEST(MediaFrame, ReentryFromAFrameIsRefusedBeforeAnyLockIsTaken) {
    HandlePair p;
    {
        // As inside a processor callback or a conference tick, whichever media it names.
        const FrameEntry inside(kFakeStack);
        EXPECT_EQ(brenvo_media_stop_dialling(p.b), BRENVO_STATUS_BUSY);
        EXPECT_EQ(last_error(),
                  "this thread is inside a frame of a call's media (a processor, or a local conference's tick), and a "
                  "media entry point called from there could wait on a frame that is waiting on this one; call it once "
                  "the frame has returned");
        EXPECT_EQ(brenvo_media_release(mint(p.pair.shared_a())), BRENVO_STATUS_OK);  // release needs no frame
    }
    // The engine's own work on this media further down the thread's stack.
    ASSERT_TRUE(call_media::enter_frame(&p.pair.a()));
    // Entered through the engine's guard and not through FrameEntry, so the text is the one about
    // this media, not the one about frames.
    EXPECT_EQ(brenvo_media_stop_dialling(p.a), BRENVO_STATUS_BUSY);
    EXPECT_EQ(last_error(), "this thread is already inside this call's media, further down its own call stack");
    // The refusal left the thread's guard as it found it; another media is fine.
    EXPECT_EQ(call_media::frames_entered(), 1u);
    EXPECT_EQ(brenvo_media_stop_dialling(p.b), BRENVO_STATUS_OK);
    // Must pair with the enter_frame above. The guard belongs to the thread, so an entry left
    // behind would make later calls on this media fail with BUSY.
    call_media::leave_frame(&p.pair.a());
    EXPECT_EQ(brenvo_media_stop_dialling(p.a), BRENVO_STATUS_OK);
    // Nothing may remain in this thread's frame set, or later tests run on the same thread would
    // start out inside a frame.
    EXPECT_TRUE(FrameSet::empty());
}

// A frame that resolved the media before the frame check would answer 9 inside a frame.
TEST(MediaFrame, InsideAFrameTheHandleIsCheckedFirstAndThenTheFrame) {
    HandlePair p;
    // Released before either frame is entered, so it is stale both inside and outside one.
    const BrenvoHandle released = mint(p.pair.shared_a());
    ASSERT_EQ(brenvo_media_release(released), BRENVO_STATUS_OK);
    BrenvoHandle orphan = BRENVO_HANDLE_NONE;
    {
        MediaPair other{PairOptions{}};
        orphan = mint(other.shared_a());
    }
    HandlePair ended;
    ended.pair.a().ended = true;
    // The expected statuses give away the order of the checks: handle, then frame, then media. A
    // stale handle is STALE inside a frame as well, because it fails the first check. Orphaned and
    // ended media answer BUSY inside a frame and show WRONG_STATE once the thread has left it.
    struct Case {
        const char* what;
        BrenvoHandle handle;
        BrenvoStatus inside;   // from inside a frame
        BrenvoStatus outside;  // and from outside any
    } cases[] = {
        {"released", released, BRENVO_STATUS_STALE_HANDLE, BRENVO_STATUS_STALE_HANDLE},
        {"media the engine let go", orphan, BRENVO_STATUS_BUSY, BRENVO_STATUS_WRONG_STATE},
        {"media ended", ended.a, BRENVO_STATUS_BUSY, BRENVO_STATUS_WRONG_STATE},
        {"live", p.b, BRENVO_STATUS_BUSY, BRENVO_STATUS_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The braces matter: FrameEntry has to leave the frame before the second call is made
            // from outside.
            const FrameEntry inside(kFakeStack);
            EXPECT_EQ(brenvo_media_stop_dialling(c.handle), c.inside);
        }
        EXPECT_TRUE(FrameSet::empty());
        EXPECT_EQ(brenvo_media_stop_dialling(c.handle), c.outside);
        // Whether the call succeeded or was refused, it must leave no media entered on this
        // thread.
        EXPECT_EQ(call_media::frames_entered(), 0u);
    }
    EXPECT_EQ(brenvo_media_release(orphan), BRENVO_STATUS_OK);
}

TEST(MediaFrame, NowMsIsCheckedOnlyAgainstTheClocksReach) {
    HandlePair p;
    brenvo_stream_stats_t stats{};
    // The caller states how long its record is before the call; the exports check this size before
    // filling the record.
    stats.size = sizeof stats;
    // UINT64_MAX is the 18446744073709551615 in the text. Such a reading is refused before
    // anything is written, which the untouched codec field shows.
    EXPECT_EQ(brenvo_media_statistics(p.a, UINT64_MAX, &stats), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "now_ms is 18446744073709551615, which is further ahead than a clock reaches");
    EXPECT_EQ(stats.codec, 0u);  // nothing written
    // Behind an earlier reading is fine for media exports.
    EXPECT_EQ(brenvo_media_statistics(p.a, p.now() + 1000, &stats), BRENVO_STATUS_OK);
    // First 1000 ms ahead of the pair's clock, then back to 5: a step backwards between two calls
    // is accepted.
    EXPECT_EQ(brenvo_media_statistics(p.a, 5, &stats), BRENVO_STATUS_OK);
    EXPECT_EQ(stats.size, sizeof stats);
}

// ---- datagrams and the packet rules ----

TEST(MediaDatagrams, ReceiveSizeLimitsFollowTheSecondByte) {
    HandlePair p;
    // Longer than the largest length tried, 8193, so the buffer really holds as many bytes as each
    // call claims.
    std::vector<std::uint8_t> bytes(8200, 0);
    // The top two bits, binary 10, are version 2 of RTP and RTCP, so these buffers are sorted by
    // their second byte and not thrown out on the first.
    bytes[0] = 0x80;
    // The second byte picks the limit. With 0 the limit is 1500, so 1501 bytes are refused; with
    // 200 or 0xDF, which is 223, it is 8192, so 1501 and 8192 pass and 8193 is refused. The empty
    // datagram is refused against the smaller range.
    struct Case {
        std::size_t len;
        std::uint8_t second;
        BrenvoStatus status;
        const char* text;
    } cases[] = {
        {1, 0, BRENVO_STATUS_OK, ""},
        {1500, 0, BRENVO_STATUS_OK, ""},
        {1501, 0, BRENVO_STATUS_INVALID_ARGUMENT, "data says it is 1501 bytes, and a datagram is 1 to 1500"},
        {1501, 200, BRENVO_STATUS_OK, ""},  // RTCP sender report range
        {8192, 0xDF, BRENVO_STATUS_OK, ""},
        {8193, 200, BRENVO_STATUS_INVALID_ARGUMENT, "data says it is 8193 bytes, and a datagram is 1 to 8192"},
        {0, 0, BRENVO_STATUS_INVALID_ARGUMENT, "data says it is 0 bytes, and a datagram is 1 to 1500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        bytes[1] = c.second;
        std::uint32_t outcome = 99;
        EXPECT_EQ(brenvo_media_receive(p.b, bytes.data(), c.len, "10.0.0.1:4000", 13, p.now(), &outcome), c.status);
        EXPECT_EQ(last_error(), c.text);
        if (c.status == BRENVO_STATUS_OK) {
            EXPECT_NE(outcome, 99u);
        } else {
            // A length that is refused leaves outcome at its marker.
            EXPECT_EQ(outcome, 99u);
        }
    }
    // Neither STUN, DTLS, RTP nor RTCP: dropped, status 0.
    const std::uint8_t junk[2] = {5, 10};
    std::uint32_t outcome = 99;
    EXPECT_EQ(brenvo_media_receive(p.b, junk, 2, "10.0.0.1:4000", 13, p.now(), &outcome), BRENVO_STATUS_OK);
    // Outcome 2 is how a dropped datagram is reported: unusable network input is not an error of
    // the caller's.
    EXPECT_EQ(outcome, 2u);
    EXPECT_EQ(brenvo_media_receive(p.b, nullptr, 10, "10.0.0.1:4000", 13, p.now(), &outcome),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "data is null");
    EXPECT_EQ(brenvo_media_receive(p.b, junk, 2, "", 0, p.now(), &outcome), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "from is required and was not given");
}

// The calls on the stale handle must fail because of the record. If the handle were looked at
// first, the status would be about the handle, so these cases pin down the order of the checks.
TEST(MediaDatagrams, PacketRecordRulesComeBeforeTheHandle) {
    const BrenvoHandle stale = handle::encode(9, handle::HandleKind::CallMedia, kTag, 0);
    Packet no_data;
    // A null data pointer counts as room for 0, whatever the capacity says.
    no_data.record.data = nullptr;
    EXPECT_EQ(brenvo_media_poll_transmit(stale, 0, &no_data.record), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_error(), "a packet buffer is at least 1500 bytes and there is room for 0");
    Packet short_data(1499);
    // The RTCP poll applies the same minimum; 1499 is one byte short of it.
    EXPECT_EQ(brenvo_media_poll_rtcp(stale, 0, &short_data.record), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_error(), "a packet buffer is at least 1500 bytes and there is room for 1499");
    Packet short_address;
    short_address.record.destination_capacity = 63;
    EXPECT_EQ(brenvo_media_poll_transmit(stale, 0, &short_address.record), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_error(), "an address buffer is at least 64 bytes and there is room for 63");
    EXPECT_EQ(brenvo_media_poll_transmit(stale, 0, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "brenvo_media_packet is null");
    Packet small;
    small.record.size = 63;
    EXPECT_EQ(brenvo_media_poll_transmit(stale, 0, &small.record), BRENVO_STATUS_UNSUPPORTED_VERSION);
    EXPECT_EQ(last_error(), "brenvo_media_packet says it is 63 bytes and this build needs at least 64");

    // A longer record with a zero tail, nothing to send: len 0, protocol 1, size 64, tail zero.
    HandlePair p;
    // Stands for an application built against a longer record: 64 known bytes and then 8 more, 72
    // in all.
    struct Longer {
        brenvo_media_packet_t packet;
        std::uint64_t tail;
    } longer{};
    std::vector<std::uint8_t> data(1500);
    longer.packet.size = sizeof longer;
    longer.packet.data = data.data();
    longer.packet.capacity = data.size();
    // Junk in len and protocol shows that the poll writes them even when there is nothing to send.
    longer.packet.len = 77;
    longer.packet.protocol = 9;
    longer.packet.reserved = 0;
    EXPECT_EQ(brenvo_media_poll_transmit(p.a, p.now(), &longer.packet), BRENVO_STATUS_OK) << last_error();
    EXPECT_EQ(longer.packet.size, 64u);
    EXPECT_EQ(longer.packet.len, 0u);
    EXPECT_EQ(longer.packet.destination_len, 0u);
    EXPECT_EQ(longer.packet.protocol, BRENVO_TRANSPORT_UDP);
    EXPECT_EQ(longer.tail, 0u);
    // The size has to be set again because the last call wrote 64 over it. With 64 left in place
    // the tail would lie outside the record and its nonzero value would not be noticed.
    longer.packet.size = sizeof longer;
    longer.tail = 1;
    EXPECT_EQ(brenvo_media_poll_rtcp(p.a, p.now(), &longer.packet), BRENVO_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(last_error(), "brenvo_media_packet carries 8 bytes this build does not know, and they are not zero, so "
                            "something was set that nothing here reads");
}

// Regression: a datagram longer than the caller's buffer used to be lost with status 5.
TEST(MediaDatagrams, ADatagramThatDoesNotFitIsHeldForTheNextPoll) {
    HandlePair p;
    // As a DTLS flight or relayed frame longer than 1500 bytes that a poll took from its queue.
    std::vector<std::uint8_t> big(1600);
    // The byte values repeat every 256, so a shifted or cut copy would not match in the comparison
    // further down.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    p.pair.a().held_transmit = call_media::HeldDatagram{big, MediaPair::b_address(), 0};

    // 1500 satisfies the minimum for a packet buffer, so this refusal is about the waiting
    // datagram and not about the record.
    Packet short_room(1500);
    short_room.record.len = 3;
    EXPECT_EQ(brenvo_media_poll_transmit(p.a, p.now(), &short_room.record), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_error(), "a datagram of 1600 bytes is waiting and the packet buffer has room for 1500");
    EXPECT_EQ(short_room.record.len, 1600u);  // what the next poll needs
    // The refusal must leave the datagram in its slot, otherwise the bigger buffer offered next
    // would have nothing to receive.
    ASSERT_TRUE(p.pair.a().held_transmit.has_value());

    Packet room(2048);
    EXPECT_EQ(brenvo_media_poll_transmit(p.a, p.now(), &room.record), BRENVO_STATUS_OK);
    ASSERT_EQ(room.record.len, 1600u);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), room.data.begin()));
    EXPECT_EQ(room.to(), "10.0.0.2:5000");
    // The slot is emptied once the datagram has been handed over, so it is not sent twice.
    EXPECT_FALSE(p.pair.a().held_transmit.has_value());

    // The same rule through media::poll_into, with a datagram the engine hands over.
    std::optional<call_media::HeldDatagram> slot;
    // The temporary Packet is gone after this line, so its record's data and destination pointers
    // are replaced before the record is used.
    brenvo_media_packet_t record = Packet(1500).record;
    std::vector<std::uint8_t> buffer(1500);
    record.data = buffer.data();
    record.destination = nullptr;
    record.destination_capacity = 0;
    int takes = 0;
    // Plays the part of the engine's queue and counts how often it is asked. The datagram is 1501
    // bytes, one more than the record has room for.
    auto take = [&]() -> std::optional<call_media::MediaDatagram> {
        ++takes;
        return call_media::MediaDatagram{MediaPair::a_address(), ByteView(big.data(), 1501), 1};
    };
    std::size_t needed = 0;
    // False means the datagram did not fit: it moves into slot and needed is set to its length.
    EXPECT_FALSE(media::poll_into(record, slot, needed, take));
    EXPECT_EQ(needed, 1501u);
    EXPECT_FALSE(media::poll_into(record, slot, needed, take));  // still held: nothing new is taken
    EXPECT_EQ(takes, 1);
    ASSERT_TRUE(slot.has_value());
    // The transport is kept with the held bytes, so the later delivery can still report it.
    EXPECT_EQ(slot->transport, 1);
}

// ---- frames across the interface ----

TEST(MediaFrames, AToneCapturedOnOneCallIsPlayedOnTheOther) {
    HandlePair p;
    Samples heard;
    // 50 frames of 160 samples make 8000 samples, one second at 8000 Hz. The offset f * 160 starts
    // each frame where the last one stopped (frame 2 at sample 320), so the tone has no phase
    // jumps that would spoil the measurements.
    for (std::size_t f = 0; f < 50; ++f) {
        p.frame(call_media::test::tone(8000, 1000.0, -12.0, 160, f * 160), &heard);
    }
    EXPECT_EQ(p.sources.front(), 4u);  // silence before anything arrived
    EXPECT_EQ(p.sources.back(), 1u);   // decoded
    EXPECT_NEAR(call_media::test::crossing_frequency(heard, 4000, 8000), 1000.0, 5.0);
    // The reference tone has the length of what was heard, and the comparison aligns the two,
    // since playback runs behind capture.
    const Samples want = call_media::test::tone(8000, 1000.0, -12.0, heard.size());
    EXPECT_GT(call_media::test::aligned_snr(want, heard, 1600, 4000), 30.0);  // G.711 gives about 38 dB

    brenvo_stream_stats_t stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(brenvo_media_statistics(p.b, p.now(), &stats), BRENVO_STATUS_OK);
    EXPECT_EQ(stats.codec, 1u);
    EXPECT_GE(stats.packets_received, 45u);
    EXPECT_EQ(stats.packets_lost, 0u);
    brenvo_stream_stats_t sent{};
    sent.size = sizeof sent;
    ASSERT_EQ(brenvo_media_statistics(p.a, p.now(), &sent), BRENVO_STATUS_OK);
    EXPECT_EQ(sent.packets_sent, 50u);
    // G.711 takes one byte per sample, so 50 packets of 160 samples are 8000 octets. The count is
    // of payload, without RTP headers.
    EXPECT_EQ(sent.octets_sent, 50u * 160u);
}

TEST(MediaFrames, FrameLengthsRoomAndApplicationRate) {
    HandlePair p;
    Samples frame(960, 0);
    Packet packet;
    // At 8000 Hz a 20 ms frame is 160 samples. Capture wants exactly one frame, and 159 is refused
    // and not padded.
    EXPECT_EQ(brenvo_media_capture(p.a, p.now(), frame.data(), 159, &packet.record), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "a frame of this call is 160 samples and 159 were given");
    EXPECT_EQ(brenvo_media_capture(p.a, p.now(), nullptr, 160, &packet.record), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "samples is null");

    EXPECT_EQ(brenvo_media_set_app_rate(p.b, 44100), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "an application rate of 44100 Hz; it is 8000, 16000, 24000 or 48000");
    // 0 is accepted although the error text does not list it: it gives the call back its codec's
    // own rate.
    EXPECT_EQ(brenvo_media_set_app_rate(p.b, 0), BRENVO_STATUS_OK);
    // From here on B's frames are 48000 Hz times 20 ms, which is 960 samples, while the codec
    // stays as it was.
    ASSERT_EQ(brenvo_media_set_app_rate(p.b, 48000), BRENVO_STATUS_OK);
    // Larger than a frame and filled with 1234, so a write past the frame's end would be seen.
    std::vector<std::int16_t> out(1000, 1234);
    std::uint64_t frame_samples = 0;
    std::uint32_t source = 77;
    // One sample short. The needed length is still reported, so the caller can retry, but source
    // stays at 77 because no frame was played.
    EXPECT_EQ(brenvo_media_playback(p.b, out.data(), 959, &frame_samples, &source), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_error(), "a frame is 960 samples and there is room for 959");
    EXPECT_EQ(frame_samples, 960u);
    EXPECT_EQ(source, 77u);
    EXPECT_EQ(brenvo_media_playback(p.b, out.data(), out.size(), nullptr, &source), BRENVO_STATUS_OK);
    EXPECT_EQ(source, 4u);
    for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(out[i], 0) << i;
    for (std::size_t i = 960; i < out.size(); ++i) ASSERT_EQ(out[i], 1234) << i;  // beyond the frame: untouched

    brenvo_media_info_t info{};
    info.size = sizeof info;
    ASSERT_EQ(brenvo_media_info(p.b, &info), BRENVO_STATUS_OK);
    // Info gives the rate and frame length the application works with, not the codec's 8000 Hz and
    // 160 samples.
    EXPECT_EQ(info.sample_rate, 48000u);
    EXPECT_EQ(info.frame_samples, 960u);

    // A stack in device mode takes the call's frames itself.
    const BrenvoHandle device = mint(p.pair.shared_a(), true);
    EXPECT_EQ(brenvo_media_set_app_rate(device, 0), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "this stack runs its audio in device mode, where the audio engine and not the "
                            "application takes the call's frames");
    EXPECT_EQ(brenvo_media_release(device), BRENVO_STATUS_OK);
}

// ---- info ----

TEST(MediaInfo, RecordSizesAndWhatAPcmuCallSettledOn) {
    HandlePair p;
    struct Longer {
        brenvo_media_info_t info;
        std::uint64_t tail;
    } longer;
    // Filled with junk so that a field the export fails to write stands out. The tail starts as
    // junk too and is still accepted: this record carries results only, so the export clears the
    // extra bytes where the packet polls refuse them.
    std::memset(&longer, 0xAB, sizeof longer);
    longer.info.size = 96;
    EXPECT_EQ(brenvo_media_info(p.a, &longer.info), BRENVO_STATUS_UNSUPPORTED_VERSION);
    EXPECT_EQ(last_error(), "brenvo_media_info says it is 96 bytes and this build needs at least 104");
    // Back to the full 112 bytes, 104 known and 8 of tail, after the 96 that was refused as too
    // short.
    longer.info.size = sizeof longer;
    ASSERT_EQ(brenvo_media_info(p.a, &longer.info), BRENVO_STATUS_OK);
    EXPECT_EQ(longer.info.size, 104u);
    EXPECT_EQ(longer.tail, 0u);
    const brenvo_media_info_t& i = longer.info;
    // Codec 1 is PCMU, the same number the codec candidate report uses for it. Payload type 0 and
    // the 8000 Hz clock are the standard ones for PCMU.
    EXPECT_EQ(i.codec, 1u);
    EXPECT_EQ(i.payload_type, 0u);
    EXPECT_EQ(i.clock_rate, 8000u);
    EXPECT_EQ(i.sample_rate, 8000u);
    EXPECT_EQ(i.frame_ms, 20u);
    EXPECT_EQ(i.frame_samples, 160u);
    EXPECT_EQ(i.direction, 1u);
    EXPECT_EQ(i.sending, 1u);
    EXPECT_EQ(i.receiving, 1u);
    EXPECT_EQ(i.has_dtmf, 1u);
    EXPECT_EQ(i.dtmf_payload_type, 101u);
    EXPECT_EQ(i.rtcp, 1u);
    EXPECT_EQ(i.secured, 0u);
    EXPECT_EQ(i.recording, 0u);
    EXPECT_EQ(i.feedback, 0u);
    EXPECT_EQ(i.reserved, 0u);

    PairOptions no_events;
    // With no telephone events agreed, has_dtmf must be 0 and the payload type 0 as well. A reader
    // must test has_dtmf first, because 0 is also PCMU's payload type.
    no_events.events = std::nullopt;
    no_events.keyed = Keyed::Sdes;
    HandlePair q(no_events);
    brenvo_media_info_t j{};
    j.size = sizeof j;
    // Changed on the media after its handle was minted: info reads the present state, not one
    // stored with the handle.
    q.pair.a().direction = call_media::Direction::RecvOnly;
    ASSERT_EQ(brenvo_media_info(q.a, &j), BRENVO_STATUS_OK);
    EXPECT_EQ(j.has_dtmf, 0u);
    EXPECT_EQ(j.dtmf_payload_type, 0u);
    EXPECT_EQ(j.secured, 1u);
    EXPECT_EQ(j.direction, 3u);
    EXPECT_EQ(j.sending, 0u);
    EXPECT_EQ(j.receiving, 1u);

    brenvo_stream_stats_t stats{};
    // Sizes are bounded from above as well, so 65537 is refused as no possible record and not read
    // as a newer, longer one.
    stats.size = 65537;
    EXPECT_EQ(brenvo_media_statistics(p.a, p.now(), &stats), BRENVO_STATUS_UNSUPPORTED_VERSION);
    EXPECT_EQ(last_error(), "brenvo_stream_stats says it is 65537 bytes, which is not a size any version of it has");
    EXPECT_EQ(brenvo_media_info(p.a, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "brenvo_media_info is null");
}

// ---- pair mixing ----

// Goertzel power of one frequency over a block, relative to the block's energy.
double tone_share(const Samples& s, std::size_t from, double hertz, std::uint32_t rate) {
    // The phase step per sample in radians: for 697 Hz at 8000 Hz it is about 0.547.
    const double w = 2.0 * M_PI * hertz / rate;
    double s1 = 0, s2 = 0, energy = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        // The Goertzel recurrence: it carries just the last two states from sample to sample, so
        // one frequency is measured without a full transform.
        const double s0 = s[i] + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += double(s[i]) * s[i];
    }
    const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
    const double n = static_cast<double>(s.size() - from);
    // Scaled so that a pure tone gives about 1: for amplitude A over n samples both power and
    // energy * n / 2 come to A*A*n*n/4. Two equal tones give about 0.5 each, which is why the mix
    // test can ask for more than 0.2 of a wanted tone and less than 0.01 of an unwanted one.
    // Silence returns 0 and avoids dividing by zero.
    return energy == 0 ? 0 : power / (energy * n / 2.0);
}

// The local user on calls 1 and 2; far ends 1 and 2 send 697 and 1209 Hz, the
// microphone 1633 Hz. Each far end must hear the microphone and the other far
// end, and not itself.
TEST(MediaMix, EachPartyHearsTheOthersAndNotItself) {
    HandlePair one, two;
    Samples local_heard, far1_heard, far2_heard;
    for (std::size_t f = 0; f < 60; ++f) {
        for (HandlePair* p : {&one, &two}) p->pump();
        // Far ends capture their tones towards the local user (B to A on each pair).
        const double hz[2] = {697.0, 1209.0};
        HandlePair* pairs[2] = {&one, &two};
        for (int i = 0; i < 2; ++i) {
            HandlePair& p = *pairs[i];
            const Samples tone = call_media::test::tone(8000, hz[i], -12.0, 160, f * 160);
            Packet packet;
            // The far ends are captured and delivered before the mix, so that their audio has
            // reached the local medias when the mix asks for it.
            ASSERT_EQ(brenvo_media_capture(p.b, p.now(), tone.data(), tone.size(), &packet.record), BRENVO_STATUS_OK);
            if (packet.record.len > 0) p.deliver(p.a, packet, "10.0.0.2:5000");
        }
        const Samples mic = call_media::test::tone(8000, 1633.0, -12.0, 160, f * 160);
        Samples local(160);
        Packet first, second;
        // One call does the local user's whole frame: it takes the microphone, gives back what the
        // local user hears, and fills one packet for each call. first belongs to the first handle
        // and second to the other, so they must go to the matching far end.
        ASSERT_EQ(brenvo_media_mix(one.a, two.a, one.now(), mic.data(), mic.size(), local.data(), local.size(),
                                   &first.record, &second.record),
                  BRENVO_STATUS_OK)
            << last_error();
        local_heard.insert(local_heard.end(), local.begin(), local.end());
        if (first.record.len > 0) one.deliver(one.b, first, "10.0.0.1:4000");
        if (second.record.len > 0) two.deliver(two.b, second, "10.0.0.1:4000");
        Samples out(160);
        ASSERT_EQ(brenvo_media_playback(one.b, out.data(), out.size(), nullptr, nullptr), BRENVO_STATUS_OK);
        far1_heard.insert(far1_heard.end(), out.begin(), out.end());
        ASSERT_EQ(brenvo_media_playback(two.b, out.data(), out.size(), nullptr, nullptr), BRENVO_STATUS_OK);
        far2_heard.insert(far2_heard.end(), out.begin(), out.end());
        // The two pairs have separate clocks. They are moved together because the mix is given
        // one.now() for both calls.
        one.pair.advance(Duration::from_millis(20));
        two.pair.advance(Duration::from_millis(20));
    }
    // Skips the first 20 of the 60 frames, 0.4 s, while playback settles. That leaves 6400 samples
    // to measure.
    const std::size_t skip = 3200;
    EXPECT_GT(tone_share(local_heard, skip, 697, 8000), 0.2);
    EXPECT_GT(tone_share(local_heard, skip, 1209, 8000), 0.2);
    EXPECT_LT(tone_share(local_heard, skip, 1633, 8000), 0.01);
    EXPECT_GT(tone_share(far1_heard, skip, 1633, 8000), 0.2);
    EXPECT_GT(tone_share(far1_heard, skip, 1209, 8000), 0.2);
    EXPECT_LT(tone_share(far1_heard, skip, 697, 8000), 0.01);
    EXPECT_GT(tone_share(far2_heard, skip, 1633, 8000), 0.2);
    EXPECT_GT(tone_share(far2_heard, skip, 697, 8000), 0.2);
    EXPECT_LT(tone_share(far2_heard, skip, 1209, 8000), 0.01);
}

TEST(MediaMix, RefusalsOfThePair) {
    HandlePair one, two;
    // local is longer than a frame so that a wrong length of 320 can be claimed with real memory
    // behind it.
    Samples mic(160, 0), local(320, 0);
    Packet first, second;
    EXPECT_EQ(brenvo_media_mix(one.a, two.a, one.now(), mic.data(), 160, local.data(), 320, &first.record,
                               &second.record),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "a frame of this pair is 160 samples, mic was 160 and local 320, or the two calls no "
                            "longer agree on a frame length");
    // A mix enters both medias, so naming one twice makes its second entry find the thread already
    // inside. It is refused as BUSY instead of waiting on itself.
    EXPECT_EQ(brenvo_media_mix(one.a, one.a, one.now(), mic.data(), 160, local.data(), 160, &first.record,
                               &second.record),
              BRENVO_STATUS_BUSY);
    EXPECT_EQ(last_error(), "this thread is already inside this call's media, further down its own call stack");
    // Another handle to the same media is the same media.
    const BrenvoHandle again = mint(one.pair.shared_a());
    EXPECT_EQ(brenvo_media_mix(one.a, again, one.now(), mic.data(), 160, local.data(), 160, &first.record,
                               &second.record),
              BRENVO_STATUS_BUSY);
    EXPECT_EQ(brenvo_media_release(again), BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_media_set_app_rate(two.a, 48000), BRENVO_STATUS_OK);
    // The buffers are the same as in the call that succeeds later. Only the application rate on
    // the second call is in the way.
    EXPECT_EQ(brenvo_media_mix(one.a, two.a, one.now(), mic.data(), 160, local.data(), 160, &first.record,
                               &second.record),
              BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(), "a pair is mixed at its codec's rate, and one of these calls has an application rate of "
                            "its own: set it back to 0, or mix the calls in a local conference, which takes any rate");
    ASSERT_EQ(brenvo_media_set_app_rate(two.a, 0), BRENVO_STATUS_OK);
    // With the rate back at 0 the same call succeeds, so the refusals before it left neither media
    // entered or locked.
    EXPECT_EQ(brenvo_media_mix(one.a, two.a, one.now(), mic.data(), 160, local.data(), 160, &first.record,
                               &second.record),
              BRENVO_STATUS_OK)
        << last_error();
    // Both the pointer and the length 5 are wrong; the null pointer is the one reported.
    EXPECT_EQ(brenvo_media_mix(one.a, two.a, one.now(), nullptr, 5, local.data(), 160, &first.record, &second.record),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "mic is null");
    // With no handle in the first place and no buffer in the second record, the status is about
    // the buffer: both records are checked before either handle.
    second.record.data = nullptr;
    first.record.len = 5;
    EXPECT_EQ(brenvo_media_mix(BRENVO_HANDLE_NONE, two.a, 0, mic.data(), 160, local.data(), 160, &first.record,
                               &second.record),
              BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(second.record.len, 1500u);  // the record refused names the room it needs
    EXPECT_EQ(first.record.len, 5u);      // the other is not written
}

// Regression: the locks were ordered by handle value, and one media may have
// several handles, so two threads mixing one pair could take them crosswise.
TEST(MediaMix, TwoThreadsMixingOnePairThroughDifferentHandlesDoNotDeadlock) {
    HandlePair one, two;
    // Handles to media 1 on either side of one to media 2 by value: freed slots
    // come back first, then new ones count up.
    std::vector<BrenvoHandle> minted;
    BrenvoHandle first_low = 0, second = 0, first_high = 0;
    // Looks for three handles with the one to media 2 lying between two to media 1 by value.
    // Reused slots can come back in any order, so it tries again, at most 64 times. The handles
    // are kept until the end: releasing them would hand the same slots out again.
    for (int i = 0; i < 64 && first_high == 0; ++i) {
        const BrenvoHandle x = mint(one.pair.shared_a()), y = mint(two.pair.shared_a()), z = mint(one.pair.shared_a());
        minted.insert(minted.end(), {x, y, z});
        if (x < y && y < z) first_low = x, second = y, first_high = z;
    }
    // Without this ordering the two threads would not lock crosswise under the old rule, and the
    // test would prove nothing.
    ASSERT_NE(first_high, 0u);
    std::atomic<bool> stop{false};
    // Mixes up to 300 times and returns the first status that is not OK. The stop flag lets a
    // thread that is still running leave early once the wait is over.
    auto run = [&](BrenvoHandle x, BrenvoHandle y) {
        Samples mic(160, 100), local(160);
        int done = 0;
        while (!stop.load() && done < 300) {
            Packet p1, p2;
            const BrenvoStatus s = brenvo_media_mix(x, y, one.now(), mic.data(), 160, local.data(), 160, &p1.record,
                                                    &p2.record);
            if (s != BRENVO_STATUS_OK) return s;
            ++done;
        }
        return BrenvoStatus{BRENVO_STATUS_OK};
    };
    // std::launch::async forces real threads; with the default policy the runs could be deferred,
    // and the waits would not see them finish.
    auto t1 = std::async(std::launch::async, run, first_low, second);   // by handle value: media 1 first
    auto t2 = std::async(std::launch::async, run, second, first_high);  // by handle value: media 2 first
    // Each wait is at most 20 seconds, so a deadlock is detected and not waited on for ever.
    const bool finished = t1.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
                          t2.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    stop = true;
    ASSERT_TRUE(finished) << "the two mixes deadlocked";
    // OK also rules out BUSY. A media in use by another thread must make this one wait; BUSY is
    // for a thread that meets itself.
    EXPECT_EQ(t1.get(), BRENVO_STATUS_OK);
    EXPECT_EQ(t2.get(), BRENVO_STATUS_OK);
    for (BrenvoHandle h : minted) EXPECT_EQ(brenvo_media_release(h), BRENVO_STATUS_OK);
}

// ---- dialling ----

TEST(MediaDialling, QueuedDigitsAreReportedAndStopped) {
    HandlePair p;
    std::uint32_t dialling = 9;
    std::size_t waiting = 9;
    // Both outputs are optional, so a call with neither still succeeds.
    EXPECT_EQ(brenvo_media_dialling(p.a, nullptr, nullptr), BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_media_dialling(p.a, &dialling, &waiting), BRENVO_STATUS_OK);
    EXPECT_EQ(dialling, 0u);
    EXPECT_EQ(waiting, 0u);
    // What brenvo_call_send_dtmf queues: three named events of 100 ms.
    for (std::uint8_t code : {1, 2, 3}) p.pair.a().event_queue.push_back(call_media::event_entry(0, code, 800));
    ASSERT_EQ(brenvo_media_dialling(p.a, &dialling, &waiting), BRENVO_STATUS_OK);
    // Digits count as dialling as soon as they are queued, before any capture has sent a part of
    // them.
    EXPECT_EQ(dialling, 1u);
    EXPECT_EQ(waiting, 3u);
    Samples silence(160, 0);
    Packet packet;
    // Events go out in place of audio on captured frames, so it is this capture that takes the
    // first digit off the queue.
    ASSERT_EQ(brenvo_media_capture(p.a, p.now(), silence.data(), 160, &packet.record), BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_media_dialling(p.a, &dialling, &waiting), BRENVO_STATUS_OK);
    EXPECT_EQ(dialling, 1u);
    EXPECT_EQ(waiting, 2u);  // the first has begun
    // Drops the event in progress along with the two still waiting, so both figures fall to 0.
    EXPECT_EQ(brenvo_media_stop_dialling(p.a), BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_media_dialling(p.a, &dialling, &waiting), BRENVO_STATUS_OK);
    EXPECT_EQ(dialling, 0u);
    EXPECT_EQ(waiting, 0u);
    // Nothing of the cut-off event follows: the next frame is audio again.
    Packet next;
    // The pair's clock is not advanced in this test, so the next frame's time is given by hand as
    // 20 ms later.
    ASSERT_EQ(brenvo_media_capture(p.a, p.now() + 20, silence.data(), 160, &next.record), BRENVO_STATUS_OK);
    // The fixed RTP header is 12 bytes, so a longer packet carries a payload.
    ASSERT_GT(next.record.len, 12u);
    // The mask takes off the marker bit, the top bit of the second byte. What remains is the
    // payload type, 0 for PCMU.
    EXPECT_EQ(next.data[1] & 0x7F, 0);  // PCMU, not the event payload type
}

// ---- reports ----

TEST(MediaReports, CodecCandidatesAsTheNegotiationStoredThem) {
    using engine::session::CodecCandidate;
    HandlePair p;
    // Put straight into the media in place of a real negotiation. The report has to keep this
    // order, including codecs that the call did not end up with.
    p.pair.a().codec_candidates = {
        {media::CodecKind::Opus, CodecCandidate::Outcome::Absent, std::nullopt},
        {media::CodecKind::G722, CodecCandidate::Outcome::Absent, std::nullopt},
        {media::CodecKind::Pcmu, CodecCandidate::Outcome::Chosen, std::nullopt},
        {media::CodecKind::Pcma, CodecCandidate::Outcome::Outranked, media::CodecKind::Pcmu},
    };
    std::size_t count = 0;
    ASSERT_EQ(brenvo_media_codec_candidate_count(p.a, &count), BRENVO_STATUS_OK);
    EXPECT_EQ(count, 4u);
    // Per candidate: codec, outcome and the codec that outranked it, 0 for none. The last row, {2,
    // 3, 1}, is PCMA, outranked, by PCMU. The numbers are the interface's own and must not change
    // when the engine's enums do.
    const std::uint32_t want[4][3] = {{4, 2, 0}, {3, 2, 0}, {1, 1, 0}, {2, 3, 1}};
    for (std::size_t i = 0; i < 4; ++i) {
        struct {
            brenvo_codec_candidate_t c;
            std::uint64_t tail[2];
        } r;
        // Junk throughout, so that the zeros expected in reserved and in the tail must have been
        // written by the call.
        std::memset(&r, 0xCD, sizeof r);
        // Set on each pass, after the fill: 40 bytes, of which this build knows 24.
        r.c.size = sizeof r;
        ASSERT_EQ(brenvo_media_codec_candidate_at(p.a, i, &r.c), BRENVO_STATUS_OK);
        EXPECT_EQ(r.c.size, 24u);
        EXPECT_EQ(r.c.codec, want[i][0]);
        EXPECT_EQ(r.c.outcome, want[i][1]);
        EXPECT_EQ(r.c.outranked_by, want[i][2]);
        EXPECT_EQ(r.c.reserved, 0u);
        EXPECT_EQ(r.tail[0], 0u);
        EXPECT_EQ(r.tail[1], 0u);
    }
    brenvo_codec_candidate_t c{};
    c.size = sizeof c;
    // Indexes run from 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(brenvo_media_codec_candidate_at(p.a, 4, &c), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "there is no candidate 4; this call had 4 in the running");
    c.size = 23;
    EXPECT_EQ(brenvo_media_codec_candidate_at(p.a, 0, &c), BRENVO_STATUS_UNSUPPORTED_VERSION);
    EXPECT_EQ(last_error(), "brenvo_codec_candidate says it is 23 bytes and this build needs at least 24");
    const BrenvoHandle stale = handle::encode(9, handle::HandleKind::CallMedia, kTag, 0);
    // Both the handle and the record are bad, and the null record is the one reported, as with the
    // packet polls.
    EXPECT_EQ(brenvo_media_codec_candidate_at(stale, 0, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "brenvo_codec_candidate is null");
    EXPECT_EQ(brenvo_media_codec_candidate_count(p.a, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_count is null");
}

TEST(MediaReports, EncryptionFollowsTheProtectionState) {
    struct Case {
        Keyed keyed;
        std::uint32_t key_exchange;
    } cases[] = {{Keyed::Plain, 0}, {Keyed::Sdes, 1}, {Keyed::Dtls, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key_exchange);
        PairOptions o;
        o.keyed = c.keyed;
        HandlePair p(o);
        std::size_t count = 0;
        ASSERT_EQ(brenvo_media_encryption_count(p.a, &count), BRENVO_STATUS_OK);
        // A plain call counts its stream too. The count is of streams and not of encrypted ones.
        EXPECT_EQ(count, 1u);
        brenvo_stream_encryption_t e{};
        e.size = sizeof e;
        EXPECT_EQ(brenvo_media_encryption_at(p.a, 1, &e), BRENVO_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(last_error(), "index 1 is past the 1 streams there are");
        ASSERT_EQ(brenvo_media_encryption_at(p.a, 0, &e), BRENVO_STATUS_OK);
        EXPECT_EQ(e.media, 1u);
        EXPECT_EQ(e.key_exchange, c.key_exchange);
        // Before any handshake has run nothing is authenticated, and that includes SDES, which has
        // its keys already.
        EXPECT_EQ(e.authenticated, 0u);
        if (c.keyed == Keyed::Plain) {
            // The fields are unsigned and small, so a sum of 0 means that all three are 0.
            EXPECT_EQ(e.encrypted + e.suite + e.awaiting_keys, 0u);
        } else if (c.keyed == Keyed::Sdes) {
            EXPECT_EQ(e.encrypted, 1u);
            EXPECT_EQ(e.suite, 1u);
        } else {
            // DTLS has been agreed but holds no keys yet, so the stream must not be shown as
            // encrypted or name a suite.
            EXPECT_EQ(e.encrypted, 0u);
            EXPECT_EQ(e.awaiting_keys, 1u);
            EXPECT_EQ(e.suite, 0u);
            p.pump();  // the handshake, through the exports
            // e is a snapshot from before the handshake, so it has to be read again to see the
            // change.
            ASSERT_EQ(brenvo_media_encryption_at(p.a, 0, &e), BRENVO_STATUS_OK);
            EXPECT_EQ(e.encrypted, 1u);
            EXPECT_EQ(e.authenticated, 1u);
            EXPECT_EQ(e.awaiting_keys, 0u);
            // Which suite the handshake picks is left open; that one was picked is what counts.
            EXPECT_NE(e.suite, 0u);
        }
    }
}

TEST(MediaReports, PathCandidatesOfACallWithoutIce) {
    HandlePair p;
    std::size_t count = 9;
    ASSERT_EQ(brenvo_media_path_candidate_count(p.a, &count), BRENVO_STATUS_OK);
    EXPECT_EQ(count, 0u);
    char local[64], remote[64];
    struct {
        brenvo_path_candidate_t c;
        std::uint64_t tail;
    } r{};
    // All of the record has to be in order, size and both address buffers, so that the missing
    // path is the one thing left to refuse.
    r.c.size = sizeof r;
    r.c.local = local;
    r.c.local_capacity = sizeof local;
    r.c.remote = remote;
    r.c.remote_capacity = sizeof remote;
    EXPECT_EQ(brenvo_media_path_candidate_at(p.a, 0, &r.c), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "there is no path 0; this call's agent tried 0");
    // Byte 90 lies in the tail, beyond the part of the record this build knows. Path 0 still does
    // not exist, so the new status shows that the tail is checked before the index.
    reinterpret_cast<unsigned char*>(&r)[90] = 1;
    EXPECT_EQ(brenvo_media_path_candidate_at(p.a, 0, &r.c), BRENVO_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(last_error(), "brenvo_path_candidate carries 8 bytes this build does not know, and they are not zero, "
                            "so something was set that nothing here reads");
    // Cleared so that the next refusals come from the buffers and not from the tail. The stale
    // handle then shows that the buffers are checked before the handle.
    r.tail = 0;
    r.c.local_capacity = 63;
    const BrenvoHandle stale = handle::encode(9, handle::HandleKind::CallMedia, kTag, 0);
    EXPECT_EQ(brenvo_media_path_candidate_at(stale, 0, &r.c), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_error(), "an address buffer is at least 64 bytes and local has room for 63");
    // A null local is passed over, whatever its capacity, and the check goes on to remote. Its
    // room of 10 is then the one reported.
    r.c.local = nullptr;
    r.c.local_capacity = 100;
    r.c.remote_capacity = 10;
    EXPECT_EQ(brenvo_media_path_candidate_at(stale, 0, &r.c), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_error(), "an address buffer is at least 64 bytes and remote has room for 10");
}

}  // namespace
}  // namespace brenvo::ffi
