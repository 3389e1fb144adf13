/*
 * Formats both time types as their raw nanosecond count, such as Duration(-5ns).
 */
#include "base/time.h"

#include <fmt/core.h>

namespace brenvo {

std::string Duration::debug() const { return fmt::format("Duration({}ns)", ns_); }

std::string Instant::debug() const { return fmt::format("Instant({}ns)", ns_); }

}  // namespace brenvo
