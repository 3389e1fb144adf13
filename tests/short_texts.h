#pragma once
// Every text up to a length over a small alphabet, for tests that compare a
// fast reading with a plain one on all short inputs.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::test {

// The empty text first, then every text of one byte, of two, and so on up to
// `max_length`, each over `alphabet`.
inline std::vector<std::string> every_text(std::string_view alphabet, std::size_t max_length) {
    std::vector<std::string> texts = {""};
    std::size_t shorter = 0;  // where the texts one byte shorter than the next batch start
    for (std::size_t length = 1; length <= max_length; ++length) {
        const std::size_t end = texts.size();
        for (std::size_t t = shorter; t < end; ++t) {
            for (const char c : alphabet) texts.push_back(texts[t] + c);
        }
        shorter = end;
    }
    return texts;
}

}  // namespace brenvo::test
