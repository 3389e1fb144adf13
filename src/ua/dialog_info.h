#pragma once
// Dialog-info documents (application/dialog-info+xml, RFC 4235), read in one
// streaming pass over the XML reader's tokens, and the watched-dialogs list a
// dialog subscription keeps: documents merged in version order with full and
// partial state (RFC 4235 section 4.1).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace brenvo {

enum class DialogPhase : std::uint8_t { Trying = 0, Proceeding = 1, Early = 2, Confirmed = 3, Terminated = 4, Unknown = 5 };
enum class DialogDirection : std::uint8_t { Initiator = 0, Recipient = 1, NotSaid = 2 };
enum class DialogEndEvent : std::uint8_t {
    Cancelled = 0,
    Rejected = 1,
    Replaced = 2,
    LocalBye = 3,
    RemoteBye = 4,
    Error = 5,
    Timeout = 6,
};

struct DialogParty {
    std::optional<std::string> identity;
    std::optional<std::string> display;
    std::optional<std::string> target;
    friend bool operator==(const DialogParty&, const DialogParty&) = default;
};

struct WatchedDialog {
    std::string id;
    std::optional<std::string> call_id;
    std::optional<std::string> local_tag;
    std::optional<std::string> remote_tag;
    DialogDirection direction = DialogDirection::NotSaid;
    DialogPhase phase = DialogPhase::Unknown;
    std::optional<DialogEndEvent> ended;
    std::optional<std::uint16_t> code;
    std::optional<std::uint64_t> duration;  // seconds
    DialogParty local;
    DialogParty remote;
    friend bool operator==(const WatchedDialog&, const WatchedDialog&) = default;
};

struct DialogInfo {
    std::uint32_t version = 0;
    bool full = true;
    std::optional<std::string> entity;
    std::vector<WatchedDialog> dialogs;
    friend bool operator==(const DialogInfo&, const DialogInfo&) = default;
};

struct DialogInfoError {
    enum class Kind : std::uint8_t { Malformed, Refused, TooLarge, NotUtf8, NotDialogInfo };
    Kind kind = Kind::Malformed;
    std::string_view text = {};

    // "malformed dialog-info document: a dialog with no id", "not a dialog-info document".
    std::string message() const;
    std::string debug() const;
    friend bool operator==(const DialogInfoError&, const DialogInfoError&) = default;
};

// The dialogs a subscription watches and the version of the last document
// accepted. Held ids are indexed by hash for the merge; only the list's order
// reaches anyone.
class WatchedDialogs {
public:
    const std::vector<WatchedDialog>& dialogs() const noexcept { return dialogs_; }
    std::optional<std::uint32_t> version() const noexcept { return version_; }
    // Emptied, version forgotten: a new initial SUBSCRIBE or a retry.
    void clear() noexcept;

private:
    friend struct DialogMerge;
    std::vector<WatchedDialog> dialogs_;
    std::optional<std::uint32_t> version_;
    std::unordered_map<std::string, std::uint32_t> index_;  // id to position in dialogs_
};

struct DialogMerge {
    bool accepted = false;
    bool needs_full_state = false;  // the caller asks the notifier again (resync)
    friend bool operator==(const DialogMerge&, const DialogMerge&) = default;

    static DialogMerge run(WatchedDialogs& held, const DialogInfo& document);
};

namespace dialog_info {

inline constexpr std::size_t kMaxBody = 65536;
inline constexpr std::size_t kMaxTokens = 8192;
inline constexpr std::size_t kMaxDepth = 8;
inline constexpr std::size_t kMaxDialogs = 512;

Result<DialogInfo, DialogInfoError> parse(std::string_view body);
DialogMerge merge(WatchedDialogs& held, const DialogInfo& document);

std::string_view phase_name(DialogPhase phase) noexcept;

}  // namespace dialog_info
}  // namespace brenvo
