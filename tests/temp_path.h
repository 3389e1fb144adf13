#pragma once
// Scratch files of this test process. CTest runs each test case in its own process,
// several at once, so two cases of one file must never share a path. Everything lives
// in one directory of the process, removed with its contents when the process ends, so
// runs leave nothing behind in the temporary directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace brenvo::test {

inline const std::filesystem::path& scratch_dir() {
    struct Scratch {
        std::filesystem::path dir =
            std::filesystem::path(::testing::TempDir()) / ("brenvo_" + std::to_string(::getpid()));
        Scratch() { std::filesystem::create_directories(dir); }
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
        ~Scratch() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    };
    static const Scratch scratch;
    return scratch.dir;
}

inline std::string temp_path(std::string_view name) { return (scratch_dir() / std::string(name)).string(); }

}  // namespace brenvo::test
