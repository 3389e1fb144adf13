/*
 * Gives the crypto tests their input bytes: named hex values parsed into a map by Vectors, whole
 * binary files through read_file(), and small helpers to decode, join and convert byte sequences.
 * Paths are resolved under BRENVO_TEST_DATA, and a missing file, a malformed line or an unknown
 * name throws, so a test cannot go on with empty data by mistake.
 */
#pragma once
// Reads the vector files in tests/data/crypto: `name: hex` lines, `#` comments.

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/hex.h"

namespace brenvo::test {

using Bytes = std::vector<std::uint8_t>;

inline std::string data_path(const std::string& name) { return std::string(BRENVO_TEST_DATA) + "/crypto/" + name; }

inline Bytes hex(std::string_view text) {
    auto out = hex_decode(text);
    if (!out) throw std::runtime_error("bad hex in test: " + std::string(text));
    return *out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The order n of the P-256 group, big-endian.
inline const Bytes kP256Order = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

class Vectors {
public:
    explicit Vectors(const std::string& file) {
        std::ifstream in(data_path(file));
        if (!in) throw std::runtime_error("cannot open " + data_path(file));
        std::string line;
        while (std::getline(in, line)) {
            // getline() removes only the newline, so a file with CRLF endings would otherwise
            // leave '\r' in the hex text.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            const auto colon = line.find(':');
            if (colon == std::string::npos) throw std::runtime_error("bad line in " + file + ": " + line);
            std::string value = line.substr(colon + 1);
            const auto first = value.find_first_not_of(' ');
            // Spaces after the colon are skipped. "case1_aad:" with nothing behind it is kept as
            // an empty value and not treated as an error.
            value = first == std::string::npos ? std::string() : value.substr(first);
            // If a name occurs twice, the later line wins.
            values_[line.substr(0, colon)] = hex(value);
        }
    }

    // The reference points into the map, so it is valid as long as this Vectors object lives; the
    // map does not change after construction.
    const Bytes& operator[](const std::string& name) const {
        const auto it = values_.find(name);
        if (it == values_.end()) throw std::runtime_error("no vector named " + name);
        return it->second;
    }
    bool has(const std::string& name) const { return values_.count(name) != 0; }

private:
    std::map<std::string, Bytes> values_;
};

inline Bytes read_file(const std::string& name) {
    // Binary mode keeps DER and signature bytes free of newline translation.
    std::ifstream in(data_path(name), std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + data_path(name));
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lets a fixed-size std::array digest be compared with a Bytes value from a vector file.
template <typename Container>
Bytes to_bytes(const Container& c) {
    return Bytes(std::begin(c), std::end(c));
}

}  // namespace brenvo::test
