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
//
// Two more views are kept the same way, for the per-drive steps that would
// otherwise look at every record: the records `Marked` says need a look (a
// parked request, a settlement, a challenge; few at any time), and the
// records by a text `Group` gives (a subscription's Call-ID and tag), so that
// a request outside any dialog finds its records without a walk.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/time.h"
#include "ua/records.h"
#include "ua/watched_map.h"

namespace brenvo::agent {

// `Earliest` gives a record's earliest deadline, none when it has none;
// `Marked` (optional) whether a record needs a look; `Group` (optional) the
// text a record is found by, none for a record not to be found that way.
template <typename Key, typename Value, auto Earliest, auto Marked = nullptr, auto Group = nullptr>
class DeadlineMap : public WatchedMap<Key, Value> {
    using Base = WatchedMap<Key, Value>;
    using Map = std::map<Key, Value>;
    static constexpr bool kMarks = !std::is_null_pointer_v<decltype(Marked)>;
    static constexpr bool kGroups = !std::is_null_pointer_v<decltype(Group)>;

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

    // f(key, record) for each record `Marked` holds for, in key order. `f`
    // only reads: the map is not to be changed from inside.
    template <typename F>
    void for_marked(F&& f) const {
        static_assert(kMarks);
        settle();
        for (const Key& key : marked_) f(key, Map::find(key)->second);
    }
    // Whether `pred(record)` holds for one of the marked records.
    template <typename P>
    bool any_marked(P&& pred) const {
        static_assert(kMarks);
        settle();
        return std::any_of(marked_.begin(), marked_.end(), [&](const Key& key) { return pred(Map::find(key)->second); });
    }
    // The keys of the records whose `Group` text is `text`, in key order.
    std::vector<Key> in_group(std::string_view text) const {
        static_assert(kGroups);
        settle();
        std::vector<Key> out;
        for (auto [it, end] = grouped_.equal_range(text); it != end; ++it) out.push_back(it->second);
        std::sort(out.begin(), out.end());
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

    void unplace(const Key& key) const {
        if (const auto old = indexed_.find(key); old != indexed_.end()) {
            index_.erase({old->second, key});
            indexed_.erase(old);
        }
        if constexpr (kMarks) marked_.erase(key);
        if constexpr (kGroups) {
            if (const auto old = group_of_.find(key); old != group_of_.end()) {
                for (auto [it, end] = grouped_.equal_range(old->second); it != end; ++it) {
                    if (it->second == key) {
                        grouped_.erase(it);
                        break;
                    }
                }
                group_of_.erase(old);
            }
        }
    }

    void add(const Key& key, const Value& value) const {
        if (const std::optional<Instant> at = Earliest(value)) {
            index_.emplace(*at, key);
            indexed_.emplace(key, *at);
        }
        if constexpr (kMarks) {
            if (Marked(value)) marked_.insert(key);
        }
        if constexpr (kGroups) {
            if (std::optional<std::string> text = Group(value)) {
                grouped_.emplace(*text, key);
                group_of_.emplace(key, std::move(*text));
            }
        }
    }

    void settle() const {
        if (all_) {
            index_.clear();
            indexed_.clear();
            marked_.clear();
            grouped_.clear();
            group_of_.clear();
            for (const auto& [key, value] : static_cast<const Map&>(*this)) add(key, value);
            all_ = false;
        } else if (!noted_.empty()) {
            std::sort(noted_.begin(), noted_.end());
            noted_.erase(std::unique(noted_.begin(), noted_.end()), noted_.end());
            for (const Key& key : noted_) {
                unplace(key);
                if (const auto record = Map::find(key); record != Map::end()) add(key, record->second);
            }
        }
        noted_.clear();
    }

    mutable std::vector<Key> noted_;
    mutable bool all_ = false;
    mutable std::set<std::pair<Instant, Key>> index_;
    mutable std::map<Key, Instant> indexed_;
    mutable std::set<Key> marked_;
    mutable std::multimap<std::string, Key, std::less<>> grouped_;
    mutable std::map<Key, std::string> group_of_;
};

// The deadlines each kind of record is kept in order by, and what marks one for a look.
inline std::optional<Instant> registration_earliest(const RegistrationRecord& r) noexcept { return r.deadline; }
inline std::optional<Instant> locate_earliest(const LocateState& s) noexcept { return s.retry_at; }
inline std::optional<Instant> subscription_earliest(const SubscriptionRecord& r) noexcept {
    if (r.expires_at && (!r.action_at || *r.expires_at < *r.action_at)) return r.expires_at;
    return r.action_at;
}
// A parked REGISTER, a settlement to give the application or a challenge kept.
inline bool registration_marked(const RegistrationRecord& r) noexcept {
    return r.held_for_retry || r.settlement.has_value() || r.last_challenge.has_value();
}
// A parked request, a settlement or a challenged request waiting for credentials.
inline bool subscription_marked(const SubscriptionRecord& r) noexcept {
    return r.parked || r.settlement.has_value() || r.pending_key.has_value();
}
inline bool publication_marked(const PublicationRecord& r) noexcept {
    return r.parked || r.settlement || r.pending_key.has_value();
}
// What a NOTIFY outside a dialog is matched by: the SUBSCRIBE's Call-ID and our tag.
inline std::string subscription_group_text(std::string_view call_id, std::string_view local_tag) {
    std::string out;
    out.reserve(call_id.size() + 1 + local_tag.size());
    out.append(call_id).append(1, '\n').append(local_tag);
    return out;
}
inline std::optional<std::string> subscription_group(const SubscriptionRecord& r) {
    if (!r.call_id) return std::nullopt;
    return subscription_group_text(*r.call_id, r.local_tag);
}
// The lapse instant and, with nothing in flight, the refresh instant.
inline std::optional<Instant> publication_earliest(const PublicationRecord& r) noexcept {
    std::optional<Instant> best = r.expires_at;
    if (!r.in_flight && r.refresh_at && (!best || *r.refresh_at < *best)) best = r.refresh_at;
    return best;
}

}  // namespace brenvo::agent
