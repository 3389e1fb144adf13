#pragma once
// The RFC 8839 "candidate" attribute value: written with nothing but the core
// fields, read leniently after them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nat/ice/types.h"

namespace brenvo::ice {

inline constexpr std::string_view kCandidateAttribute = "candidate";

// An SDP attribute as this module produces it (the description layer's shape).
struct IceAttribute {
    std::string name;
    std::optional<std::string> value;
    friend bool operator==(const IceAttribute&, const IceAttribute&) = default;
};

std::string_view candidate_kind_name(CandidateKind kind) noexcept;
std::optional<CandidateKind> parse_candidate_kind(std::string_view token) noexcept;

std::string candidate_value(const IceCandidate& candidate);
IceAttribute candidate_attribute(const IceCandidate& candidate);
std::optional<IceCandidate> parse_candidate(std::string_view value);

// Tokens between runs of Unicode white space (ASCII blanks and controls, NEL,
// NBSP and the other White_Space code points).
std::vector<std::string_view> split_white_space(std::string_view text);
// Decimal digits after at most one '+', fitting `max`.
std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max) noexcept;

}  // namespace brenvo::ice
