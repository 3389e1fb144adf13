#pragma once
// The ordered deadline set of the accounts' records (registrations, server
// location, subscriptions, publications): a watched map that also keeps its
// records' deadlines in time order, so that the earliest deadline and the
// records due are read, not searched.
//
// Every non-const reach for one record (find, at, [], emplace, erase …)
// notes that record's key; a non-const reach for the whole map (begin,
// lower_bound, clear …) notes every record. The index is brought up to date
// from the noted records when it is read: a record may be changed through the
// reference or iterator such a reach handed out until the index is next read,
// which the timer pass does once its phases have run. Read-only walks go
// through a const reference (`std::as_const`) so that they note nothing.

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/time.h"
#include "ua/records.h"
#include "ua/watched_map.h"

namespace brenvo::agent {

// `Earliest` gives a record's earliest deadline, none when it has none.
template <typename Key, typename Value, auto Earliest>
class DeadlineMap : public WatchedMap<Key, Value> {
    using Base = WatchedMap<Key, Value>;
    using Map = std::map<Key, Value>;

public:
    using typename Base::const_iterator;
    using typename Base::iterator;
    using typename Base::size_type;

    DeadlineMap() = default;

    // The earliest deadline of any record.
    std::optional<Instant> earliest() const {
        settle();
        if (index_.empty()) return std::nullopt;
        return index_.begin()->first;
    }
    // The records whose deadline is at or before `now`, earliest first.
    std::vector<Key> due(Instant now) const {
        settle();
        std::vector<Key> out;
        for (auto it = index_.begin(); it != index_.end() && it->first <= now; ++it) out.push_back(it->second);
        return out;
    }

    iterator begin() noexcept { return every().Base::begin(); }
    const_iterator begin() const noexcept { return Base::begin(); }
    iterator end() noexcept { return Map::end(); }
    const_iterator end() const noexcept { return Base::end(); }
    auto rbegin() noexcept { return every().Base::rbegin(); }
    auto rbegin() const noexcept { return Base::rbegin(); }
    auto rend() noexcept { return Map::rend(); }
    auto rend() const noexcept { return Base::rend(); }

    iterator find(const Key& key) { return note(key).Base::find(key); }
    const_iterator find(const Key& key) const { return Base::find(key); }
    iterator lower_bound(const Key& key) { return every().Base::lower_bound(key); }
    const_iterator lower_bound(const Key& key) const { return Base::lower_bound(key); }
    iterator upper_bound(const Key& key) { return every().Base::upper_bound(key); }
    const_iterator upper_bound(const Key& key) const { return Base::upper_bound(key); }
    Value& at(const Key& key) { return note(key).Base::at(key); }
    const Value& at(const Key& key) const { return Base::at(key); }
    Value& operator[](const Key& key) { return note(key).Base::operator[](key); }

    template <typename... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        auto out = Base::emplace(std::forward<Args>(args)...);
        note(out.first->first);
        return out;
    }
    template <typename... Args>
    std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
        return note(key).Base::try_emplace(key, std::forward<Args>(args)...);
    }
    template <typename V>
    std::pair<iterator, bool> insert_or_assign(const Key& key, V&& value) {
        return note(key).Base::insert_or_assign(key, std::forward<V>(value));
    }
    template <typename... Args>
    auto insert(Args&&... args) {
        return every().Base::insert(std::forward<Args>(args)...);
    }
    size_type erase(const Key& key) { return note(key).Base::erase(key); }
    iterator erase(iterator it) { return note(it->first).Base::erase(it); }
    iterator erase(const_iterator it) { return note(it->first).Base::erase(it); }
    void clear() noexcept {
        every().Base::clear();
    }

private:
    DeadlineMap& note(const Key& key) {
        if (!all_) {
            // Past a bound the whole map is looked at again instead.
            if (noted_.size() > Map::size() + 64) {
                all_ = true;
                noted_.clear();
            } else {
                noted_.push_back(key);
            }
        }
        return *this;
    }
    DeadlineMap& every() noexcept {
        all_ = true;
        noted_.clear();
        return *this;
    }

    void place(const Key& key) const {
        if (const auto old = indexed_.find(key); old != indexed_.end()) {
            index_.erase({old->second, key});
            indexed_.erase(old);
        }
        const auto record = Map::find(key);
        if (record == Map::end()) return;
        if (const std::optional<Instant> at = Earliest(record->second)) {
            index_.emplace(*at, key);
            indexed_.emplace(key, *at);
        }
    }

    void settle() const {
        if (all_) {
            index_.clear();
            indexed_.clear();
            for (const auto& [key, value] : static_cast<const Map&>(*this)) {
                if (const std::optional<Instant> at = Earliest(value)) {
                    index_.emplace(*at, key);
                    indexed_.emplace(key, *at);
                }
            }
            all_ = false;
        } else {
            for (const Key& key : noted_) place(key);
        }
        noted_.clear();
    }

    mutable std::vector<Key> noted_;
    mutable bool all_ = false;
    mutable std::set<std::pair<Instant, Key>> index_;
    mutable std::map<Key, Instant> indexed_;
};

// The deadlines each kind of record is kept in order by.
inline std::optional<Instant> registration_earliest(const RegistrationRecord& r) noexcept { return r.deadline; }
inline std::optional<Instant> locate_earliest(const LocateState& s) noexcept { return s.retry_at; }
inline std::optional<Instant> subscription_earliest(const SubscriptionRecord& r) noexcept {
    if (r.expires_at && (!r.action_at || *r.expires_at < *r.action_at)) return r.expires_at;
    return r.action_at;
}
// The lapse instant and, with nothing in flight, the refresh instant.
inline std::optional<Instant> publication_earliest(const PublicationRecord& r) noexcept {
    std::optional<Instant> best = r.expires_at;
    if (!r.in_flight && r.refresh_at && (!best || *r.refresh_at < *best)) best = r.refresh_at;
    return best;
}

}  // namespace brenvo::agent
