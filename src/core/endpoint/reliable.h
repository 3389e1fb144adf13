#pragma once
// The store of reliable provisional responses (RFC 3262) in both directions:
// a slot table of records, indexed by dialog and, for the ones this end sent,
// by the INVITE server transaction they answer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "core/endpoint/slot_table.h"
#include "core/endpoint/types.h"

namespace brenvo::reliable {

using endpoint::DialogId;
using endpoint::SlotHandle;

struct ProvisionalRecord {
    // For a response this end sent: 64*T1 after sending. None for one it received.
    std::optional<Instant> give_up;
    bool received = false;
    std::optional<endpoint::TimerKey> timer;  // the pending ProvisionalRetransmit
    std::optional<endpoint::RawMessage> response;
    SlotHandle transaction;
    std::uint32_t resends = 0;
    bool acknowledged = false;
    bool finished = false;
    endpoint::Destination destination;
    std::string method;
    DialogId dialog;
    std::uint32_t rseq = 0;
    std::uint32_t cseq = 0;
};

class ProvisionalStore {
public:
    SlotHandle insert(ProvisionalRecord record);
    std::optional<ProvisionalRecord> remove(SlotHandle h);
    ProvisionalRecord* resolve(SlotHandle h) { return records_.resolve(h); }
    // A copy of the sent records of one INVITE server transaction, in insertion order.
    std::vector<SlotHandle> records_of(SlotHandle transaction) const;
    std::vector<SlotHandle> records_of_dialog(DialogId dialog) const;
    // A sent record of the transaction that no PRACK has acknowledged.
    bool has_pending(SlotHandle transaction) const;
    std::uint64_t live() const noexcept { return records_.live(); }

private:
    endpoint::SlotTable<ProvisionalRecord> records_;
    std::map<DialogId, std::vector<SlotHandle>> by_dialog_;
    std::map<SlotHandle, std::vector<SlotHandle>> by_transaction_;
};

}  // namespace brenvo::reliable
