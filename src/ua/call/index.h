#pragma once
// An ordered map from a transaction, dialog or request to the call it belongs
// to, which also keeps the reverse: every key naming each call. Ending a call
// removes its entries in time proportional to their number, not to the size of
// the map. The value is the call handle itself or a record with a `call`
// member; the call an entry names changes only through `insert_or_assign`,
// `emplace` or `[]`, never through an iterator (the other members of a
// record may change in place).

#include <cstddef>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "ua/records.h"

namespace brenvo::agent {

template <typename Key, typename Value>
class CallIndexed {
    using Map = std::map<Key, Value>;
    static constexpr bool kBare = std::is_same_v<Value, CallHandle>;

public:
    using key_type = Key;
    using mapped_type = Value;
    using value_type = typename Map::value_type;
    using size_type = typename Map::size_type;
    using const_iterator = typename Map::const_iterator;
    // A bare handle can be read only; a record's other members may be written.
    using iterator = std::conditional_t<kBare, const_iterator, typename Map::iterator>;

    static CallHandle call_of(const Value& v) noexcept {
        if constexpr (kBare) {
            return v;
        } else {
            return v.call;
        }
    }

    // The assignment target `index[key] = value` gives.
    class Slot {
    public:
        Slot& operator=(Value value) {
            owner_->insert_or_assign(key_, std::move(value));
            return *this;
        }

    private:
        friend class CallIndexed;
        Slot(CallIndexed* owner, Key key) : owner_(owner), key_(std::move(key)) {}
        CallIndexed* owner_;
        Key key_;
    };

    const_iterator begin() const noexcept { return by_key_.begin(); }
    const_iterator end() const noexcept { return by_key_.end(); }
    iterator begin() noexcept { return by_key_.begin(); }
    iterator end() noexcept { return by_key_.end(); }
    bool empty() const noexcept { return by_key_.empty(); }
    size_type size() const noexcept { return by_key_.size(); }
    size_type count(const Key& key) const { return by_key_.count(key); }
    const_iterator find(const Key& key) const { return by_key_.find(key); }
    iterator find(const Key& key) { return by_key_.find(key); }
    const Value& at(const Key& key) const { return by_key_.at(key); }

    Slot operator[](const Key& key) { return Slot(this, key); }

    std::pair<iterator, bool> insert_or_assign(const Key& key, Value value) {
        if (const auto it = by_key_.find(key); it != by_key_.end()) {
            forget(call_of(it->second), key);
            it->second = std::move(value);
            by_call_.emplace(call_of(it->second), key);
            return {it, false};
        }
        return emplace(key, std::move(value));
    }

    std::pair<iterator, bool> emplace(const Key& key, Value value) {
        const CallHandle call = call_of(value);
        auto [it, fresh] = by_key_.emplace(key, std::move(value));
        if (fresh) by_call_.emplace(call, key);
        return {it, fresh};
    }

    size_type erase(const Key& key) {
        const auto it = by_key_.find(key);
        if (it == by_key_.end()) return 0;
        erase(const_iterator(it));
        return 1;
    }
    iterator erase(const_iterator it) {
        forget(call_of(it->second), it->first);
        return by_key_.erase(it);
    }
    template <typename I = iterator, typename = std::enable_if_t<!std::is_same_v<I, const_iterator>>>
    iterator erase(I it) {
        return erase(const_iterator(it));
    }

    void clear() noexcept {
        by_key_.clear();
        by_call_.clear();
    }

    // The keys naming the call.
    std::vector<Key> keys_of(CallHandle call) const {
        std::vector<Key> keys;
        for (auto [it, last] = by_call_.equal_range(call); it != last; ++it) keys.push_back(it->second);
        return keys;
    }

    // Removes every entry naming the call; gives how many there were.
    size_type erase_call(CallHandle call) {
        const auto [first, last] = by_call_.equal_range(call);
        size_type removed = 0;
        for (auto it = first; it != last; ++it, ++removed) by_key_.erase(it->second);
        by_call_.erase(first, last);
        return removed;
    }

private:
    void forget(CallHandle call, const Key& key) {
        for (auto [it, last] = by_call_.equal_range(call); it != last; ++it) {
            if (it->second == key) {
                by_call_.erase(it);
                return;
            }
        }
    }

    Map by_key_;
    // Each call's keys; a call has few, so one is found by walking its range.
    std::multimap<CallHandle, Key> by_call_;
};

}  // namespace brenvo::agent
