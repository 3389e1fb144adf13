#pragma once
// An ordered map that counts every reach for change: each non-const access
// (find, at, [], begin, emplace, erase …) moves its revision on, whether or
// not the caller then changes anything. A layer that derives state from the
// map's records remembers the revision it last worked from and, while it is
// unchanged, knows in constant time that nothing it read can have changed.
// Reading through a const reference leaves the revision alone.

#include <cstdint>
#include <map>
#include <utility>

namespace brenvo::agent {

template <typename Key, typename Value>
class WatchedMap : public std::map<Key, Value> {
    using Base = std::map<Key, Value>;

public:
    using typename Base::const_iterator;
    using typename Base::iterator;
    using typename Base::key_type;
    using typename Base::size_type;

    WatchedMap() = default;

    std::uint64_t revision() const noexcept { return revision_; }

    iterator begin() noexcept { return touch().Base::begin(); }
    const_iterator begin() const noexcept { return Base::begin(); }
    iterator end() noexcept { return Base::end(); }
    const_iterator end() const noexcept { return Base::end(); }
    auto rbegin() noexcept { return touch().Base::rbegin(); }
    auto rbegin() const noexcept { return Base::rbegin(); }
    auto rend() noexcept { return Base::rend(); }
    auto rend() const noexcept { return Base::rend(); }

    iterator find(const Key& key) { return touch().Base::find(key); }
    const_iterator find(const Key& key) const { return Base::find(key); }
    iterator lower_bound(const Key& key) { return touch().Base::lower_bound(key); }
    const_iterator lower_bound(const Key& key) const { return Base::lower_bound(key); }
    iterator upper_bound(const Key& key) { return touch().Base::upper_bound(key); }
    const_iterator upper_bound(const Key& key) const { return Base::upper_bound(key); }
    Value& at(const Key& key) { return touch().Base::at(key); }
    const Value& at(const Key& key) const { return Base::at(key); }
    Value& operator[](const Key& key) { return touch().Base::operator[](key); }

    template <typename... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        return touch().Base::emplace(std::forward<Args>(args)...);
    }
    template <typename... Args>
    std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
        return touch().Base::try_emplace(key, std::forward<Args>(args)...);
    }
    template <typename V>
    std::pair<iterator, bool> insert_or_assign(const Key& key, V&& value) {
        return touch().Base::insert_or_assign(key, std::forward<V>(value));
    }
    template <typename... Args>
    auto insert(Args&&... args) {
        return touch().Base::insert(std::forward<Args>(args)...);
    }
    size_type erase(const Key& key) { return touch().Base::erase(key); }
    iterator erase(iterator it) { return touch().Base::erase(it); }
    iterator erase(const_iterator it) { return touch().Base::erase(it); }
    void clear() noexcept { touch().Base::clear(); }

private:
    WatchedMap& touch() noexcept {
        ++revision_;
        return *this;
    }

    std::uint64_t revision_ = 0;
};

}  // namespace brenvo::agent
