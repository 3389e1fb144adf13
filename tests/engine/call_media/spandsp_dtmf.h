#pragma once
// spandsp's DTMF receiver and generator (8000 Hz), wrapped for the tests; the
// wrapper is empty without spandsp and `available()` says so.

#include <cstdint>
#include <string>
#include <vector>

#ifdef BRENVO_HAVE_SPANDSP
#include <spandsp.h>
#endif

namespace brenvo::test {

#ifdef BRENVO_HAVE_SPANDSP
inline constexpr bool kHaveSpandsp = true;

// The digits spandsp hears in 8000 Hz audio.
inline std::string spandsp_decode(const std::vector<std::int16_t>& audio) {
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    std::string out;
    for (std::size_t at = 0; at < audio.size(); at += 160) {
        const int n = static_cast<int>(std::min<std::size_t>(160, audio.size() - at));
        dtmf_rx(rx, audio.data() + at, n);
        char digits[64] = {};
        const std::size_t got = dtmf_rx_get(rx, digits, 63);
        out.append(digits, got);
    }
    dtmf_rx_free(rx);
    return out;
}

// spandsp's own tones for `digits` (its default timing and level), then silence.
inline std::vector<std::int16_t> spandsp_tones(const std::string& digits, std::size_t trailing_silence = 1600) {
    dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
    dtmf_tx_put(tx, digits.c_str(), -1);
    std::vector<std::int16_t> out;
    std::int16_t block[160];
    for (;;) {
        const int n = dtmf_tx(tx, block, 160);
        if (n <= 0) break;
        out.insert(out.end(), block, block + n);
    }
    dtmf_tx_free(tx);
    out.insert(out.end(), trailing_silence, 0);
    return out;
}
#else
inline constexpr bool kHaveSpandsp = false;
inline std::string spandsp_decode(const std::vector<std::int16_t>&) { return {}; }
inline std::vector<std::int16_t> spandsp_tones(const std::string&, std::size_t = 0) { return {}; }
#endif

}  // namespace brenvo::test
