#pragma once
// The picture of a conference a subscription to the conference event package
// holds (RFC 4575 section 4.6): full documents replace it, partial ones are
// merged into a copy in version order, and a copy that breaks a limit is
// dropped in favour of a fresh subscription.

#include <optional>

#include "core/message/raw_message.h"
#include "ua/conference/document.h"
#include "ua/events.h"

namespace brenvo::conference {

using agent::ConferenceUpdate;

struct ConferenceInfo {
    std::vector<ConferenceUser> users;
    std::optional<ConferenceDescription> description;
    std::optional<HostInfo> host_info;
    std::optional<std::uint32_t> version;
    std::optional<std::string> entity;
    std::optional<ConferenceStateInfo> conference_state;
    bool awaiting_full_state = false;
    friend bool operator==(const ConferenceInfo&, const ConferenceInfo&) = default;
};

// No outcome for a NOTIFY without body; NotConference for another Content-Type.
Result<std::optional<ConferenceUpdate>, ConferenceError> apply_notify(ConferenceInfo& info,
                                                                      const message::RawMessage& notify);
ConferenceUpdate apply_document(ConferenceInfo& info, const ConferenceDocument& document);
void merge_document(ConferenceInfo& info, const ConferenceDocument& document);
ConferenceUser adopt_user(const ConferenceUser& user);
void merge_user(ConferenceUser& held, const ConferenceUser& update);
void merge_uri_entries(std::vector<UriEntry>& held, const std::vector<UriEntry>& update);
// The picture's size estimate, saturating.
std::uint64_t size_estimate(const ConferenceInfo& info);
// Within the limits on entries, users, endpoints and media, and the size cap.
bool within_limits(const ConferenceInfo& info);

inline constexpr std::uint64_t kSizeCap = 262144;

}  // namespace brenvo::conference
