/*
 * Lets GoogleTest show SdpError and SdesCrypto values as their own debug text, and loads whole
 * test data files from the BRENVO_TEST_DATA folder.
 */
#pragma once
// Readable failure output for the session-description tests.

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>

#include "core/sdp/crypto.h"
#include "core/sdp/error.h"

namespace brenvo::sdp {

inline void PrintTo(const SdpError& error, std::ostream* os) { *os << error.debug(); }
inline void PrintTo(const SdesCrypto& crypto, std::ostream* os) { *os << crypto.debug(); }

namespace testing_files {

inline std::string read(std::string_view relative) {
    // Binary mode keeps CR LF as stored; a file that can't be opened gives an empty string.
    std::ifstream in(std::string(BRENVO_TEST_DATA) + "/" + std::string(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testing_files

}  // namespace brenvo::sdp
