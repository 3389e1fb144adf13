#pragma once
// G.729 Annex A (reduced-complexity CS-ACELP, 8 kbit/s, 10 ms frames of 80
// samples at 8 kHz) with Annex B (voice activity detection, discontinuous
// transmission and comfort noise), in the Recommendation's bit-exact 16/32-bit
// fixed point. The states are plain fixed-size records without heap memory;
// frames must be passed in order, one state per direction of one call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace brenvo::media {

inline constexpr std::size_t kG729FrameSamples = 80;
inline constexpr std::size_t kG729FrameBytes = 10;
inline constexpr std::size_t kG729SidBytes = 2;

// The LSP quantiser's MA predictor memory with what frame erasures need.
struct G729LspMemory {
    std::array<std::array<std::int16_t, 10>, 4> past{};  // past LSF residuals, newest first
    std::uint8_t mode = 0;                              // MA mode of the last decoded frame
    std::array<std::int16_t, 10> last{};                // last decoded LSF vector
    static G729LspMemory reset() noexcept;
    friend bool operator==(const G729LspMemory&, const G729LspMemory&) = default;
};

// The 15 fields of a speech frame as the speech decoder takes them.
struct G729Parameters {
    std::int16_t received = 1;  // 0 for an erased frame; the other fields are then unused
    std::int16_t p1 = 0, c1 = 0, s1 = 0, ga1 = 0, gb1 = 0;
    std::int16_t p2 = 0, c2 = 0, s2 = 0, ga2 = 0, gb2 = 0;
    std::int16_t l0 = 0, l1 = 0, l2 = 0, l3 = 0, p0 = 0;
    friend bool operator==(const G729Parameters&, const G729Parameters&) = default;
};

struct G729Decoder {
    G729LspMemory lsp = G729LspMemory::reset();
    std::array<std::int16_t, 234> exc{};  // 154 past samples, then the current frame
    std::array<std::int16_t, 10> syn_mem{};
    std::array<std::int16_t, 10> prev_lsp{};
    std::array<std::int16_t, 4> past_energy{};
    std::int16_t last_pitch_gain = 0;
    std::int16_t last_code_gain = 0;
    std::array<std::int32_t, 2> hp_y{};
    std::array<std::int16_t, 2> hp_x{};
    std::array<std::int16_t, 10> sid_lsp{};
    std::int16_t speech_energy = 0;  // mantissa of the last received frame's excitation energy
    std::int16_t speech_energy_shift = 0;
    std::int16_t sharp = 3277;
    std::int16_t prev_lag = 20;
    std::int16_t erasure_seed = 21845;
    std::array<std::int16_t, 10> pf_syn_mem{};
    std::array<std::int16_t, 183> pf_res{};  // 143 past residual samples, then the current subframe
    std::int16_t pf_tilt_mem = 0;
    std::int16_t pf_gain = 4096;
    std::int16_t noise_seed = 11111;
    std::int16_t sid_gain = 0;
    std::int16_t noise_gain = 0;
    std::uint8_t last_was_speech = 1;

    G729Decoder() noexcept;
    friend bool operator==(const G729Decoder&, const G729Decoder&) = default;
};

// Detector fields of the Annex B part of an encoder.
struct G729Vad {
    std::int16_t frame_count = 0;
    bool prev_active = true;
    bool prev_prev_active = true;
    std::array<std::int16_t, 16> min_buffer{};
    std::int16_t min = 32767, prev_min = 0, next_min = 0;
    std::array<std::int16_t, 10> mean_lsf{};
    std::int16_t mean_se = 0, mean_sle = 0, mean_e = 0, mean_szc = 0;
    std::int16_t prev_energy = 0;
    std::int16_t count_sil = 0, count_update = 0, count_ext = 0;
    std::uint64_t less_count = 0;
    bool extension_allowed = true;
    friend bool operator==(const G729Vad&, const G729Vad&) = default;
};

// Discontinuous-transmission fields of the Annex B part of an encoder.
struct G729Dtx {
    std::int16_t seed = 11111;
    std::array<std::int16_t, 22> acf{};
    std::array<std::int16_t, 2> acf_shift{40, 40};
    std::array<std::int16_t, 33> sum_acf{};
    std::array<std::int16_t, 3> sum_acf_shift{40, 40, 40};
    std::uint8_t pair_position = 0;
    std::array<std::int16_t, 2> energy{};
    std::array<std::int16_t, 2> energy_shift{40, 40};
    std::uint64_t energy_count = 0;
    std::array<std::int16_t, 11> ref_acf{16384};
    std::int16_t ref_shift = 5;
    std::array<std::int16_t, 10> sid_lsp{30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};
    std::int16_t prev_sid_energy = 0;
    std::int16_t sid_gain = 0;
    std::int16_t noise_gain = 0;
    std::int16_t frames_since_sid = 0;
    bool filter_changed = false;
    friend bool operator==(const G729Dtx&, const G729Dtx&) = default;
};

struct G729Encoder {
    std::array<std::int16_t, 240> speech{};
    std::array<std::int32_t, 2> hp_y{};
    std::array<std::int16_t, 2> hp_x{};
    std::array<std::int16_t, 11> prev_a{4096};
    std::int16_t prev_k2 = 0;
    std::array<std::int16_t, 10> prev_lsp{30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};
    std::array<std::int16_t, 10> prev_lsp_q{30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};
    G729LspMemory lsp = G729LspMemory::reset();
    std::array<std::int16_t, 10> wsp_mem{};
    std::array<std::int16_t, 234> exc{};
    std::array<std::int16_t, 10> err_mem{};
    std::array<std::int16_t, 4> past_energy{-14336, -14336, -14336, -14336};
    std::array<std::int16_t, 223> wsp{};
    std::int16_t sharp = 3277;
    std::array<std::int32_t, 4> taming{16384, 16384, 16384, 16384};
    bool annex_b = true;
    G729Vad vad{};
    G729Dtx dtx{};
    friend bool operator==(const G729Encoder&, const G729Encoder&) = default;
};

struct G729EncodedFrame {
    enum class Kind : std::uint8_t { Speech = 0, Sid = 1, Untransmitted = 2 };
    Kind kind = Kind::Untransmitted;
    std::array<std::uint8_t, kG729FrameBytes> bytes{};
    // Octets the frame takes on the wire: 10, 2 or 0.
    std::size_t size() const noexcept;
    std::span<const std::uint8_t> octets() const noexcept { return {bytes.data(), size()}; }
    friend bool operator==(const G729EncodedFrame&, const G729EncodedFrame&) = default;
};

namespace g729 {

using Frame = std::span<std::int16_t, kG729FrameSamples>;

// Decodes an RTP payload: whole 10-octet frames, then a 2-octet SID when one
// is left over and fits. Returns the samples written, 80 per decoded frame.
std::size_t decode_packet(G729Decoder& decoder, std::span<const std::uint8_t> payload,
                          std::span<std::int16_t> output) noexcept;
void decode_frame(G729Decoder& decoder, std::span<const std::uint8_t, kG729FrameBytes> frame, Frame out) noexcept;
void decode_parameters(G729Decoder& decoder, const G729Parameters& parameters, Frame out) noexcept;
// Comfort noise: with the two SID octets, or continuing without new parameters.
void decode_noise_frame(G729Decoder& decoder, std::optional<std::span<const std::uint8_t, kG729SidBytes>> sid,
                        Frame out) noexcept;
void conceal_frame(G729Decoder& decoder, Frame out) noexcept;
void decode_untransmitted(G729Decoder& decoder, Frame out) noexcept;

G729Parameters unpack_frame(std::span<const std::uint8_t, kG729FrameBytes> frame) noexcept;
void pack_frame(const G729Parameters& parameters, std::span<std::uint8_t, kG729FrameBytes> frame) noexcept;

// A fresh encoder with the Annex B part; `new_encoder_without_annex_b` codes every frame as speech.
G729Encoder new_encoder() noexcept;
G729Encoder new_encoder_without_annex_b() noexcept;
G729EncodedFrame encode_frame(G729Encoder& encoder, std::span<const std::int16_t, kG729FrameSamples> samples) noexcept;
// Encodes min(samples / 80, capacity / 10) frames of a state without Annex B;
// returns the bytes written.
std::size_t encode_packet(G729Encoder& encoder, std::span<const std::int16_t> samples,
                          std::span<std::uint8_t> output) noexcept;

}  // namespace g729
}  // namespace brenvo::media
