/*
 * Helpers that carry 16-bit samples to and from the command-line peers. A test asks for a tool's
 * path, makes a scratch folder, writes samples as little-endian bytes, runs the peer through the
 * shell and turns the file it wrote back into samples. Nothing is shared between calls except the
 * files on disk, so the folder object must outlive each command that uses it.
 */
#include "tools.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include <fmt/core.h>

namespace brenvo::interop {

std::optional<std::string> tool(std::string_view configured) {
    // CMake's find_program stores a name ending in NOTFOUND when the search fails, so that counts
    // as absent too.
    if (configured.empty() || configured.ends_with("NOTFOUND")) return std::nullopt;
    return std::string(configured);
}

ScratchDir::ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / fmt::format("brenvo-codec-{:08x}", rd());
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened reads as empty, so a missing result shows up in the caller's
    // comparison.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> to_le_bytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> out;
    out.reserve(2 * samples.size());
    for (const auto s : samples) {
        // Going through unsigned makes the split independent of the host's byte order: -2 becomes
        // 0xFFFE, stored as FE FF.
        const auto u = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

std::vector<std::int16_t> from_le_bytes(const std::vector<std::uint8_t>& bytes) {
    // An odd last byte is dropped: 5 bytes give 2 samples.
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
    return out;
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace brenvo::interop
