// Processor callbacks and real-time text through the brenvo_media_ exports, on
// real call medias reached only through their handles.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export_support.h"

#include "../engine/call_media/media_pair.h"
#include "brenvo.h"
#include "ffi/handle.h"
#include "ffi/media/entry.h"

namespace brenvo::ffi {
namespace {

using testing::last_error;
using testing::Packet;

using call_media::test::MediaPair;
using call_media::test::PairOptions;
using call_media::test::Samples;

// Drives the media exports of the C interface on two call medias wired to each other in memory,
// checking status, last-error text and outputs. Handles owns the pair and mints one handle per
// side; TextHandles also gives both sides a text stream. The processor tests pass a Seen as user
// data and read it after the export returns, since the callback runs inside the call. The text
// tests carry each datagram from one side to the other by hand. The packet-room tests plant items
// straight into a media's state, poll them out through the exports, then look at that state again.
constexpr std::uint8_t kTag = 0xE6;
const BrenvoHandle kFakeStack = testing::fake_stack(kTag);

// Ties a media to the one fake stack handle, so a test needs no running stack behind the handles
// it passes in.
BrenvoHandle mint(const call_media::SharedCallMedia& media) {
    return testing::mint_media(media, kTag, kFakeStack);
}

// Member order matters here: the pair comes first because a and b are minted from its two medias,
// and members are initialised in the order they are declared.
struct Handles {
    MediaPair pair{PairOptions{}};
    BrenvoHandle a = mint(pair.shared_a());
    BrenvoHandle b = mint(pair.shared_b());
    // A destructor's body runs before its members are destroyed, so both handles are released
    // while the pair still exists. The statuses are dropped, as a destructor has no test step to
    // report them to.
    ~Handles() {
        (void)brenvo_media_release(a);
        (void)brenvo_media_release(b);
    }
    // Time comes from the pair's own clock, the same one TextHandles passes to configure_text, so
    // the times given to the exports and to the engine agree.
    std::uint64_t now() const { return pair.now().millis(); }
};

// ---- processors ----

struct Seen {
    // Has to be set before the callback can run: the callback calls back into the library with it,
    // and the check on that call means something when it names the media being processed.
    BrenvoHandle media = BRENVO_HANDLE_NONE;
    int frames = 0;
    int resets = 0;
    // Starts true, so it proves something only together with a non-zero resets count.
    bool reset_frame_empty = true;
    // Overwritten by each ordinary frame, so it describes the last one and needs a non-zero frames
    // count beside it.
    bool lengths_agree = true;
    // Holds the status of the latest call made from inside the callback. It starts as OK, so
    // reading BUSY afterwards shows both that the callback ran and that its call was turned away.
    BrenvoStatus inside = BRENVO_STATUS_OK;
    // Sample value written over the whole output frame, picked by the test so that what leaves can
    // be told from what was captured.
    std::int16_t fill = 0;
};

// Serves both kinds of call a processor gets. A reset carries no audio and is checked for null
// pointers and zero lengths; an ordinary frame has its lengths compared and its output filled.
// Both kinds then try to re-enter the library. It records what it saw and leaves the judging to
// the test.
void processor(const brenvo_processor_frame_t* frame, void* user_data) {
    auto* seen = static_cast<Seen*>(user_data);
    if (frame->reset == 1) {
        ++seen->resets;
        seen->reset_frame_empty = frame->near_end == nullptr && frame->far_end == nullptr && frame->out == nullptr &&
                                  frame->near_end_len == 0 && frame->far_end_len == 0 && frame->out_len == 0;
    } else {
        ++seen->frames;
        seen->lengths_agree = frame->near_end_len == frame->far_end_len && frame->out_len == frame->near_end_len &&
                              frame->size == sizeof(brenvo_processor_frame_t);
        // Writes the full output length, so no sample of the captured audio is left in what gets
        // encoded.
        for (std::size_t i = 0; i < frame->out_len; ++i) frame->out[i] = seen->fill;
    }
    // Back into the library from inside the send path.
    seen->inside = brenvo_media_dialling(seen->media, nullptr, nullptr);
}

// Checks the order of refusal and the answers when no processor is attached, which count as
// success and not as an error.
TEST(MediaProcessor, NullCallbackIsRefusedBeforeTheHandle) {
    // Both arguments are bad here, the handle and the callback. The text names the callback, which
    // shows that it is tested first.
    EXPECT_EQ(brenvo_media_attach_processor(BRENVO_HANDLE_NONE, nullptr, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "callback is null: there is nothing to attach");
    Handles h;
    EXPECT_EQ(brenvo_media_attach_processor(h.a, nullptr, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    // The 7 is a marker neither export would write, so reading 0 afterwards proves that the output
    // was set and not merely left alone.
    std::uint32_t attached = 7;
    EXPECT_EQ(brenvo_media_detach_processor(h.a, &attached), BRENVO_STATUS_OK);
    EXPECT_EQ(attached, 0u);
    attached = 7;
    EXPECT_EQ(brenvo_media_reset_processor(h.a, &attached), BRENVO_STATUS_OK);
    EXPECT_EQ(attached, 0u);
    // The output is optional: a caller that doesn't care whether a processor was attached may pass
    // null.
    EXPECT_EQ(brenvo_media_reset_processor(h.a, nullptr), BRENVO_STATUS_OK);
}

// Follows one processor through its life: attach, frame, reset, replacement by another, detach.
// Counts are read right after each export returns, so a callback put off until later would fail
// the test.
TEST(MediaProcessor, CallbackReplacesTheSentFrameAndCannotReenter) {
    Handles h;
    Seen seen;
    seen.media = h.a;
    seen.fill = 4000;
    // The library is given the bare address of seen, so seen must stay alive for as long as this
    // attachment can call back.
    ASSERT_EQ(brenvo_media_attach_processor(h.a, processor, &seen), BRENVO_STATUS_OK) << last_error();
    // 160 samples at 8000 Hz are one 20 ms frame, so one capture makes one packet and one
    // callback.
    const Samples loud = call_media::test::tone(8000, 1000, -6, 160);
    Packet p;
    ASSERT_EQ(brenvo_media_capture(h.a, h.now(), loud.data(), loud.size(), &p.record), BRENVO_STATUS_OK);
    EXPECT_EQ(seen.frames, 1);
    EXPECT_TRUE(seen.lengths_agree);
    // The re-entering call is answered with a status and doesn't deadlock, although the capture
    // that led to the callback is still under way.
    EXPECT_EQ(seen.inside, BRENVO_STATUS_BUSY);
    // What left is the callback's constant, not the microphone's tone.
    ASSERT_GT(p.record.len, 12u);
    std::int16_t first = 0;
    // Starts at byte 12 because the fixed RTP header takes bytes 0 to 11. The first payload sample
    // becomes the reference, and the later ones must equal it, which a tone could not satisfy.
    for (std::size_t i = 12; i < p.record.len; ++i) {
        const std::int16_t s = media::g711::decode_sample(media::g711::Law::MuLaw, p.data[i]);
        if (i == 12) first = s;
        EXPECT_EQ(s, first);
    }
    // Mu-law is lossy, hence the tolerance. 4000 plus the bias of 132 is 4132, which falls in the
    // step from 4096 to 4352 and decodes from its middle, 4224, back to 4092: 92 away. Half a step
    // there is 128, still under 150.
    EXPECT_NEAR(first, 4000, 150);

    // Reset: once, on this thread, with the empty frame, before the export returns.
    std::uint32_t attached = 0;
    ASSERT_EQ(brenvo_media_reset_processor(h.a, &attached), BRENVO_STATUS_OK);
    EXPECT_EQ(attached, 1u);
    EXPECT_EQ(seen.resets, 1);
    EXPECT_TRUE(seen.reset_frame_empty);
    EXPECT_EQ(seen.inside, BRENVO_STATUS_BUSY);

    // A second attach replaces the first, which hears nothing more, not even a reset.
    Seen other;
    other.media = h.a;
    ASSERT_EQ(brenvo_media_attach_processor(h.a, processor, &other), BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_media_capture(h.a, h.now(), loud.data(), loud.size(), &p.record), BRENVO_STATUS_OK);
    // The replaced processor's counts stand still at one frame and one reset, while the new one
    // has heard this frame.
    EXPECT_EQ(seen.frames, 1);
    EXPECT_EQ(seen.resets, 1);
    EXPECT_EQ(other.frames, 1);
    ASSERT_EQ(brenvo_media_detach_processor(h.a, &attached), BRENVO_STATUS_OK);
    EXPECT_EQ(attached, 1u);
    ASSERT_EQ(brenvo_media_capture(h.a, h.now(), loud.data(), loud.size(), &p.record), BRENVO_STATUS_OK);
    // Capture still succeeds without a processor; the count that stays at 1 shows the detached
    // callback was not run.
    EXPECT_EQ(other.frames, 1);
}

// ---- real-time text ----

call_media::TextDescription text_to(const char* remote) {
    // Describes one end of a text stream. Sending and receiving use the same payload types, so two
    // ends built here understand each other whatever the direction.
    call_media::TextDescription d;
    // The parse result is dereferenced unchecked, so remote has to be a literal that is a valid
    // address and port.
    d.remote = *SocketAddress::parse(remote);
    d.send = call_media::TextPayloadTypes{98, true, 100};
    d.receive = d.send;
    return d;
}

struct TextHandles : Handles {
    TextHandles() {
        call_media::configure_text(pair.a(), text_to("10.0.0.2:5002"), pair.now());
        call_media::configure_text(pair.b(), text_to("10.0.0.1:4002"), pair.now());
    }
};

// Uses medias with no text stream on purpose. Bad arguments still get INVALID_ARGUMENT, so they
// are tested before the question of whether text was negotiated.
TEST(MediaText, ArgumentChecksAndTheirTexts) {
    Handles plain;
    EXPECT_EQ(brenvo_media_send_text(plain.a, "x", 0), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "text is empty");
    EXPECT_EQ(brenvo_media_send_text(plain.a, nullptr, 5), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "text is empty");
    // The byte 0xFF can't occur anywhere in UTF-8, so the two-byte text is refused whatever
    // surrounds it.
    EXPECT_EQ(brenvo_media_send_text(plain.a, "a\xff", 2), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "text is not UTF-8");
    EXPECT_EQ(brenvo_media_send_text(plain.a, "hi", 2), BRENVO_STATUS_NOT_NEGOTIATED);
    EXPECT_EQ(last_error(), "the call negotiated no real-time text stream");

    // One byte over the limit, and the vector really holds them all, so the claimed length is true
    // and it is the size alone that gets refused.
    const std::vector<std::uint8_t> data(1501, 0x80);
    const char* from = "10.0.0.2:5002";
    // Marker value: it must survive the four refusals below and be replaced by the first call that
    // succeeds.
    std::uint32_t taken = 7;
    EXPECT_EQ(brenvo_media_receive_text(plain.a, data.data(), 1501, from, std::strlen(from), 0, &taken),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "data says it is 1501 bytes, and a datagram is 1 to 1500");
    EXPECT_EQ(brenvo_media_receive_text(plain.a, data.data(), 0, from, std::strlen(from), 0, &taken),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "data says it is 0 bytes, and a datagram is 1 to 1500");
    EXPECT_EQ(brenvo_media_receive_text(plain.a, data.data(), 12, from, 0, 0, &taken), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "from is required and was not given");
    // 13 is the exact length of the text. A host name is refused because the source must already
    // be an address; nothing is resolved here.
    EXPECT_EQ(brenvo_media_receive_text(plain.a, data.data(), 12, "example.com:5", 13, 0, &taken),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "from is \"example.com:5\", which is not an address and a port");
    EXPECT_EQ(taken, 7u);  // failures write nothing
    // Without a text stream: nothing taken, nothing to send.
    EXPECT_EQ(brenvo_media_receive_text(plain.a, data.data(), 12, from, std::strlen(from), 0, &taken),
              BRENVO_STATUS_OK);
    EXPECT_EQ(taken, 0u);
    Packet p;
    EXPECT_EQ(brenvo_media_poll_text(plain.a, 0, &p.record), BRENVO_STATUS_OK);
    // With nothing to send, poll reports success and a length of 0, so callers must look at len as
    // well as at the status.
    EXPECT_EQ(p.record.len, 0u);
}

// Takes one text from a to b by hand, then delivers the same datagram twice more: once as a
// duplicate and once under a false source.
TEST(MediaText, TextCrossesAndAShortBufferKeepsTheDatagram) {
    TextHandles h;
    ASSERT_EQ(brenvo_media_send_text(h.a, "hello", 5), BRENVO_STATUS_OK) << last_error();
    // A buffer under a datagram's 1500 bytes is refused before the text sender is
    // asked, so the datagram due is still handed out by the next poll.
    Packet small(16);
    EXPECT_EQ(brenvo_media_poll_text(h.a, h.now(), &small.record), BRENVO_STATUS_BUFFER_TOO_SMALL);
    Packet p;
    ASSERT_EQ(brenvo_media_poll_text(h.a, h.now(), &p.record), BRENVO_STATUS_OK) << last_error();
    // More than the 12 header bytes, so the packet carries a payload and isn't a bare header.
    ASSERT_GT(p.record.len, 12u);
    EXPECT_EQ(p.to(), "10.0.0.2:5002");
    EXPECT_EQ(p.record.protocol, BRENVO_TRANSPORT_UDP);
    // Polled again at once: nothing due.
    Packet again;
    ASSERT_EQ(brenvo_media_poll_text(h.a, h.now(), &again.record), BRENVO_STATUS_OK);
    EXPECT_EQ(again.record.len, 0u);

    const char* from = "10.0.0.1:4002";
    std::uint32_t taken = 0;
    // The source given is a's address, which is the remote b was configured with; that match is
    // what gets the datagram taken.
    ASSERT_EQ(brenvo_media_receive_text(h.b, p.data.data(), p.record.len, from, std::strlen(from), h.now(), &taken),
              BRENVO_STATUS_OK);
    EXPECT_EQ(taken, 1u);
    // The same datagram again is taken and brings nothing new.
    ASSERT_EQ(brenvo_media_receive_text(h.b, p.data.data(), p.record.len, from, std::strlen(from), h.now(), nullptr),
              BRENVO_STATUS_OK);
    const auto texts = call_media::test::events_of<engine::MediaEvent::TextReceived>(h.pair.b());
    // Two deliveries were accepted but one event came out, so taken answers whether the datagram
    // belonged to the stream, not whether it held new text.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, "hello");
    EXPECT_EQ(texts[0].missing, 0u);
    // A forged copy from an unknown host is not taken.
    const char* forged = "203.0.113.9:5002";
    // The forged source keeps the right port, 5002, and changes the host alone, so a check of the
    // port by itself would not pass this test.
    ASSERT_EQ(brenvo_media_receive_text(h.a, p.data.data(), p.record.len, forged, std::strlen(forged), h.now(), &taken),
              BRENVO_STATUS_OK);
    EXPECT_EQ(taken, 0u);
}

// Nothing is polled between the sends, so the unsent text piles up. The numbers show a limit of
// 4096 characters: 4000 queued leave room for 96.
TEST(MediaText, WholeOrNothingAgainstTheRoomLeft) {
    TextHandles h;
    const std::string many(4000, 'x');
    ASSERT_EQ(brenvo_media_send_text(h.a, many.data(), many.size()), BRENVO_STATUS_OK);
    const std::string more(100, 'y');
    EXPECT_EQ(brenvo_media_send_text(h.a, more.data(), more.size()), BRENVO_STATUS_EXHAUSTED);
    EXPECT_EQ(last_error(), "the text does not fit: there is room for 96 more characters unsent");
    // 96 of the same text fit exactly, which also proves that the refused send of 100 queued no
    // part of itself: otherwise less than 96 would be left.
    EXPECT_EQ(brenvo_media_send_text(h.a, more.data(), 96), BRENVO_STATUS_OK);
    EXPECT_EQ(brenvo_media_send_text(h.a, "z", 1), BRENVO_STATUS_EXHAUSTED);
    EXPECT_EQ(last_error(), "the text does not fit: there is room for 0 more characters unsent");
}

// ---- room for a packet ----

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    // Multiplying by 7, which shares no factor with 256, repeats the pattern after 256 bytes and
    // not sooner, so a shifted, cut or overwritten copy compares unequal. The first bytes are 3,
    // 10 and 17.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// Regression: a buffer under 1500 bytes was refused with status 5 and len 0, so
// a caller asking how much room to give learned nothing.
TEST(MediaPacketRoom, ATooSmallBufferNamesTheRoomNeededAndThatRoomGetsTheSameItem) {
    // One row per polling export, so the same steps run against all four. The lambdas capture
    // nothing, which lets them convert to plain function pointers; the state they need comes in
    // through the TextHandles argument.
    struct Export {
        const char* name;
        // Puts one item of these bytes where the export hands it out from.
        void (*place)(TextHandles&, std::vector<std::uint8_t>);
        BrenvoStatus (*poll)(TextHandles&, brenvo_media_packet_t*);
        // Looks into the media itself and not through the export, so asking whether the item is
        // still there can't take it out.
        bool (*waiting)(TextHandles&);
    };
    const Export exports[] = {
        {"poll_transmit",
         [](TextHandles& h, std::vector<std::uint8_t> b) {
             h.pair.a().held_transmit = call_media::HeldDatagram{std::move(b), MediaPair::b_address(), 0};
         },
         [](TextHandles& h, brenvo_media_packet_t* r) { return brenvo_media_poll_transmit(h.a, h.now(), r); },
         [](TextHandles& h) { return h.pair.a().held_transmit.has_value(); }},
        {"poll_rtcp",
         [](TextHandles& h, std::vector<std::uint8_t> b) {
             h.pair.a().held_rtcp = call_media::HeldDatagram{std::move(b), MediaPair::b_address(), 0};
         },
         [](TextHandles& h, brenvo_media_packet_t* r) { return brenvo_media_poll_rtcp(h.a, h.now(), r); },
         [](TextHandles& h) { return h.pair.a().held_rtcp.has_value(); }},
        {"poll_text",
         [](TextHandles& h, std::vector<std::uint8_t> b) {
             // Relies on the text stream TextHandles has configured; the held datagram lives
             // inside it.
             h.pair.a().text->held = call_media::HeldDatagram{std::move(b), *SocketAddress::parse("10.0.0.2:5002"), 0};
         },
         [](TextHandles& h, brenvo_media_packet_t* r) { return brenvo_media_poll_text(h.a, h.now(), r); },
         [](TextHandles& h) { return h.pair.a().text->held.has_value(); }},
        {"poll_recording",
         [](TextHandles& h, std::vector<std::uint8_t> b) {
             // No recording is set up by the handles, so the fork is created on first use. Its
             // copies wait in a queue, where the other three exports have a single held slot.
             if (!h.pair.a().fork) h.pair.a().fork.emplace();
             call_media::ForkCopy copy;
             copy.addressing = {MediaPair::a_address(), *SocketAddress::parse("10.0.0.2:5002")};
             copy.packet = std::move(b);
             h.pair.a().fork->queue.push_back(std::move(copy));
         },
         [](TextHandles& h, brenvo_media_packet_t* r) {
             // The recording export has an extra output that the shared poll signature has no
             // place for; it is supplied here and its value isn't checked.
             std::uint32_t far_end = 9;
             return brenvo_media_poll_recording(h.a, r, &far_end);
         },
         [](TextHandles& h) { return h.pair.a().fork && !h.pair.a().fork->queue.empty(); }},
    };
    for (const Export& e : exports) {
        // 200 bytes fit the 1500-byte floor, so one larger buffer is enough. 1600 bytes exceed it,
        // so the caller is refused at the floor too and told the item's true size.
        for (const std::size_t size : {std::size_t{200}, std::size_t{1600}}) {
            SCOPED_TRACE(::testing::Message() << e.name << ", an item of " << size << " bytes");
            // Fresh handles for each pass, so an item kept by mistake in one pass can't be
            // mistaken for the next pass's item.
            TextHandles h;
            const std::vector<std::uint8_t> item = pattern(size);
            e.place(h, item);

            // No buffer at all asks for the room; under the floor says the floor.
            Packet ask;
            // A null buffer with zero capacity is a valid question about size, answered with the
            // room needed and not with an argument error.
            ask.record.data = nullptr;
            ask.record.capacity = 0;
            ASSERT_EQ(e.poll(h, &ask.record), BRENVO_STATUS_BUFFER_TOO_SMALL);
            // The floor is named even when the waiting item has 1600 bytes, so a caller may need
            // to ask more than once.
            EXPECT_EQ(ask.record.len, 1500u);
            Packet under(1499);
            // A stale length from earlier use: it must be replaced by the room needed, as a caller
            // will size its next buffer from it.
            under.record.len = 77;
            ASSERT_EQ(e.poll(h, &under.record), BRENVO_STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(last_error(), "a packet buffer is at least 1500 bytes and there is room for 1499");
            EXPECT_EQ(under.record.len, 1500u);
            EXPECT_EQ(under.record.destination_len, 0u);
            ASSERT_TRUE(e.waiting(h)) << "a refusal lost the item";

            // Room as asked, again as often as len names more, until the item comes out.
            Packet floor_room(under.record.len);
            // This buffer was sized from the length the export just reported, as a real caller
            // would do it: 1500 bytes.
            BrenvoStatus st = e.poll(h, &floor_room.record);
            Packet item_room(size);
            // Refers to whichever buffer ends up with the item, so the checks below serve both
            // sizes.
            Packet& got = size > 1500 ? item_room : floor_room;
            if (size > 1500) {
                ASSERT_EQ(st, BRENVO_STATUS_BUFFER_TOO_SMALL);
                EXPECT_EQ(floor_room.record.len, size);
                ASSERT_TRUE(e.waiting(h)) << "a refusal lost the item";
                st = e.poll(h, &item_room.record);
            }
            ASSERT_EQ(st, BRENVO_STATUS_OK) << last_error();
            ASSERT_EQ(got.record.len, size);
            // Compares over the item's length, since the buffer may be longer: 200 bytes of
            // content in 1500 of room.
            EXPECT_TRUE(std::equal(item.begin(), item.end(), got.data.begin()));
            EXPECT_FALSE(e.waiting(h)) << "handed out but still kept";
        }
    }
}

// A capture refused for room has used nothing of its frame: the same frame
// with the room asked for makes the packet, and only once.
TEST(MediaPacketRoom, CaptureRefusedForRoomSendsNothingUntilGivenTheRoom) {
    // Compares the statistics before and after, as a returned status alone would not show whether
    // the refused capture had counted or sent a packet.
    Handles h;
    const Samples frame(160, 1000);
    Packet under(64);
    ASSERT_EQ(brenvo_media_capture(h.a, h.now(), frame.data(), frame.size(), &under.record),
              BRENVO_STATUS_BUFFER_TOO_SMALL);
    // The packet itself needs 172 bytes, yet the answer is 1500: capture asks for the general
    // floor and not for this frame's size.
    EXPECT_EQ(under.record.len, 1500u);
    brenvo_stream_stats_t stats{};
    // The caller states the structure's size before the call, as with the other sized structures
    // of this interface.
    stats.size = sizeof stats;
    ASSERT_EQ(brenvo_media_statistics(h.a, h.now(), &stats), BRENVO_STATUS_OK);
    EXPECT_EQ(stats.packets_sent, 0u);

    Packet room(under.record.len);
    ASSERT_EQ(brenvo_media_capture(h.a, h.now(), frame.data(), frame.size(), &room.record), BRENVO_STATUS_OK)
        << last_error();
    EXPECT_EQ(room.record.len, 12u + 160u);  // RTP header and one PCMU frame
    ASSERT_EQ(brenvo_media_statistics(h.a, h.now(), &stats), BRENVO_STATUS_OK);
    EXPECT_EQ(stats.packets_sent, 1u);
}

}  // namespace
}  // namespace brenvo::ffi
