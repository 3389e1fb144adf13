#pragma once
// The XML documents kept under tests/data/xml/ (RFC examples and schemas).

#include <fstream>
#include <sstream>
#include <string>

namespace brenvo::test {

inline std::string xml_test_path(const std::string& relative) { return std::string(BRENVO_TEST_DATA) + "/xml/" + relative; }

inline std::string xml_test_file(const std::string& relative) {
    std::ifstream in(xml_test_path(relative), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace brenvo::test
