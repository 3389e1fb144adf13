#pragma once
// Handles: the 64-bit names the application holds for library objects, the
// process's 256 stack tags, the per-stack handle tables and the process-wide
// registries of stacks, call media and local conferences.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

template <class T>
class HandleRegistry {
public:
    explicit HandleRegistry(HandleKind kind, std::uint32_t slot_limit = kIndexLimit)
        : kind_(kind), slot_limit_(slot_limit) {}
    HandleRegistry(const HandleRegistry&) = delete;
    HandleRegistry& operator=(const HandleRegistry&) = delete;

    HandleKind kind() const noexcept { return kind_; }

    // A handle for a new entry holding `object`, carrying `tag` (the tag of the
    // stack the object belongs to); none when the registry is full (status 7).
    std::optional<BrenvoHandle> insert(std::shared_ptr<T> object, std::uint8_t tag) {
        std::shared_ptr<T> left_over;  // released after unlocking
        std::optional<BrenvoHandle> handle;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!free_.empty()) {
                const std::uint32_t index = free_.back();
                free_.pop_back();
                if (index < slots_.size() && index < slot_limit_ && slots_[index].generation < kGenerationLimit) {
                    Slot& slot = slots_[index];
                    left_over = std::exchange(slot.object, std::move(object));
                    slot.tag = tag;
                    handle = encode(slot.generation, kind_, tag, index);
                }
            } else if (slots_.size() < slot_limit_) {
                const auto index = static_cast<std::uint32_t>(slots_.size());
                slots_.push_back(Slot{std::move(object), 1, tag});
                handle = encode(1, kind_, tag, index);
            }
        }
        return handle;
    }

    // One more reference to the object the handle names.
    Result<std::shared_ptr<T>, HandleError> lookup(BrenvoHandle handle) const {
        return with_live_slot(handle, [](const Slot& slot) { return slot.object; });
    }

    // `read(object)` under the registry's lock, for a caller that wants a few of
    // the object's members rather than a reference to it: the same checks as
    // lookup, without the reference count going up and down.
    template <class Read>
    auto visit(BrenvoHandle handle, Read&& read) const
        -> Result<decltype(read(std::declval<const T&>())), HandleError> {
        return with_live_slot(handle, [&](const Slot& slot) { return read(*slot.object); });
    }
    // Takes the object out; its handle is stale from then on. The caller drops
    // the returned reference, outside any lock of its own.
    Result<std::shared_ptr<T>, HandleError> remove(BrenvoHandle handle) {
        const HandleFields f = decode_fields(handle);
        if (auto early = precheck(f)) {
            return fail(*early);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        if (auto e = check_slot(f)) {
            return fail(*e);
        }
        Slot& slot = slots_[f.index];
        std::shared_ptr<T> taken = std::move(slot.object);
        slot.object.reset();
        if (!taken) {
            return fail(HandleError{HandleFailure::Gone});
        }
        if (f.generation < kLastGeneration) {
            slot.generation = f.generation + 1;
            free_.push_back(f.index);
        }  // else the slot is retired for the life of the process
        return taken;
    }

    // Every live object with its handle, in slot order (for sweeps by the owner).
    std::vector<std::pair<BrenvoHandle, std::shared_ptr<T>>> snapshot() const {
        std::vector<std::pair<BrenvoHandle, std::shared_ptr<T>>> out;
        std::lock_guard<std::mutex> guard(mutex_);
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].object) {
                out.emplace_back(encode(slots_[i].generation, kind_, slots_[i].tag, static_cast<std::uint32_t>(i)),
                                 slots_[i].object);
            }
        }
        return out;
    }

private:
    struct Slot {
        std::shared_ptr<T> object;
        std::uint32_t generation;
        std::uint8_t tag;
    };

    // Steps decided from the handle alone, before the lock.
    std::optional<HandleError> precheck(const HandleFields& f) const {
        if (f.generation == 0 || f.kind >= kKindCount) {
            return HandleError{HandleFailure::NotOurs};
        }
        if (f.kind != static_cast<std::uint8_t>(kind_)) {
            return HandleError{HandleFailure::WrongKind, static_cast<HandleKind>(f.kind)};
        }
        return std::nullopt;
    }

    // `use(slot)` under the lock, once the handle names a slot whose object is still there.
    template <class Use>
    auto with_live_slot(BrenvoHandle handle, Use&& use) const
        -> Result<decltype(use(std::declval<const Slot&>())), HandleError> {
        const HandleFields f = decode_fields(handle);
        if (auto early = precheck(f)) {
            return fail(*early);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        if (auto e = check_slot(f)) {
            return fail(*e);
        }
        const Slot& slot = slots_[f.index];
        if (!slot.object) {
            return fail(HandleError{HandleFailure::Gone});
        }
        return use(slot);
    }

    std::optional<HandleError> check_slot(const HandleFields& f) const {
        if (f.index >= slots_.size()) {
            return HandleError{HandleFailure::NotOurs};
        }
        const Slot& slot = slots_[f.index];
        if (slot.generation != f.generation) {
            return HandleError{HandleFailure::Gone};
        }
        if (slot.tag != f.tag) {
            return HandleError{HandleFailure::NotOurs};
        }
        return std::nullopt;
    }

    HandleKind kind_;
    std::uint32_t slot_limit_;
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
};

HandleRegistry<ffi::StackCore>& stack_registry();
HandleRegistry<ffi::CallMediaEntry>& call_media_registry();
HandleRegistry<ffi::LocalConferenceEntry>& local_conference_registry();

// The stack's entry in the stack registry, under its tag; status 7 when full.
Result<BrenvoHandle, ffi::ApiError> insert_stack(std::shared_ptr<ffi::StackCore> stack, std::uint8_t tag);
// Steps 2 and 3 of a stack-bound export: the frame check, then the lookup.
Result<std::shared_ptr<ffi::StackCore>, ffi::ApiError> lookup_stack(BrenvoHandle handle);
// The lookup without the frame check (the audio exports).
Result<std::shared_ptr<ffi::StackCore>, ffi::ApiError> lookup_audio_stack(BrenvoHandle handle);
Result<std::shared_ptr<ffi::StackCore>, ffi::ApiError> remove_stack(BrenvoHandle handle);

}  // namespace brenvo::handle
