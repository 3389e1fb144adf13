#pragma once
// What the recording tests share: an in-memory writer, running the tools that
// read our files (soxi, ffprobe, sndfile-info, opusinfo, oggz-validate,
// opusdec), reading WAV samples back and a Goertzel power.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include "media/formats/recording_io.h"

namespace brenvo::record::test {

// A seekable byte sink over a vector; `fail_after` makes writes past that many
// bytes in total fail with the given text.
struct MemoryWriter final : media::ByteSink {
    std::vector<std::uint8_t>* bytes;
    std::uint64_t at = 0;
    std::uint64_t written = 0;
    std::optional<std::uint64_t> fail_after;
    std::string failure = "no storage space";
    int flushes = 0;

    explicit MemoryWriter(std::vector<std::uint8_t>* b) : bytes(b) {}
    Result<void, media::IoError> write_all(std::span<const std::uint8_t> data) override {
        if (fail_after && written + data.size() > *fail_after) return fail(media::IoError{failure});
        if (bytes->size() < at + data.size()) bytes->resize(at + data.size());
        std::memcpy(bytes->data() + at, data.data(), data.size());
        at += data.size();
        written += data.size();
        return {};
    }
    Result<void, media::IoError> flush() override {
        ++flushes;
        return {};
    }
    Result<void, media::IoError> seek(std::uint64_t p) override {
        at = p;
        return {};
    }
    Result<std::uint64_t, media::IoError> position() override { return at; }
};

inline bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The command's exit status and what it printed (stdout and stderr).
inline std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return {-1, out};
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// The samples after our 80-byte header.
inline std::vector<std::int16_t> wav_samples(const std::vector<std::uint8_t>& file) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 80; i + 1 < file.size(); i += 2) {
        out.push_back(static_cast<std::int16_t>(std::uint16_t(file[i]) | std::uint16_t(file[i + 1]) << 8));
    }
    return out;
}

// The samples of any RIFF file's data chunk.
inline std::vector<std::int16_t> wav_data_samples(const std::vector<std::uint8_t>& file) {
    std::vector<std::int16_t> out;
    std::size_t at = 12;
    while (at + 8 <= file.size()) {
        const std::uint32_t size = le32(file, at + 4);
        if (std::memcmp(&file[at], "data", 4) == 0) {
            for (std::size_t i = at + 8; i + 1 < file.size() && i < at + 8 + std::size_t(size); i += 2) {
                out.push_back(static_cast<std::int16_t>(std::uint16_t(file[i]) | std::uint16_t(file[i + 1]) << 8));
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

// Power of one frequency over a block, normalised by its length squared.
inline double goertzel(const std::int16_t* s, std::size_t n, double hertz, double rate) {
    const double w = 2.0 * M_PI * hertz / rate;
    const double c = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = s[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return power / (double(n) * double(n));
}

inline std::vector<std::int16_t> sine(std::uint32_t rate, double hertz, double amplitude, std::size_t count,
                                      std::size_t start = 0) {
    std::vector<std::int16_t> s(count);
    for (std::size_t i = 0; i < count; ++i) {
        s[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hertz * double(start + i) / rate)));
    }
    return s;
}

}  // namespace brenvo::record::test
