// Two call medias end to end: codecs under each keying, DTLS-SRTP roles, RFC 4733
// events, stalls, and what the receive path makes of odd datagrams.
#include <gtest/gtest.h>

#include <algorithm>

#include "media_pair.h"

namespace brenvo::call_media::test {
namespace {

// One row of the quality table. The suite is used only with SDES keying; the other rows leave it
// empty.
struct CodecCase {
    const char* name;
    media::CodecKind codec;
    Keyed keyed;
    srtp::SrtpSuite suite;
    double min_snr;  // dB; 0 for the codecs measured by frequency and level instead (Opus, G.729)
};

class CallMediaCodecs : public ::testing::TestWithParam<CodecCase> {};

// Sends a second of tone from A to B and judges what B played by the measure that suits the codec.
TEST_P(CallMediaCodecs, ToneArrivesWithTheCodecsQuality) {
    const CodecCase& c = GetParam();
    PairOptions o;
    o.codec = c.codec;
    o.keyed = c.keyed;
    o.suite = c.suite;
    MediaPair pair(o);
    const std::size_t frames = 50;
    // 1004 Hz as in transmission measurements: a tone at exactly an eighth of 8 kHz
    // hits the same few quantiser steps over and over and measures the steps, not the path.
    const double hertz = c.min_snr == 0 ? 1000.0 : 1004.0;
    const Samples heard = pair.tone_a_to_b(frames, hertz);
    const std::uint32_t rate = codec_rate(c.codec);
    const std::size_t n = frame_at_app_rate(pair.a()).first;
    // Each step plays exactly one frame, whether or not a packet arrived, so the length is fixed:
    // 50 * 160 = 8000 samples for PCMU.
    ASSERT_EQ(heard.size(), frames * n);
    const Samples sent = tone(rate, hertz, -12.0, frames * n);
    const std::size_t skip = 10 * n;  // playout start-up and codec warm-up
    if (c.codec == media::CodecKind::Opus) {
        EXPECT_NEAR(crossing_frequency(heard, skip, rate), 1000.0, 1.0);
        // The level is read two frames later than the frequency, leaving the codec more time to
        // settle.
        EXPECT_NEAR(rms_dbfs(heard, skip + 2 * n), -12.0, 1.0);
    } else if (c.codec == media::CodecKind::G729) {
        // A vocoder keeps the tone's pitch and level, not its waveform.
        EXPECT_NEAR(crossing_frequency(heard, skip, rate), 1000.0, 5.0);
        EXPECT_NEAR(rms_dbfs(heard, skip + 2 * n), -12.0, 2.0);
    } else {
        // The path may delay the tone by up to eight frames; the best alignment within that range
        // is the one judged.
        EXPECT_GE(aligned_snr(sent, heard, 8 * n, skip), c.min_snr);
    }
    EXPECT_EQ(pair.b().stream.far_ssrc, std::optional<std::uint32_t>(0x11111111));
}

// The limits follow the codecs. L16 carries the samples unchanged, so 150 dB asks for a
// practically exact copy, while the companded G.711 codecs lose enough to need 35 and G.722 gets
// 20.
INSTANTIATE_TEST_SUITE_P(
    Table, CallMediaCodecs,
    ::testing::Values(CodecCase{"PcmuPlain", media::CodecKind::Pcmu, Keyed::Plain, {}, 35},
                      CodecCase{"PcmaPlain", media::CodecKind::Pcma, Keyed::Plain, {}, 35},
                      CodecCase{"G722Plain", media::CodecKind::G722, Keyed::Plain, {}, 20},
                      CodecCase{"L16NarrowPlain", media::CodecKind::L16Narrowband, Keyed::Plain, {}, 150},
                      CodecCase{"L16WidePlain", media::CodecKind::L16Wideband, Keyed::Plain, {}, 150},
                      CodecCase{"OpusPlain", media::CodecKind::Opus, Keyed::Plain, {}, 0},
                      CodecCase{"PcmuAesCm80", media::CodecKind::Pcmu, Keyed::Sdes, srtp::SrtpSuite::AesCm80, 35},
                      CodecCase{"PcmuAesCm32", media::CodecKind::Pcmu, Keyed::Sdes, srtp::SrtpSuite::AesCm32, 35},
                      CodecCase{"PcmaAes256Cm80", media::CodecKind::Pcma, Keyed::Sdes, srtp::SrtpSuite::Aes256Cm80,
                                35},
                      CodecCase{"G722Gcm128", media::CodecKind::G722, Keyed::Sdes, srtp::SrtpSuite::AeadAes128Gcm,
                                20},
                      CodecCase{"OpusGcm256", media::CodecKind::Opus, Keyed::Sdes, srtp::SrtpSuite::AeadAes256Gcm, 0},
                      CodecCase{"L16AesF8", media::CodecKind::L16Narrowband, Keyed::Sdes, srtp::SrtpSuite::AesF8,
                                150},
                      CodecCase{"G729Plain", media::CodecKind::G729, Keyed::Plain, {}, 0},
                      CodecCase{"G729AesCm80", media::CodecKind::G729, Keyed::Sdes, srtp::SrtpSuite::AesCm80, 0},
                      CodecCase{"PcmuDtls", media::CodecKind::Pcmu, Keyed::Dtls, {}, 35},
                      CodecCase{"OpusDtls", media::CodecKind::Opus, Keyed::Dtls, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The setup value B answers with, and whether that makes A the DTLS client.
struct RoleCase {
    const char* answer_setup;
    bool a_is_client;
};

class CallMediaDtlsRoles : public ::testing::TestWithParam<RoleCase> {};

TEST_P(CallMediaDtlsRoles, HandshakeKeysBothEndsAndReportsSecured) {
    PairOptions o;
    o.keyed = Keyed::Dtls;
    o.b_answer_setup = GetParam().answer_setup;
    MediaPair pair(o);
    ASSERT_TRUE(pair.a().link && pair.b().link);
    // A client A must already hold its first flight, and a server A must have nothing to send
    // until B speaks. Both are checked before any datagram moves.
    EXPECT_EQ(pair.a().link->endpoint.is_server(), !GetParam().a_is_client);
    // The client's first flight is queued as soon as the media is built.
    EXPECT_EQ(!pair.a().link->outgoing.empty(), GetParam().a_is_client);
    // Until the handshake is done the entry names DTLS-SRTP as the key exchange but has no suite;
    // the check after the pump expects one.
    EXPECT_EQ(encryption(pair.a()).front(),
              (StreamEncryption{"audio", std::nullopt, KeyExchange::DtlsSrtp, false, true, false}));
    // One pump carries the whole handshake, since nothing is lost and so no retransmission timer
    // is needed.
    pair.pump();
    for (CallMedia* m : {&pair.a(), &pair.b()}) {
        const auto secured = events_of<MediaEvent::Secured>(*m);
        // Each side must report Secured once, not once per flight.
        ASSERT_EQ(secured.size(), 1u);
        EXPECT_EQ(secured[0].suite, srtp::SrtpSuite::AeadAes256Gcm);
        EXPECT_EQ(encryption(*m).front(), (StreamEncryption{"audio", srtp::SrtpSuite::AeadAes256Gcm,
                                                            KeyExchange::DtlsSrtp, true, false, true}));
    }
    EXPECT_EQ(events_of<MediaEvent::Secured>(pair.b())[0].peer, MediaPair::a_address());
}

INSTANTIATE_TEST_SUITE_P(Table, CallMediaDtlsRoles,
                         ::testing::Values(RoleCase{"active", false}, RoleCase{"passive", true}),
                         [](const auto& info) { return std::string(info.param.answer_setup); });

TEST(CallMediaDtls, WrongFingerprintNeverKeysAndNoAudioPasses) {
    PairOptions o;
    o.keyed = Keyed::Dtls;
    o.wrong_fingerprint = true;
    MediaPair pair(o);
    // Twenty frames pump the handshake and run the timers again and again, so the link gets every
    // chance to come up wrongly.
    pair.tone_a_to_b(20);
    EXPECT_TRUE(events_of<MediaEvent::Secured>(pair.b()).empty());
    EXPECT_TRUE(std::holds_alternative<rtp::AwaitingKeys>(pair.b().stream.srtp));
    EXPECT_FALSE(events_of<MediaEvent::Failed>(pair.b()).empty());
    // Each step also captures on B, so a count of zero shows that B sent no audio without keys.
    EXPECT_EQ(pair.b().packets_sent, 0u);
}

TEST(CallMediaDtls, FirstRecordOnlyFromTheFarAddressAndOnlyAHandshake) {
    PairOptions o;
    o.keyed = Keyed::Dtls;
    o.b_answer_setup = "passive";  // B is server and waits
    MediaPair pair(o);
    auto hello = poll_transmit(pair.a(), pair.now());
    ASSERT_TRUE(hello);
    Bytes bytes(hello->payload.begin(), hello->payload.end());
    Bytes copy = bytes;
    // A valid ClientHello from an unexpected address must be ignored and must not become the peer,
    // or the real one could no longer connect.
    EXPECT_EQ(receive(pair.b(), copy, media_address(9, 9999), pair.now()), ReceiveOutcome::Ignored);
    EXPECT_FALSE(pair.b().dtls_peer);
    Bytes app_data = bytes;
    // 23 is the DTLS content type for application data and 22 the one for a handshake. The source
    // is right this time, so the record type alone decides.
    app_data[0] = 23;
    EXPECT_EQ(receive(pair.b(), app_data, MediaPair::a_address(), pair.now()), ReceiveOutcome::Ignored);
    EXPECT_FALSE(pair.b().dtls_peer);
    // The untouched hello from the right address must still work, which shows that the refused
    // datagrams left nothing behind.
    copy = bytes;
    EXPECT_EQ(receive(pair.b(), copy, MediaPair::a_address(), pair.now()), ReceiveOutcome::Dtls);
    EXPECT_EQ(pair.b().dtls_peer, MediaPair::a_address());
}

TEST(CallMediaDtls, FarEndThatNeverAnswersFailsWithinTheGiveUpTime) {
    PairOptions o;
    o.keyed = Keyed::Dtls;
    o.b_answer_setup = "passive";
    MediaPair pair(o);
    const Instant built = pair.now();
    std::optional<Instant> failed_at;
    // The step limit keeps the test finite if the link never gives up; the ASSERT after the loop
    // then fails.
    for (int step = 0; step < 2000 && !failed_at; ++step) {
        // Takes A's datagrams and throws them away, so to A the far end is silent.
        while (poll_transmit(pair.a(), pair.now())) {
        }
        poll_timers(pair.a(), pair.now());
        if (!events_of<MediaEvent::Failed>(pair.a()).empty()) failed_at = pair.now();
        const auto next = next_media_deadline(pair.a());
        // Until the failure there must be a next deadline, or the engine would have no reason to
        // wake and the call would hang.
        ASSERT_TRUE(next || failed_at);
        // Jumps to 1 ms past the next deadline, so minutes of retransmission pass in few steps and
        // the timer is certainly due.
        if (next) pair.advance(next->duration_since(pair.now()).saturating_add(Duration::from_millis(1)));
    }
    ASSERT_TRUE(failed_at);
    EXPECT_LE(failed_at->duration_since(built), Duration::from_secs(124));
    const auto failed = events_of<MediaEvent::Failed>(pair.a());
    // Giving up is reported once, and with the handshake error.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].error.holds<CallMediaError::DtlsHandshake>());
    // A link that gave up adds no deadline.
    EXPECT_FALSE(next_media_deadline(pair.a()) && pair.a().link && !pair.a().link->given_up);
}

TEST(CallMediaEvents, HundredMillisecondDigitIsSentAsRfc4733Updates) {
    MediaPair pair(PairOptions{});
    // 800 units of the 8000 Hz event clock are 100 ms, or five frames of 160.
    pair.a().event_queue.push_back(event_entry(0, 5, 800));
    std::vector<std::pair<std::uint16_t, bool>> durations_markers;
    std::vector<std::uint32_t> timestamps;
    std::size_t audio_after = 0;
    const Samples silence(160, 100);
    // Ten frames are seven event packets followed by three of audio.
    for (int f = 0; f < 10; ++f) {
        auto sent = capture(pair.a(), silence, pair.now());
        ASSERT_TRUE(sent && *sent);
        auto header = rtp::parse_header((*sent)->payload);
        ASSERT_TRUE(header);
        if (header->payload_type == 101) {
            auto event = rtp::read_event_payload(header->payload);
            durations_markers.emplace_back(event->duration, header->marker);
            timestamps.push_back(header->timestamp);
            EXPECT_EQ(event->code, 5);
        } else {
            ++audio_after;
            Bytes copy((*sent)->payload.begin(), (*sent)->payload.end());
            (void)copy;
        }
        Bytes copy((*sent)->payload.begin(), (*sent)->payload.end());
        receive(pair.b(), copy, MediaPair::a_address(), pair.now());
        pair.advance(Duration::from_millis(20));
    }
    // The duration grows by 160 with each frame and reaches 800 in the fifth. That final packet is
    // sent three times in all, so the end survives the loss of one or two. Only the first packet
    // has the marker.
    const std::vector<std::pair<std::uint16_t, bool>> want{{160, true},  {320, false}, {480, false}, {640, false},
                                                           {800, false}, {800, false}, {800, false}};
    EXPECT_EQ(durations_markers, want);
    // The updates all carry the timestamp at which the digit began; a new timestamp would make a
    // new event.
    EXPECT_TRUE(std::all_of(timestamps.begin(), timestamps.end(), [&](auto t) { return t == timestamps[0]; }));
    EXPECT_EQ(audio_after, 3u);
    const auto digits = events_of<MediaEvent::DigitReceived>(pair.b());
    // Seven packets must come out as one digit, held for 800 / 8000 s = 100 ms.
    ASSERT_EQ(digits.size(), 1u);
    EXPECT_EQ(digits[0].digit, '5');
    EXPECT_EQ(digits[0].held, Duration::from_millis(100));
    EXPECT_EQ(digits[0].source, engine::DigitSource::Rtp);
}

TEST(CallMediaEvents, DigitThatFitsOneFrameIsSentThreeTimesUnchanged) {
    PairOptions o;
    // A 60 ms frame covers 480 units, more than the digit's 320, so the first packet already holds
    // the complete digit with its end bit.
    o.frame_ms = 60;
    MediaPair pair(o);
    pair.a().event_queue.push_back(event_entry(1, 0, 320));
    const Samples frame(480, 0);
    for (int f = 0; f < 3; ++f) {
        auto sent = capture(pair.a(), frame, pair.now());
        ASSERT_TRUE(sent && *sent);
        auto header = rtp::parse_header((*sent)->payload);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->payload_type, 101);
        // Unlike in a longer digit, the marker stays on the repeats, because all three are the
        // same opening packet.
        EXPECT_TRUE(header->marker);
        auto event = rtp::read_event_payload(header->payload);
        EXPECT_EQ(event->duration, 320);
        EXPECT_TRUE(event->end);
        EXPECT_EQ(event->code, 10);  // "*"
    }
}

// RFC 4733 2.5.1.3: a digit longer than the 16-bit duration goes out as contiguous
// segments; each but the last ends at 0xFFFF without the end bit, the next one starts
// there without the marker, and the voice after the digit carries on from its end.
TEST(CallMediaEvents, LongDigitIsSentInSegments) {
    struct Case {
        std::uint32_t frame_ms;
        std::uint32_t duration;  // 8000 Hz units
    };
    // The cases need 2, 2, 1 and 4 segments. In the second, frame 410 reaches 65600, which is both
    // past the first segment's limit of 65535 and the end of the digit.
    const std::vector<Case> cases = {
        {20, 80000},              // 10 s
        {20, 65600},              // ends in the frame that fills the first segment
        {20, 0xFFFF},             // exactly one segment
        {60, 3 * 0xFFFF + 100},
    };
    struct Sent {
        std::uint32_t timestamp;
        std::uint16_t duration;
        bool marker;
        bool end;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame_ms << " ms frames, duration " << c.duration);
        PairOptions o;
        o.frame_ms = c.frame_ms;
        MediaPair pair(o);
        pair.a().event_queue.push_back(event_entry(0, 6, c.duration));
        // Samples per frame, and also units of duration per frame, as both run at 8000 Hz.
        const std::uint32_t ticks = 8 * c.frame_ms;
        const Samples frame(ticks, 100);
        std::vector<Sent> events;
        std::optional<std::uint32_t> audio_after;
        // Stops at the first audio packet after the digit. The ten spare frames leave room for the
        // repeats of the end, and bound the loop if audio never returns.
        for (std::uint32_t f = 0; !audio_after && f < c.duration / ticks + 10; ++f) {
            auto sent = capture(pair.a(), frame, pair.now());
            ASSERT_TRUE(sent && *sent);
            auto header = rtp::parse_header((*sent)->payload);
            ASSERT_TRUE(header);
            if (header->payload_type == 101) {
                const auto event = rtp::read_event_payload(header->payload);
                ASSERT_TRUE(event);
                events.push_back({header->timestamp, event->duration, header->marker, event->end});
            } else {
                audio_after = header->timestamp;
            }
            Bytes copy((*sent)->payload.begin(), (*sent)->payload.end());
            receive(pair.b(), copy, MediaPair::a_address(), pair.now());
            pair.advance(Duration::from_millis(c.frame_ms));
        }
        ASSERT_FALSE(events.empty());
        ASSERT_TRUE(audio_after);
        const std::uint32_t start = events.front().timestamp;
        // Division rounded up: 80000 units give (80000 + 65534) / 65535 = 2 segments, and exactly
        // 65535 give 1.
        const std::uint32_t segments = (c.duration + 0xFFFE) / 0xFFFF;
        std::uint32_t segment = 0;
        std::uint16_t last_duration = 0;
        for (std::size_t i = 0; i < events.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "packet " << i);
            const Sent& e = events[i];
            // A new timestamp is how a new segment shows. The one before it must have run to
            // 0xFFFF, or the receiver would see a gap in the digit.
            if (e.timestamp != start + segment * 0xFFFF) {
                EXPECT_EQ(last_duration, 0xFFFF) << "a segment ended short";
                ++segment;
                // Durations are counted from the segment's own start, so the check that they never
                // shrink begins again.
                last_duration = 0;
            }
            ASSERT_LT(segment, segments);
            EXPECT_EQ(e.timestamp, start + segment * 0xFFFF);
            EXPECT_EQ(e.marker, i == 0);
            EXPECT_GE(e.duration, last_duration);
            // The end bit belongs only to the last segment at its full length. For 80000 units
            // that is segment 1 with a duration of 80000 - 65535 = 14465.
            EXPECT_EQ(e.end, segment + 1 == segments && e.duration == c.duration - segment * 0xFFFF);
            last_duration = e.duration;
        }
        EXPECT_EQ(segment + 1, segments);
        ASSERT_GE(events.size(), 3u);
        for (std::size_t i = events.size() - 3; i < events.size(); ++i) EXPECT_TRUE(events[i].end);
        // The unsigned difference stays right when the timestamp wraps during the digit. Voice
        // must not resume at a time the digit still covers.
        EXPECT_GE(*audio_after - start, c.duration);
        const auto digits = events_of<MediaEvent::DigitReceived>(pair.b());
        ASSERT_EQ(digits.size(), 1u);
        EXPECT_EQ(digits[0].digit, '6');
        // One unit at 8000 Hz is 125 microseconds, so 80000 units are 10 s. The receiver must add
        // the segments up into one digit.
        EXPECT_EQ(digits[0].held, Duration::from_micros(std::int64_t{c.duration} * 125));
    }
}

TEST(CallMediaEvents, WithoutAgreedEventsQueuedDigitsNeverLeaveAsEvents) {
    PairOptions o;
    o.events = std::nullopt;
    MediaPair pair(o);
    pair.a().event_queue.push_back(event_entry(0, 1, 800));
    auto sent = capture(pair.a(), Samples(160, 0), pair.now());
    ASSERT_TRUE(sent && *sent);
    // The frame goes out as plain PCMU, type 0, in place of the digit.
    EXPECT_EQ(rtp::parse_header((*sent)->payload)->payload_type, 0);
    // The queue is emptied as well, so a digit that cannot be sent does not wait there.
    EXPECT_TRUE(pair.a().event_queue.empty());
}

TEST(CallMediaSend, ReceiveOnlyAdvancesTimestampAndSendsNothing) {
    MediaPair pair(PairOptions{});
    pair.a().direction = Direction::RecvOnly;
    const std::uint32_t before = pair.a().stream.next_timestamp;
    auto sent = capture(pair.a(), Samples(160, 1000), pair.now());
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent);
    // The timestamp still moves by one frame, so sending can start again later at the right time.
    // A call waiting for an ICE path, in contrast, leaves it where it was.
    EXPECT_EQ(pair.a().stream.next_timestamp, before + 160);
}

TEST(CallMediaSend, SuppressedSilenceMarksTheNextTalkspurt) {
    MediaPair pair(PairOptions{});
    // With suppression on, a silent frame yields a success without a datagram.
    pair.a().silence_suppression = true;
    auto first = capture(pair.a(), tone(8000, 1000, -12, 160), pair.now());
    ASSERT_TRUE(first && *first);
    const auto h1 = *rtp::parse_header((*first)->payload);
    auto quiet = capture(pair.a(), Samples(160, 0), pair.now());
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(*quiet);
    auto next = capture(pair.a(), tone(8000, 1000, -12, 160), pair.now());
    ASSERT_TRUE(next && *next);
    const auto h2 = *rtp::parse_header((*next)->payload);
    EXPECT_TRUE(h2.marker);
    // Time passes during the silent frame but no packet is sent: the timestamp moves two frames,
    // 320, while the sequence number moves by one. A gap in the sequence would look like loss. The
    // cast keeps the comparison right when the number wraps from 65535 to 0.
    EXPECT_EQ(h2.timestamp, h1.timestamp + 320);
    EXPECT_EQ(h2.sequence, static_cast<std::uint16_t>(h1.sequence + 1));
}

TEST(CallMediaG729, AnnexBSendsSidFramesInPausesAndKeepsTheTimestampOnItsBlocks) {
    PairOptions o;
    o.codec = media::CodecKind::G729;
    o.annex_b = true;
    o.events.reset();
    MediaPair pair(o);
    std::vector<std::size_t> talk_sizes, pause_sizes;
    std::optional<std::uint32_t> first_timestamp;
    bool aligned = true;
    Samples heard(160);
    // 40 frames of tone, then 80 of digital silence.
    for (std::size_t f = 0; f < 120; ++f) {
        const bool talking = f < 40;
        const Samples frame = talking ? tone(8000, 1000, -12, 160, f * 160) : Samples(160, 0);
        auto sent = capture(pair.a(), frame, pair.now());
        ASSERT_TRUE(sent);
        if (*sent) {
            const auto h = rtp::parse_header((*sent)->payload);
            ASSERT_TRUE(h);
            if (!first_timestamp) first_timestamp = h->timestamp;
            // A G.729 frame is 10 ms, or 80 samples. A packet may start at the second block of a
            // 20 ms capture, so timestamps need to fall on multiples of 80, not of 160.
            aligned = aligned && (h->timestamp - *first_timestamp) % 80 == 0;
            (talking ? talk_sizes : pause_sizes).push_back(h->payload.size());
            pair.deliver(true, **sent);
        }
        // Playout runs in every step, with or without a packet, so the decoder also goes through
        // the gaps of the pause.
        playback(pair.b(), heard);
        pair.advance(Duration::from_millis(20));
    }
    // Talking: two speech frames a packet.
    ASSERT_EQ(talk_sizes.size(), 40U);
    // A speech frame is 10 bytes, so 20 ms of talk make 20.
    for (const std::size_t n : talk_sizes) EXPECT_EQ(n, 20U);
    // The pause: far fewer packets, each speech frames with at most one SID after them.
    EXPECT_LT(pause_sizes.size(), 40U);
    // A SID frame is 2 bytes, so a remainder of 2 shows one at the end of a packet: alone as 2, or
    // after a speech frame as 12.
    EXPECT_TRUE(std::ranges::any_of(pause_sizes, [](std::size_t n) { return n % 10 == 2; }));
    for (const std::size_t n : pause_sizes) EXPECT_TRUE(n == 2 || n == 10 || n == 12 || n == 20) << n;
    EXPECT_TRUE(aligned);
    // The far end's decoder took the SIDs: it is in a silence period, playing comfort frames.
    ASSERT_TRUE(pair.b().codec_state.g729_decoder);
    EXPECT_EQ(pair.b().codec_state.g729_decoder->last_was_speech, 0);
}

TEST(CallMediaG729, WithoutAnnexBSilenceStillGoesAsSpeechFrames) {
    PairOptions o;
    o.codec = media::CodecKind::G729;
    o.events.reset();
    MediaPair pair(o);
    for (int f = 0; f < 20; ++f) {
        auto sent = capture(pair.a(), Samples(160, 0), pair.now());
        // Without Annex B every silent frame must still produce a packet, with two full speech
        // frames in it.
        ASSERT_TRUE(sent && *sent);
        EXPECT_EQ(rtp::parse_header((**sent).payload)->payload.size(), 20U);
    }
}

TEST(CallMediaReceive, OddDatagramsGetTheirOutcomes) {
    MediaPair pair(PairOptions{});
    struct Case {
        Bytes datagram;
        ReceiveOutcome outcome;
    };
    const std::vector<Case> cases{
        {{128}, ReceiveOutcome::Malformed},          // not DTLS, too short for RTCP: the RTP stream refuses it
        {{22, 254, 253, 0, 0}, ReceiveOutcome::Ignored},  // DTLS with no link
        {{128, 200, 0, 1, 0, 0, 0, 1}, ReceiveOutcome::RtcpIgnored},  // a sender report reaches RTCP
    };
    for (const Case& c : cases) {
        Bytes copy = c.datagram;
        // The first byte labels a failure, since it is what tells the cases apart.
        EXPECT_EQ(receive(pair.b(), copy, MediaPair::a_address(), pair.now()), c.outcome) << int(c.datagram[0]);
        // Malformed and Ignored are reported as the same number, while RtcpIgnored has one of its
        // own.
        EXPECT_EQ(reported_outcome(c.outcome), c.outcome == ReceiveOutcome::RtcpIgnored ? 5 : 2);
    }
}

TEST(CallMediaReceive, StallFiresAtTheIntervalAndResumesWithTheSilence) {
    PairOptions o;
    o.stall = Duration::from_secs(2);
    MediaPair pair(o);
    pair.tone_a_to_b(5);
    // The interval is counted from B's last RTP arrival, not from the pair's clock, which has
    // moved on since.
    const Instant last = pair.b().last_rtp_arrival;
    // One nanosecond early must not fire and the exact interval must, which pins the limit as
    // inclusive. The times are passed in directly and leave the pair's clock alone.
    poll_timers(pair.b(), last.saturating_add(Duration::from_secs(2)).saturating_sub(Duration::from_nanos(1)));
    EXPECT_TRUE(events_of<MediaEvent::Stalled>(pair.b()).empty());
    EXPECT_EQ(next_media_deadline(pair.b()).has_value(), true);
    poll_timers(pair.b(), last.saturating_add(Duration::from_secs(2)));
    ASSERT_EQ(events_of<MediaEvent::Stalled>(pair.b()).size(), 1u);
    EXPECT_EQ(events_of<MediaEvent::Stalled>(pair.b())[0].silent_for, Duration::from_secs(2));
    EXPECT_TRUE(pair.b().stalled);
    // Sets the clock to exactly 3 s after the last arrival, so the next packet ends a silence of
    // known length.
    pair.advance(last.saturating_add(Duration::from_secs(3)).duration_since(pair.now()));
    pair.tone_a_to_b(2);
    const auto resumed = events_of<MediaEvent::Resumed>(pair.b());
    ASSERT_EQ(resumed.size(), 1u);
    // The silence runs from the last packet before the stall to the first one after it, not from
    // the moment the stall was reported.
    EXPECT_EQ(resumed[0].silent_for, Duration::from_secs(3));
    // One event woke the engine once.
    EXPECT_EQ(pair.woken->ids.size(), 1u);
}

TEST(CallMediaReceive, SendOnlyCallNeverStalls) {
    PairOptions o;
    o.stall = Duration::from_secs(1);
    MediaPair pair(o);
    pair.b().direction = Direction::SendOnly;
    // Ten times the interval passes without a packet, but a call that only sends does not expect
    // any.
    poll_timers(pair.b(), pair.now().saturating_add(Duration::from_secs(10)));
    EXPECT_TRUE(events_of<MediaEvent::Stalled>(pair.b()).empty());
}

TEST(CallMediaRtcp, ReportsFlowAndRoundTripIsMeasured) {
    MediaPair pair(PairOptions{});
    pair.tone_a_to_b(400);  // 8 s: several reports each way
    // B's reports arrive at A, so they are counted among A's outcomes.
    const auto rtcp = std::count(pair.outcomes_at_a.begin(), pair.outcomes_at_a.end(), ReceiveOutcome::Rtcp);
    EXPECT_GE(rtcp, 1);
    const StreamStatistics stats = statistics(pair.b(), pair.now());
    // Of the 400 packets sent, up to ten may be missing from the count.
    EXPECT_GE(stats.quality.received, 390u);
    EXPECT_EQ(stats.packets_sent, pair.b().packets_sent);
    ASSERT_TRUE(stats.voip_metrics);  // PCMU reports R and MOS
    // In RTCP XR, 127 means that the R factor is unavailable, so this asks for a real value.
    EXPECT_NE(stats.voip_metrics->r_factor, 127);
    const auto bye = send_goodbye(pair.a(), pair.now());
    ASSERT_TRUE(bye);
    Bytes copy(bye->payload.begin(), bye->payload.end());
    // The goodbye must be recognised as such and not counted as an ordinary report.
    EXPECT_EQ(receive(pair.b(), copy, MediaPair::a_address(), pair.now()), ReceiveOutcome::RtcpBye);
}

}  // namespace
}  // namespace brenvo::call_media::test
