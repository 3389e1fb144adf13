/*
 * Gives a test a uniquely named directory under the system temp folder, writes bytes into it, runs
 * shell commands with their output captured to a file there, and reads that file back as text.
 * Paths from file() are good only while their Scratch lives, since its destructor deletes the
 * whole tree.
 */
#pragma once
// Running command-line readers (soxi, python3) on files in a scratch folder.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace brenvo::media::rectest {

class Scratch {
public:
    Scratch() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("brenvo-rec-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~Scratch() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters in a destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // Two copies would both remove the same directory, the first while the other still uses it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a command line with its standard output into `out`; true on exit status 0.
inline bool run_to(const std::string& command, const std::filesystem::path& out) {
    // Only the output path is quoted here; callers quote the paths inside their command.
    return std::system((command + " >'" + out.string() + "' 2>/dev/null").c_str()) == 0;
}

}  // namespace brenvo::media::rectest
