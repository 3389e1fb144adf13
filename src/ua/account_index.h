#pragma once
// The agent's accounts, with what an incoming request needs to find its
// account kept beside them: each account's contact parsed once, the contact
// and the address of record filed under a key that equivalent URIs share, and
// the contact's user part filed under the transport the account is bound to.
// Inserting and erasing through the map keeps the files, and a record's
// contact, address of record and transport change only through the map's
// setters, which file the account again.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/message/uri.h"
#include "ua/records.h"
#include "ua/watched_map.h"

namespace brenvo::agent {

class AccountIndex {
public:
    void file(AccountId id, const AccountRecord& a);
    void drop(AccountId id);
    void clear() noexcept;

    // The account's contact as parsed when it was filed; null when it does not parse or no such account is filed.
    const uri::Uri* contact(AccountId id) const;
    // Appends, in account order per look-up, the accounts whose contact is equivalent to `target`
    // (when given) and those whose address of record is equivalent to `to` (when given).
    void equivalent(const uri::Uri* target, const uri::Uri* to, const std::map<AccountId, AccountRecord>& accounts,
                    std::vector<AccountId>& out) const;
    // Appends the accounts bound to `transport` whose contact's user part is `user`, byte for byte.
    void by_user(TransportId transport, std::string_view user, std::vector<AccountId>& out) const;

    // The cheap first look for a request: false only when no account's contact
    // can be equivalent to `target`, no address of record to `to`, and no
    // contact on `transport` has the target's user part, so the full search
    // would find nothing. Views that are absent look up nothing.
    bool may_match(const uri::UriView* target, const uri::UriView* to, std::optional<TransportId> transport) const;

private:
    struct Filed {
        std::optional<uri::Uri> contact;
        std::optional<std::string> contact_key;
        std::string aor_key;
        std::uint64_t contact_hash = 0;
        std::uint64_t aor_hash = 0;
        std::optional<std::pair<TransportId, std::string>> user;  // (transport, contact user part)
    };
    std::map<AccountId, Filed> filed_;
    // The equivalence hashes of the contacts and of the addresses of record, once per account filed.
    std::multiset<std::uint64_t> contact_hashes_;
    std::multiset<std::uint64_t> aor_hashes_;
    std::set<std::pair<std::string, AccountId>> by_contact_;
    std::set<std::pair<std::string, AccountId>> by_aor_;
    std::set<std::tuple<TransportId, std::string, AccountId>, std::less<>> by_user_;
};

class AccountMap : public WatchedMap<AccountId, AccountRecord> {
    using Base = WatchedMap<AccountId, AccountRecord>;

public:
    using typename Base::const_iterator;
    using typename Base::iterator;
    using typename Base::size_type;
    using typename Base::value_type;

    const AccountIndex& index() const noexcept { return index_; }
    // Each replaces one filed field and files the account again; false when no such account.
    bool set_contact_uri(AccountId id, std::string contact);
    bool set_address_of_record(AccountId id, uri::Uri address_of_record);
    bool set_flow_transport(AccountId id, std::optional<TransportId> transport);
    // A record made by [] would be filed empty before the caller fills it in: emplace it whole instead.
    AccountRecord& operator[](const AccountId&) = delete;

    template <typename... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        return filed(Base::emplace(std::forward<Args>(args)...));
    }
    template <typename... Args>
    std::pair<iterator, bool> try_emplace(const AccountId& key, Args&&... args) {
        return filed(Base::try_emplace(key, std::forward<Args>(args)...));
    }
    template <typename V>
    std::pair<iterator, bool> insert_or_assign(const AccountId& key, V&& value) {
        auto r = Base::insert_or_assign(key, std::forward<V>(value));
        index_.file(r.first->first, r.first->second);
        return r;
    }
    std::pair<iterator, bool> insert(const value_type& v) { return filed(Base::insert(v)); }
    std::pair<iterator, bool> insert(value_type&& v) { return filed(Base::insert(std::move(v))); }
    size_type erase(const AccountId& key) {
        index_.drop(key);
        return Base::erase(key);
    }
    iterator erase(iterator it) {
        index_.drop(it->first);
        return Base::erase(it);
    }
    iterator erase(const_iterator it) {
        index_.drop(it->first);
        return Base::erase(it);
    }
    void clear() noexcept {
        index_.clear();
        Base::clear();
    }

private:
    void reindex(AccountId id);
    std::pair<iterator, bool> filed(std::pair<iterator, bool> r) {
        if (r.second) index_.file(r.first->first, r.first->second);
        return r;
    }

    AccountIndex index_;
};

}  // namespace brenvo::agent
