/*
 * Keeps several look-up tables in step with the account records, so that a request can be matched
 * to accounts without scanning them. Filing stores a copy of the keys and hashes made from the
 * record, and dropping removes the entries by that copy, because the record may have changed
 * since. The searches narrow by key or user part, and the hash sets give a quicker, coarser answer
 * first. The map's setters change one field of a record and then file the account again.
 */
#include "ua/account_index.h"

#include "core/message/uri_key.h"

namespace brenvo::agent {

void AccountIndex::file(AccountId id, const AccountRecord& a) {
    // The entries of an earlier filing go first; they are found through the keys stored in filed_,
    // so it does not matter that the record already holds new values.
    drop(id);
    Filed f;
    if (auto c = uri::parse_owned(a.contact_uri())) f.contact = std::move(*c);
    if (f.contact) {
        f.contact_key = uri::equivalence_key(*f.contact);
        by_contact_.emplace(*f.contact_key, id);
        f.contact_hash = uri::equivalence_hash(uri::view(*f.contact));
        contact_hashes_.insert(f.contact_hash);
        const auto sip = uri::sip_view(*f.contact);
        if (a.flow_transport() && sip && sip->user) {
            f.user.emplace(*a.flow_transport(), std::string(*sip->user));
            by_user_.emplace(f.user->first, f.user->second, id);
        }
    }
    // The address of record is filed even when the contact does not parse, which is why drop
    // erases it without a condition.
    f.aor_key = uri::equivalence_key(a.address_of_record());
    by_aor_.emplace(f.aor_key, id);
    f.aor_hash = uri::equivalence_hash(uri::view(a.address_of_record()));
    aor_hashes_.insert(f.aor_hash);
    filed_.insert_or_assign(id, std::move(f));
}

void AccountIndex::drop(AccountId id) {
    const auto it = filed_.find(id);
    if (it == filed_.end()) return;
    const Filed& f = it->second;
    if (f.contact_key) {
        by_contact_.erase({*f.contact_key, id});
        // Accounts with equivalent contacts put the same hash in the multiset. Erasing by iterator
        // takes out one copy; erasing by value would remove the copies of the other accounts too.
        contact_hashes_.erase(contact_hashes_.find(f.contact_hash));
    }
    by_aor_.erase({f.aor_key, id});
    aor_hashes_.erase(aor_hashes_.find(f.aor_hash));
    if (f.user) by_user_.erase({f.user->first, f.user->second, id});
    // f refers into this entry, so it is erased last.
    filed_.erase(it);
}

void AccountIndex::clear() noexcept {
    filed_.clear();
    by_contact_.clear();
    by_aor_.clear();
    by_user_.clear();
    contact_hashes_.clear();
    aor_hashes_.clear();
}

const uri::Uri* AccountIndex::contact(AccountId id) const {
    const auto it = filed_.find(id);
    if (it == filed_.end() || !it->second.contact) return nullptr;
    return &*it->second.contact;
}

void AccountIndex::equivalent(const uri::Uri* target, const uri::Uri* to,
                              const std::map<AccountId, AccountRecord>& accounts, std::vector<AccountId>& out) const {
    const auto same_key = [](const std::set<std::pair<std::string, AccountId>>& files, const std::string& key) {
        // Entries sort by key, then id, so the range from id 0 to the largest id holds just the
        // accounts under this key.
        return std::pair{files.lower_bound({key, AccountId{0}}), files.upper_bound({key, ~AccountId{0}})};
    };
    if (target != nullptr) {
        const auto [first, last] = same_key(by_contact_, uri::equivalence_key(*target));
        for (auto it = first; it != last; ++it) {
            const uri::Uri* c = contact(it->second);
            // A shared key only makes a candidate; the full comparison decides. An account that
            // matches both target and to is appended twice.
            if (c != nullptr && uri::equivalent(*target, *c)) out.push_back(it->second);
        }
    }
    if (to != nullptr) {
        const auto [first, last] = same_key(by_aor_, uri::equivalence_key(*to));
        for (auto it = first; it != last; ++it) {
            const auto a = accounts.find(it->second);
            if (a != accounts.end() && uri::equivalent(*to, a->second.address_of_record())) out.push_back(it->second);
        }
    }
}

void AccountIndex::by_user(TransportId transport, std::string_view user, std::vector<AccountId>& out) const {
    for (auto it = by_user_.lower_bound(std::tuple{transport, user, AccountId{0}});
         it != by_user_.end() && std::get<0>(*it) == transport && std::get<1>(*it) == user; ++it) {
        out.push_back(std::get<2>(*it));
    }
}

bool AccountIndex::may_match(const uri::UriView* target, const uri::UriView* to,
                             std::optional<TransportId> transport) const {
    if (filed_.empty()) return false;
    // Equivalent URIs share a hash, so a miss rules them out, while a hit may be a collision and
    // is left to the full search.
    if (target != nullptr && contact_hashes_.contains(uri::equivalence_hash(*target))) return true;
    if (to != nullptr && aor_hashes_.contains(uri::equivalence_hash(*to))) return true;
    if (target == nullptr || !transport) return false;
    const auto* sip = target->sip();
    if (sip == nullptr || !sip->user) return false;
    const auto it = by_user_.lower_bound(std::tuple{*transport, *sip->user, AccountId{0}});
    return it != by_user_.end() && std::get<0>(*it) == *transport && std::get<1>(*it) == *sip->user;
}

bool AccountMap::set_contact_uri(AccountId id, std::string contact) {
    const auto it = Base::find(id);
    if (it == Base::end()) return false;
    it->second.contact_uri_ = std::move(contact);
    index_.file(id, it->second);
    return true;
}

bool AccountMap::set_address_of_record(AccountId id, uri::Uri address_of_record) {
    const auto it = Base::find(id);
    if (it == Base::end()) return false;
    it->second.address_of_record_ = std::move(address_of_record);
    index_.file(id, it->second);
    return true;
}

bool AccountMap::set_flow_transport(AccountId id, std::optional<TransportId> transport) {
    const auto it = Base::find(id);
    if (it == Base::end()) return false;
    it->second.flow_transport_ = transport;
    index_.file(id, it->second);
    return true;
}

void AccountMap::reindex(AccountId id) {
    const auto& self = static_cast<const Base&>(*this);
    if (const auto it = self.find(id); it != self.end()) {
        index_.file(id, it->second);
    } else {
        index_.drop(id);
    }
}

}  // namespace brenvo::agent
