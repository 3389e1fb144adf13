/*
 * Loads test vectors from under BRENVO_TEST_DATA and scores one run of samples against another.
 * Bytes go from g729_read_file through g729_read_pcm, whose 16-bit words serve both as samples and
 * as the raw stream that g729_read_serial sorts into frames. A file that cannot be opened reads as
 * empty at each stage, so g729_read_serial then returns an empty list rather than nullopt, and a
 * test has to check sizes to notice. g729_segmental_snr stands apart from the readers and works on
 * samples already in memory.
 */
#pragma once
// Reading the ITU test sequences: 16-bit little-endian PCM files and the serial
// bitstream (a sync word, a length word, then one word per bit).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/g729.h"

namespace brenvo_g729_test {

enum class SerialKind { Speech, Sid, Untransmitted, Erased };

struct SerialFrame {
    SerialKind kind = SerialKind::Speech;
    std::vector<std::uint8_t> octets;  // 10 for speech, 2 for a SID, else none
};

inline std::string g729_data_path(const std::string& name) { return std::string(BRENVO_TEST_DATA) + "/g729/" + name; }

inline std::vector<std::uint8_t> g729_read_file(const std::string& name) {
    std::ifstream in(g729_data_path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::int16_t> g729_read_pcm(const std::string& name) {
    auto bytes = g729_read_file(name);
    // An odd last byte is dropped: 5 bytes give 2 samples.
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

// Returns nothing when the stream is malformed (bad sync, length or bit word).
inline std::optional<std::vector<SerialFrame>> g729_read_serial(const std::string& name) {
    auto words = g729_read_pcm(name);
    std::vector<SerialFrame> frames;
    std::size_t i = 0;
    while (i + 2 <= words.size()) {
        const auto sync = static_cast<std::uint16_t>(words[i]);
        // A negative length word wraps to a huge size_t, which the check below turns away before
        // it is added to i.
        const auto length = static_cast<std::size_t>(words[i + 1]);
        if ((sync != 0x6B21 && sync != 0x6B20) || (length != 80 && length != 16 && length != 0)) return std::nullopt;
        if (i + 2 + length > words.size()) return std::nullopt;
        SerialFrame frame;
        bool zero = false;
        std::vector<std::uint8_t> bits;
        for (std::size_t k = 0; k < length; ++k) {
            const auto w = static_cast<std::uint16_t>(words[i + 2 + k]);
            if (w == 0) {
                zero = true;
            } else if (w != 0x7F && w != 0x81) {
                return std::nullopt;
            }
            bits.push_back(w == 0x81 ? 1 : 0);
        }
        // Erasure is tested first: sync 0x6B20 or a single zero bit word erases the frame whatever
        // its length, and its octets stay empty.
        if (sync == 0x6B20 || zero) {
            frame.kind = SerialKind::Erased;
        } else if (length == 0) {
            frame.kind = SerialKind::Untransmitted;
        } else {
            frame.kind = length == 80 ? SerialKind::Speech : SerialKind::Sid;
            frame.octets.assign(length / 8, 0);
            // Bits fill each octet from the top: k = 10 sets 0x20 in octet 1.
            for (std::size_t k = 0; k < length; ++k)
                if (bits[k]) frame.octets[k / 8] = static_cast<std::uint8_t>(frame.octets[k / 8] | (0x80 >> (k % 8)));
        }
        frames.push_back(std::move(frame));
        i += 2 + length;
    }
    // One leftover word, too short for a header, also makes the stream malformed.
    if (i != words.size()) return std::nullopt;
    return frames;
}

// Segmental SNR in dB over 80-sample frames, frames of the reference below an
// energy floor left out and each frame's figure clamped to [-10, 80].
inline double g729_segmental_snr(std::span<const std::int16_t> reference, std::span<const std::int16_t> test,
                                 std::size_t delay = 0) {
    double total = 0;
    std::size_t counted = 0;
    // Only frames whole in both inputs count: with a delay of 40, 200 test samples reach two
    // frames, since 2 * 80 + 40 = 200.
    for (std::size_t f = 0; (f + 1) * 80 + delay <= test.size() && (f + 1) * 80 <= reference.size(); ++f) {
        double signal = 0, noise = 0;
        for (std::size_t i = f * 80; i < (f + 1) * 80; ++i) {
            const double r = reference[i];
            const double e = r - test[i + delay];
            signal += r * r;
            noise += e * e;
        }
        // 8000 is the energy of 80 samples with an RMS of 10.
        if (signal < 80.0 * 100.0) continue;
        // An exact match takes the ceiling, as the ratio would divide by zero.
        double snr = noise == 0 ? 80.0 : 10.0 * std::log10(signal / noise);
        snr = std::fmin(80.0, std::fmax(-10.0, snr));
        total += snr;
        ++counted;
    }
    // 0.0 also stands for "no frame counted", so it need not mean equal signal and noise.
    return counted == 0 ? 0.0 : total / static_cast<double>(counted);
}

}  // namespace brenvo_g729_test
