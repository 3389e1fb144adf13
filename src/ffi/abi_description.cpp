/*
 * Answers questions about the generated table kRecords, which the include below places in an
 * unnamed namespace of this file. Each search walks the table from the front.
 */
#include "ffi/abi_description.h"

#include "brenvo.h"

namespace brenvo::abi {
namespace {
#include "ffi/abi_description_table.inc"
}  // namespace

std::span<const RecordDescription> described_records() noexcept {
    return kRecords;
}

// Each capital gets its own underscore, so a run of capitals is split letter by letter: "ABc"
// becomes "a_bc_t".
std::string c_record_name(std::string_view mixed_case) {
    std::string out;
    out.reserve(mixed_case.size() + 8);
    for (std::size_t i = 0; i < mixed_case.size(); ++i) {
        const char c = mixed_case[i];
        if (c >= 'A' && c <= 'Z') {
            if (i != 0) {
                out.push_back('_');
            }
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            out.push_back(c);
        }
    }
    out += "_t";
    return out;
}

const RecordDescription* find_described_record(std::string_view c_name) {
    for (const RecordDescription& record : kRecords) {
        if (c_record_name(record.name) == c_name) {
            return &record;
        }
    }
    return nullptr;
}

std::size_t versioned_record_count() noexcept {
    std::size_t count = 0;
    for (const RecordDescription& record : kRecords) {
        // The empty test has to come first, because front() on an empty span is undefined.
        if (!record.members.empty() && record.members.front().name == "size") {
            ++count;
        }
    }
    return count;
}

}  // namespace brenvo::abi
