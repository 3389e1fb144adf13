#pragma once
// An ordered map that notes every reach for change: each non-const access
// (find, at, [], begin, emplace, erase …) moves its revision on, whether or
// not the caller then changes anything, and notes what it reached: the key
// for a reach for one record, every record for a reach for the whole map
// (begin, lower_bound, clear …). Reading through a const reference notes
// nothing.
//
// A layer that derives state from the map either remembers the revision it
// last worked from and, while it is unchanged, knows in constant time that
// nothing it read can have changed; or it becomes a reader (`watch`) and asks
// `take_changes` for the keys reached since it last asked, so that it works
// again from those records only. A record may be changed through the reference
// or iterator a reach handed out until the reader next asks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

namespace brenvo::agent {

template <typename Key, typename Value>
class WatchedMap : public std::map<Key, Value> {
    using Base = std::map<Key, Value>;

public:
    using typename Base::const_iterator;
    using typename Base::iterator;
    using typename Base::key_type;
    using typename Base::size_type;
    using typename Base::value_type;
    using Reader = std::size_t;

    // Past this many notes more than the map has records, the notes give way
    // to one note of every record, so that a reader that stopped asking costs
    // no more than a walk.
    static constexpr std::size_t kSpareNotes = 64;

    WatchedMap() = default;

    std::uint64_t revision() const noexcept { return revision_; }

    // A new reader, which has seen every change made so far.
    Reader watch() {
        seen_.push_back(revision_);
        return seen_.size() - 1;
    }
    // Appends to `out` the keys reached for change since `reader` last asked
    // (in the order reached, with repeats, erased keys among them) and answers
    // true; or answers false, appending nothing, when every record may have
    // changed. Either way the reader has then seen every change so far.
    bool take_changes(Reader reader, std::vector<Key>& out) const {
        std::uint64_t& seen = seen_[reader];
        if (seen == revision_) return true;  // the common case of a poll
        const bool by_key = seen >= every_;
        if (by_key) {
            out.insert(out.end(), log_.begin() + static_cast<std::ptrdiff_t>(seen - base_), log_.end());
        }
        seen = revision_;
        forget_read();
        return by_key;
    }

    iterator begin() noexcept { return every().Base::begin(); }
    const_iterator begin() const noexcept { return Base::begin(); }
    iterator end() noexcept { return Base::end(); }
    const_iterator end() const noexcept { return Base::end(); }
    auto rbegin() noexcept { return every().Base::rbegin(); }
    auto rbegin() const noexcept { return Base::rbegin(); }
    auto rend() noexcept { return Base::rend(); }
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
    std::pair<iterator, bool> insert(const value_type& v) { return note(v.first).Base::insert(v); }
    std::pair<iterator, bool> insert(value_type&& v) { return note(v.first).Base::insert(std::move(v)); }
    // Ranges and hinted forms.
    template <typename... Args>
    auto insert(Args&&... args) {
        return every().Base::insert(std::forward<Args>(args)...);
    }
    void insert(std::initializer_list<value_type> list) { every().Base::insert(list); }
    size_type erase(const Key& key) { return note(key).Base::erase(key); }
    iterator erase(iterator it) { return note(it->first).Base::erase(it); }
    iterator erase(const_iterator it) { return note(it->first).Base::erase(it); }
    void clear() noexcept { every().Base::clear(); }

    // Reaches the notes would not see.
    template <typename... Args>
    void emplace_hint(Args&&...) = delete;
    template <typename... Args>
    void extract(Args&&...) = delete;
    template <typename... Args>
    void merge(Args&&...) = delete;
    void swap(WatchedMap&) = delete;

private:
    WatchedMap& note(const Key& key) {
        ++revision_;
        if (seen_.empty()) {
            base_ = revision_;
        } else if (log_.size() >= Base::size() + kSpareNotes) {
            every_ = revision_;
            base_ = revision_;
            log_.clear();
        } else {
            log_.push_back(key);
        }
        return *this;
    }
    WatchedMap& every() noexcept {
        ++revision_;
        every_ = revision_;
        base_ = revision_;
        log_.clear();
        return *this;
    }
    // Drops the notes every reader has taken. A reader from before the last
    // note of every record will be told of every record and needs none.
    void forget_read() const {
        std::uint64_t oldest = revision_;
        for (const std::uint64_t seen : seen_) {
            if (seen >= every_) oldest = std::min(oldest, seen);
        }
        if (oldest == revision_) {
            log_.clear();
            base_ = revision_;
        } else if (oldest - base_ > log_.size() / 2) {
            log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(oldest - base_));
            base_ = oldest;
        }
    }

    // log_[i] is the key the reach after revision base_ + i noted; base_ + log_.size() == revision_,
    // and every reader that has seen the last note of every record has seen base_.
    std::uint64_t revision_ = 0;
    std::uint64_t every_ = 0;  // the last reach for every record
    mutable std::uint64_t base_ = 0;
    mutable std::vector<Key> log_;
    mutable std::vector<std::uint64_t> seen_;  // per reader, the revision it has seen up to
};

}  // namespace brenvo::agent
