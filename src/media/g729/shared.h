#pragma once
// Routines the G.729 decoder and encoder share: LP filtering, LSP and LSF
// conversions and quantiser pieces, gain decoding and prediction, the
// comfort-noise excitation and the table-driven basic operations.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "media/g729.h"
#include "media/g729/basic.h"

namespace brenvo::media::g729 {

inline constexpr int kOrder = 10;
inline constexpr int kSubframe = 40;
inline constexpr int kFrame = 80;
inline constexpr int kPitchMax = 143;
inline constexpr int kPitchMin = 20;
inline constexpr int kInterpolation = 11;
inline constexpr int kExcHistory = kPitchMax + kInterpolation;  // 154
inline constexpr std::int16_t kSharpMin = 3277;
inline constexpr std::int16_t kSharpMax = 13017;
inline constexpr std::int16_t kResetLsp[10] = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};

using op::W16;
using op::W32;

// Table-driven operations; a non-positive argument gives 2^30 - 1 and 0, 0.
W32 inv_sqrt(W32 x) noexcept;
void log2(W32 x, W16& exponent, W16& fraction) noexcept;
W32 pow2(W16 exponent, W16 fraction) noexcept;
W32 l_shl(W32 value, W16 shift) noexcept;
W16 div_s(W16 num, W16 den) noexcept;
W16 random16(W16& seed) noexcept;

// Filters `n` samples of x through 1/A(z) from `mem` (not updated); y may alias x.
// Returns true when any operation saturated.
bool synthesis_filter(const W16* a, const W16* x, W16* y, int n, const W16* mem) noexcept;
// 40 (or n) residual samples of x through A(z); x[-10..-1] must be readable.
void residual_filter(const W16* a, const W16* x, W16* y, int n) noexcept;
W16 target_correlation(const W16* h, const W16* x, W16* d) noexcept;
void weight_filter(const W16* a, W16 gamma, W16* ap) noexcept;
void adaptive_vector(W16* exc, W16 lag, W16 frac) noexcept;
// Second-order IIR filter in place over one frame, its feedback in double precision:
// the state is the accumulator shifted left by `state_shift`, the output that
// shifted again by `output_shift` and rounded; both shifts are 0 to 8.
void high_pass(const W16* b, const W16* a, W16 state_shift, W16 output_shift, W32* y, W16* x_mem,
               W16* signal) noexcept;

void lsp_polynomial(const W16* lsp, W32* f) noexcept;
void lsp_to_lpc(const W16* lsp, W16* a) noexcept;
void interpolate_lpc(const W16* lsp_old, const W16* lsp_new, W16* a_two) noexcept;
void lsf_to_lsp(const W16* lsf, W16* lsp) noexcept;
void lsp_to_lsf(const W16* lsp, W16* lsf) noexcept;  // Q13 radians, finer conversion
void lsp_to_normalised_lsf(const W16* lsp, W16* lsf) noexcept;
bool lpc_to_lsp_polynomials(const W16* a, W16* f1, W16* f2, int q) noexcept;
W16 chebyshev(W16 x, const W16* f, int q) noexcept;
void lpc_to_lsp(const W16* a, W16* lsp, const W16* old_lsp) noexcept;
// The smallest and largest entry of each column of an LSF codebook.
struct ColumnRange {
    int lo[10] = {};
    int hi[10] = {};
};
template <std::size_t Rows>
constexpr ColumnRange column_range(const W16 (&codebook)[Rows][10]) noexcept {
    ColumnRange r;
    for (int j = 0; j < 10; ++j) {
        r.lo[j] = r.hi[j] = codebook[0][j];
        for (std::size_t i = 1; i < Rows; ++i) {
            r.lo[j] = r.lo[j] < codebook[i][j] ? r.lo[j] : codebook[i][j];
            r.hi[j] = r.hi[j] > codebook[i][j] ? r.hi[j] : codebook[i][j];
        }
    }
    return r;
}
// An LSF codebook with its rows zero-padded to 16 entries, for whole-vector reads.
template <std::size_t Rows>
constexpr std::array<std::array<W16, 16>, Rows> widen(const W16 (&codebook)[Rows][10]) noexcept {
    std::array<std::array<W16, 16>, Rows> wide{};
    for (std::size_t i = 0; i < Rows; ++i)
        for (int j = 0; j < 10; ++j) wide[i][static_cast<std::size_t>(j)] = codebook[i][j];
    return wide;
}
// The largest magnitude of target[j] minus any codebook entry of column j, j in [from, to).
inline int difference_spread(const W16* target, const ColumnRange& range, int from, int to) noexcept {
    int spread = 0;
    for (int j = from; j < to; ++j) {
        const int lo = target[j] - range.hi[j], hi = target[j] - range.lo[j];
        spread = std::max(spread, std::max(lo < 0 ? -lo : lo, hi < 0 ? -hi : hi));
    }
    return spread;
}
// True when target[j] minus any codebook entry of column j, j in [from, to), fits 16 bits.
inline bool differences_fit(const W16* target, const ColumnRange& range, int from, int to) noexcept {
    bool fit = true;
    for (int j = from; j < to; ++j) fit = fit && target[j] - range.hi[j] >= op::kMin16 && target[j] - range.lo[j] <= op::kMax16;
    return fit;
}
void lsf_rearrange(W16* lsf, W16 gap) noexcept;
void lsf_stabilise(W16* lsf) noexcept;
void lsf_weights(const W16* lsf, W16* weights) noexcept;
int lsf_second_stage_search(const W16* target, const W16* weights, int half) noexcept;
void lsf_prediction_residual(const W16* lsf, const G729LspMemory& memory, int mode, W16* residual) noexcept;
void lsf_compose(const W16* residual, const G729LspMemory& memory, const W16 (*fg)[10], const W16* fg_sum,
                 W16* lsf) noexcept;
void lsf_memory_push(G729LspMemory& memory, const W16* residual) noexcept;
void decode_lsp(int l0, int l1, int l2, int l3, G729LspMemory& memory, W16* lsf) noexcept;
void decode_sid_lsf(int l0, int l1, int l2, G729LspMemory& memory, W16* lsf) noexcept;

void predict_code_gain(const W16* code, const W16* past_energy, W16& gain, W16& exponent) noexcept;
void update_past_energy(W16* past_energy, W32 correction_q13) noexcept;
void decode_gains(int ga, int gb, const W16* code, W16* past_energy, W16& pitch_gain, W16& code_gain) noexcept;

void sum_autocorrelations(const W16* sets, const W16* shifts, int count, W16* sum, W16& shift) noexcept;
void quantise_sid_energy(W32 energy, W16 shift, W16& index, W16& level) noexcept;
void update_taming(W32* taming, W16 pitch_gain, W16 lag) noexcept;
void random_excitation(W16 gain, W16* exc, W16& seed, W32* taming) noexcept;

}  // namespace brenvo::media::g729
