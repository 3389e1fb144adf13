#pragma once
// The application's DNS answer as brenvo_account_looked_up takes it: a record
// type, an answer kind and the records as text, read into the answer the
// account's server location takes. Record times-to-live become expiry
// instants from `now`.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "core/locate/locator.h"
#include "ffi/error.h"

namespace brenvo::account {

inline constexpr std::size_t kMostDnsRecords = 64;

// `record` is a BrenvoDnsRecordType (1 to 4); `answer` 1 records, 2 nothing,
// 3 a resolver that failed; `records` absent or the records text. Status 1
// with the reason on every refusal.
Result<locate::DnsRecordType, ffi::ApiError> read_record_type(std::uint32_t record);
Result<locate::DnsAnswer, ffi::ApiError> read_dns_answer(locate::DnsRecordType type, std::uint32_t answer,
                                                         std::optional<std::string_view> records, Instant now);

// The answer read against one instant, its expiries moved to count from `now`.
locate::DnsAnswer rebased(locate::DnsAnswer answer, Instant read_at, Instant now);

}  // namespace brenvo::account
