#pragma once
// Message-waiting bodies (application/simple-message-summary, RFC 3842): the
// status line, the account and the message-context-class lines with their counts,
// read under fixed limits. Headers of new messages that may follow a blank line
// are passed over unread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace brenvo {

struct MessageClass {
    std::string name;  // as written, e.g. "Voice-Message"
    std::uint32_t new_count = 0;
    std::uint32_t old_count = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> urgent;  // new, old
    friend bool operator==(const MessageClass&, const MessageClass&) = default;
};

struct MessageSummary {
    bool waiting = false;
    std::optional<std::string> account;
    std::vector<MessageClass> classes;
    friend bool operator==(const MessageSummary&, const MessageSummary&) = default;
};

// A summary the subscription keeps and may hand out while later bodies replace it.
using SharedMessageSummary = std::shared_ptr<const MessageSummary>;

struct MessageSummaryError {
    enum class Kind : std::uint8_t { NotUtf8, TooLarge, Malformed };
    Kind kind = Kind::Malformed;
    std::string_view text = {};  // fixed; empty for NotUtf8

    static MessageSummaryError too_large(std::string_view what) { return {Kind::TooLarge, what}; }
    static MessageSummaryError malformed(std::string_view what) { return {Kind::Malformed, what}; }

    // "malformed message summary: counts need a slash", "too large: lines", "not UTF-8".
    std::string message() const;
    std::string debug() const;
    friend bool operator==(const MessageSummaryError&, const MessageSummaryError&) = default;
};

namespace message_summary {

inline constexpr std::size_t kMaxBody = 16384;
inline constexpr std::size_t kMaxLine = 512;
inline constexpr std::size_t kMaxLinesAfterStatus = 64;
inline constexpr std::size_t kMaxAccount = 256;
inline constexpr std::size_t kMaxClasses = 64;
inline constexpr std::size_t kMaxClassName = 64;

Result<MessageSummary, MessageSummaryError> parse(std::string_view body);
// "new/old": each side 1 to 12 digits, saturating at 4294967295.
Result<std::pair<std::uint32_t, std::uint32_t>, MessageSummaryError> parse_counts(std::string_view text);
// The last class named voice-message (ASCII letters folded).
const MessageClass* voice_message(const MessageSummary& summary) noexcept;

// Unicode white space (the White_Space property) dropped at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text) noexcept;

}  // namespace message_summary
}  // namespace brenvo
