#pragma once
// Shared pieces of the authentication tests: the published digest examples in
// tests/data/digest-auth and parsed SIP messages that own their bytes.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/header_grammar.h"
#include "core/message/parser.h"
#include "core/message/raw_message.h"

namespace brenvo::auth::test {

inline std::string read_data(const std::string& name) {
    const std::string path = std::string(BRENVO_TEST_DATA) + "/digest-auth/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// digest-parameters.txt: `name: value`, the value taken exactly.
inline std::map<std::string, std::string> digest_parameters() {
    std::map<std::string, std::string> out;
    std::istringstream in(read_data("digest-parameters.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto sep = line.find(": ");
        if (sep == std::string::npos) continue;
        out[line.substr(0, sep)] = line.substr(sep + 2);
    }
    return out;
}

// The value of a one-line header file ("Name: value\r\n").
inline std::string header_file_value(const std::string& name) {
    std::string text = read_data(name);
    if (text.size() < 2 || text.substr(text.size() - 2) != "\r\n") throw std::runtime_error(name + " lacks CRLF");
    text.resize(text.size() - 2);
    const auto colon = text.find(": ");
    return text.substr(colon + 2);
}

inline message::header::Challenge challenge_of(std::string_view value) {
    auto c = message::header::parse_challenge(value);
    if (!c) throw std::runtime_error("challenge grammar refused: " + std::string(value));
    return *c;
}

// A parameter's unquoted value in a challenge or credentials value; empty when absent.
inline std::string param(std::string_view value, std::string_view name) {
    const auto c = challenge_of(value);
    const auto raw = message::header::auth_param(c.params, name);
    return raw ? message::header::unquote(*raw).into_string() : std::string();
}

// A parsed message in shared storage, as the endpoint keeps them.
inline message::RawMessage sip(std::string_view start, const std::vector<std::string>& lines) {
    std::string text = std::string(start) + "\r\n";
    for (const auto& l : lines) text += l + "\r\n";
    text += "\r\n";
    std::vector<message::HeaderSpan> spans;
    auto m = message::parse(as_bytes(text), spans);
    if (!m) throw std::runtime_error("test message does not parse: " + text);
    return message::to_shared(*m);
}

}  // namespace brenvo::auth::test
