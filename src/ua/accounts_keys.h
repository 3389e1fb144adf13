#pragma once
// A map from keys (request keys, dialogs) to the record that owns them, which
// also knows each owner's keys: dropping every key of one record reads that
// record's few keys instead of walking the whole map.

#include <cstddef>
#include <map>
#include <set>
#include <vector>

namespace brenvo::agent {

template <typename Key, typename Owner>
class KeyOwners {
    using Map = std::map<Key, Owner>;

public:
    using const_iterator = typename Map::const_iterator;

    const_iterator find(const Key& key) const { return by_key_.find(key); }
    const_iterator begin() const noexcept { return by_key_.begin(); }
    const_iterator end() const noexcept { return by_key_.end(); }
    std::size_t size() const noexcept { return by_key_.size(); }
    std::size_t count(const Key& key) const { return by_key_.count(key); }
    bool empty() const noexcept { return by_key_.empty(); }

    // Adds the key, or gives it to `owner` when another record held it.
    void insert_or_assign(const Key& key, const Owner& owner) {
        const auto [it, added] = by_key_.try_emplace(key, owner);
        if (!added) {
            if (it->second == owner) return;
            unlink(it->second, key);
            it->second = owner;
        }
        by_owner_[owner].insert(key);
    }
    // Adds the key only when no record holds it.
    bool emplace(const Key& key, const Owner& owner) {
        if (!by_key_.try_emplace(key, owner).second) return false;
        by_owner_[owner].insert(key);
        return true;
    }
    bool erase(const Key& key) {
        const auto it = by_key_.find(key);
        if (it == by_key_.end()) return false;
        unlink(it->second, key);
        by_key_.erase(it);
        return true;
    }
    // Drops every key `owner` holds.
    void erase_owner(const Owner& owner) {
        const auto keys = by_owner_.find(owner);
        if (keys == by_owner_.end()) return;
        for (const Key& key : keys->second) by_key_.erase(key);
        by_owner_.erase(keys);
    }
    // The keys `owner` holds, in key order.
    std::vector<Key> keys_of(const Owner& owner) const {
        const auto keys = by_owner_.find(owner);
        if (keys == by_owner_.end()) return {};
        return {keys->second.begin(), keys->second.end()};
    }
    // How many records hold a key.
    std::size_t owners() const noexcept { return by_owner_.size(); }

private:
    void unlink(const Owner& owner, const Key& key) {
        const auto keys = by_owner_.find(owner);
        if (keys == by_owner_.end()) return;
        keys->second.erase(key);
        if (keys->second.empty()) by_owner_.erase(keys);
    }

    Map by_key_;
    std::map<Owner, std::set<Key>> by_owner_;
};

}  // namespace brenvo::agent
