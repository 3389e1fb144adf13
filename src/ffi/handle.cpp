/*
 * Turns failed handle checks into API errors, leases out stack tags, and mints, decodes and
 * releases handles. A stack first claims a tag lease, whose floor is the lowest generation it may
 * use, and its tables share that lease and report to it each generation they hand out. When the
 * last reference to the lease goes, the highest reported generation returns to the tag table, so
 * the tag's next holder starts above it and old handles fail the floor check. The closing
 * functions wrap the process-wide stack registry and translate its failures into statuses.
 */
#include "ffi/handle.h"

#include <fmt/format.h>

#include "ffi/frame.h"
#include "ffi/stack_core.h"

namespace brenvo::handle {

// The article is part of each phrase because to_api_error splices it straight into a sentence. A
// value outside the enumerators falls through to "something".
std::string_view kind_word(HandleKind kind) noexcept {
    switch (kind) {
        case HandleKind::Stack: return "a stack";
        case HandleKind::Account: return "an account";
        case HandleKind::Call: return "a call";
        case HandleKind::CallMedia: return "a call's media";
        case HandleKind::Subscription: return "a subscription";
        case HandleKind::AnnouncedCall: return "an announced call";
        case HandleKind::PendingDialog: return "a dialog waiting to be resolved";
        case HandleKind::MessageSend: return "a message send";
        case HandleKind::LocalConference: return "a local conference";
    }
    return "something";
}

// Gone alone maps to the stale status; the other failures share the invalid-handle status and
// differ in text. An account handle given to a call table reads "this handle names an account, and
// that is not what was asked for here".
ffi::ApiError to_api_error(const HandleError& error) {
    switch (error.failure) {
        case HandleFailure::NotOurs:
            return ffi::ApiError::literal(BRENVO_STATUS_INVALID_HANDLE, kNotOursText);
        case HandleFailure::WrongKind:
            return ffi::ApiError(BRENVO_STATUS_INVALID_HANDLE,
                                 fmt::format("this handle names {}, and that is not what was asked for here",
                                             kind_word(error.found)));
        case HandleFailure::OtherStack:
            return ffi::ApiError::literal(BRENVO_STATUS_INVALID_HANDLE, kOtherStackText);
        case HandleFailure::Gone:
            return ffi::ApiError::literal(BRENVO_STATUS_STALE_HANDLE, kGoneText);
    }
    return ffi::ApiError::literal(BRENVO_STATUS_INVALID_HANDLE, kNotOursText);
}

ffi::ApiError exhausted(std::string_view text) {
    return ffi::ApiError::literal(BRENVO_STATUS_EXHAUSTED, text);
}

// ---------------------------------------------------------------------------
// Stack tags

StackTagLease::StackTagLease(Key, std::shared_ptr<StackTagTable> table, std::uint8_t tag, std::uint32_t floor)
    : table_(std::move(table)), floor_(floor), highest_(floor == 0 ? 0 : floor - 1), tag_(tag) {}

// The lease's own reference to the table keeps it alive for this call, even if the process-wide
// pointer has already been destroyed.
StackTagLease::~StackTagLease() {
    table_->release(tag_, highest_.load(std::memory_order_acquire));
}

void StackTagLease::raise_highest(std::uint32_t generation) noexcept {
    std::uint32_t seen = highest_.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once this thread has stored its value or
    // another has stored one at least as high. With highest at 7, raising to 5 writes nothing.
    while (seen < generation &&
           !highest_.compare_exchange_weak(seen, generation, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
}

StackTagTable::StackTagTable(Key, std::uint32_t first_generation) {
    for (Entry& e : entries_) {
        e.next_generation = first_generation;
    }
}

// The table must be owned by a shared_ptr, because claim hands each lease a reference through
// shared_from_this.
std::shared_ptr<StackTagTable> StackTagTable::create(std::uint32_t first_generation) {
    return std::make_shared<StackTagTable>(Key{}, first_generation);
}

Result<std::shared_ptr<StackTagLease>, ffi::ApiError> StackTagTable::claim() {
    // kTagCount is one past the last valid tag and stands for "none found".
    std::uint32_t tag = kTagCount;
    std::uint32_t floor = 0;
    {
        // The search and the change to Held happen under one lock, so two claims can't take the
        // same entry. Formatting the error and allocating the lease wait until it is released.
        std::lock_guard<std::mutex> guard(mutex_);
        for (std::uint32_t i = 0; i < kTagCount; ++i) {
            if (entries_[i].state == TagState::Free) {
                entries_[i].state = TagState::Held;
                tag = i;
                floor = entries_[i].next_generation;
                break;
            }
        }
    }
    if (tag == kTagCount) {
        return fail(ffi::ApiError(
            BRENVO_STATUS_EXHAUSTED,
            fmt::format("no stack tag is free: a process has {}, and a stack holds one from its creation until it is "
                        "destroyed and no poll is still running on it",
                        kTagCount)));
    }
    return std::make_shared<StackTagLease>(StackTagLease::Key{}, shared_from_this(), static_cast<std::uint8_t>(tag),
                                           floor);
}

void StackTagTable::release(std::uint8_t tag, std::uint32_t highest) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    Entry& e = entries_[tag];
    // A tag whose generations are used up is never handed out again, so no old
    // handle can come to name a new object.
    e.state = highest < kLastGeneration ? TagState::Free : TagState::Retired;
    // A lease starts with its highest at floor - 1, so one that minted nothing leaves the tag's
    // next generation unchanged: floor 5 gives highest 4, and 5 is stored again.
    e.next_generation = highest + 1;
}

StackTagTable::TagState StackTagTable::state(std::uint8_t tag) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_[tag].state;
}

// While the tag is held this still returns the floor given at claim; it moves only on release.
std::uint32_t StackTagTable::next_generation(std::uint8_t tag) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_[tag].next_generation;
}

// Built on the first call, which the language makes safe between threads.
StackTagTable& stack_tags() {
    static const std::shared_ptr<StackTagTable> table = StackTagTable::create();
    return *table;
}

Result<std::shared_ptr<StackTagLease>, ffi::ApiError> claim_stack_tag() {
    return stack_tags().claim();
}

// ---------------------------------------------------------------------------
// Per-stack handle tables

HandleTable::HandleTable(HandleKind kind, std::shared_ptr<StackTagLease> lease, std::uint32_t slot_limit)
    : kind_(kind), lease_(std::move(lease)), slot_limit_(slot_limit < kIndexLimit ? slot_limit : kIndexLimit) {}

// Kind and tag are fixed for the table, so only generation and index tell its handles apart.
// Generation 1, kind Call (2), tag 3 and index 5 give 0x1203000005.
BrenvoHandle HandleTable::build(std::uint32_t generation, std::uint32_t index) const noexcept {
    return encode(generation, kind_, lease_->tag(), index);
}

// Tests the same candidate fill would take: the last free slot if there is one, otherwise a new
// slot at the floor generation. Keep the two sets of conditions in step, or a reservation made
// here could fail later in fill.
bool HandleTable::has_room() const noexcept {
    if (!free_.empty()) {
        const std::uint32_t index = free_.back();
        return index < slots_.size() && index < kIndexLimit && slots_[index].generation < kGenerationLimit;
    }
    return lease_->floor() < kGenerationLimit && slots_.size() < slot_limit_;
}

std::optional<BrenvoHandle> HandleTable::fill(std::uint32_t key, std::uint32_t second_key) {
    if (!free_.empty()) {
        // The most recently released slot is reused first. Its generation was already advanced by
        // release_keys, so the new handle differs from the old one with the same index.
        const std::uint32_t index = free_.back();
        free_.pop_back();  // not put back when unusable
        if (index >= slots_.size() || index >= kIndexLimit || slots_[index].generation >= kGenerationLimit) {
            return std::nullopt;
        }
        Slot& slot = slots_[index];
        lease_->raise_highest(slot.generation);
        slot.state = 1;
        slot.key = key;
        slot.second_key = second_key;
        return build(slot.generation, index);
    }
    const std::uint32_t generation = lease_->floor();
    if (generation >= kGenerationLimit || slots_.size() >= slot_limit_) {
        return std::nullopt;
    }
    // The lease must learn of the generation before the handle exists, otherwise the tag's next
    // holder could start at a generation already in use.
    lease_->raise_highest(generation);
    if (slots_.size() == slots_.capacity()) {
        slots_.reserve(slots_.empty() ? 4 : slots_.size() * 2);
    }
    const auto index = static_cast<std::uint32_t>(slots_.size());
    // New slots all start at the floor; their differing indexes keep the handles distinct.
    slots_.push_back(Slot{1, key, second_key, generation});
    return build(generation, index);
}

std::optional<BrenvoHandle> HandleTable::mint(std::uint32_t object, std::uint32_t second_key) {
    return fill(object, second_key);
}

std::optional<BrenvoHandle> HandleTable::find_or_mint(std::uint32_t object, std::uint32_t second_key) {
    if (auto found = find(object, second_key)) return found;
    // find also returns none for a live slot it cannot encode. This second scan catches that case
    // and refuses, so the object doesn't get a second slot.
    for (const Slot& slot : slots_) {
        if (slot.state == 1 && slot.key == object && slot.second_key == second_key) return std::nullopt;
    }
    return fill(object, second_key);
}

// A linear scan, so its cost grows with the slots ever created, free ones included. mint doesn't
// look for duplicates; if a key pair was minted twice, the lowest index wins.
std::optional<BrenvoHandle> HandleTable::find(std::uint32_t object, std::uint32_t second_key) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const Slot& slot = slots_[i];
        if (slot.state == 1 && slot.key == object && slot.second_key == second_key) {
            if (i >= kIndexLimit || slot.generation >= kGenerationLimit) {
                return std::nullopt;
            }
            return build(slot.generation, static_cast<std::uint32_t>(i));
        }
    }
    return std::nullopt;
}

// Checks everything except whether the slot still belongs to this handle; callers must compare the
// generation and state themselves. The zero handle fails at once, having generation 0.
Result<std::uint32_t, HandleError> HandleTable::locate(BrenvoHandle handle) const {
    const HandleFields f = decode_fields(handle);
    if (f.generation == 0 || f.kind >= kKindCount) {
        return fail(HandleError{HandleFailure::NotOurs});
    }
    if (f.kind != static_cast<std::uint8_t>(kind_)) {
        return fail(HandleError{HandleFailure::WrongKind, static_cast<HandleKind>(f.kind)});
    }
    // A tag can be reused by a later stack. If the earlier one minted up to generation 3, this
    // floor is 4, and a handle with generation 3 is reported as another stack's.
    if (f.tag != lease_->tag() || f.generation < lease_->floor()) {
        return fail(HandleError{HandleFailure::OtherStack});
    }
    if (f.index >= slots_.size()) {
        return fail(HandleError{HandleFailure::NotOurs});
    }
    return f.index;
}

Result<std::pair<std::uint32_t, std::uint32_t>, HandleError> HandleTable::decode_keys(BrenvoHandle handle) const {
    auto index = locate(handle);
    if (!index) {
        return fail(index.error());
    }
    const Slot& slot = slots_[*index];
    // Both tests are needed: a released slot normally has a newer generation, but one released at
    // the last generation keeps it and is recognised only by its state.
    if (slot.generation != decode_fields(handle).generation || slot.state != 1) {
        return fail(HandleError{HandleFailure::Gone});
    }
    return std::pair{slot.key, slot.second_key};
}

Result<std::uint32_t, HandleError> HandleTable::decode(BrenvoHandle handle) const {
    auto keys = decode_keys(handle);
    if (!keys) {
        return fail(keys.error());
    }
    return keys->first;
}

Result<std::pair<std::uint32_t, std::uint32_t>, HandleError> HandleTable::release_keys(BrenvoHandle handle) {
    auto index = locate(handle);
    if (!index) {
        return fail(index.error());
    }
    Slot& slot = slots_[*index];
    if (slot.generation != decode_fields(handle).generation) {
        return fail(HandleError{HandleFailure::Gone});
    }
    // The state is cleared and tested before the index goes on the free list, so a repeated
    // release can't list a slot twice and give two objects the same handle.
    const std::uint32_t was = std::exchange(slot.state, 0u);
    if (was != 1) {
        return fail(HandleError{HandleFailure::Gone});
    }
    // Generation 7 becomes 8 for the next user of the slot. At 268435454 it can still advance
    // once, to the last valid value; at 268435455 the slot is not listed again.
    if (slot.generation <= kLastGeneration - 1) {
        ++slot.generation;
        free_.push_back(*index);
    }  // else the slot stays empty for the life of the stack
    return std::pair{slot.key, slot.second_key};
}

Result<std::uint32_t, HandleError> HandleTable::release(BrenvoHandle handle) {
    auto keys = release_keys(handle);
    if (!keys) {
        return fail(keys.error());
    }
    return keys->first;
}

// ---------------------------------------------------------------------------
// Process-wide registries

Result<BrenvoHandle, ffi::ApiError> insert_stack(std::shared_ptr<ffi::StackCore> stack, std::uint8_t tag) {
    // The reference is moved into the registry call, so when the registry is full it is dropped
    // here and not handed back.
    auto handle = stack_registry().insert(std::move(stack), tag);
    if (!handle) {
        return fail(exhausted(kNoRoomForStack));
    }
    return *handle;
}

Result<std::shared_ptr<ffi::StackCore>, ffi::ApiError> lookup_audio_stack(BrenvoHandle handle) {
    auto found = stack_registry().lookup(handle);
    if (!found) {
        return fail(to_api_error(found.error()));
    }
    return std::move(*found);
}

Result<std::shared_ptr<ffi::StackCore>, ffi::ApiError> lookup_stack(BrenvoHandle handle) {
    // The frame check comes first, so a handle it matches gets the busy status without the
    // registry being consulted, even if it is stale.
    if (media::inside_frame(handle)) {
        return fail(ffi::ApiError::literal(BRENVO_STATUS_BUSY, ffi::kInsideStackFrameText));
    }
    return lookup_audio_stack(handle);
}

// Of two racing calls with one handle, one receives the stack and the other the stale status. The
// stack itself lives on until the returned reference and any others are gone.
Result<std::shared_ptr<ffi::StackCore>, ffi::ApiError> remove_stack(BrenvoHandle handle) {
    auto taken = stack_registry().remove(handle);
    if (!taken) {
        return fail(to_api_error(taken.error()));
    }
    return std::move(*taken);
}

}  // namespace brenvo::handle
