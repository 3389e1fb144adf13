#pragma once
// Per-call diagnostic records: a short history of the decisions the SIP
// endpoint took, one bounded ring per Call-ID (least recently used records go
// first) and one ring for decisions that belong to no call. The recorder lives
// beside the endpoint, which fills it; the JSON writer is the diagnostics
// module's.

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/time.h"
#include "core/transport/protocol.h"

namespace brenvo::diag {

enum class DecisionKind : std::uint8_t {
    TransportSelected,
    TransportPromotedSize,
    TransportRefusedSize,
    TransportKeptDatagram,
    TransportCompactedSize,
    TransportLost,
    TransportFlowDead,
    RequestSent,
    RequestRetransmitted,
    RequestRefusedOverload,
    RequestRefusedMalformed,
    RequestRefusedDialog,
    RequestRefusedUnreadable,
    MessageDroppedUnreadable,
    ResponseSent,
    ResponseRetransmitted,
    TransactionUnacknowledged,
    RequestAnsweredTimeout,
    DialogForkDropped,
    AuthChallengeReceived,
    AuthChallengeAnswered,
    AuthChallengeDeclined,
    DialogCreated,
    DialogDestroyed,
    FailureRefused,
    FailureTimeout,
    FailureTransport,
    RegistrationServiceRouteIgnored,
    RegistrationGruuIgnored,
    RegistrationAssociatedUriIgnored,
};

// "transport.selected" … "registration.associated_uri.ignored".
std::string_view decision_kind_name(DecisionKind kind) noexcept;

// The SIP message a decision was about.
struct DecisionMessage {
    std::variant<std::string, std::uint16_t> subject;  // a request's method text, or a response's status
    bool outgoing = false;
    std::uint64_t bytes = 0;
};

struct SizeAndLimit {
    std::uint64_t size = 0;
    std::uint32_t limit = 0;
};

struct DiagnosticEntry {
    DecisionKind kind = DecisionKind::TransportSelected;
    Duration elapsed;  // since the record's first entry; set when filed
    std::optional<DecisionMessage> message;
    std::optional<SocketAddress> address;
    std::optional<transport::Protocol> protocol;
    std::optional<SizeAndLimit> size_limit;
};

struct DiagnosticRecord {
    std::optional<std::shared_ptr<const std::string>> call_id;  // none for the general record
    std::deque<DiagnosticEntry> entries;                         // oldest first
    std::optional<Instant> first_time;
    std::uint64_t limit = 0;
    std::uint64_t dropped = 0;  // saturating
};

struct DiagnosticRecorder {
    static constexpr std::uint64_t kDefaultEntries = 64;
    static constexpr std::uint64_t kDefaultRecords = 32;

    // The configured `diagnostic_decisions` and `diagnostic_records`; zero means the default.
    DiagnosticRecorder(std::uint32_t decisions, std::uint32_t records);

    DiagnosticRecord general;
    // Least recently used first. A list, so that a record used again moves to
    // the end by relinking: moving the records behind it, each with its ring,
    // made every decision on an older call cost a move of every newer record.
    std::list<DiagnosticRecord> records;
    std::optional<Instant> now;             // the stamp of new entries; none until first stamped
    std::uint64_t entry_limit;
    std::uint64_t record_limit;
    std::uint64_t records_dropped = 0;  // saturating
};

// Adds `entry` to `record` stamped `now`: a zero limit drops and counts it;
// the oldest entries make room, each counted.
void push_entry(DiagnosticRecord& record, Instant now, DiagnosticEntry entry);

// Files `entry` under `call_id` (the general record without one). Nothing is
// filed, and nothing counted, before the recorder has a stamp.
void record_decision(DiagnosticRecorder& recorder, std::optional<ByteView> call_id, DiagnosticEntry entry);

// The record of exactly this Call-ID (byte comparison), or null.
const DiagnosticRecord* find_record(const DiagnosticRecorder& recorder, ByteView call_id) noexcept;

// The record's entries, oldest first.
inline const std::deque<DiagnosticEntry>& record_entries(const DiagnosticRecord& record) noexcept { return record.entries; }

}  // namespace brenvo::diag
