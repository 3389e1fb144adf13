#pragma once
// The endpoint's slot tables: records addressed by (index, generation) handles
// that go stale when their slot is reused. A free list hands out vacated slots
// first; a slot whose generation reached its maximum is retired for good.
// A bit per slot marks the occupied ones, so a walk costs the live records
// and a word per 64 slots, not every slot the table ever grew to. A table
// asked to keep them lists the slots reached by every way to a record that
// could change it (insert, remove, a non-const resolve or walk), so that a
// reader can refresh what it keeps per record for those slots only.

#include <bit>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace brenvo::endpoint {

struct SlotHandle {
    std::uint32_t index = 0;
    std::uint32_t generation = 0;
    friend constexpr auto operator<=>(const SlotHandle&, const SlotHandle&) = default;
};

template <class Record>
class SlotTable {
public:
    SlotHandle insert(Record record) {
        ++live_;
        while (!free_.empty()) {
            const std::uint32_t index = free_.back();
            free_.pop_back();
            if (index < slots_.size()) {
                Slot& slot = slots_[index];
                slot.record.emplace(std::move(record));
                mark(index, true);
                touch(index);
                return {index, slot.generation};
            }
        }
        const std::size_t position = slots_.size();
        slots_.push_back(Slot{0, std::move(record), false});
        if (used_.size() * 64 < slots_.size()) used_.push_back(0);
        mark(position, true);
        touch(position);
        constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
        return {static_cast<std::uint32_t>(position < kMax ? position : kMax), 0};
    }

    Record* resolve(SlotHandle h) {
        Record* r = find(h);
        if (r) touch(h.index);
        return r;
    }
    const Record* resolve(SlotHandle h) const noexcept { return const_cast<SlotTable*>(this)->find(h); }

    // Vacates the slot and returns its record; none for a handle that does not resolve.
    std::optional<Record> remove(SlotHandle h) {
        if (find(h) == nullptr) return std::nullopt;
        Slot& slot = slots_[h.index];
        std::optional<Record> out = std::move(slot.record);
        slot.record.reset();
        mark(h.index, false);
        touch(h.index);
        --live_;
        if (slot.generation != std::numeric_limits<std::uint32_t>::max()) {
            ++slot.generation;
            free_.push_back(h.index);
        }
        return out;
    }

    std::uint64_t live() const noexcept { return live_; }
    std::size_t size() const noexcept { return slots_.size(); }

    // Occupied slots in index order: f(handle, record). `f` may insert or
    // remove records: each slot is looked at when the walk reaches it.
    template <class F>
    void for_each(F&& f) {
        walk([&](std::size_t i) {
            touch(i);
            f(SlotHandle{static_cast<std::uint32_t>(i), slots_[i].generation}, *slots_[i].record);
        });
    }
    template <class F>
    void for_each(F&& f) const {
        walk([&](std::size_t i) { f(SlotHandle{static_cast<std::uint32_t>(i), slots_[i].generation}, *slots_[i].record); });
    }

    // From now on, list the slots reached by the ways that count as a change.
    void keep_touched() { keep_touched_ = true; }
    // The slots listed since the last call, each once and in the order first
    // reached: f(handle, record or null when the slot is empty now). The
    // list is a reader's bookkeeping, not part of the records, so a const
    // table hands it out too.
    template <class F>
    void take_touched(F&& f) const {
        for (const std::uint32_t i : touched_) {
            const Slot& slot = slots_[i];
            slot.touched = false;
            f(SlotHandle{i, slot.generation}, slot.record ? &*slot.record : nullptr);
        }
        touched_.clear();
    }

    // For tests of the retirement rule: start a fresh slot at `generation`.
    void set_generation_for_test(std::uint32_t index, std::uint32_t generation) { slots_.at(index).generation = generation; }

private:
    Record* find(SlotHandle h) noexcept {
        if (h.index >= slots_.size()) return nullptr;
        Slot& slot = slots_[h.index];
        return slot.generation == h.generation && slot.record ? &*slot.record : nullptr;
    }

    void touch(std::size_t index) {
        if (!keep_touched_ || slots_[index].touched) return;
        slots_[index].touched = true;
        touched_.push_back(static_cast<std::uint32_t>(index));
    }

    void mark(std::size_t index, bool occupied) noexcept {
        const std::uint64_t bit = std::uint64_t{1} << (index % 64);
        if (occupied) {
            used_[index / 64] |= bit;
        } else {
            used_[index / 64] &= ~bit;
        }
    }

    // Calls visit(i) for each occupied slot i in index order, reading the
    // marks again after every visit.
    template <class Visit>
    void walk(Visit&& visit) const {
        for (std::size_t w = 0; w < used_.size(); ++w) {
            std::uint64_t bits = used_[w];
            while (bits != 0) {
                const int b = std::countr_zero(bits);
                const std::size_t i = w * 64 + static_cast<std::size_t>(b);
                if (i < slots_.size() && slots_[i].record) visit(i);
                // The marks above b, as they are now.
                bits = used_[w] & ~((std::uint64_t{2} << b) - 1);
            }
        }
    }

    struct Slot {
        std::uint32_t generation = 0;
        std::optional<Record> record;
        mutable bool touched = false;  // listed in touched_
    };
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::vector<std::uint64_t> used_;  // bit i: slot i holds a record
    std::uint64_t live_ = 0;
    bool keep_touched_ = false;
    mutable std::vector<std::uint32_t> touched_;
};

}  // namespace brenvo::endpoint
