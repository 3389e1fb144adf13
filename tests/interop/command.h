#pragma once
// Test helper: runs a shell command and returns what it wrote to stdout.

#include <array>
#include <cstdio>
#include <string>

namespace brenvo::test {

inline std::string run_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    pclose(pipe);
    return out;
}

}  // namespace brenvo::test
