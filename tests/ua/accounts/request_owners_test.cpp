// The requests that registrations, publications and out-of-dialog MESSAGEs
// have in flight, as their request-to-owner maps keep them: a random run of
// sends, answers, removals and account removals against the records, after
// which every key names a live owner, no owner holds more than its one
// request, and a registration's key is the REGISTER it has in flight.

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "registration_fixture.h"
#include "ua/instant_message.h"
#include "ua/publish.h"

namespace brenvo::agent::test {
namespace {

// Drives one agent with three accounts through random registers, removals, publications, MESSAGEs,
// answers and clock jumps, and checks its request maps after each step. ThreeAccounts keeps the
// requests sent so far, so answers can come late and out of order, even for an account already
// removed. expect_owners_live walks a map from key to owner and then compares the result with the
// map's own view by owner, so the two directions cannot drift apart unseen.
template <typename Map, typename Records>
void expect_owners_live(const Map& index, const Records& records, std::size_t most, const std::string& where) {
    std::set<std::decay_t<decltype(index.begin()->second)>> owners;
    for (const auto& [key, owner] : index) {
        EXPECT_TRUE(records.count(owner) != 0) << where << ": a key of owner " << owner << ", which is gone";
        owners.insert(owner);
    }
    for (const auto owner : owners) EXPECT_LE(index.keys_of(owner).size(), most) << where << ", owner " << owner;
    EXPECT_EQ(index.owners(), owners.size()) << where;
}

struct ThreeAccounts : RegistrarFixture {
    std::vector<AccountId> ids;
    std::vector<RawMessage> unanswered;

    ThreeAccounts() {
        ids.push_back(id);
        for (const char* user : {"bob", "carol"}) {
            AccountRecord r = accounts::new_record(*uri::parse_owned(std::string("sip:") + user + "@example.com"),
                                                   *uri::parse_owned(std::string("sip:") + user + "@192.0.2.1:5060"),
                                                   *uri::parse_owned("sip:example.com"), ua_addr("198.51.100.7:5060"),
                                                   0, std::nullopt);
            ids.push_back(accounts::add(agent, std::move(r)));
        }
    }
    // Only requests have a method here; responses are dropped, as there is nothing to answer in
    // them.
    void collect() {
        for (auto& m : sent_messages()) {
            if (m.method()) unanswered.push_back(std::move(m));
        }
    }
    // The general check limits each owner to one key. The loops after it go the other way, from
    // the record to the map, and so catch a request whose key was lost.
    void expect_consistent(const std::string& where) {
        expect_owners_live(agent.registrations_by_request, std::as_const(agent.registrations), 1, where);
        expect_owners_live(agent.publications_by_request, std::as_const(agent.publications), 1, where);
        expect_owners_live(agent.messages_by_request, agent.messages, 1, where);
        // A MESSAGE waiting for its answer is still found by its request.
        for (const auto& [m, pending] : agent.messages) {
            if (!pending.pending_key) {
                EXPECT_EQ(agent.messages_by_request.keys_of(m).size(), 1U) << where << ", MESSAGE " << m;
            }
        }
        for (const auto& [account, r] : std::as_const(agent.registrations)) {
            if (r.in_flight) {
                // Comparing the whole list demands exactly one key, equal to the one in the
                // record; a leftover from an earlier REGISTER fails as well.
                EXPECT_EQ(agent.registrations_by_request.keys_of(account), std::vector<RequestKey>{*r.in_flight})
                    << where << ", account " << account;
            }
        }
    }
};

brenvo::Presence presence_of(std::string_view entity, std::string_view note) {
    brenvo::Presence p;
    p.entity = std::string(entity);
    p.tuples.push_back(presence::new_tuple("t1", Basic::Open));
    p.notes.push_back(presence::new_note(std::string(note)));
    return p;
}

TEST(RequestOwners, EachOwnerKeepsOnlyItsOwnRequestThroughARandomRun) {
    ThreeAccounts f;
    // The fixed seed, with plain remainders instead of library distributions, gives the same run
    // everywhere, so a failing step number can be reproduced.
    std::mt19937 draw(3);
    const std::vector<std::uint16_t> statuses = {100, 200, 200, 403, 404, 500};
    // The highest sizes seen are kept because the checks would also pass on maps that stay empty.
    std::array<std::size_t, 3> most_held{};  // registrations, publications, MESSAGEs
    for (int step = 0; step < 1500; ++step) {
        const AccountId account = f.ids[draw() % f.ids.size()];
        // Ids of removed accounts stay in the list, so they are still drawn and must be filtered
        // before a call that needs the account.
        const bool known = f.agent.accounts.count(account) != 0;
        switch (draw() % 8) {
            case 0:
                if (known) (void)registration::register_account(f.agent, account, f.now());
                break;
            case 1:
                if (known) (void)registration::unregister(f.agent, account, f.now());
                break;
            case 2:
                if (known) {
                    const std::string entity = "sip:a" + std::to_string(account) + "@example.com";
                    (void)agent::publish_presence(f.agent, account, presence_of(entity, std::to_string(step)), f.now());
                }
                break;
            case 3: {
                const auto publication = publish::presence_publication(f.agent, account);
                if (publication) (void)agent::unpublish_presence(f.agent, *publication, f.now());
                break;
            }
            case 4:
                if (known) {
                    const std::string target = "sip:t" + std::to_string(draw() % 3) + "@example.com";
                    (void)instant_message::send(f.agent, account, *uri::parse_owned(target), "text/plain",
                                                SharedBytes(as_bytes(std::string("hi"))), f.now());
                }
                break;
            case 5:
                // Rarely: the account goes, with its registration and publications.
                if (known && draw() % 8 == 0) accounts::remove(f.agent, account);
                break;
            default:
                if (!f.unanswered.empty()) {
                    const std::size_t which = draw() % f.unanswered.size();
                    // A copy, because the erase below would leave a reference dangling.
                    const RawMessage request = f.unanswered[which];
                    const std::uint16_t status = statuses[draw() % statuses.size()];
                    // A final answer ends the request, so it leaves the pool; after a 100 it stays
                    // and can still get its final answer later.
                    if (status >= 200) f.unanswered.erase(f.unanswered.begin() + static_cast<std::ptrdiff_t>(which));
                    // The step number makes each entity tag new, so a publication's next request
                    // has a fresh tag to refer to.
                    const std::string extra = status == 200 ? "Expires: 600\nSIP-ETag: e" + std::to_string(step) + "\n" : "";
                    (void)f.datagram(f.answer(request, status, extra));
                }
                break;
        }
        // Jumps of 1 to 40 s let refreshes, retries and timeouts mix with the answers.
        if (draw() % 16 == 0) f.advance_to(f.now_ms + 1000 * (1 + draw() % 40));
        // Collecting comes after the answer and the clock jump, so requests caused by either join
        // the pool for later steps.
        f.collect();
        (void)f.events();
        f.expect_consistent("step " + std::to_string(step));
        // Stops at the first broken step, since the steps after it would only report the same
        // damage again.
        if (::testing::Test::HasFailure()) break;
        most_held[0] = std::max(most_held[0], f.agent.registrations_by_request.size());
        most_held[1] = std::max(most_held[1], f.agent.publications_by_request.size());
        most_held[2] = std::max(most_held[2], f.agent.messages_by_request.size());
    }
    // The run had several requests of every kind in flight at once.
    for (const std::size_t most : most_held) EXPECT_GE(most, 2U);
}

}  // namespace
}  // namespace brenvo::agent::test
