#pragma once
// The description of every C record this build carries, generated from the
// public header (abi_description_table.inc), so its sizes are the compiled ones.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace brenvo::abi {

struct MemberDescription {
    std::string_view name;
    std::string_view type;  // as written in the header ("const char *", "uint8_t[16]")
    std::span<const std::string_view> doc;
};

struct RecordDescription {
    std::string_view name;  // mixed case: BrenvoStackConfig
    std::span<const std::string_view> doc;
    std::span<const MemberDescription> members;
    std::size_t size;
    bool is_union;
};

inline constexpr std::size_t kDescribedRecordCount = 70;

// Every described record, in the description's fixed order.
std::span<const RecordDescription> described_records() noexcept;

// BrenvoStackConfig -> brenvo_stack_config_t
std::string c_record_name(std::string_view mixed_case);

// The first record whose C name is `c_name`, byte for byte; null when none.
const RecordDescription* find_described_record(std::string_view c_name);

// How many described records begin with `size`.
std::size_t versioned_record_count() noexcept;

}  // namespace brenvo::abi
