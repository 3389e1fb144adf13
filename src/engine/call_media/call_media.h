#pragma once
// One call's media at run time: PCM frames in, protected RTP out; datagrams in,
// sorted into ICE, DTLS, RTCP and RTP, played out and decoded. It keeps no clock:
// a frame is sent when one is handed in and played when one is asked for, and the
// time passed with each call only dates events, statistics and RTCP.

#include <array>
#include <cstddef>
#include <cstdint>
#include "base/fifo.h"
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "core/endpoint/identifier.h"
#include "dtls/handshake/endpoint.h"
#include "engine/call_media/codecs.h"
#include "engine/call_media/event.h"
#include "engine/call_media/statistics.h"
#include "engine/error.h"
#include "media/codec.h"
#include "media/comfort_noise.h"
#include "media/g711.h"
#include "media/g722.h"
#include "media/g729.h"
#include "media/opus.h"
#include "media/plc.h"
#include "media/resample.h"
#include "nat/ice/agent.h"
#include "nat/stun/responder.h"
#include "rtp/stream.h"
#include "rtp/telephone_event.h"
#include "rtp/text.h"
#include "media/tone.h"
#include "media/inband/amd.h"
#include "media/inband/beep.h"
#include "media/inband/delay.h"
#include "media/inband/dtmf.h"
#include "media/inband/progress.h"

namespace brenvo::call_media {

using engine::CallMediaError;
using engine::MediaEvent;

inline constexpr std::size_t kPacketBufferBytes = 1500;

// ---- shared records of the media paths ----

// Draws for RTCP timing, recording serials and feedback.
struct SplitMix64 {
    std::uint64_t state = 0;
    std::uint64_t next() noexcept;
    // The output's upper 32 bits over 2^32: a number in [0, 1).
    double unit() noexcept;
};

// What every send path hands out; the payload borrows one of the media's buffers
// until the next call on the same media.
struct MediaDatagram {
    std::optional<SocketAddress> destination;
    ByteView payload;
    std::uint8_t transport = 0;  // 0: the media socket; otherwise the TURN server's stream transport
};

// What the receive path made of a datagram. Values below 10 are refusals.
enum class ReceiveOutcome : std::uint8_t {
    Malformed = 1,
    Ignored = 2,
    PayloadTypeRefused = 3,
    SsrcMismatch = 4,
    Probation = 5,
    SequenceJump = 6,
    Late = 7,
    Duplicate = 8,
    SrtpRefused = 9,
    Audio = 10,
    Rtcp = 12,
    RtcpBye = 13,
    RtcpIgnored = 14,
    Dtls = 15,
    Ice = 16,
    NotKeyed = 17,
};
// The number the C interface reports for an outcome.
std::uint8_t reported_outcome(ReceiveOutcome outcome) noexcept;

enum class PlayedKind : std::uint8_t { Decoded = 0, Concealed = 1, ComfortNoise = 2, Silence = 3 };

enum class Direction : std::uint8_t { SendRecv = 0, SendOnly = 1, RecvOnly = 2, Inactive = 3 };

// ---- slots the application and other features fill ----

// The application's processor: sees the captured frame and the far-end audio played
// over the same span, and rewrites the frame in place.
class FrameProcessor {
public:
    virtual ~FrameProcessor() = default;
    virtual void process(std::span<std::int16_t> near_end, std::span<const std::int16_t> far_end) = 0;
    virtual void reset() = 0;
};

// A local recording's taps. A failure stops the recording (RecordingStopped).
class FrameRecorder {
public:
    virtual ~FrameRecorder() = default;
    virtual Result<void, CallMediaError> push(bool sent, std::span<const std::int16_t> samples) = 0;
    virtual Duration written() const = 0;
    // Flushes what is held, writes the header or last page and closes; a
    // recorder with nothing to finish succeeds. Called once, before it is dropped.
    virtual Result<void, CallMediaError> finish() { return {}; }
};

struct ProcessorSlot {
    std::vector<std::int16_t> ring;  // 2 frames + half a second at the codec rate
    std::vector<std::int16_t> near_end;
    std::vector<std::int16_t> far_end;
    std::unique_ptr<FrameProcessor> processor;
    std::uint64_t write_index = 0;
    std::uint64_t written = 0;
    std::uint64_t delay_samples = 0;
};

// ---- codec state ----

enum class CodecFamily : std::uint8_t { G711 = 0, G722 = 1, G729 = 2, Opus = 3, L16 = 4 };

struct CodecState {
    media::CodecKind kind = media::CodecKind::Pcmu;
    CodecFamily family = CodecFamily::G711;
    media::g711::Law law = media::g711::Law::MuLaw;
    media::G722Encoder g722_encoder;
    media::G722Decoder g722_decoder;
    std::optional<media::OpusEncoder> opus_encoder;
    std::optional<media::OpusDecoder> opus_decoder;
    std::optional<media::G729Encoder> g729_encoder;
    std::optional<media::G729Decoder> g729_decoder;
    media::Concealer concealer;
    std::uint64_t frame_samples = 0;
};

// ---- keying, RTCP ----

struct NoKeying {
    friend bool operator==(const NoKeying&, const NoKeying&) = default;
};
struct SdesKeyed {
    std::uint32_t tag = 0;
    srtp::SrtpSuite suite = srtp::SrtpSuite::AesCm80;
    friend bool operator==(const SdesKeyed&, const SdesKeyed&) = default;
};
struct DtlsKeyed {
    std::vector<std::string> fingerprints;
    friend bool operator==(const DtlsKeyed&, const DtlsKeyed&) = default;
};
using Keying = std::variant<NoKeying, SdesKeyed, DtlsKeyed>;

enum class RtcpDestination : std::uint8_t { Multiplexed = 1, Separate = 2, None = 3 };

// ---- DTLS-SRTP ----

struct DtlsIdentity {
    dtls::DtlsPrivateKey key;
    std::vector<std::uint8_t> certificate;
};

struct DtlsKeys {
    srtp::SrtpSuite suite;
    srtp::SrtpMasterKey local;
    srtp::SrtpMasterKey remote;
};
struct DtlsFailed {
    CallMediaError error;
};
using DtlsOutcome = std::variant<std::monostate, DtlsKeys, DtlsFailed>;

struct DtlsLink {
    dtls::DtlsEndpoint endpoint;
    DtlsOutcome outcome;
    Fifo<std::vector<std::uint8_t>> outgoing;
    Instant give_up_at;
    endpoint::IdentifierGenerator generator;
    std::vector<dtls::CertificateFingerprint> expected;
    std::vector<std::uint16_t> profiles;
    std::shared_ptr<const DtlsIdentity> identity;
    bool finished = false;
    bool given_up = false;
};

// ---- ICE ----

struct FullIce {
    ice::IceAgent agent;
    std::size_t stream = 0;
    endpoint::IdentifierGenerator generator;
};

struct HeldCheck {
    std::vector<std::uint8_t> datagram;
    SocketAddress source;
    Instant arrival;
};

struct LitePair {
    SocketAddress local;
    SocketAddress remote;
    friend bool operator==(const LitePair&, const LitePair&) = default;
};

struct IceLiteResponder {
    ice::LiteResponder responder;
    Fifo<std::pair<SocketAddress, std::vector<std::uint8_t>>> answers;
    Fifo<HeldCheck> held;
    std::optional<ice::IceCredentials> pending;
    SocketAddress candidate_address;
    std::optional<LitePair> selected;
    std::optional<LitePair> reported;
    std::optional<LitePair> changed;  // the one-slot change waiting to be reported
    std::uint64_t answers_dropped = 0;
};

inline constexpr std::size_t kLiteAnswerLimit = 256;
inline constexpr std::size_t kLiteRefusalLimit = 128;
inline constexpr std::size_t kLiteHeldLimit = 32;

using CallIce = std::variant<std::monostate, std::unique_ptr<FullIce>, std::unique_ptr<IceLiteResponder>>;

// ---- RFC 4733 sending ----

struct StoredEventPacket {
    std::uint32_t timestamp = 0;
    std::uint16_t duration = 0;
    std::uint8_t code = 0;
    std::uint8_t volume = 10;
    bool end = false;
};

struct EventSender {
    std::uint32_t event_timestamp = 0;
    std::uint32_t packets = 0;
    std::optional<StoredEventPacket> stored;
    std::uint8_t stored_marker = 2;  // 2: nothing stored
    std::uint8_t code = 0;
    std::uint8_t volume = 10;
    std::uint8_t end_repeats = 0;
    std::uint32_t elapsed = 0;
    std::uint32_t remaining = 0;
    std::uint8_t phase = 2;  // 0 tone running, 1 ending, 2 idle
    std::uint32_t gap_left = 0;
    std::uint32_t gap = 480;
};

// ---- recording server copies ----

struct ForkStream {
    std::uint8_t payload_type = 0;
    bool enabled = false;
    std::array<SocketAddress, 2> addressing{};
    std::uint32_t ssrc = 0;
    std::uint16_t sequence_base = 0;
    std::optional<std::uint16_t> sequence_offset;
    std::uint32_t timestamp_base = 0;
    std::optional<std::uint32_t> timestamp_offset;
    std::optional<std::uint32_t> source_ssrc;
    bool started = false;
    std::uint16_t next_sequence = 0;
    std::uint32_t next_timestamp = 0;
    std::optional<std::uint32_t> context_tag;
    // The payload type the copies carry (the one offered to the recording
    // server); none: the copied packet's own.
    std::optional<std::uint8_t> copy_payload_type;
};

struct ForkCopy {
    std::array<SocketAddress, 2> addressing;
    std::uint8_t stream = 0;
    std::vector<std::uint8_t> packet;
};

inline constexpr std::size_t kForkQueueLimit = 100;

struct RecordingFork {
    std::array<ForkStream, 2> streams{};
    bool protected_leg = false;
    std::vector<std::pair<std::uint32_t, srtp::SrtpContext>> contexts;
    Fifo<ForkCopy> queue;
};

// ---- application rate ----

struct BuiltResamplers {
    media::Resampler playback;
    media::Resampler capture;
    std::vector<std::int16_t> scratch;
    std::uint64_t frame_samples = 0;
    std::uint64_t app_frame = 0;
};
struct NoOverride {};
struct OverrideUnbuilt {};
using AppRateResamplers = std::variant<NoOverride, OverrideUnbuilt, BuiltResamplers>;

struct NtpAnchor {
    std::uint64_t ntp = 0;  // 32.32
    Instant at;
};

// ---- the media ----

// A datagram a poll took from an outgoing queue but could not hand to the
// caller (its buffer was short): kept here and offered first by the next poll.
struct HeldDatagram {
    std::vector<std::uint8_t> bytes;
    std::optional<SocketAddress> destination;
    std::uint8_t transport = 0;  // as MediaDatagram's
};

// ---- digits as tones, real-time text ----

// A digit waiting to be played as dual tones: its RFC 4733 code and length.
struct ToneDigit {
    std::uint8_t code = 0;
    std::uint32_t ms = 0;
};

// Both digit queues hold at most this many, counting those already waiting.
inline constexpr std::size_t kDigitQueueLimit = 32;

struct ToneDialler {
    Fifo<ToneDigit> queue;
    media::DtmfGenerator generator;
    std::vector<std::int16_t> frame;  // the frame the tones are written into
};

struct TextPayloadTypes {
    std::uint8_t t140 = 0;
    bool redundancy = false;
    std::uint8_t red = 0;
    friend bool operator==(const TextPayloadTypes&, const TextPayloadTypes&) = default;
};

// The negotiated m=text stream.
struct TextDescription {
    SocketAddress remote;
    std::optional<std::uint32_t> cps;
    TextPayloadTypes send;
    TextPayloadTypes receive;
    Direction direction = Direction::SendRecv;
};

struct TextStream {
    text::TextSender sender;
    text::TextReceiver receiver;
    TextDescription description;
    std::optional<SocketAddress> latched;
    std::string pending;
    std::uint32_t missing = 0;
    std::vector<std::uint8_t> last_packet;
    std::optional<HeldDatagram> held;  // the text poll's one-item held slot
};

inline constexpr std::size_t kTextQueueLimit = 4096;

// The beep that tells both parties a call is being recorded.
struct ConsentToneSettings {
    std::optional<Duration> length = Duration::from_millis(200);  // none: the tone is off
    Duration interval = Duration::from_secs(15);
    std::uint32_t frequency_hz = 1400;
    std::int32_t level_dbm0 = -18;
    bool local = true;  // this end hears it too
};

struct ConsentBeeps {
    ConsentToneSettings settings;
    std::optional<media::TonePlan> sent;   // present only while a recording runs
    std::optional<media::TonePlan> local;  // likewise, and only with `local` on
    std::vector<std::int16_t> frame;       // one frame of the sent plan
};


// ---- in-band detection ----

// How a call listens for progress tones and for who answered.
struct ProgressConfig {
    media::ToneRegion region = media::ToneRegion::Europe;
    std::uint32_t tone_cycles = 1;
    std::optional<media::AmdSettings> answering_machine;  // none: no verdict is made
    std::optional<media::BeepSettings> beep;              // none: no beep is listened for
    Duration beep_window = Duration::from_secs(30);
    media::ProgressSettings analyser;  // the fixed values, with the cycles
    // Analysed frames a result waits in the delay line before it is reported
    // (0: at once). The application's configuration has no member for it.
    std::uint32_t result_delay_frames = 0;
};

// A digit that arrived as RFC 4733 events, for the rule that reports a key once.
struct EventDigit {
    Instant start;
    Instant end;
    char digit = 0;
};

struct PendingDigit {
    Instant start;
    Instant end;
    char digit = 0;
    Instant due;  // reported once the analysis clock reaches it
};

// The DTMF detector with the digit it is following, in analysis samples.
struct DigitTracker {
    media::DtmfDetector detector;
    std::optional<std::uint8_t> key;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // the end of the last hop that heard the key
};

// The progress results' lanes in the delay line: the five tones of a region's
// table by their kind, then the special information tone, who answered and
// the beep.
inline constexpr std::size_t kProgressLanes = 8;

// The call-progress detector: the tone analyser, the segments being joined and
// the answering-machine and beep detectors.
struct ProgressDetector {
    ProgressConfig config;
    media::ProgressAnalyser analyser;
    std::optional<std::size_t> burst;
    double burst_start = 0, burst_end = 0;
    bool continuous_reported = false;
    std::optional<std::size_t> band;
    double band_start = 0, band_end = 0, last_sit_end = 0;
    std::optional<media::AmdDetector> amd;
    bool verdict_given = false;
    std::optional<media::BeepDetector> beep;
    std::uint64_t beep_until = 0;  // analysis samples; the beep is listened for before this
    bool beep_listening = false;
    bool in_beep = false;
    double beep_previous = 0, beep_sum = 0;
    std::uint64_t beep_blocks = 0, beep_start = 0;
    std::uint64_t beep_block_index = 0;
    std::uint64_t started = 0;  // analysis samples when detection began
    std::optional<Instant> answered;  // the call's answer, once the far end took it
    // What the frame being analysed found, by lane, and the line it passes
    // through on its way to the event queue.
    std::array<media::LaneResult<engine::MediaEventKinds::Progress>, kProgressLanes> found{};
    media::DelayLine<engine::MediaEventKinds::Progress> results;
};

// The engine numbers of the detection modes.
inline constexpr std::uint8_t kDigitsNever = 0;
inline constexpr std::uint8_t kDigitsWithoutEvents = 1;
inline constexpr std::uint8_t kDigitsAlways = 2;

inline constexpr std::size_t kRecentEventDigits = 16;
inline constexpr std::size_t kPendingInbandDigits = 32;
// How long an in-band digit waits for the same key as an event before it is reported.
inline constexpr Duration kInbandHoldOff = Duration::from_millis(120);

struct InbandAnalysers {
    bool configured = false;
    std::uint32_t codec_rate = 0;  // the rate the call decodes at
    std::uint32_t rate = 8000;     // 8000 or 16000
    Instant base;
    std::uint64_t consumed = 0;
    std::uint8_t mode = kDigitsWithoutEvents;
    bool events_agreed = false;
    std::optional<DigitTracker> dtmf;
    std::optional<ProgressDetector> progress;
    Fifo<EventDigit> recent_events;
    Fifo<PendingDigit> pending;
    std::optional<media::Resampler> resampler;
    std::vector<std::int16_t> analysed;  // one frame at the analysis rate
    std::vector<std::int16_t> beep_frame;  // one frame of the local consent beep
};

struct CallMedia {
    std::optional<DtlsLink> link;
    std::optional<DtlsLink> successor;
    std::optional<SocketAddress> dtls_peer;
    rtp::RtpStream stream;
    media::ComfortNoise comfort_noise;
    CallIce ice;
    std::vector<std::uint8_t> transmit_scratch;
    std::vector<std::uint8_t> ice_datagram;
    std::optional<SocketAddress> local_address;
    std::optional<SocketAddress> relay_server;
    Fifo<std::uint64_t> event_queue;
    EventSender sender;
    std::optional<ProcessorSlot> processor;
    Instant epoch;
    Instant last_rtp_arrival;
    Instant last_rtcp_arrival;
    Duration render_delay;
    std::optional<Duration> stall_interval;
    CodecState codec_state;
    std::uint64_t frame_samples = 0;
    media::CodecKind codec = media::CodecKind::Pcmu;
    std::uint32_t rtp_clock = 8000;
    std::uint8_t wire_payload_type = 0;
    Keying keying;
    RtcpDestination rtcp_destination = RtcpDestination::Multiplexed;
    SocketAddress rtcp_address;
    bool events_agreed = false;
    std::uint8_t event_payload_type = 101;
    std::optional<std::uint8_t> other_law_guard;
    Direction direction = Direction::SendRecv;
    std::uint8_t codec_payload_type = 0;
    std::array<std::uint8_t, kPacketBufferBytes> rtp_buffer{};
    std::array<std::uint8_t, kPacketBufferBytes> rtcp_buffer{};
    std::vector<std::uint8_t> encode_buffer;
    std::vector<std::int16_t> scratch_a;
    std::vector<std::int16_t> scratch_b;
    Fifo<MediaEvent> outbox;
    std::uint32_t call_id = 0;
    std::shared_ptr<engine::WokenCalls> woken;
    bool queued = false;
    std::vector<std::uint8_t> dtls_datagram;
    std::unique_ptr<FrameRecorder> recorder;
    std::optional<RecordingFork> fork;
    AppRateResamplers resamplers = NoOverride{};
    std::uint16_t cached_codec_rate = 0;
    std::uint32_t app_rate = 0;
    std::optional<rtp::TelephoneEventReceiver> event_receiver;
    NtpAnchor ntp_base;
    SplitMix64 generator;
    std::uint64_t packets_sent = 0;
    std::uint64_t octets_sent = 0;
    std::uint64_t fec_recovered = 0;
    std::uint64_t last_report_seen = 0;
    std::uint32_t frame_ms = 20;
    std::uint32_t frame_ticks = 160;
    std::uint32_t opus_expected_loss = 5;
    bool stalled = false;
    bool quiet = false;
    bool silence_suppression = false;
    // The call's hold state (bit 0 this end holds the call, bit 1 the far end
    // does) and whether a party this end holds is sent silence rather than the
    // frames the application captures.
    std::uint8_t hold = 0;
    bool held_silent = true;
    std::uint8_t dtls_suite = 255;
    bool ended = false;
    // The engine id of the call this one is joined to (each party hears the other).
    std::optional<std::uint32_t> joined_with;
    // One-item held slots of the transmit and RTCP polls (capture's and a
    // pair mix's packets wait in the transmit slot).
    std::optional<HeldDatagram> held_transmit;
    std::optional<HeldDatagram> held_rtcp;
    // What became of each codec of this end's order in the last negotiation
    // that built or updated the media; replaced whole by the next.
    std::vector<engine::session::CodecCandidate> codec_candidates;
    // Digits played as tones and the real-time text stream.
    ToneDialler tones;
    std::optional<TextStream> text;
    ConsentBeeps consent;
    InbandAnalysers inband;

    // The media's own lock; see the frame guard for how it is taken.
    std::mutex mutex;

    explicit CallMedia(rtp::RtpStream s) : stream(std::move(s)) {}
};

using SharedCallMedia = std::shared_ptr<CallMedia>;

// ---- building (the media session builds the real thing from its records) ----

struct SdesSetup {
    std::uint32_t tag = 1;
    srtp::SrtpParams outbound_params;
    srtp::SrtpMasterKey outbound;
    srtp::SrtpParams inbound_params;
    srtp::SrtpMasterKey inbound;
};

struct DtlsSetup {
    std::shared_ptr<const DtlsIdentity> identity;
    std::vector<std::string> remote_fingerprints;
    std::optional<std::string> remote_setup;
    std::optional<std::string> local_setup;
    bool local_is_answer = false;
    std::optional<std::vector<srtp::SrtpSuite>> suites;
};

struct MediaBuild {
    std::uint32_t call_id = 0;
    media::CodecKind codec = media::CodecKind::Pcmu;
    std::uint32_t frame_ms = 20;
    std::uint8_t payload_type = 0;  // this end's number, also what it receives
    std::optional<std::uint8_t> event_payload_type;
    std::optional<std::uint8_t> other_law_guard;
    Direction direction = Direction::SendRecv;
    SocketAddress remote;
    RtcpDestination rtcp = RtcpDestination::Multiplexed;
    SocketAddress rtcp_address;
    std::optional<SocketAddress> local_address;
    bool annex_b = false;  // G.729 only: voice activity detection and SID frames agreed
    std::optional<SdesSetup> sdes;
    std::optional<DtlsSetup> dtls;
    bool voip_metrics = false;
    bool silence_suppression = false;
    bool held_silent = true;  // a held far end is sent silence
    std::optional<Duration> stall_interval;
    Duration render_delay;
    std::uint32_t ssrc = 0;
    std::uint64_t seed = 0;
    std::string cname = "brenvo";
    NtpAnchor ntp_base;
    std::shared_ptr<engine::WokenCalls> woken;
    Instant now;
};

// Builds the stream, the codec state and the buffers, keyed as the build says; DTLS
// links start here, drawing their seeds from `media_generator`.
Result<SharedCallMedia, CallMediaError> build(MediaBuild config, endpoint::IdentifierGenerator& media_generator);

Result<CodecState, CallMediaError> new_codec_state(media::CodecKind kind, std::uint32_t frame_ms);
// G.729's voice activity detection and SID frames on or off; nothing for another codec.
void set_annex_b(CodecState& codec, bool on) noexcept;
// Installs the application's processor with a zeroed echo reference ring.
Result<void, CallMediaError> attach_processor(CallMedia& media, std::unique_ptr<FrameProcessor> processor);

// ---- events ----

// The queueing rule: into the outbox, and the engine woken once.
void queue_event(CallMedia& media, MediaEvent event);

// ---- application rate and frames ----

std::uint32_t codec_rate(media::CodecKind kind) noexcept;
std::uint32_t app_rate(const CallMedia& media) noexcept;
std::pair<std::uint64_t, std::uint64_t> frame_at_app_rate(const CallMedia& media) noexcept;
Result<void, CallMediaError> set_app_rate(CallMedia& media, std::uint8_t set, std::uint32_t rate);
BuiltResamplers* app_resamplers(CallMedia& media);

Result<std::optional<MediaDatagram>, CallMediaError> capture(CallMedia& media, std::span<const std::int16_t> samples,
                                                             Instant now);
PlayedKind playback(CallMedia& media, std::span<std::int16_t> out);

Result<std::optional<MediaDatagram>, CallMediaError> capture_frame(CallMedia& media,
                                                                   std::span<const std::int16_t> samples, Instant now);
// The length of the packet now in the RTP buffer, or none.
Result<std::optional<std::size_t>, CallMediaError> encode_and_send(CallMedia& media,
                                                                   std::span<const std::int16_t> samples, Instant now);
PlayedKind playout_frame(CallMedia& media, std::span<std::int16_t> out);

// Queues a digit for RFC 4733 sending: kind in the low byte, value in the next, the
// duration in RTP timestamp units in the upper 32 bits.
std::uint64_t event_entry(std::uint8_t kind, std::uint8_t value, std::uint32_t duration) noexcept;

// Whether digits are still being sent (an event, its end packets, or one queued)
// and how many wait not yet begun; the pause after the last event is not dialling.
struct DiallingState {
    bool dialling = false;
    std::size_t waiting = 0;
};
DiallingState dialling(const CallMedia& media) noexcept;
// Drops the queued digits and cuts off the one being sent, end packets and
// pause included.
void stop_dialling(CallMedia& media) noexcept;

// ---- receive ----

ReceiveOutcome receive(CallMedia& media, MutableByteView datagram, const SocketAddress& source, Instant now);
ReceiveOutcome receive_media(CallMedia& media, MutableByteView datagram, const SocketAddress& source, Instant now);
ReceiveOutcome receive_rtcp(CallMedia& media, MutableByteView datagram, const SocketAddress& source, Instant now);
void handle_ice_event(CallMedia& media);
// The NTP time (32.32) the anchor gives for an instant, saturating.
std::uint64_t ntp_time(const NtpAnchor& base, Instant now);

// ---- relays reached over a stream (TCP or TLS to the TURN server) ----

// The TURN servers of the agent's relays on `base` that reach their server over a
// stream and are still connected, in the agent's order.
std::vector<SocketAddress> stream_relay_servers(FullIce& ice, const SocketAddress& base);
// Offers stream bytes from base's connection to the agent's relays on it; the server
// of the relay that took them, or none.
std::optional<SocketAddress> relay_stream_append(FullIce& ice, const SocketAddress& base, ByteView bytes);

struct RelayStreamStep {
    enum class Kind : std::uint8_t { Frame, Nothing, FramingError };
    Kind kind = Kind::Nothing;
    std::optional<turn::TurnFramingError> error;  // with FramingError
};
// Takes the next complete frame of the relay's stream into `out` (ids topped up first).
RelayStreamStep relay_stream_receive(FullIce& ice, const SocketAddress& base, const SocketAddress& server,
                                     std::vector<std::uint8_t>& out, Instant now);
// The same on a call's media, whose agent's events then become media events.
std::optional<SocketAddress> relay_stream_append(CallMedia& media, ByteView bytes);
RelayStreamStep relay_stream_receive(CallMedia& media, const SocketAddress& server, std::vector<std::uint8_t>& out,
                                     Instant now);
// A frame of the relay's stream routed to this call: TURN traffic to the relay's
// client, relayed checks to the agent, relayed media (from its peer) to the receive path.
void relay_datagram_receive(CallMedia& media, const SocketAddress& server, MutableByteView bytes, Instant now);
// base's connection to the TURN server closed: every relay of the agent on it is shut down.
void relay_stream_closed(FullIce& ice, const SocketAddress& base, Instant now);
void relay_stream_closed(CallMedia& media, Instant now);

// ---- transmit, RTCP ----

enum class PacketKind : std::uint8_t { Rtp = 0, Rtcp = 1, Dtls = 2 };

std::optional<MediaDatagram> poll_transmit(CallMedia& media, Instant now);
std::optional<MediaDatagram> address_packet(CallMedia& media, PacketKind kind, std::size_t length,
                                            const std::optional<SocketAddress>& destination, Instant now);
std::optional<MediaDatagram> poll_rtcp(CallMedia& media, Instant now);
std::optional<MediaDatagram> send_goodbye(CallMedia& media, Instant now);

struct IceDatagram {
    SocketAddress destination;
    std::uint8_t transport = 0;
    std::vector<std::uint8_t> bytes;
};
std::vector<IceDatagram> drain_ice_datagrams(CallIce& ice, Instant now);

// ---- DTLS-SRTP ----

Result<std::vector<std::uint16_t>, CallMediaError> dtls_profiles_from_suites(
    const std::optional<std::vector<srtp::SrtpSuite>>& suites);
Result<std::optional<DtlsLink>, CallMediaError> dtls_start(const DtlsSetup& setup,
                                                           const std::vector<std::uint16_t>& profiles,
                                                           endpoint::IdentifierGenerator& media_generator, Instant now);
Result<DtlsLink, CallMediaError> new_dtls_link(std::shared_ptr<const DtlsIdentity> identity,
                                               std::vector<dtls::CertificateFingerprint> expected, std::uint8_t role,
                                               std::vector<std::uint16_t> profiles, endpoint::Identifier seed,
                                               Instant now);
void dtls_handshake_step(DtlsLink& link);
ReceiveOutcome dtls_receive(CallMedia& media, ByteView datagram, const SocketAddress& source, Instant now);
void dtls_timer(CallMedia& media, Instant now);
void apply_dtls_outcome(CallMedia& media);
// A later description's a=setup against the role in force: 0 client, 1 server, 3 no connection.
Result<std::uint8_t, CallMediaError> dtls_role_from_setup(std::uint8_t current, const std::optional<std::string>& setup);

// ---- ICE ----

struct IceSettings {
    std::string ufrag;
    std::string password;
    bool controlling = false;
    std::uint64_t tie_breaker = 0;
    bool lite = false;
    std::optional<SocketAddress> reflexive;
};

Result<ice::IceCredentials, CallMediaError> new_ice_credentials(endpoint::IdentifierGenerator& generator);
Result<CallIce, CallMediaError> new_call_ice(const IceSettings& settings, const SocketAddress& local,
                                             const endpoint::Identifier& seed, Instant now);
void refill_transaction_ids(FullIce& full);
bool is_check_for_credentials(ByteView datagram, const ice::IceCredentials& credentials);
void lite_answer_check(IceLiteResponder& lite, const SocketAddress& local, const SocketAddress& source,
                       ByteView datagram);
void set_pending_ice_credentials(CallIce& ice, std::optional<ice::IceCredentials> credentials);
// Whether ICE runs and has no path to send on yet.
bool ice_path_missing(const CallMedia& media);
// Whether the address is one ICE may take media from: the selected remote, or any
// remote the agent has learned.
bool ice_knows_source(const CallMedia& media, const SocketAddress& source);
// 0 ours, 1 an ICE check for it, 2 not ours.
std::uint8_t datagram_verdict(CallMedia& media, const SocketAddress& source, ByteView datagram);

// ---- per-call poll ----

void poll_timers(CallMedia& media, Instant now);
std::optional<Instant> next_media_deadline(const CallMedia& media);

enum class PathEntryKind : std::uint8_t { Pair = 0, Relay = 1 };
struct PathEntry {
    std::optional<SocketAddress> local;
    SocketAddress remote;
    std::uint64_t priority = 0;
    std::optional<std::uint32_t> outcome;
    std::uint16_t error_code = 0;
    PathEntryKind kind = PathEntryKind::Pair;
    ice::CandidateKind local_kind = ice::CandidateKind::Host;
    std::optional<ice::CandidateKind> remote_kind;
};
std::vector<PathEntry> path_candidates(const CallMedia& media);

// ---- DTMF sending ----

struct ParsedDigit {
    std::uint8_t kind = 0;   // 0 a decimal digit, 1 "*", 2 "#", 3 a letter A to D
    std::uint8_t value = 0;  // the digit's value, or 0 to 3 for A to D
};
// The RFC 4733 event code of a keypad character, or 255.
std::uint8_t digit_value(char32_t key) noexcept;
// The digit at `at` in `text`, moving `at` past it; none at the end, or at a
// character that is no digit (stored in `error`, which ends the reading).
std::optional<ParsedDigit> next_digit(std::string_view text, std::size_t& at, std::optional<CallMediaError>& error);
// RFC 4733 events when they were agreed, else tones; the count queued. A refused
// request queues nothing.
Result<std::size_t, CallMediaError> send_dtmf(CallMedia& media, std::string_view digits, Duration duration);
Result<std::size_t, CallMediaError> queue_digits(CallMedia& media, std::string_view digits, Duration duration);
// Empties the event queue and puts the event sender back to idle.
void stop_events(CallMedia& media) noexcept;
// Empties the tone queue and cuts off the tone under way.
void stop_tones(CallMedia& media) noexcept;
// The capture path's tone step: when digits are being played, the frame with the
// tones written over it (the dialler's own buffer), else none.
std::optional<std::span<const std::int16_t>> play_tones(CallMedia& media, std::span<const std::int16_t> frame);

// ---- consent beeps ----

// The first setting out of range, in the order frequency, level, length,
// interval; a tone that is off is not checked.
Result<void, CallMediaError> check_consent_tone(const ConsentToneSettings& settings);
// Checks, stores, and rebuilds the beep plans when a recording runs; refused
// settings change nothing.
Result<void, CallMediaError> apply_consent_tone(CallMedia& media, const ConsentToneSettings& settings);
// Builds the plans from the stored settings (a recording starts) or drops them (it stops).
void start_consent_beeps(CallMedia& media);
void stop_consent_beeps(CallMedia& media) noexcept;
// Adds one frame of the sent beep plan into `frame`, when a plan runs.
void add_sent_beep(CallMedia& media, std::span<std::int16_t> frame);


// ---- in-band detection ----

// The instant of an analysis sample position: base + position / rate, saturating.
Instant analysis_instant(const InbandAnalysers& inband, double position) noexcept;
// Sets the analysers up for the decoding rate and the negotiation; called when the
// media is built and whenever either changes.
void configure_inband(CallMedia& media, std::uint32_t rate, bool events_agreed);
// The detection mode (0 never, 1 without telephone events, 2 always) on running media.
void set_dtmf_mode(CallMedia& media, std::uint8_t mode);
// An in-band digit found from sample `start` to `end`: dropped when the same key
// came as an event within 60 ms of it, else pending until end plus the hold-off.
void report_inband_digit(InbandAnalysers& inband, std::uint8_t index, double start, double end);
// A digit the receive path took from RFC 4733 events, ending now.
void note_event_digit(CallMedia& media, char digit, Duration held);
// The playout path's analysis step: the frame at the codec rate through the
// detectors, the clock moved on, due digits reported.
void analyse_received(CallMedia& media, std::span<const std::int16_t> frame);
// The playout path's local consent beep, added into the frame.
void add_local_beep(CallMedia& media, std::span<std::int16_t> frame);
// A progress detector built for the media's analysis rate from the settings.
ProgressDetector new_progress_detector(const InbandAnalysers& inband, const ProgressConfig& config);
// The progress results still waiting in the delay line are reported, oldest
// first; called before the detector is replaced or removed.
void drain_progress_results(CallMedia& media);
// The far end answered: the answer instant is noted once, and answering-machine
// detection starts afresh from here (or is dropped when it is not asked for).
void progress_answered(CallMedia& media);

// ---- processors ----

// True when a processor was attached; it is dropped without being called.
bool detach_processor(CallMedia& media) noexcept;
// True when a processor is attached: it is told to reset and the far-end history is cleared.
bool reset_processor(CallMedia& media);

// ---- real-time text ----

// Brings the text stream in line with the negotiated description (none: no text).
void configure_text(CallMedia& media, const std::optional<TextDescription>& description, Instant now);
Result<void, CallMediaError> send_text(CallMedia& media, ByteView utf8);
// The next text packet due, borrowing the stream's last-packet buffer.
std::optional<MediaDatagram> poll_text(CallMedia& media, Instant now);
// Whether the datagram was taken as the call's text.
bool receive_text(CallMedia& media, ByteView datagram, const SocketAddress& source, Instant now);
// Releases text whose wait for a missing packet ran out; the next deadline.
std::optional<Instant> text_timers(CallMedia& media, Instant now);

// ---- recording server copies ----

void fork_to_recording(RecordingFork& fork, std::uint8_t stream, const rtp::RtpHeader& header, ByteView payload);
// The oldest waiting copy, taken out of the queue; none without a fork or copies.
std::optional<ForkCopy> pop_recording_packet(CallMedia& media);
// A copy the caller could not take goes back to the head of the queue, offered first again.
void return_recording_packet(CallMedia& media, ForkCopy copy);
void install_recording_keys(RecordingFork& fork,
                            std::optional<std::pair<std::uint32_t, std::optional<srtp::SrtpContext>>> stream0,
                            std::optional<std::pair<std::uint32_t, std::optional<srtp::SrtpContext>>> stream1);

// ---- statistics ----

StreamStatistics statistics(const CallMedia& media, Instant now);
std::vector<StreamEncryption> encryption(const CallMedia& media);

// ---- feedback ----

void enable_feedback(CallMedia& media, const rtcp::Negotiated& feedback, Instant now);

}  // namespace brenvo::call_media

namespace brenvo::network_test {

struct EchoFigures {
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::optional<Duration> round_trip;
    Duration jitter;
    Duration buffer_delay;
};
struct EchoVerdict {
    double loss_percent = 0;
    Duration jitter;
    std::optional<Duration> round_trip;
    Duration one_way_delay;
    std::uint8_t r = 0;
    float mos = 1.0F;
    std::uint8_t verdict = 3;
};
EchoVerdict echo_verdict(const EchoFigures& figures);

struct TestVerdicts {
    std::uint8_t first_part = 1;
    std::uint8_t second_part = 1;
    bool server_ran = false;
    bool server_answered = false;
    std::optional<std::uint8_t> echo;  // the echo part's verdict when it ran
};
std::uint8_t overall_verdict(const TestVerdicts& test);

}  // namespace brenvo::network_test
