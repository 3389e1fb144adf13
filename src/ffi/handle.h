#pragma once
// Handles: the 64-bit names the application holds for library objects, the
// process's 256 stack tags, the per-stack handle tables and the process-wide
// registries of stacks, call media and local conferences.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#if defined(BRENVO_HELGRIND_ANNOTATIONS)
#include <valgrind/helgrind.h>
// The registry hands slots between threads by atomic operations on their word,
// an order helgrind cannot see: tell it.
#define BRENVO_SLOT_HANDED_OVER(word) ANNOTATE_HAPPENS_BEFORE(word)
#define BRENVO_SLOT_TAKEN_OVER(word) ANNOTATE_HAPPENS_AFTER(word)
#else
#define BRENVO_SLOT_HANDED_OVER(word) ((void)0)
#define BRENVO_SLOT_TAKEN_OVER(word) ((void)0)
#endif

#include "base/result.h"
#include "brenvo.h"
#include "ffi/error.h"

namespace brenvo::ffi {
struct StackCore;
// The objects of the call-media and local-conference registries; defined with
// the media exports.
struct CallMediaEntry;
struct LocalConferenceEntry;
}  // namespace brenvo::ffi

namespace brenvo::handle {

// Bit layout: index 0-23, tag 24-31, kind 32-35, generation 36-63.
inline constexpr std::uint32_t kIndexLimit = 1u << 24;          // slots a table or registry may hold
inline constexpr std::uint32_t kGenerationLimit = 1u << 28;     // generations are below this
inline constexpr std::uint32_t kLastGeneration = kGenerationLimit - 1;  // 268435455
inline constexpr std::uint32_t kTagCount = 256;

enum class HandleKind : std::uint8_t {
    Stack = 0,
    Account = 1,
    Call = 2,
    CallMedia = 3,
    Subscription = 4,
    AnnouncedCall = 5,
    PendingDialog = 6,  // a dialog waiting to be resolved; keyed by two words
    MessageSend = 7,
    LocalConference = 8,
};
inline constexpr std::uint32_t kKindCount = 9;

// The word messages use for a kind ("a call").
std::string_view kind_word(HandleKind kind) noexcept;

struct HandleFields {
    std::uint32_t index;       // 24 bits
    std::uint8_t tag;
    std::uint8_t kind;         // 4 bits; 9 to 15 never occur in our handles
    std::uint32_t generation;  // 28 bits
};

constexpr BrenvoHandle encode(std::uint32_t generation, HandleKind kind, std::uint8_t tag, std::uint32_t index) noexcept {
    return (static_cast<std::uint64_t>(generation) << 36) | (static_cast<std::uint64_t>(kind) << 32) |
           (static_cast<std::uint64_t>(tag) << 24) | (index & (kIndexLimit - 1));
}

constexpr HandleFields decode_fields(BrenvoHandle handle) noexcept {
    return HandleFields{static_cast<std::uint32_t>(handle & 0xFFFFFFu), static_cast<std::uint8_t>(handle >> 24),
                        static_cast<std::uint8_t>((handle >> 32) & 0xFu), static_cast<std::uint32_t>(handle >> 36)};
}

// Why a handle did not name the object asked for.
enum class HandleFailure : std::uint8_t {
    NotOurs,     // status 2
    WrongKind,   // status 2; names the kind the handle carries
    OtherStack,  // status 2
    Gone,        // status 3
};

struct HandleError {
    HandleFailure failure;
    HandleKind found = HandleKind::Stack;  // meaningful for WrongKind only

    bool operator==(const HandleError&) const = default;
};

ffi::ApiError to_api_error(const HandleError& error);

inline constexpr std::string_view kNotOursText = "not a handle from this library";
inline constexpr std::string_view kOtherStackText =
    "the handle was minted by another stack, and a handle names something only on the stack that minted it";
inline constexpr std::string_view kGoneText = "what the handle named is gone";

// Exhaustion texts of the exports that mint (all status 7).
inline constexpr std::string_view kNoRoomForStack = "no room for another stack";
inline constexpr std::string_view kNoRoomForAccount = "no room for another account on this stack";
inline constexpr std::string_view kNoRoomForCall = "no room for another call on this stack";
inline constexpr std::string_view kNoRoomToNameCall = "this stack has no room left to name the call";
inline constexpr std::string_view kNoRoomForMedia = "no room for another media handle";
inline constexpr std::string_view kNoRoomForConference = "no room for another conference";

// Status 7 with one of the texts above.
ffi::ApiError exhausted(std::string_view text);

// ---------------------------------------------------------------------------
// Stack tags

class StackTagTable;

// A stack's hold on its tag, shared by the stack and its handle tables. The tag
// goes back to the table when the last reference is released.
class StackTagLease {
    struct Key {};

public:
    StackTagLease(Key, std::shared_ptr<StackTagTable> table, std::uint8_t tag, std::uint32_t floor);
    StackTagLease(const StackTagLease&) = delete;
    StackTagLease& operator=(const StackTagLease&) = delete;
    ~StackTagLease();

    std::uint8_t tag() const noexcept { return tag_; }
    std::uint32_t floor() const noexcept { return floor_; }
    std::uint32_t highest() const noexcept { return highest_.load(std::memory_order_acquire); }
    // Several tables of one stack mint under one lease without a shared lock.
    void raise_highest(std::uint32_t generation) noexcept;

private:
    friend class StackTagTable;
    std::shared_ptr<StackTagTable> table_;
    std::uint32_t floor_;
    std::atomic<std::uint32_t> highest_;
    std::uint8_t tag_;
};

class StackTagTable : public std::enable_shared_from_this<StackTagTable> {
public:
    enum class TagState : std::uint32_t { Free = 0, Held = 1, Retired = 2 };

    // `first_generation` is every entry's starting `next_generation` (1 for the
    // process's table; tests start near the end of the generation space).
    static std::shared_ptr<StackTagTable> create(std::uint32_t first_generation = 1);

    // The lowest free tag, or status 7.
    Result<std::shared_ptr<StackTagLease>, ffi::ApiError> claim();

    TagState state(std::uint8_t tag) const;
    std::uint32_t next_generation(std::uint8_t tag) const;

    struct Key {};
    StackTagTable(Key, std::uint32_t first_generation);

private:
    friend class StackTagLease;
    void release(std::uint8_t tag, std::uint32_t highest) noexcept;

    struct Entry {
        TagState state = TagState::Free;
        std::uint32_t next_generation = 1;
    };
    mutable std::mutex mutex_;
    std::array<Entry, kTagCount> entries_{};
};

// The process's tag table.
StackTagTable& stack_tags();
Result<std::shared_ptr<StackTagLease>, ffi::ApiError> claim_stack_tag();

// ---------------------------------------------------------------------------
// Per-stack handle tables (accounts, calls, subscriptions, ...). Used only under
// the owning stack's lock.

class HandleTable {
public:
    HandleTable(HandleKind kind, std::shared_ptr<StackTagLease> lease, std::uint32_t slot_limit = kIndexLimit);

    HandleKind kind() const noexcept { return kind_; }
    const StackTagLease& lease() const noexcept { return *lease_; }
    std::size_t slot_count() const noexcept { return slots_.size(); }

    // A new handle for `object` (for the pending-dialog table, the key pair), or
    // none when the table can name nothing more (status 7 for the caller).
    std::optional<BrenvoHandle> mint(std::uint32_t object, std::uint32_t second_key = 0);
    // Whether mint would succeed now: exports reserve the slot this way before
    // their work, so a full table refuses before anything is done.
    bool has_room() const noexcept;
    // The live handle of `object` when there is one, else a new one.
    std::optional<BrenvoHandle> find_or_mint(std::uint32_t object, std::uint32_t second_key = 0);
    // The live handle of `object`, or none; never mints.
    std::optional<BrenvoHandle> find(std::uint32_t object, std::uint32_t second_key = 0) const;

    Result<std::uint32_t, HandleError> decode(BrenvoHandle handle) const;
    Result<std::pair<std::uint32_t, std::uint32_t>, HandleError> decode_keys(BrenvoHandle handle) const;
    Result<std::uint32_t, HandleError> release(BrenvoHandle handle);
    Result<std::pair<std::uint32_t, std::uint32_t>, HandleError> release_keys(BrenvoHandle handle);

private:
    struct Slot {
        std::uint32_t state;  // 1 live, 0 free
        std::uint32_t key;
        std::uint32_t second_key;
        std::uint32_t generation;
    };

    std::optional<BrenvoHandle> fill(std::uint32_t key, std::uint32_t second_key);
    Result<std::uint32_t, HandleError> locate(BrenvoHandle handle) const;  // decoding steps 1 to 4
    BrenvoHandle build(std::uint32_t generation, std::uint32_t index) const noexcept;

    HandleKind kind_;
    std::shared_ptr<StackTagLease> lease_;
    std::uint32_t slot_limit_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
};

// ---------------------------------------------------------------------------
// Process-wide registries: objects other threads reach without their stack.
//
// Reading a registry takes no lock. Each slot has one word holding the
// generation and tag of the handle it answers to, whether its object is live,
// and how many readers hold a pin on it; a reader pins the slot with one
// compare-and-swap and the object stays in its slot until the last pin goes.
// Removal marks the slot dead (new pins are refused at once) and whoever lets
// go of the last pin, the remover or a reader, takes the object out and gives
// the slot back with the next generation. The mutex orders only what changes
// slots: inserting, retiring and the owner's snapshot.

template <class T>
class HandleRegistry {
    struct Slot;

public:
    constexpr explicit HandleRegistry(HandleKind kind, std::uint32_t slot_limit = kIndexLimit)
        : kind_(kind), slot_limit_(slot_limit < kIndexLimit ? slot_limit : kIndexLimit) {}
    HandleRegistry(const HandleRegistry&) = delete;
    HandleRegistry& operator=(const HandleRegistry&) = delete;

    HandleKind kind() const noexcept { return kind_; }

    // A pin on a live slot: the object stays while it is held. Move-only.
    class Pin {
    public:
        Pin() noexcept = default;
        Pin(Pin&& other) noexcept
            : registry_(std::exchange(other.registry_, nullptr)), slot_(other.slot_), index_(other.index_) {}
        Pin& operator=(Pin&& other) noexcept {
            if (this != &other) {
                reset();
                registry_ = std::exchange(other.registry_, nullptr);
                slot_ = other.slot_;
                index_ = other.index_;
            }
            return *this;
        }
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;
        ~Pin() { reset(); }

        explicit operator bool() const noexcept { return registry_ != nullptr; }
        T* get() const noexcept { return registry_ != nullptr ? slot_->object.get() : nullptr; }
        T& operator*() const noexcept { return *slot_->object; }
        T* operator->() const noexcept { return slot_->object.get(); }
        // A counted reference to the pinned object.
        std::shared_ptr<T> share() const { return slot_->object; }

        void reset() noexcept {
            if (registry_ != nullptr) {
                std::exchange(registry_, nullptr)->unpin(*slot_, index_);
            }
        }

    private:
        friend class HandleRegistry;
        Pin(const HandleRegistry* registry, Slot* slot, std::uint32_t index) noexcept
            : registry_(registry), slot_(slot), index_(index) {}

        const HandleRegistry* registry_ = nullptr;
        Slot* slot_ = nullptr;
        std::uint32_t index_ = 0;
    };

    // A handle for a new entry holding `object`, carrying `tag` (the tag of the
    // stack the object belongs to); none when the registry is full (status 7).
    std::optional<BrenvoHandle> insert(std::shared_ptr<T> object, std::uint8_t tag) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::uint32_t index = 0;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else if (used_ < slot_limit_) {
            if (!grow_to(used_ + 1)) {
                return std::nullopt;
            }
            index = used_++;
            // Retiring a slot puts it back here; this keeps that from ever allocating.
            free_.reserve(used_);
        } else {
            return std::nullopt;
        }
        Slot& slot = *slot_at(index);
        // A slot on the free list is dead and unpinned, its generation already
        // the next one; a slot never used starts at 1.
        const std::uint64_t word = slot.word.load(std::memory_order_relaxed);
        const std::uint64_t generation = word == 0 ? 1 : (word >> kGenerationShift);
        slot.object = std::move(object);
        BRENVO_SLOT_HANDED_OVER(&slot.word);
        slot.word.store((generation << kGenerationShift) | (std::uint64_t{tag} << kTagShift) | kLiveBit,
                        std::memory_order_release);
        return encode(static_cast<std::uint32_t>(generation), kind_, tag, index);
    }

    // A pin on the object the handle names.
    Result<Pin, HandleError> pin(BrenvoHandle handle) const {
        Slot* slot = nullptr;
        if (auto e = pin_live_slot(handle, slot)) {
            return fail(*e);
        }
        return Pin(this, slot, decode_fields(handle).index);
    }

    // One more reference to the object the handle names.
    Result<std::shared_ptr<T>, HandleError> lookup(BrenvoHandle handle) const {
        return with_live_slot(handle, [](Slot& slot) { return slot.object; });
    }

    // `read(object)` while the slot is pinned, for a caller that wants a few of
    // the object's members rather than a reference to it: the same checks as
    // lookup, without the reference count going up and down.
    template <class Read>
    auto visit(BrenvoHandle handle, Read&& read) const
        -> Result<decltype(read(std::declval<const T&>())), HandleError> {
        return with_live_slot(handle, [&](Slot& slot) { return read(std::as_const(*slot.object)); });
    }

    // Takes the object out; its handle is stale from then on. The caller drops
    // the returned reference, outside any lock of its own; a reader still
    // holding a pin keeps the object until it lets go.
    Result<std::shared_ptr<T>, HandleError> remove(BrenvoHandle handle) {
        auto taken = with_live_slot(handle, [](Slot& slot) -> std::shared_ptr<T> {
            const std::uint64_t was = slot.word.fetch_and(~kLiveBit, std::memory_order_acq_rel);
            if ((was & kLiveBit) == 0) {
                return nullptr;  // another remove got there first
            }
            return slot.object;
        });
        if (taken && !*taken) {
            return fail(HandleError{HandleFailure::Gone});
        }
        return taken;
    }

    // Every live object with its handle, in slot order (for sweeps by the owner).
    std::vector<std::pair<BrenvoHandle, std::shared_ptr<T>>> snapshot() const {
        std::vector<std::pair<BrenvoHandle, std::shared_ptr<T>>> out;
        std::lock_guard<std::mutex> guard(mutex_);
        for (std::uint32_t i = 0; i < used_; ++i) {
            const Slot& slot = *slot_at(i);
            const std::uint64_t word = slot.word.load(std::memory_order_acquire);
            if ((word & kLiveBit) != 0) {
                out.emplace_back(encode(static_cast<std::uint32_t>(word >> kGenerationShift), kind_,
                                        static_cast<std::uint8_t>(word >> kTagShift), i),
                                 slot.object);
            }
        }
        return out;
    }

    // Pins held on the handle's slot (0 for a handle naming no slot).
    std::uint32_t pins(BrenvoHandle handle) const noexcept {
        const Slot* slot = slot_at(decode_fields(handle).index);
        return slot != nullptr ? static_cast<std::uint32_t>(slot->word.load(std::memory_order_acquire) & kPinMask)
                               : 0;
    }

private:
    // The slot word: pins in bits 0-23, tag 24-31, live bit 32, generation
    // 36-63; tag and generation sit where a handle carries them, so one mask
    // compares both.
    static constexpr std::uint64_t kPinMask = (std::uint64_t{1} << 24) - 1;
    static constexpr unsigned kTagShift = 24;
    static constexpr std::uint64_t kLiveBit = std::uint64_t{1} << 32;
    static constexpr unsigned kGenerationShift = 36;
    static constexpr std::uint64_t kNameMask = ~((std::uint64_t{1} << kGenerationShift) - 1) | (0xFFull << kTagShift);

    struct Slot {
        std::atomic<std::uint64_t> word{0};  // 0: never used
        // Written under the mutex only, while the slot is unpinned and dead.
        std::shared_ptr<T> object;
    };

    // Slots live in chunks that never move, so a reader needs no lock to reach
    // one: chunk c holds kFirstChunk << c slots.
    static constexpr std::uint32_t kFirstChunk = 32;
    static constexpr std::uint32_t kChunkCount = 20;  // 32 * (2^20 - 1) slots: beyond kIndexLimit
    static_assert(std::uint64_t{kFirstChunk} * ((std::uint64_t{1} << kChunkCount) - 1) >= kIndexLimit);

    static std::uint32_t chunk_of(std::uint32_t index) noexcept {
        return static_cast<std::uint32_t>(std::bit_width(index / kFirstChunk + 1) - 1);
    }
    static std::uint32_t chunk_start(std::uint32_t chunk) noexcept { return kFirstChunk * ((1u << chunk) - 1); }

    Slot* slot_at(std::uint32_t index) const noexcept {
        const std::uint32_t c = chunk_of(index);
        if (c >= kChunkCount) {
            return nullptr;
        }
        Slot* chunk = chunks_[c].load(std::memory_order_acquire);
        return chunk != nullptr ? chunk + (index - chunk_start(c)) : nullptr;
    }

    // Under the mutex: chunks enough for `count` slots.
    bool grow_to(std::uint32_t count) {
        const std::uint32_t c = chunk_of(count - 1);
        if (c >= kChunkCount) {
            return false;
        }
        if (!owned_[c]) {
            owned_[c] = std::make_unique<Slot[]>(kFirstChunk << c);
            chunks_[c].store(owned_[c].get(), std::memory_order_release);
        }
        return true;
    }

    // Steps decided from the handle alone.
    std::optional<HandleError> precheck(const HandleFields& f) const {
        if (f.generation == 0 || f.kind >= kKindCount) {
            return HandleError{HandleFailure::NotOurs};
        }
        if (f.kind != static_cast<std::uint8_t>(kind_)) {
            return HandleError{HandleFailure::WrongKind, static_cast<HandleKind>(f.kind)};
        }
        return std::nullopt;
    }

    // The failure of a handle that did not pin its slot, in the order the
    // checks are made: no such slot, another generation, another tag, dead.
    static HandleError refusal(const Slot* slot, std::uint64_t word, BrenvoHandle handle) {
        if (slot == nullptr || word == 0) {
            return HandleError{HandleFailure::NotOurs};
        }
        if ((word >> kGenerationShift) != (handle >> kGenerationShift)) {
            return HandleError{HandleFailure::Gone};
        }
        if (((word ^ handle) & (0xFFull << kTagShift)) != 0) {
            return HandleError{HandleFailure::NotOurs};
        }
        return HandleError{HandleFailure::Gone};
    }

    // One pin more on the handle's slot, once it names a live object there;
    // the refusal otherwise. Serves pin, lookup, visit and remove.
    std::optional<HandleError> pin_live_slot(BrenvoHandle handle, Slot*& out) const {
        const HandleFields f = decode_fields(handle);
        if (auto early = precheck(f)) {
            return early;
        }
        Slot* slot = slot_at(f.index);
        if (slot == nullptr) {
            return HandleError{HandleFailure::NotOurs};
        }
        std::uint64_t word = slot->word.load(std::memory_order_acquire);
        while (true) {
            if (((word ^ handle) & kNameMask) != 0 || (word & kLiveBit) == 0) {
                return refusal(slot, word, handle);
            }
            if ((word & kPinMask) == kPinMask) {
                // Every thread would need millions of pins at once to get here.
                std::this_thread::yield();
                word = slot->word.load(std::memory_order_acquire);
                continue;
            }
            if (slot->word.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                                 std::memory_order_acquire)) {
                BRENVO_SLOT_TAKEN_OVER(&slot->word);
                out = slot;
                return std::nullopt;
            }
        }
    }

    // `use(slot)` while the handle's live slot is pinned.
    template <class Use>
    auto with_live_slot(BrenvoHandle handle, Use&& use) const
        -> Result<decltype(use(std::declval<Slot&>())), HandleError> {
        Slot* slot = nullptr;
        if (auto e = pin_live_slot(handle, slot)) {
            return fail(*e);
        }
        const Pin pinned(this, slot, decode_fields(handle).index);
        return use(*slot);
    }

    void unpin(Slot& slot, std::uint32_t index) const noexcept {
        BRENVO_SLOT_HANDED_OVER(&slot.word);
        const std::uint64_t was = slot.word.fetch_sub(1, std::memory_order_acq_rel);
        if ((was & (kLiveBit | kPinMask)) == 1) {
            BRENVO_SLOT_TAKEN_OVER(&slot.word);
            retire(slot, index, was - 1);  // the last pin of a removed object
        }
    }

    // The object out of a dead, unpinned slot, and the slot back on the free
    // list with the next generation (or retired, its generations used up).
    // Kept out of line, so the unpin every export makes stays a single
    // decrement in its caller.
    [[gnu::noinline, gnu::cold]] void retire(Slot& slot, std::uint32_t index, std::uint64_t word) const noexcept {
        std::shared_ptr<T> dropped;  // released after unlocking
        std::lock_guard<std::mutex> guard(mutex_);
        dropped = std::move(slot.object);
        const std::uint64_t generation = word >> kGenerationShift;
        if (generation < kLastGeneration) {
            slot.word.store(word + (std::uint64_t{1} << kGenerationShift), std::memory_order_release);
            free_.push_back(index);  // reserved by insert: never allocates
        }  // else the slot stays dead for the life of the process
    }

    HandleKind kind_;
    std::uint32_t slot_limit_;
    mutable std::mutex mutex_;
    std::array<std::atomic<Slot*>, kChunkCount> chunks_{};
    std::array<std::unique_ptr<Slot[]>, kChunkCount> owned_{};
    std::uint32_t used_ = 0;                      // slots ever handed out, under the mutex
    mutable std::vector<std::uint32_t> free_;     // under the mutex
};

#if defined(_WIN32)
// winpthreads' std::mutex cannot be built at compile time, so there each
// registry is built on its first use and torn down after whatever was built
// before that use.
inline HandleRegistry<ffi::StackCore>& stack_registry() noexcept {
    static HandleRegistry<ffi::StackCore> registry{HandleKind::Stack};
    return registry;
}
inline HandleRegistry<ffi::CallMediaEntry>& call_media_registry() noexcept {
    static HandleRegistry<ffi::CallMediaEntry> registry{HandleKind::CallMedia};
    return registry;
}
inline HandleRegistry<ffi::LocalConferenceEntry>& local_conference_registry() noexcept {
    static HandleRegistry<ffi::LocalConferenceEntry> registry{HandleKind::LocalConference};
    return registry;
}
#else
namespace detail {
// Built before anything else runs and torn down after everything built at run
// time, so no static object outlives them; reached without a guard check.
inline constinit HandleRegistry<ffi::StackCore> stacks{HandleKind::Stack};
inline constinit HandleRegistry<ffi::CallMediaEntry> call_media{HandleKind::CallMedia};
inline constinit HandleRegistry<ffi::LocalConferenceEntry> local_conferences{HandleKind::LocalConference};
}  // namespace detail

inline HandleRegistry<ffi::StackCore>& stack_registry() noexcept { return detail::stacks; }
inline HandleRegistry<ffi::CallMediaEntry>& call_media_registry() noexcept { return detail::call_media; }
inline HandleRegistry<ffi::LocalConferenceEntry>& local_conference_registry() noexcept {
    return detail::local_conferences;
}
#endif

// The stack's entry in the stack registry, under its tag; status 7 when full.
Result<BrenvoHandle, ffi::ApiError> insert_stack(std::shared_ptr<ffi::StackCore> stack, std::uint8_t tag);
// What the export frame holds on its stack for the whole call, in place of a
// counted reference.
using StackPin = HandleRegistry<ffi::StackCore>::Pin;

// Steps 2 and 3 of a stack-bound export: the frame check, then the lookup.
Result<std::shared_ptr<ffi::StackCore>, ffi::ApiError> lookup_stack(BrenvoHandle handle);
// The lookup without the frame check (the audio exports).
Result<std::shared_ptr<ffi::StackCore>, ffi::ApiError> lookup_audio_stack(BrenvoHandle handle);
Result<std::shared_ptr<ffi::StackCore>, ffi::ApiError> remove_stack(BrenvoHandle handle);

}  // namespace brenvo::handle
