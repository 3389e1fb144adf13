#pragma once
// TNAuthList (RFC 8226 section 9): which telephone numbers a SHAKEN certificate's
// holder may sign for, and whether a calling number is among them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace brenvo::stir {

struct TnEntry {
    struct Spc {
        std::string code;
        friend bool operator==(const Spc&, const Spc&) = default;
    };
    struct Range {
        std::string start;
        std::uint64_t count = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };
    struct One {
        std::string number;
        friend bool operator==(const One&, const One&) = default;
    };
    std::variant<Spc, Range, One> value;
    friend bool operator==(const TnEntry&, const TnEntry&) = default;
};

using TnAuthList = std::vector<TnEntry>;

struct Coverage {
    enum class Kind : std::uint8_t { Number, Range, ServiceProviderCode };
    Kind kind = Kind::Number;
    std::string code;  // ServiceProviderCode only
    friend bool operator==(const Coverage&, const Coverage&) = default;
};

namespace tn_auth {

struct TnAuthError {
    friend bool operator==(TnAuthError, TnAuthError) = default;
};

// The extension's value (the OCTET STRING contents); no reason is told apart.
Result<TnAuthList, TnAuthError> parse(ByteView extn_value);
bool validate(const TnAuthList& list);
std::optional<Coverage> covers(std::string_view number, const TnAuthList& list, bool accept_service_provider_codes);

}  // namespace tn_auth
}  // namespace brenvo::stir
