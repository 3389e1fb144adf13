#pragma once
// A scratch file name of this test process. CTest runs each test case in its own
// process, several at once, so two cases of one file must never share a path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace brenvo::test {

inline std::string temp_path(std::string_view name) {
    return ::testing::TempDir() + "brenvo_" + std::to_string(::getpid()) + "_" + std::string(name);
}

}  // namespace brenvo::test
