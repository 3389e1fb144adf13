#pragma once
// Running the command-line peers (sox, ffmpeg) on raw files in a scratch folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::interop {

// The tool's path as the build found it, or nothing when it is not installed.
std::optional<std::string> tool(std::string_view configured);

// A folder of its own under the system's temporary folder, removed on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path file(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
std::vector<std::uint8_t> to_le_bytes(const std::vector<std::int16_t>& samples);
std::vector<std::int16_t> from_le_bytes(const std::vector<std::uint8_t>& bytes);
// Runs a shell command line quietly; true when it exits with status 0.
bool run(const std::string& command);

}  // namespace brenvo::interop
