// brenvo_account_publish_presence and brenvo_account_unpublish_presence: the
// account's own presence by PUBLISH, as one tuple "t1" with an optional note
// and, when an activity is given, one person "p1" with that activity.

#include <fmt/format.h>

#include "ffi/account/exports.h"
#include "ua/accounts.h"
#include "ua/presence.h"
#include "ua/publish.h"

namespace {

constexpr brenvo::abi::RecordLayout kPresenceLayout{"brenvo_presence", sizeof(brenvo_presence_t),
                                                    sizeof(brenvo_presence_t)};

// Builds the document in the work step rather than in the argument check, because the entity comes
// from the account. A bad basic, activity or note is therefore reported only after the stack and
// account handles have been accepted.
Result<brenvo::Presence, ApiError> presence_of(const stack::Stack& s, agent::AccountId id,
                                               const brenvo_presence_t& p) {
    using Kind = brenvo::Activity::Kind;
    brenvo::Presence out;
    // An account that is not found leaves the entity at its default value and raises no refusal
    // here.
    if (const auto* a = brenvo::accounts::find(s.agent, id)) out.entity = std::string(a->address_of_record().text());
    if (p.basic != BRENVO_BASIC_OPEN && p.basic != BRENVO_BASIC_CLOSED) {
        return fail(refusal(fmt::format("basic is {}, and a published presence is open (1) or closed (2)", p.basic)));
    }
    // This upper bound also guards the table lookup below, which could otherwise read past the end
    // of `kinds`.
    if (p.activity > BRENVO_ACTIVITY_VACATION) {
        return fail(refusal(fmt::format("activity is {}, which is not one this ABI can publish", p.activity)));
    }
    brenvo::Tuple tuple;
    tuple.id = "t1";
    tuple.basic = p.basic == BRENVO_BASIC_OPEN ? brenvo::Basic::Open : brenvo::Basic::Closed;
    auto note = brenvo::abi::read_text(p.note, p.note_len, "note");
    if (!note) return fail(std::move(note.error()));
    // A note left out and a note of no characters are treated alike: neither adds a note to the
    // tuple.
    if (*note && !(*note)->empty()) tuple.notes.push_back(brenvo::Note{std::string(**note), std::nullopt});
    out.tuples.push_back(std::move(tuple));
    if (p.activity != BRENVO_ACTIVITY_NONE) {
        // The order must follow the ABI's activity numbers, counted from 1: activity 1 picks index
        // 0, Away, and 5 picks index 4, Vacation. A new activity needs its entry here as well as a
        // higher bound above.
        constexpr Kind kinds[] = {Kind::Away, Kind::Busy, Kind::OnThePhone, Kind::Meeting, Kind::Vacation};
        brenvo::Person person;
        person.id = "p1";
        person.activities.push_back(brenvo::Activity{kinds[p.activity - 1], {}});
        out.person = std::move(person);
    }
    return out;
}

}  // namespace

BrenvoStatus brenvo_account_publish_presence(BrenvoHandle stack_handle, BrenvoHandle account_handle,
                                             const brenvo_presence_t* presence, uint64_t now_ms) {
    brenvo_presence_t record{};
    return account::run_account_export(
        stack_handle, account_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            if (presence == nullptr) return fail(ffi::null_argument("brenvo_presence"));
            auto read = brenvo::abi::read_record(presence, kPresenceLayout);
            if (!read) return fail(std::move(read.error()));
            // The copy fixes the numbers, yet its note pointer still leads to the caller's text,
            // which presence_of reads later; that text must stay valid for the whole call.
            record = *read;
            return {};
        },
        [&](StackCall& call, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            auto document = presence_of(s, id, record);
            if (!document) return fail(std::move(document.error()));
            auto published = agent::publish_presence(s.agent, id, *document, *call.now);
            if (!published) return fail(brenvo::status::from_agent_error(published.error()));
            return {};
        });
}

BrenvoStatus brenvo_account_unpublish_presence(BrenvoHandle stack_handle, BrenvoHandle account_handle,
                                               uint64_t now_ms) {
    return account::run_account_export(
        stack_handle, account_handle, ffi::with_now(now_ms),
        [&](StackCall& call, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            // The publication is looked up from the account, so the caller needs no handle for it;
            // finding none is a wrong state rather than a bad argument.
            const auto publication = brenvo::publish::presence_publication(s.agent, id);
            if (!publication) {
                return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE, "this account has published no presence"));
            }
            auto removed = agent::unpublish_presence(s.agent, *publication, *call.now);
            if (!removed) return fail(brenvo::status::from_agent_error(removed.error()));
            return {};
        });
}
