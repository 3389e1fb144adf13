/*
 * Keeps a slot table of records and two secondary indexes in step: insert files a record's handle
 * in them, and remove takes it out again. Lookups by dialog or transaction return copied handle
 * lists, which the caller resolves one by one. Because the indexes are keyed by values read from
 * the record, its dialog, transaction and received fields must not change while it is stored.
 */
#include "core/endpoint/reliable.h"

#include <algorithm>

namespace brenvo::reliable {

namespace {

template <class Key>
void unlist(std::map<Key, std::vector<SlotHandle>>& index, const Key& key, SlotHandle h) {
    auto found = index.find(key);
    if (found == index.end()) return;
    auto& list = found->second;
    list.erase(std::remove(list.begin(), list.end(), h), list.end());
    // An emptied list goes with its key, so the maps do not grow with dialogs and transactions
    // long gone.
    if (list.empty()) index.erase(found);
}

}  // namespace

SlotHandle ProvisionalStore::insert(ProvisionalRecord record) {
    // The keys are read before the move, which leaves the record's contents unspecified.
    const DialogId dialog = record.dialog;
    const bool sent = !record.received;
    const SlotHandle transaction = record.transaction;
    const SlotHandle h = records_.insert(std::move(record));
    by_dialog_[dialog].push_back(h);
    if (sent) by_transaction_[transaction].push_back(h);
    return h;
}

std::optional<ProvisionalRecord> ProvisionalStore::remove(SlotHandle h) {
    auto record = records_.remove(h);
    if (!record) return std::nullopt;
    unlist(by_dialog_, record->dialog, h);
    if (!record->received) unlist(by_transaction_, record->transaction, h);
    return record;
}

std::vector<SlotHandle> ProvisionalStore::records_of(SlotHandle transaction) const {
    auto found = by_transaction_.find(transaction);
    return found == by_transaction_.end() ? std::vector<SlotHandle>{} : found->second;
}

std::vector<SlotHandle> ProvisionalStore::records_of_dialog(DialogId dialog) const {
    auto found = by_dialog_.find(dialog);
    return found == by_dialog_.end() ? std::vector<SlotHandle>{} : found->second;
}

bool ProvisionalStore::has_pending(SlotHandle transaction) const {
    for (const SlotHandle h : records_of(transaction)) {
        const ProvisionalRecord* r = records_.resolve(h);
        if (r && !r->received && !r->acknowledged) return true;
    }
    return false;
}

}  // namespace brenvo::reliable
