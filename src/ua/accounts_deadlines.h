#pragma once
// The ordered deadline set of the accounts' records (registrations, server
// location, subscriptions, publications): a watched map that also keeps its
// records' deadlines in time order, so that the earliest deadline and the
// records due are read, not searched.
//
// The index is one reader of the watched map's notes: it is brought up to
// date from the records reached for change since it was last read, when it is
// read. A record may be changed through the reference or iterator such a reach
// handed out until the index is next read, which the timer pass does once its
// phases have run. Read-only walks go through a const reference
// (`std::as_const`) so that they note nothing.
//
// Two more views are kept the same way, for the per-drive steps that would
// otherwise look at every record: the records `Marked` says need a look (a
// parked request, a settlement, a challenge; few at any time), and the
// records by a text `Group` gives (a subscription's Call-ID and tag), so that
// a request outside any dialog finds its records without a walk.

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.h"
#include "ua/records.h"
#include "ua/watched_map.h"

namespace brenvo::agent {

// Keys gathered by a lookup: the first N kept in place, the rest (a group that
// large is rare) in a vector, so that a lookup of a small group allocates nothing.
template <typename Key, std::size_t N>
class KeyList {
public:
    void clear() noexcept {
        size_ = 0;
        spill_.clear();
    }
    void push_back(const Key& key) {
        if (size_ < N) {
            inline_[size_] = key;
        } else {
            if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
            spill_.push_back(key);
        }
        ++size_;
    }
    const Key* begin() const noexcept { return size_ <= N ? inline_.data() : spill_.data(); }
    const Key* end() const noexcept { return begin() + size_; }
    Key* begin() noexcept { return size_ <= N ? inline_.data() : spill_.data(); }
    Key* end() noexcept { return begin() + size_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    std::array<Key, N> inline_{};
    std::vector<Key> spill_;
    std::size_t size_ = 0;
};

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

    DeadlineMap() : reader_(this->watch()) {}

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
    // The keys of the records whose `Group` text is `text`, in key order, into
    // `out` (emptied first).
    template <std::size_t N>
    void in_group(std::string_view text, KeyList<Key, N>& out) const {
        static_assert(kGroups);
        settle();
        out.clear();
        for (auto [it, end] = grouped_.equal_range(text); it != end; ++it) out.push_back(it->second);
        std::sort(out.begin(), out.end());
    }

private:
    // Brings the entries of one record in line with the record as it now is
    // (none for a record gone), leaving those that did not change alone: a
    // NOTIFY moves its subscription's deadlines, never its group text.
    void refile(const Key& key, const Value* value) const {
        const std::optional<Instant> at = value != nullptr ? Earliest(*value) : std::nullopt;
        const auto was = indexed_.find(key);
        if (was == indexed_.end() ? at.has_value() : at != was->second) {
            if (was != indexed_.end()) {
                index_.erase({was->second, key});
                indexed_.erase(was);
            }
            if (at) {
                index_.emplace(*at, key);
                indexed_.emplace(key, *at);
            }
        }
        if constexpr (kMarks) {
            if (value != nullptr && Marked(*value)) {
                marked_.insert(key);
            } else {
                marked_.erase(key);
            }
        }
        if constexpr (kGroups) {
            std::optional<std::string> text = value != nullptr ? Group(*value) : std::nullopt;
            const auto old = group_of_.find(key);
            if (old != group_of_.end()) {
                if (text && *text == old->second) return;
                for (auto [it, end] = grouped_.equal_range(old->second); it != end; ++it) {
                    if (it->second == key) {
                        grouped_.erase(it);
                        break;
                    }
                }
                group_of_.erase(old);
            }
            if (text) {
                grouped_.emplace(*text, key);
                group_of_.emplace(key, std::move(*text));
            }
        }
    }

    void settle() const {
        noted_.clear();
        if (!this->take_changes(reader_, noted_)) {
            index_.clear();
            indexed_.clear();
            marked_.clear();
            grouped_.clear();
            group_of_.clear();
            for (const auto& [key, value] : static_cast<const Map&>(*this)) refile(key, &value);
            return;
        }
        std::sort(noted_.begin(), noted_.end());
        noted_.erase(std::unique(noted_.begin(), noted_.end()), noted_.end());
        for (const Key& key : noted_) {
            const auto record = Map::find(key);
            refile(key, record != Map::end() ? &record->second : nullptr);
        }
    }

    typename Base::Reader reader_;
    mutable std::vector<Key> noted_;  // scratch of settle
    mutable std::set<std::pair<Instant, Key>> index_;
    mutable std::map<Key, Instant> indexed_;
    mutable std::set<Key> marked_;
    // Hashed: a NOTIFY outside a dialog looks its group up among thousands. The
    // texts are this end's own Call-IDs and tags; a NOTIFY's only looks.
    struct GroupHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    mutable std::unordered_multimap<std::string, Key, GroupHash, std::equal_to<>> grouped_;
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
    return r.held_for_retry || r.challenge_waiting.has_value() || r.settlement.has_value() ||
           r.last_challenge.has_value();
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
// The same text for a lookup, built in place when it is short (as Call-IDs and tags are).
class SubscriptionGroupKey {
public:
    SubscriptionGroupKey(std::string_view call_id, std::string_view local_tag) {
        const std::size_t size = call_id.size() + 1 + local_tag.size();
        if (size > sizeof(inline_)) {
            long_ = subscription_group_text(call_id, local_tag);
            text_ = long_;
            return;
        }
        char* at = std::copy(call_id.begin(), call_id.end(), inline_);
        *at++ = '\n';
        std::copy(local_tag.begin(), local_tag.end(), at);
        text_ = std::string_view(inline_, size);
    }
    SubscriptionGroupKey(const SubscriptionGroupKey&) = delete;
    SubscriptionGroupKey& operator=(const SubscriptionGroupKey&) = delete;
    std::string_view view() const noexcept { return text_; }

private:
    char inline_[256];
    std::string long_;
    std::string_view text_;
};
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
