/*
 * Loads test data from disk into byte vectors. Vectors parses a whole file in its constructor
 * through hex, and lookups then read from the finished map. A file that can't be opened, a
 * malformed line or an unknown name throws, so a test stops there instead of comparing against
 * empty data.
 */
#pragma once
// Reads the `name: hex` vector files and raw packets under tests/data/<set>/.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/hex.h"

namespace brenvo::srtp::test {

using Bytes = std::vector<std::uint8_t>;

inline std::string data_path(const std::string& set, const std::string& name) {
    return std::string(BRENVO_TEST_DATA) + "/" + set + "/" + name;
}

inline Bytes hex(std::string_view text) {
    auto out = hex_decode(text);
    if (!out) throw std::runtime_error("bad hex in test: " + std::string(text));
    return *out;
}

inline Bytes read_file(const std::string& set, const std::string& name) {
    std::ifstream in(data_path(set, name), std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + data_path(set, name));
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Vectors {
public:
    Vectors(const std::string& set, const std::string& file) {
        std::ifstream in(data_path(set, file));
        if (!in) throw std::runtime_error("cannot open " + data_path(set, file));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            const auto colon = line.find(':');
            if (colon == std::string::npos) throw std::runtime_error("bad line: " + line);
            std::string value = line.substr(colon + 1);
            // Only spaces are skipped. With nothing else after the colon, first is npos, which
            // substr would reject by throwing, so an empty text is decoded instead.
            const auto first = value.find_first_not_of(' ');
            // The name is everything before the first colon, untrimmed, and a repeated name keeps
            // its last value.
            values_[line.substr(0, colon)] = hex(first == std::string::npos ? "" : value.substr(first));
        }
    }
    // Unlike std::map's own operator[], this adds no entry for an unknown name. The reference
    // lives as long as the Vectors object.
    const Bytes& operator[](const std::string& name) const {
        const auto it = values_.find(name);
        if (it == values_.end()) throw std::runtime_error("no vector named " + name);
        return it->second;
    }

private:
    std::map<std::string, Bytes> values_;
};

}  // namespace brenvo::srtp::test
