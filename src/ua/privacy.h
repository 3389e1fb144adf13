#pragma once
// The privacy an account asks for when it places calls (RFC 3323), and whether
// the custom headers of a request ask for privacy themselves.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace brenvo::privacy {

struct Privacy {
    bool header = false;
    bool session = false;
    bool user = false;
    bool id = false;
    bool critical = false;
    bool none = false;
    friend bool operator==(const Privacy&, const Privacy&) = default;
};

// "user;id", "header;session;user;id;critical", "none" when only `none` is
// set; no header when nothing is set.
std::optional<std::string> header_value(const Privacy& privacy);

// Whether some field named Privacy (any case) carries a token other than
// "none" (any case) between its semicolons.
bool requested(std::span<const std::pair<std::string, std::string>> headers);

}  // namespace brenvo::privacy
