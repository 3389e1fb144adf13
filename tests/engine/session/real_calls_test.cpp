// The media sessions over two real user agents in memory: a call placed with
// media through the call logic, the poll showing every agent event to the
// sessions, the SRTP-policy hang-up reaching the far end with its Reason, the
// agent's errors as the sessions carry them, and how agent events are read.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "engine/engine.h"
#include "engine/session/agent_calls.h"
#include "engine/session/create.h"
#include "fake_calls.h"
#include "ua/agent_pair.h"
#include "ua/call/answer.h"
#include "ua/call/hangup.h"
#include "ua/call/record.h"
#include "ua/renegotiate/hold.h"
#include "ua/transfer/send.h"

namespace brenvo::engine::session {
namespace {

using ::brenvo::agent::test::AgentPair;
namespace ua = ::brenvo::agent;

// A's offer names this address, and carry_media later uses it both as the source of A's datagrams
// and to pick out the ones meant for A. No socket is bound to it, so signalling and carried media
// agree only because both use this constant.
const SocketAddress kMediaA = *SocketAddress::parse("192.0.2.1:40000");

// Writes the account straight into the agent's table under an id from the agent's own counter, so
// an account exists without any registration traffic. The returned id is what create_outgoing
// takes as the placing account.
ua::AccountId add_account(ua::Agent& agent, std::string_view aor, std::string_view contact) {
    ua::AccountRecord a;
    a = std::move(a).with_address_of_record(*uri::parse_owned(aor));
    a.from = "<" + std::string(aor) + ">";
    a = std::move(a).with_contact_uri(std::string(contact));
    const ua::AccountId id = ua::take(agent.next.accounts);
    agent.accounts.emplace(id, std::move(a));
    return id;
}

// What one drain of an engine's poll gave, split by kind. Each list keeps the order of polling,
// but the order between an agent event and a media event is lost.
struct Polled {
    std::vector<agent::AgentEvent> agent;
    std::vector<std::pair<std::uint32_t, MediaEvent>> media;

    // Gives the first event whose source is a T, or null. The pointer leads into this object's
    // vector, so the Polled has to be kept in a named variable for as long as the result is used.
    template <typename T>
    const T* find_agent() const {
        for (const auto& e : agent) {
            if (!e.source) continue;
            if (const auto* t = std::get_if<T>(&*e.source)) return t;
        }
        return nullptr;
    }
    bool has_media(std::uint32_t call, MediaEventKind kind) const {
        for (const auto& [id, e] : media) {
            if (id == call && media_event_kind(e) == kind) return true;
        }
        return false;
    }
};

// Members are initialised in the order they are declared, so `pair` has to stay above `alice` and
// `bob`, whose initialisers add accounts to its agents.
struct RealCalls : ::testing::Test {
    AgentPair pair;
    Engine a_engine;
    Engine b_engine = testing::make_session_engine(1'700'000'100, 12);
    ua::AccountId alice = add_account(pair.a, "sip:alice@192.0.2.1", "sip:alice@192.0.2.1:5060");
    ua::AccountId bob = add_account(pair.b, "sip:bob@192.0.2.2", "sip:bob@192.0.2.2:5060");

    // `a_settings` are the placing end's engine settings.
    explicit RealCalls(EngineSettings a_settings = {})
        : a_engine(testing::make_session_engine(1'700'000'000, 11, a_settings)) {
        // Both engines are wired before a test body runs, so they are in place before the first
        // call is placed.
        wire_media_sessions(a_engine, pair.a);
        wire_media_sessions(b_engine, pair.b);
    }
    // Both engines and both agents share the pair's clock. The media loops move it by hand, adding
    // 20 ms to pair.now_ms per frame, so the tests do not depend on real time.
    Instant now() const { return pair.now(); }

    // Polls until the engine has nothing left. The engine learns of agent events through the view
    // passed here, so a message that has been carried has no effect on the sessions until its end
    // is polled.
    static Polled poll_all(Engine& engine, ua::Agent& agent, Instant now) {
        Polled out;
        agent::UserAgentView view(agent);
        for (;;) {
            EngineEvent e = poll(engine, view, now);
            // Nothing is the one way out of the loop. An event that is neither Media nor Agent
            // falls through both checks below and is dropped.
            if (e.holds<EngineEventKinds::Nothing>()) return out;
            if (const auto* m = e.get<EngineEventKinds::Media>()) out.media.emplace_back(m->call_id, m->event);
            if (const auto* g = e.get<EngineEventKinds::Agent>()) out.agent.push_back(g->event);
        }
    }
    Polled poll_a() { return poll_all(a_engine, pair.a, now()); }
    Polled poll_b() { return poll_all(b_engine, pair.b, now()); }

    // A places a call to B with a session of its own; its id.
    std::optional<std::uint32_t> place(SrtpMode mode, std::vector<media::CodecKind> codecs = {}) {
        AgentCalls calls(pair.a);
        // create_outgoing takes no target of its own: where to call travels in place_request,
        // which has to be filled before the call is placed.
        calls.place_request.emplace();
        calls.place_request->target = *uri::parse_owned("sip:bob@192.0.2.2");
        // The request goes to B's address within the pair, whatever host the target URI names.
        calls.place_request->destination = ua::ExplicitDestination{0, pair.b_at};
        MediaPolicy policy;
        policy.config = default_codec_config();
        policy.config.srtp = mode;
        // Without ICE each end sends media to the address in the other's SDP, which is the exact
        // address carry_media compares destinations with.
        policy.config.ice = IceMode::Off;
        // The policy has a held-audio setting of its own, so the engine's is copied in by hand.
        // HeldCalls varies the engine's value and depends on this line to get it to the call.
        policy.settings.held_audio = a_engine.settings.held_audio;
        // An empty list means "keep the default codecs", not "offer none".
        if (!codecs.empty()) policy.config.codecs = std::move(codecs);
        auto placed = create_outgoing(a_engine, calls, alice, CallOptions{}, kMediaA, std::move(policy), now());
        EXPECT_TRUE(placed) << (placed ? "" : placed.error().message());
        // The check above records a failure but does not leave the function, and ASSERT_TRUE
        // cannot be used where a value is returned. The empty result lets the test's own
        // ASSERT_TRUE(placed) stop it.
        if (!placed) return std::nullopt;
        return *placed;
    }
    // B answers its incoming call with a session of its own at `media`.
    void answer(std::uint32_t b_call, SrtpMode mode, const SocketAddress& media) {
        AgentCalls b_calls(pair.b);
        MediaPolicy policy;
        policy.config = default_codec_config();
        policy.config.srtp = mode;
        policy.config.ice = IceMode::Off;
        // Naming one codec fixes the call on PCMU at 8 kHz, the rate that tone and tone_snr_db
        // assume.
        policy.config.codecs = {media::CodecKind::Pcmu};
        auto answered = answer_offer(b_engine, b_calls, b_call, media, std::move(policy), now());
        // A failed assertion returns from this helper only, so the test goes on to its own checks
        // of the media.
        ASSERT_TRUE(answered) << answered.error().message();
    }
    // Carries signalling and polls both ends until it is quiet; the media events both saw, every
    // failure reported as a test failure.
    std::vector<std::pair<std::uint32_t, MediaEvent>> settle() {
        std::vector<std::pair<std::uint32_t, MediaEvent>> media_events;
        // One pass is not enough: polling an end can make it send new signalling, which the other
        // end sees only after another carry.
        for (int i = 0; i < 3; ++i) {
            pair.carry();
            // Only the media events are kept. A test that needs an agent event, such as an
            // incoming call or a transfer request, has to carry and poll by itself, since settle
            // would swallow it.
            for (auto& e : poll_a().media) media_events.push_back(e);
            for (auto& e : poll_b().media) media_events.push_back(e);
        }
        for (const auto& [id, e] : media_events) {
            if (const auto* failed = e.get<MediaEventKinds::Failed>()) ADD_FAILURE() << id << ": " << failed->error.message();
        }
        return media_events;
    }
    // B's id of the call its poll reported as incoming.
    std::optional<std::uint32_t> incoming(const Polled& polled) {
        // Takes the first incoming call of the poll, which is enough while one call at a time
        // arrives.
        const auto* in = polled.find_agent<ua::ev::IncomingCall>();
        if (!in) return std::nullopt;
        return in->call;
    }
};

// B answers through its agent rather than answer_offer, so B's engine cannot add keys or refuse.
// The decision is then left to A's session, which required SRTP.
TEST_F(RealCalls, AnAnswerWithoutTheRequiredSrtpHangsTheCallUpWithItsReasonOnTheWire) {
    const auto placed = place(SrtpMode::Required);
    ASSERT_TRUE(placed);
    const std::uint32_t a_call = *placed;
    pair.carry();
    const auto b_call = incoming(poll_b());
    ASSERT_TRUE(b_call);
    // B's application answers by itself, in the clear.
    const std::string plain =
        "v=0\r\no=bob 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
        "m=audio 50000 RTP/AVP 0\r\na=sendrecv\r\n";
    ASSERT_TRUE(call::answer(pair.b, *b_call, SharedBytes(as_bytes(plain)), now()));
    pair.carry();

    // The carry brought B's answer to A's agent, but the refusal happens in this poll, when the
    // engine first sees it. The hang-up it causes therefore needs the second carry below to reach
    // B.
    const Polled a_polled = poll_a();
    EXPECT_FALSE(a_engine.calls.contains(a_call));
    EXPECT_TRUE(a_polled.has_media(a_call, MediaEventKind::Failed));
    pair.carry();
    const Polled b_polled = poll_b();
    const auto* ended = b_polled.find_agent<ua::ev::CallEnded>();
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->reason, ua::CallEndCause::RemoteHangup);
    // B sees an ordinary remote hang-up, and the Reason is what tells it why: one cause, SIP
    // status 488 (Not Acceptable Here), with its text.
    ASSERT_EQ(ended->causes.size(), 1U);
    EXPECT_EQ(ended->causes[0].cause, 488);
    EXPECT_EQ(ended->causes[0].text, "SRTP required");
}

// place_request is left unset, so the call logic has nowhere to send the call and the error comes
// back as a Signalling one.
TEST_F(RealCalls, PlacingWithoutATargetRefusesAndLeavesNoRecord) {
    AgentCalls calls(pair.a);
    MediaPolicy policy;
    policy.config = default_codec_config();
    auto placed = create_outgoing(a_engine, calls, alice, CallOptions{}, kMediaA, std::move(policy), now());
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().holds<CallMediaError::Signalling>());
    // A refused placing has to leave both sides empty: no session record in the engine and no call
    // in the agent.
    EXPECT_TRUE(a_engine.media_sessions.calls.empty());
    EXPECT_TRUE(pair.a.calls.empty());
}

TEST_F(RealCalls, TheAgentsErrorsKeepTheirKindAndSentence) {
    AgentCalls calls(pair.a);
    // No call has been placed, so 77 is an unknown id. The error arrives as a number and a
    // sentence, and the sentence has to equal the agent's own message word for word.
    const auto gone = calls.hangup(77, now());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, 1);  // NoSuchCall
    EXPECT_EQ(gone.error().sentence, ua::UaError{ua::UaError::NoSuchCall{}}.message());
    // A call the agent does not know reads as early media in the WrongState error.
    EXPECT_EQ(calls.wrong_state(77).kind, kWrongState);
    EXPECT_EQ(calls.wrong_state(77).sentence,
              ua::UaError{ua::UaError::WrongState{ua::CallState::EarlyMedia}}.message());
    EXPECT_FALSE(calls.identity(77));
    // For an unknown call, direction gives the number 2 instead of an error, while identity above
    // gives an empty result.
    EXPECT_EQ(calls.direction(77), 2);
}

// A sine of `hz` at 8 kHz, `n` samples from sample `start`.
std::vector<std::int16_t> tone(double hz, std::size_t start, std::size_t n) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Counting from `start` keeps the phase running across frames. A 160-sample frame holds
        // 8.8 cycles of 440 Hz, so starting each frame at phase zero would put a jump at every
        // boundary, and tone_snr_db would count it as noise. The peak of 8000 fits well within 16
        // bits.
        out[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(start + i) / 8000.0));
    }
    return out;
}

// Power of `hz` in `x` (Goertzel) against the power of everything else, in dB.
double tone_snr_db(std::span<const std::int16_t> x, double hz) {
    const double w = 2.0 * M_PI * hz / 8000.0;
    double s1 = 0, s2 = 0, total = 0;
    for (const std::int16_t v : x) {
        const double s = static_cast<double>(v) + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
        total += static_cast<double>(v) * v;
    }
    const double n = static_cast<double>(x.size());
    // The bracket is the squared magnitude of the tone's component. A sine of amplitude A gives a
    // magnitude of A*n/2, so twice its square over n*n is A*A/2, the sine's mean power: 32,000,000
    // for an amplitude of 8000.
    const double tone_power = 2.0 * (s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2) / (n * n);
    const double rest = total / n - tone_power;
    // For a nearly pure tone, rounding can make the rest zero or slightly negative. The floor
    // keeps the division and the logarithm defined.
    return 10.0 * std::log10(tone_power / std::max(rest, 1e-9));
}

const SocketAddress kMediaB = *SocketAddress::parse("192.0.2.2:50000");

// The media of `call` in `engine`, or null.
call_media::SharedCallMedia media_of(Engine& engine, std::uint32_t call) {
    const auto it = engine.calls.find(call);
    // The caller shares ownership, so a test can keep the media across a renegotiation and check
    // later that the engine still holds the same object.
    return it == engine.calls.end() ? nullptr : it->second;
}

// `from` captures one frame; what it sends to `to_at` (the frame's packet and
// whatever else it has queued) goes to `to`. Gives how many datagrams `to` took.
std::size_t carry_media(call_media::CallMedia& from, const SocketAddress& from_at, std::span<const std::int16_t> frame,
                        call_media::CallMedia& to, const SocketAddress& to_at, Instant now) {
    std::size_t arrived = 0;
    std::vector<std::vector<std::uint8_t>> out;
    {
        // The sender's lock is released before the receiver's is taken, so the two are never held
        // together here. The payloads are copied into `out` because they are used after this lock
        // is gone.
        std::lock_guard<std::mutex> guard(from.mutex);
        const auto keep = [&](const call_media::MediaDatagram& d) {
            // Datagrams for another address or port are left out, so a session sending to the
            // wrong place shows up as missing arrivals.
            if (d.destination == to_at) out.emplace_back(d.payload.begin(), d.payload.end());
        };
        auto captured = call_media::capture(from, frame, now);
        EXPECT_TRUE(captured) << (captured ? "" : captured.error().message());
        // There are two levels to check: the capture can fail, and it can succeed without giving a
        // datagram to send.
        if (captured && *captured) keep(**captured);
        while (auto d = call_media::poll_transmit(from, now)) keep(*d);
    }
    std::lock_guard<std::mutex> guard(to.mutex);
    for (auto& bytes : out) {
        const auto outcome = call_media::receive(to, MutableByteView(bytes.data(), bytes.size()), from_at, now);
        // The outcome is compared by its number, so renumbering the enum's values would change
        // what counts as arrived.
        if (static_cast<std::uint8_t>(outcome) >= 10) ++arrived;
    }
    return arrived;
}

// `name` becomes the end of the test's name, so it must be unique within the suite and contain
// letters, digits or underscores only.
struct MediaCallCase {
    const char* name;
    SrtpMode mode;
};

struct PlacedAndAnswered : RealCalls, ::testing::WithParamInterface<MediaCallCase> {};

TEST_P(PlacedAndAnswered, BothEndsBuildTheirMediaAndATonePassesEachWay) {
    const auto placed = place(GetParam().mode, {media::CodecKind::Pcmu});
    ASSERT_TRUE(placed);
    const std::uint32_t a_call = *placed;
    pair.carry();
    const auto b_call = incoming(poll_b());
    ASSERT_TRUE(b_call);
    answer(*b_call, GetParam().mode, kMediaB);
    // The answer reaches A, A's ACK reaches B.
    settle();
    // The media is looked up only after settle, because an end has to poll the signalling before
    // its session can build any.
    const auto a_media = media_of(a_engine, a_call);
    const auto b_media = media_of(b_engine, *b_call);
    ASSERT_NE(a_media, nullptr) << "the placing end built no media";
    ASSERT_NE(b_media, nullptr) << "the answering end built no media";

    // 1 s of 440 Hz from A and 1 kHz from B, 20 ms at a time; DTLS handshakes on the way.
    std::vector<std::int16_t> heard_at_a, heard_at_b;
    std::size_t to_b = 0, to_a = 0;
    // 75 frames of 20 ms make 1.5 s. The first 25 leave time for the handshake and for playback to
    // fill, and the last 50 give the 8000 samples that are measured.
    for (std::size_t frame = 0; frame < 75; ++frame) {
        pair.now_ms += 20;
        const Instant t = now();
        to_b += carry_media(*a_media, kMediaA, tone(440, frame * 160, 160), *b_media, kMediaB, t);
        to_a += carry_media(*b_media, kMediaB, tone(1000, frame * 160, 160), *a_media, kMediaA, t);
        // Zeroed for each frame, so samples that playback does not fill count as silence and not
        // as the previous frame's sound.
        std::array<std::int16_t, 160> out{};
        {
            std::lock_guard<std::mutex> guard(a_media->mutex);
            (void)call_media::playback(*a_media, out);
        }
        if (frame >= 25) heard_at_a.insert(heard_at_a.end(), out.begin(), out.end());
        {
            std::lock_guard<std::mutex> guard(b_media->mutex);
            (void)call_media::playback(*b_media, out);
        }
        if (frame >= 25) heard_at_b.insert(heard_at_b.end(), out.begin(), out.end());
    }
    // Asking for more than 40 out of 75 frames leaves slack for audio that cannot be sent before
    // the DTLS keys are agreed.
    EXPECT_GT(to_b, 40U);
    EXPECT_GT(to_a, 40U);
    EXPECT_GT(tone_snr_db(heard_at_b, 440), 25.0);
    EXPECT_GT(tone_snr_db(heard_at_a, 1000), 25.0);
    // The tone an end sends itself must not come back to it. Below 0 dB, that tone is weaker than
    // the rest of what was heard.
    EXPECT_LT(tone_snr_db(heard_at_b, 1000), 0.0);
    EXPECT_LT(tone_snr_db(heard_at_a, 440), 0.0);
}

// The same call runs without keys, with keys from the SDP and with keys from a DTLS handshake, so
// a case that fails alone points at its keying.
INSTANTIATE_TEST_SUITE_P(Keying, PlacedAndAnswered,
                         ::testing::Values(MediaCallCase{"Plain", SrtpMode::NotOffered},
                                           MediaCallCase{"Sdes", SrtpMode::Required},
                                           MediaCallCase{"Dtls", SrtpMode::DtlsRequired}),
                         [](const auto& info) { return std::string(info.param.name); });

// The energy of `x` per sample.
double mean_power(std::span<const std::int16_t> x) {
    double total = 0;
    for (const std::int16_t v : x) total += static_cast<double>(v) * v;
    return x.empty() ? 0.0 : total / static_cast<double>(x.size());
}

// A holds the call and then resumes it; what B hears of A's 440 Hz tone in each phase.
struct HoldCase {
    const char* name;
    SrtpMode mode;
    // The cases below expect 0 and 1 to leave the held party in silence and 2 to let the holder's
    // own frames through.
    std::uint8_t held_audio;  // the placing stack's setting
    bool held_party_hears_holder;
};

struct HeldCalls : RealCalls, ::testing::WithParamInterface<HoldCase> {
    // The parameter is already set when the fixture is constructed, so it can go into A's engine
    // settings. From there place() copies it into the call's policy.
    HeldCalls() : RealCalls(EngineSettings{std::nullopt, GetParam().held_audio}) {}
};

TEST_P(HeldCalls, TheHeldPartyHearsWhatTheHoldersSettingSaysAndAllOfItAgainOnResume) {
    RealCalls& f = *this;
    const auto placed = f.place(GetParam().mode, {media::CodecKind::Pcmu});
    ASSERT_TRUE(placed);
    f.pair.carry();
    const auto b_call = f.incoming(f.poll_b());
    ASSERT_TRUE(b_call);
    f.answer(*b_call, GetParam().mode, kMediaB);
    f.settle();
    const auto a_media = media_of(f.a_engine, *placed);
    const auto b_media = media_of(f.b_engine, *b_call);
    ASSERT_NE(a_media, nullptr);
    ASSERT_NE(b_media, nullptr);

    // Runs on through all three phases, so each tone keeps its phase from one talk to the next.
    std::size_t sample = 0;
    // Half a second each way; what B played of the last 0.3 s, and how many packets reached A.
    std::size_t to_b = 0;
    const auto talk = [&](std::vector<std::int16_t>& heard_at_b, std::size_t& to_a) {
        for (std::size_t frame = 0; frame < 25; ++frame, sample += 160) {
            f.pair.now_ms += 20;
            const Instant t = f.now();
            to_b += carry_media(*a_media, kMediaA, tone(440, sample, 160), *b_media, kMediaB, t);
            to_a += carry_media(*b_media, kMediaB, tone(1000, sample, 160), *a_media, kMediaA, t);
            std::array<std::int16_t, 160> out{};
            {
                std::lock_guard<std::mutex> guard(b_media->mutex);
                (void)call_media::playback(*b_media, out);
            }
            // The first 10 frames (0.2 s) are skipped so that audio still buffered from the phase
            // before is not measured. The 15 that remain give 2400 samples.
            if (frame >= 10) heard_at_b.insert(heard_at_b.end(), out.begin(), out.end());
        }
    };
    std::vector<std::int16_t> before, held, after;
    std::size_t to_a_before = 0, to_a_held = 0, to_a_after = 0;
    talk(before, to_a_before);
    EXPECT_GT(tone_snr_db(before, 440), 25.0);

    // The hold is set on the agent, not on the engine. The session learns of it from the agent's
    // event during settle, so the media must not be checked before that.
    ASSERT_TRUE(renegotiate::set_hold(f.pair.a, *placed, true, f.now()));
    f.settle();
    // The media lives on through the hold.
    ASSERT_EQ(media_of(f.a_engine, *placed), a_media);
    ASSERT_EQ(media_of(f.b_engine, *b_call), b_media);
    {
        std::lock_guard<std::mutex> guard(a_media->mutex);
        // The two ends mirror each other: the holder has bit 0 set (1) and goes on sending, while
        // the held end has bit 1 set (2) and only receives.
        EXPECT_EQ(a_media->hold, 1);
        EXPECT_EQ(a_media->direction, call_media::Direction::SendOnly);
    }
    {
        std::lock_guard<std::mutex> guard(b_media->mutex);
        EXPECT_EQ(b_media->hold, 2);
        EXPECT_EQ(b_media->direction, call_media::Direction::RecvOnly);
    }
    // `to_b` adds up over the phases, so it is reset to count the held phase alone.
    to_b = 0;
    talk(held, to_a_held);
    EXPECT_GT(to_b, 15U) << "the held party is sent audio all the same";
    // The held party sends nothing; it hears silence, or the holder's own frames when it says so.
    EXPECT_EQ(to_a_held, 0U);
    if (GetParam().held_party_hears_holder) {
        EXPECT_GT(tone_snr_db(held, 440), 25.0);
    } else {
        // A mean power of 100 is an RMS level of 10, against about 5657 for the tone. That allows
        // for codec noise in silence but not for the tone.
        EXPECT_LT(mean_power(held), 100.0) << "the held party hears the holder's audio";
    }

    // Resuming is checked by sound and by packets from B, since both ways have to open again.
    ASSERT_TRUE(renegotiate::set_hold(f.pair.a, *placed, false, f.now()));
    f.settle();
    talk(after, to_a_after);
    EXPECT_GT(tone_snr_db(after, 440), 25.0);
    EXPECT_GT(to_a_after, 15U);
}

INSTANTIATE_TEST_SUITE_P(
    HeldAudio, HeldCalls,
    ::testing::Values(HoldCase{"PlainDefault", SrtpMode::NotOffered, 0, false},
                      HoldCase{"SdesSilence", SrtpMode::Required, 1, false},
                      HoldCase{"DtlsDefault", SrtpMode::DtlsRequired, 0, false},
                      HoldCase{"PlainApplicationFrames", SrtpMode::NotOffered, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealCalls, AnAcceptedTransferPlacesTheNewCallWithASessionAndMediaOfItsOwn) {
    const auto placed = place(SrtpMode::NotOffered, {media::CodecKind::Pcmu});
    ASSERT_TRUE(placed);
    pair.carry();
    const auto b_call = incoming(poll_b());
    ASSERT_TRUE(b_call);
    answer(*b_call, SrtpMode::NotOffered, kMediaB);
    settle();
    ASSERT_NE(media_of(a_engine, *placed), nullptr);

    // B asks A to call it again at another address.
    ASSERT_TRUE(transfer::refer_blind(pair.b, *b_call, *uri::parse_owned("sip:bob@192.0.2.2"), now()));
    pair.carry();
    // Polled directly and not through settle, because the transfer request is an agent event.
    const Polled refer = poll_a();
    const auto* requested = refer.find_agent<ua::ev::TransferRequested>();
    ASSERT_NE(requested, nullptr);

    AgentCalls calls(pair.a);
    // The id in the request leads back to the call being transferred and to its account, so the
    // new call can be placed from the same account. An unknown id gives an empty result for both.
    EXPECT_EQ(calls.referral_call(requested->call), std::optional<std::uint32_t>(*placed));
    EXPECT_EQ(calls.referral_account(requested->call), std::optional<std::uint32_t>(alice));
    EXPECT_FALSE(calls.referral_call(999));
    EXPECT_FALSE(calls.referral_account(999));
    calls.place_request.emplace();
    // Unlike in place(), no target is set: create_transferred is given the referral, which says
    // whom to call. Only the route to B within the pair has to be added.
    calls.place_request->destination = ua::ExplicitDestination{0, pair.b_at};
    const SocketAddress second_media = *SocketAddress::parse("192.0.2.1:40002");
    MediaPolicy policy;
    policy.config = default_codec_config();
    policy.config.ice = IceMode::Off;
    policy.config.codecs = {media::CodecKind::Pcmu};
    auto transferred = create_transferred(a_engine, calls, requested->call, CallOptions{}, second_media,
                                          std::move(policy), now());
    ASSERT_TRUE(transferred) << transferred.error().message();
    ASSERT_NE(*transferred, *placed);
    const auto session = a_engine.media_sessions.calls.find(*transferred);
    ASSERT_NE(session, a_engine.media_sessions.calls.end());
    // Before an answer arrives the session record already holds the new media address, separate
    // from the first call's.
    EXPECT_EQ(session->second.media_address, std::optional<SocketAddress>(second_media));

    // The new INVITE reaches B with A's offer for the second media socket; B answers it with media.
    pair.carry();
    const Polled polled = poll_b();
    std::optional<std::uint32_t> second_b;
    for (const auto& e : polled.agent) {
        if (!e.source) continue;
        if (const auto* in = std::get_if<ua::ev::IncomingCall>(&*e.source)) second_b = in->call;
    }
    ASSERT_TRUE(second_b);
    ASSERT_NE(*second_b, *b_call);
    const auto far = b_engine.media_sessions.calls.find(*second_b);
    ASSERT_NE(far, b_engine.media_sessions.calls.end());
    ASSERT_TRUE(far->second.far_end);
    // Reads the address from the offer as B's engine parsed it. Port 40002 shows that the new call
    // did not reuse the first call's 40000.
    EXPECT_EQ(sdp::stream_address(*far->second.far_end, far->second.far_end->media.at(0)),
              std::optional<SocketAddress>(second_media));
    // B also takes a second media address, so the two calls do not share one.
    answer(*second_b, SrtpMode::NotOffered, *SocketAddress::parse("192.0.2.2:50002"));
    settle();
    EXPECT_NE(media_of(a_engine, *transferred), nullptr);
    EXPECT_NE(media_of(b_engine, *second_b), nullptr);
}

TEST(AgentEventReading, EachCallEventKeepsWhatTheSessionsRead) {
    // Takes the two steps a real event takes: it is first read into the engine's form, then
    // call_event_of keeps it if the sessions follow that kind and gives an empty result if not.
    const auto read = [](ua::AgentEvent e) { return call_event_of(agent::read_agent_event(std::move(e))); };
    // The hold byte: bit 0 this end, bit 1 the far end.
    for (const auto& [local, remote, byte] : {std::tuple{true, false, 1}, std::tuple{false, true, 2},
                                              std::tuple{true, true, 3}, std::tuple{false, false, 0}}) {
        const auto e = read(ua::ev::SessionChanged{7, ua::Hold{local, remote}, std::string("v=0"), std::nullopt});
        ASSERT_TRUE(e);
        const auto& changed = std::get<call_events::SessionChanged>(*e);
        EXPECT_EQ(changed.hold, byte);
        EXPECT_EQ(changed.local, std::optional<std::string>("v=0"));
        // The event carried only the local description, so the remote one must stay absent rather
        // than become an empty text.
        EXPECT_FALSE(changed.remote);
    }
    // A confirmation without a response: the far end placed the call.
    const auto confirmed = read(ua::ev::CallConfirmed{8, std::nullopt, false});
    ASSERT_TRUE(confirmed);
    EXPECT_FALSE(std::get<call_events::CallConfirmed>(*confirmed).with_response);
    EXPECT_FALSE(std::get<call_events::CallConfirmed>(*confirmed).body);
    // A provisional response's body comes with its Content-Type; one without a body gives none.
    const auto with_body = ::brenvo::agent::test::ua_message(
        "SIP/2.0 183 Session Progress\nCall-ID: x\nCSeq: 1 INVITE\nContent-Type: application/sdp\n"
        "Content-Length: 3\n\nv=0");
    const auto progress = read(ua::ev::CallProgress{9, ua::CallState::EarlyMedia, 183, with_body, false});
    ASSERT_TRUE(progress);
    const auto& body = std::get<call_events::CallProgress>(*progress).body;
    ASSERT_TRUE(body);
    EXPECT_EQ(body->content_type, "application/sdp");
    EXPECT_EQ(std::string(body->bytes.begin(), body->bytes.end()), "v=0");
    const auto bare = ::brenvo::agent::test::ua_message("SIP/2.0 180 Ringing\nCall-ID: x\nCSeq: 1 INVITE\nContent-Length: 0\n\n");
    const auto ringing = read(ua::ev::CallProgress{9, ua::CallState::Ringing, 180, bare, false});
    ASSERT_TRUE(ringing);
    EXPECT_FALSE(std::get<call_events::CallProgress>(*ringing).body);
    // A digit's hold time stays absent when the INFO named none.
    const auto digit = read(ua::ev::DtmfReceived{3, '#', std::nullopt});
    ASSERT_TRUE(digit);
    EXPECT_FALSE(std::get<call_events::DtmfReceived>(*digit).held_ms);
    // Kinds the sessions do not follow.
    EXPECT_FALSE(read(ua::ev::Registering{1}));
    // Only digits from the far end matter to the sessions: DtmfReceived is read above, while the
    // report of a digit sent gives nothing.
    EXPECT_FALSE(read(ua::ev::DtmfSent{3, '1', 200}));
}

}  // namespace
}  // namespace brenvo::engine::session
