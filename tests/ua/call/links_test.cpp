// The links by which one call names another (the call it replaces, the two
// ends of a consultation) and the agent's index of the calls naming each call:
// the index follows every change, and an answering fork taking the place of
// the call it was forked from moves exactly the links a walk over every call
// would move.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../call_harness.h"
#include "ua/call/answer.h"
#include "ua/call/hangup.h"
#include "ua/call/outcome.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;
using call::CallLink;
using call::kCallLinks;

// The index as a walk over every record reads it.
std::set<std::pair<CallHandle, CallHandle>> naming_by_walk(const Agent& agent) {
    std::set<std::pair<CallHandle, CallHandle>> out;
    for (const auto& [handle, record] : agent.calls) {
        for (const CallLink link : kCallLinks) {
            if (const auto& target = call::link_of(record, link)) out.emplace(*target, handle);
        }
    }
    return out;
}

void expect_index_agrees(const Agent& agent, const std::string& where) {
    EXPECT_EQ(agent.calls_naming, naming_by_walk(agent)) << where;
}

void end_call(SoloAgent& s, CallHandle call) {
    call::end(s.agent, call, CallEndCause::LocalHangup, std::nullopt, std::nullopt, s.now());
}

TEST(CallLinks, TheCallsNamingEachCallFollowEveryChange) {
    struct Case {
        const char* name;
        std::function<void(SoloAgent&)> change;
        std::map<CallHandle, std::vector<CallHandle>> naming;  // for calls 0 to 4; unlisted: none
    };
    // Call 1 replaces call 0; call 2 consults for call 3; call 4 is unlinked.
    const auto start = [](SoloAgent& s) {
        (void)call::insert(s.agent, CallRecord{});
        CallRecord replacing;
        replacing.replaced_call = 0;
        (void)call::insert(s.agent, std::move(replacing));
        (void)call::insert(s.agent, CallRecord{});
        (void)call::insert(s.agent, CallRecord{});
        (void)call::insert(s.agent, CallRecord{});
        call::set_link(s.agent, 2, CallLink::ConsultationOf, 3);
        call::set_link(s.agent, 3, CallLink::ConsultedBy, 2);
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](SoloAgent&) {}, {{0, {1}}, {2, {3}}, {3, {2}}}},
        {"a link set", [](SoloAgent& s) { call::set_link(s.agent, 4, CallLink::ReplacedCall, 2); },
         {{0, {1}}, {2, {3, 4}}, {3, {2}}}},
        {"a link cleared", [](SoloAgent& s) { call::set_link(s.agent, 1, CallLink::ReplacedCall, std::nullopt); },
         {{2, {3}}, {3, {2}}}},
        {"a link moved to another call", [](SoloAgent& s) { call::set_link(s.agent, 1, CallLink::ReplacedCall, 4); },
         {{2, {3}}, {3, {2}}, {4, {1}}}},
        {"a link set again to the call it names", [](SoloAgent& s) { call::set_link(s.agent, 1, CallLink::ReplacedCall, 0); },
         {{0, {1}}, {2, {3}}, {3, {2}}}},
        // Two links of call 2 name call 3: clearing one keeps it among the calls naming 3.
        {"one of two links naming the same call cleared",
         [](SoloAgent& s) {
             call::set_link(s.agent, 2, CallLink::ReplacedCall, 3);
             call::set_link(s.agent, 2, CallLink::ConsultationOf, std::nullopt);
         },
         {{0, {1}}, {2, {3}}, {3, {2}}}},
        {"both links naming the same call cleared",
         [](SoloAgent& s) {
             call::set_link(s.agent, 2, CallLink::ReplacedCall, 3);
             call::set_link(s.agent, 2, CallLink::ConsultationOf, std::nullopt);
             call::set_link(s.agent, 2, CallLink::ReplacedCall, std::nullopt);
         },
         {{0, {1}}, {2, {3}}}},
        {"a call inserted with a link",
         [](SoloAgent& s) {
             CallRecord r;
             r.consulted_by = 0;
             EXPECT_EQ(call::insert(s.agent, std::move(r)), 5U);
         },
         {{0, {1, 5}}, {2, {3}}, {3, {2}}}},
        {"an unknown call's link set", [](SoloAgent& s) { call::set_link(s.agent, 99, CallLink::ReplacedCall, 0); },
         {{0, {1}}, {2, {3}}, {3, {2}}}},
        {"the naming call ends", [](SoloAgent& s) { end_call(s, 1); }, {{2, {3}}, {3, {2}}}},
        // The replacing call still names it until its replacement finishes.
        {"the named call ends", [](SoloAgent& s) { end_call(s, 0); }, {{0, {1}}, {2, {3}}, {3, {2}}}},
        {"a consultation leg ends and releases its partner", [](SoloAgent& s) { end_call(s, 2); }, {{0, {1}}}},
        {"a consulted call ends and releases its leg", [](SoloAgent& s) { end_call(s, 3); }, {{0, {1}}}},
        {"a replacement finishes", [](SoloAgent& s) { call::complete_replacement(s.agent, 1, s.now()); },
         {{2, {3}}, {3, {2}}}},
    };
    for (const auto& c : cases) {
        SoloAgent s;
        start(s);
        c.change(s);
        for (CallHandle h = 0; h <= 5; ++h) {
            const auto expected = c.naming.find(h);
            EXPECT_EQ(call::calls_naming(s.agent, h),
                      expected == c.naming.end() ? std::vector<CallHandle>{} : expected->second)
                << c.name << ", call " << h;
        }
        expect_index_agrees(s.agent, c.name);
    }

    // A long mixed run against the walk: links set and cleared between live
    // and gone calls, calls made with links and calls ended.
    SoloAgent s;
    std::mt19937 draw(11);
    const auto some_call = [&]() -> std::optional<CallHandle> {
        if (draw() % 5 == 0) return std::nullopt;
        return static_cast<CallHandle>(draw() % 12);
    };
    for (int step = 0; step < 3000; ++step) {
        switch (draw() % 5) {
            case 0: {
                CallRecord r;
                for (const CallLink link : kCallLinks) call::link_of(r, link) = some_call();
                (void)call::insert(s.agent, std::move(r));
                break;
            }
            case 1:
                if (const auto h = some_call()) end_call(s, *h);
                break;
            default:
                if (const auto h = some_call()) call::set_link(s.agent, *h, kCallLinks[draw() % 3], some_call());
                break;
        }
        // Handles stay small, so ended numbers come back.
        if (s.agent.next.calls > 11) s.agent.next.calls = 0;
        expect_index_agrees(s.agent, "step " + std::to_string(step));
        if (::testing::Test::HasFailure()) break;
    }
}

using Links = std::array<std::optional<CallHandle>, 3>;

Links links_of(const CallRecord& r) {
    return {call::link_of(r, kCallLinks[0]), call::link_of(r, kCallLinks[1]), call::link_of(r, kCallLinks[2])};
}

// What the replacement did before the index: walk every call.
std::map<CallHandle, Links> take_place_by_walk(std::map<CallHandle, Links> calls, CallHandle from, CallHandle to) {
    if (calls.count(from) == 0 || calls.count(to) == 0 || from == to) return calls;
    Links& old_call = calls.at(from);
    Links& new_call = calls.at(to);
    for (const std::size_t consultation : {std::size_t{1}, std::size_t{2}}) {
        if (!new_call[consultation]) new_call[consultation] = old_call[consultation];
        old_call[consultation].reset();
    }
    for (auto& [handle, links] : calls) {
        if (handle == to) continue;
        for (auto& link : links) {
            if (link == from) link = to;
        }
    }
    return calls;
}

TEST(CallLinks, TakingThePlaceOfACallMovesWhatAWalkOverEveryCallWould) {
    std::mt19937 draw(5);
    const RequestKey invite{endpoint::TransactionId::Kind::InviteClient, SlotHandle{}};
    for (int round = 0; round < 300; ++round) {
        SoloAgent s;
        const std::size_t count = 2 + draw() % 7;
        const auto some_call = [&]() -> std::optional<CallHandle> {
            if (draw() % 3 == 0) return std::nullopt;
            return static_cast<CallHandle>(draw() % (count + 1));  // now and then a call that is gone
        };
        for (std::size_t i = 0; i < count; ++i) {
            CallRecord r;
            for (const CallLink link : kCallLinks) call::link_of(r, link) = some_call();
            (void)call::insert(s.agent, std::move(r));
        }
        const auto to = static_cast<CallHandle>(draw() % count);
        CallRecord& answering = s.agent.calls.at(to);
        answering.forked_from = static_cast<CallHandle>(draw() % count);
        // A call of its own it replaces wins over the call it was forked from.
        const CallHandle from = answering.replaced_call.value_or(*answering.forked_from);

        std::map<CallHandle, Links> before;
        for (const auto& [h, r] : s.agent.calls) before.emplace(h, links_of(r));
        const auto expected = take_place_by_walk(before, from, to);
        call::link_replacement(s.agent, to, invite, endpoint::DialogId{}, false);

        const std::string where = "round " + std::to_string(round) + ": " + std::to_string(from) + " replaced by " +
                                  std::to_string(to);
        for (const auto& [h, r] : s.agent.calls) EXPECT_EQ(links_of(r), expected.at(h)) << where << ", call " << h;
        expect_index_agrees(s.agent, where);
        if (::testing::Test::HasFailure()) break;
    }
}

}  // namespace
