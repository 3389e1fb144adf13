#pragma once
// Reads an RFC 4475 torture message from the test data into its start line and
// header lines (name and raw value, folds kept), without the message parser, so
// the grammar tests stand on their own.

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"

namespace brenvo::message::testing {

struct TortureHeader {
    std::string name;
    std::string value;
};

struct TortureMessage {
    std::string start_line;
    std::vector<TortureHeader> headers;

    // Values of every line of that name (ASCII case-insensitively), in order;
    // they point into this message.
    std::vector<std::string_view> values(std::string_view name) const {
        std::vector<std::string_view> out;
        for (const auto& h : headers) {
            if (ascii::iequals(h.name, name)) out.push_back(h.value);
        }
        return out;
    }
    // The Request-URI: the start line between its first and last space.
    std::string request_uri() const {
        const auto a = start_line.find(' ');
        const auto b = start_line.rfind(' ');
        return a == b ? std::string() : start_line.substr(a + 1, b - a - 1);
    }
};

inline TortureMessage load_torture(const std::string& file) {
    std::ifstream in(std::string(BRENVO_TEST_DATA) + "/sip-torture/" + file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string head = bytes.substr(0, bytes.find("\r\n\r\n"));
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos <= head.size();) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        if (!lines.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            lines.back() += "\r\n" + line;  // a fold stays inside the value
        } else {
            lines.push_back(std::move(line));
        }
        pos = end + 2;
    }
    TortureMessage m;
    if (lines.empty()) return m;
    m.start_line = lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        std::string name = lines[i].substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        std::string value = lines[i].substr(colon + 1);
        std::size_t lead = 0;
        while (lead < value.size() && (value[lead] == ' ' || value[lead] == '\t')) ++lead;
        m.headers.push_back({std::move(name), value.substr(lead)});
    }
    return m;
}

}  // namespace brenvo::message::testing
