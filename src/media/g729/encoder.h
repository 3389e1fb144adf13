#pragma once
// Pieces of the G.729 encoder that its front, the detector and the
// discontinuous transmission share.

#include "media/g729.h"
#include "media/g729/shared.h"

namespace brenvo::media::g729 {

// LP analysis of one frame: autocorrelation r(0..12) in double precision.
struct Autocorrelation {
    W16 hi[13] = {};
    W16 lo[13] = {};
    W16 exponent = 0;
};

// Levinson-Durbin recursion of order 10 on r(0..10). Writes A(z) and k2 and the
// residual energy; on an unstable step returns false with the encoder's stored
// filter and k2, leaving the energy untouched and the store as it was.
bool levinson(G729Encoder& encoder, const W16* r_hi, const W16* r_lo, W16* a, W16& k2, W16& energy) noexcept;

// Annex B detector: true for an active frame.
bool detect_voice(G729Encoder& encoder, const Autocorrelation& r, W16 k2, const W16* lsp) noexcept;
// Annex B autocorrelation memory, every frame, with the high halves taken before the lag window.
void dtx_update_memory(G729Dtx& dtx, const W16* r_hi, W16 exponent, bool active) noexcept;
// Annex B inactive frame: Sid or Untransmitted, advancing every memory.
G729EncodedFrame dtx_encode_inactive(G729Encoder& encoder, bool previous_active) noexcept;

void filter_autocorrelation(const W16* a, W16* r, W16& shift) noexcept;
bool filter_differs(const W16* ref, W16 ref_shift, const W16* cur, W16 energy, W16 threshold) noexcept;

// The weighted-speech and error-filter memories of one inactive subframe pair.
void update_inactive_memories(G729Encoder& encoder, const W16* a_two) noexcept;

}  // namespace brenvo::media::g729
