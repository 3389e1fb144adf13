#pragma once
// A first-in, first-out queue on one growable ring buffer.
//
// It stands in for std::deque in the per-stack and per-call queues: an empty
// Fifo owns no memory (libstdc++'s deque allocates its map and a node even
// empty, and again for the moved-from side of a move), a move only hands the
// buffer over, and a drained queue keeps a small buffer for the next burst.
//
// Unlike std::deque, a push may move every element to a bigger buffer: no
// reference, pointer or iterator to an element survives a push or an insert.
// A pop_front or pop_back leaves the references to the other elements valid;
// an erase, the ones before the erased range.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace brenvo {

template <typename T>
class Fifo {
    template <bool Const>
    class Iter;

public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    Fifo() noexcept = default;
    Fifo(std::initializer_list<T> items) {
        reserve(items.size());
        for (const T& item : items) push_back(item);
    }
    Fifo(const Fifo& other) {
        reserve(other.size_);
        for (const T& item : other) push_back(item);
    }
    Fifo(Fifo&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)),
          capacity_(std::exchange(other.capacity_, 0)),
          head_(std::exchange(other.head_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    Fifo& operator=(const Fifo& other) {
        if (this != &other) {
            Fifo copy(other);
            swap(copy);
        }
        return *this;
    }
    Fifo& operator=(Fifo&& other) noexcept {
        if (this != &other) {
            release();
            slots_ = std::exchange(other.slots_, nullptr);
            capacity_ = std::exchange(other.capacity_, 0);
            head_ = std::exchange(other.head_, 0);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~Fifo() { release(); }

    void swap(Fifo& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }
    friend void swap(Fifo& a, Fifo& b) noexcept { a.swap(b); }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }

    T& operator[](std::size_t i) noexcept { return slots_[slot(i)]; }
    const T& operator[](std::size_t i) const noexcept { return slots_[slot(i)]; }
    T& at(std::size_t i) {
        if (i >= size_) throw std::out_of_range("Fifo::at");
        return (*this)[i];
    }
    const T& at(std::size_t i) const {
        if (i >= size_) throw std::out_of_range("Fifo::at");
        return (*this)[i];
    }
    T& front() noexcept { return slots_[head_]; }
    const T& front() const noexcept { return slots_[head_]; }
    T& back() noexcept { return (*this)[size_ - 1]; }
    const T& back() const noexcept { return (*this)[size_ - 1]; }

    iterator begin() noexcept { return iterator(this, 0); }
    iterator end() noexcept { return iterator(this, size_); }
    const_iterator begin() const noexcept { return const_iterator(this, 0); }
    const_iterator end() const noexcept { return const_iterator(this, size_); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }

    void push_back(const T& item) { emplace_back(item); }
    void push_back(T&& item) { emplace_back(std::move(item)); }
    // The new element is made before any existing one moves, so `args` may
    // name an element of this queue.
    template <typename... Args>
    T& emplace_back(Args&&... args) {
        if (size_ == capacity_) return grow_and_emplace(std::forward<Args>(args)...);
        T* at_end = slots_ + slot(size_);
        std::construct_at(at_end, std::forward<Args>(args)...);
        ++size_;
        return *at_end;
    }
    void push_front(const T& item) { emplace_front(item); }
    void push_front(T&& item) { emplace_front(std::move(item)); }
    template <typename... Args>
    T& emplace_front(Args&&... args) {
        if (size_ == capacity_) {
            // Grown at the back, then turned: rare, for the queues that put one back at the front.
            emplace_back(std::forward<Args>(args)...);
            turn_in(0, size_ - 1);
            return front();
        }
        const std::size_t at_front = (head_ + capacity_ - 1) & (capacity_ - 1);
        std::construct_at(slots_ + at_front, std::forward<Args>(args)...);
        head_ = at_front;
        ++size_;
        return front();
    }
    void pop_front() noexcept {
        std::destroy_at(slots_ + head_);
        head_ = (head_ + 1) & (capacity_ - 1);
        if (--size_ == 0) drained();
    }
    void pop_back() noexcept {
        std::destroy_at(slots_ + slot(size_ - 1));
        if (--size_ == 0) drained();
    }
    // Destroys every element; the buffer stays as after a drain.
    void clear() noexcept {
        destroy_all();
        drained();
    }
    // Room for `n` elements without another allocation.
    void reserve(std::size_t n) {
        if (n > capacity_) relocate(round_up(n));
    }

    // Moves the later elements up one place; the iterator names the element after the erased one.
    iterator erase(const_iterator position) { return erase(position, position + 1); }
    iterator erase(const_iterator first, const_iterator last) {
        const std::size_t from = first.index_;
        const std::size_t count = last.index_ - first.index_;
        if (count == 0) return iterator(this, from);
        for (std::size_t i = from; i + count < size_; ++i) (*this)[i] = std::move((*this)[i + count]);
        for (std::size_t i = 0; i < count; ++i) pop_back();
        return iterator(this, from);
    }
    // Puts `item` before `position`, moving the later elements back one place.
    iterator insert(const_iterator position, T item) {
        const std::size_t at_index = position.index_;
        emplace_back(std::move(item));
        turn_in(at_index, size_ - 1);
        return iterator(this, at_index);
    }

    // Puts copies of [first, last), which must not be this queue's, before `position`, in their order.
    template <std::input_iterator It>
    iterator insert(const_iterator position, It first, It last) {
        const std::size_t at_index = position.index_;
        const std::size_t old_size = size_;
        for (; first != last; ++first) emplace_back(*first);
        turn_in(at_index, old_size);
        return iterator(this, at_index);
    }

    friend bool operator==(const Fifo& a, const Fifo& b) {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    // Turns [at, size) so the elements from `added` on come first, by three reversals made of moves.
    // Swapping through std::swap would do as well, but a swap of a many-alternative variant expands
    // into one function per pair of alternatives, enough to overflow a COFF object's string table.
    void turn_in(std::size_t at, std::size_t added) {
        reverse_by_moves(at, added);
        reverse_by_moves(added, size_);
        reverse_by_moves(at, size_);
    }
    void reverse_by_moves(std::size_t from, std::size_t to) {
        while (from + 1 < to) {
            --to;
            T held = std::move((*this)[from]);
            (*this)[from] = std::move((*this)[to]);
            (*this)[to] = std::move(held);
            ++from;
        }
    }
    template <bool Const>
    class Iter {
        using Owner = std::conditional_t<Const, const Fifo, Fifo>;

    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const T*, T*>;
        using reference = std::conditional_t<Const, const T&, T&>;

        Iter() noexcept = default;
        // An iterator converts to a const_iterator, not the other way round.
        template <bool C = Const, typename = std::enable_if_t<C>>
        Iter(const Iter<false>& other) noexcept : owner_(other.owner_), index_(other.index_) {}

        reference operator*() const noexcept { return (*owner_)[index_]; }
        pointer operator->() const noexcept { return &(*owner_)[index_]; }
        reference operator[](difference_type n) const noexcept {
            return (*owner_)[static_cast<std::size_t>(static_cast<difference_type>(index_) + n)];
        }
        Iter& operator++() noexcept {
            ++index_;
            return *this;
        }
        Iter operator++(int) noexcept {
            Iter was = *this;
            ++index_;
            return was;
        }
        Iter& operator--() noexcept {
            --index_;
            return *this;
        }
        Iter operator--(int) noexcept {
            Iter was = *this;
            --index_;
            return was;
        }
        Iter& operator+=(difference_type n) noexcept {
            index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
            return *this;
        }
        Iter& operator-=(difference_type n) noexcept { return *this += -n; }
        friend Iter operator+(Iter it, difference_type n) noexcept { return it += n; }
        friend Iter operator+(difference_type n, Iter it) noexcept { return it += n; }
        friend Iter operator-(Iter it, difference_type n) noexcept { return it -= n; }
        friend difference_type operator-(const Iter& a, const Iter& b) noexcept {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const Iter& a, const Iter& b) noexcept { return a.index_ == b.index_; }
        friend auto operator<=>(const Iter& a, const Iter& b) noexcept { return a.index_ <=> b.index_; }

    private:
        friend class Fifo;
        friend class Iter<!Const>;
        Iter(Owner* owner, std::size_t index) noexcept : owner_(owner), index_(index) {}

        Owner* owner_ = nullptr;
        std::size_t index_ = 0;
    };

    static constexpr std::size_t kFirstCapacity = 4;
    // A drained queue keeps a buffer this small for its next burst; a bigger
    // one, left by a rare peak, goes back rather than stay with an idle stack.
    static constexpr std::size_t kKeptBytes = 4096;

    void destroy_all() noexcept {
        for (std::size_t i = 0; i < size_; ++i) std::destroy_at(slots_ + slot(i));
        size_ = 0;
    }
    void drained() noexcept {
        head_ = 0;
        if (capacity_ * sizeof(T) > kKeptBytes) release();
    }

    static std::size_t round_up(std::size_t n) {
        std::size_t c = kFirstCapacity;
        while (c < n) c *= 2;
        return c;
    }
    std::size_t slot(std::size_t i) const noexcept { return (head_ + i) & (capacity_ - 1); }

    // Moves the elements, in order, to a buffer of `capacity` slots starting at slot 0.
    void relocate(std::size_t capacity) {
        std::allocator<T> alloc;
        T* fresh = alloc.allocate(capacity);
        try {
            move_elements(fresh);
        } catch (...) {
            alloc.deallocate(fresh, capacity);
            throw;
        }
        adopt(fresh, capacity);
    }
    template <typename... Args>
    T& grow_and_emplace(Args&&... args) {
        std::allocator<T> alloc;
        const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
        T* fresh = alloc.allocate(capacity);
        T* made = fresh + size_;
        try {
            std::construct_at(made, std::forward<Args>(args)...);
        } catch (...) {
            alloc.deallocate(fresh, capacity);
            throw;
        }
        try {
            move_elements(fresh);
        } catch (...) {
            std::destroy_at(made);
            alloc.deallocate(fresh, capacity);
            throw;
        }
        adopt(fresh, capacity);
        ++size_;
        return *made;
    }
    // Copies when a move could throw and a copy exists, so that a failure leaves this queue as it was.
    void move_elements(T* fresh) {
        std::size_t moved = 0;
        try {
            for (; moved < size_; ++moved) std::construct_at(fresh + moved, std::move_if_noexcept((*this)[moved]));
        } catch (...) {
            std::destroy(fresh, fresh + moved);
            throw;
        }
    }
    // Takes `fresh`, which holds the elements from slot 0, in place of the buffer.
    void adopt(T* fresh, std::size_t capacity) noexcept {
        const std::size_t count = size_;
        release();
        slots_ = fresh;
        capacity_ = capacity;
        size_ = count;
    }
    // Destroys every element and gives the buffer back.
    void release() noexcept {
        destroy_all();
        head_ = 0;
        if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
        slots_ = nullptr;
        capacity_ = 0;
    }

    T* slots_ = nullptr;
    std::size_t capacity_ = 0;  // zero or a power of two
    std::size_t head_ = 0;      // the slot of the front element
    std::size_t size_ = 0;
};

// Erases every element for which `pred` holds, keeping the others in order; the count erased.
template <typename T, typename Pred>
std::size_t erase_if(Fifo<T>& fifo, Pred pred) {
    const auto kept = std::remove_if(fifo.begin(), fifo.end(), pred);
    const auto erased = static_cast<std::size_t>(fifo.end() - kept);
    fifo.erase(kept, fifo.end());
    return erased;
}

// Erases every element equal to `value`, keeping the others in order; the count erased.
template <typename T, typename U>
std::size_t erase(Fifo<T>& fifo, const U& value) {
    return brenvo::erase_if(fifo, [&value](const T& item) { return item == value; });
}

}  // namespace brenvo
