// Keep-alives through the agent on a virtual clock: the registrar double CRLF
// of UDP accounts behind a NAT, the endpoint's pings of TCP transports at the
// shortest interval of their accounts, and what stops them.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "../agent_pair.h"
#include "ua/accounts.h"
#include "ua/keepalive.h"
#include "ua/lifecycle.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;

const SocketAddress kKaServer = ua_addr("198.51.100.20:5060");

// A registered account on UDP transport 0.
AccountId ka_account(SoloAgent& s, RegistrationState state = RegistrationState::Registered) {
    // Repeated calls give separate accounts with the same address of record and server, so tests
    // with several tell them apart by id. The state is written straight into the record; no
    // REGISTER has to be exchanged first.
    const AccountId id = s.add_account("sip:alice@example.com", "198.51.100.20:5060");
    s.agent.accounts.at(id).registers = true;
    s.agent.registrations[id].state = state;
    return id;
}

// The times at which double CRLFs went to the server, moving from deadline to deadline.
std::vector<std::uint64_t> ka_crlf_times(SoloAgent& s, std::uint64_t until_ms) {
    std::vector<std::uint64_t> out;
    // Ends when nothing is due up to until_ms, which relies on each poll moving the deadline
    // forward. The clock stops at the last deadline reached and may lie before until_ms.
    while (true) {
        const auto next = next_deadline(s.agent);
        if (!next || next->millis() > until_ms) break;
        s.advance_to(next->millis());
        for (const auto& t : s.sent()) {
            // Other traffic is filtered out by text and address. Two accounts sending at the same
            // moment would put that time in the list twice.
            if (t.text() == "\r\n\r\n" && t.address == kKaServer) out.push_back(s.now_ms);
        }
    }
    return out;
}

TEST(Keepalive, NatAccountOnUdpSendsDoubleCrlfEveryTwentyToTwentyFiveSeconds) {
    SoloAgent s;
    const AccountId id = ka_account(s);
    keepalive::state_of(s.agent).nat.insert(id);
    // A poll at 0 makes the first schedule entry, which is why the first gap below can be measured
    // from 0.
    s.advance_to(0);
    // At the longest gap of 25 s this span holds 21 sends, so the 20 required arrive whatever
    // jitter is drawn.
    const auto times = ka_crlf_times(s, 25000 * 21);
    ASSERT_GE(times.size(), 20u);
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < 20; ++i) {
        const std::uint64_t gap = times[i] - previous;
        EXPECT_GE(gap, 20000u) << i;
        EXPECT_LE(gap, 25000u) << i;
        previous = times[i];
    }
    // On the account's flow transport, from no particular source.
    s.advance_to(times.back() + 1);
}

TEST(Keepalive, AccountsOutsideTheNatSetSendNothingUnlessTheyAskForIt) {
    SoloAgent s;
    const AccountId id = ka_account(s);
    s.advance_to(0);
    EXPECT_TRUE(ka_crlf_times(s, 100000).empty());
    // The account's own interval is enough without the NAT set. Jitter takes off up to a fifth,
    // hence the gaps of 4 to 5 s below.
    s.agent.accounts.at(id).keepalive = Duration::from_secs(5);
    // The poll that picks up the new interval. From here the slowest run sends at about 105, 110,
    // 115, 120 and 125 s, which gives the five asked for before 130 s.
    s.advance_to(100001);
    const auto times = ka_crlf_times(s, 130000);
    ASSERT_GE(times.size(), 5u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 4000u);
        EXPECT_LE(times[i] - times[i - 1], 5000u);
    }
}

TEST(Keepalive, RegistrationStateDecides) {
    struct Case {
        RegistrationState state;
        bool unregister;
        bool scheduled;
    };
    // Keep-alives go on while a binding exists or is being worked on, including the retry and
    // restore states. A pending unregister stops them even though the state still says Registered.
    const Case cases[] = {
        {RegistrationState::Registering, false, true}, {RegistrationState::Registered, false, true},
        {RegistrationState::Refreshing, false, true},  {RegistrationState::Retrying, false, true},
        {RegistrationState::Restored, false, true},    {RegistrationState::Registered, true, false},
        {RegistrationState::Failed, false, false},     {RegistrationState::Unverified, false, false},
        {RegistrationState::Unregistered, false, false}, {RegistrationState::Idle, false, false},
    };
    for (const Case& c : cases) {
        SoloAgent s;
        const AccountId id = ka_account(s, c.state);
        s.agent.registrations[id].unregister = c.unregister;
        keepalive::state_of(s.agent).nat.insert(id);
        keepalive::reschedule(s.agent, s.now());
        EXPECT_EQ(s.agent.keepalive_schedule.count(id), c.scheduled ? 1u : 0u) << static_cast<int>(c.state);
    }
}

TEST(Keepalive, ReschedulingWithNothingChangedKeepsTheNextTime) {
    SoloAgent s;
    const AccountId id = ka_account(s);
    keepalive::state_of(s.agent).nat.insert(id);
    keepalive::reschedule(s.agent, ua_ms(0));
    const auto first = s.agent.keepalive_schedule.at(id);
    keepalive::reschedule(s.agent, ua_ms(7000));
    // The entry holds the next time and the interval before jitter. With the interval unchanged
    // the time must stay, or rescheduling every few seconds would push the send away again and
    // again.
    EXPECT_EQ(s.agent.keepalive_schedule.at(id), first);
    // A new interval moves it.
    s.agent.accounts.at(id).keepalive = Duration::from_secs(3);
    keepalive::reschedule(s.agent, ua_ms(7000));
    EXPECT_EQ(s.agent.keepalive_schedule.at(id).second, Duration::from_secs(3));
    // The new time counts from the moment of the change: 80 % of 3 s is 2400 ms, so it cannot fall
    // before 9400 ms.
    EXPECT_GE(s.agent.keepalive_schedule.at(id).first, ua_ms(7000 + 2400));
    // A removed account's entry goes at the next send without writing.
    s.agent.accounts.erase(id);
    s.advance_to(20000);
    EXPECT_TRUE(ka_crlf_times(s, 60000).empty());
    EXPECT_EQ(s.agent.keepalive_schedule.count(id), 0u);
}

// Polls with nothing due do not walk the accounts, yet each still sees what
// changed since the last one: a registration, the NAT set, an account.
TEST(Keepalive, IdlePollsNoticeChangesMadeBetweenThem) {
    SoloAgent s;
    const AccountId id = ka_account(s);
    keepalive::state_of(s.agent).nat.insert(id);
    s.advance_to(0);
    ASSERT_EQ(s.agent.keepalive_schedule.count(id), 1u);
    const auto first = s.agent.keepalive_schedule.at(id);
    s.advance_to(1000);
    EXPECT_EQ(s.agent.keepalive_schedule.at(id), first);

    // The record is changed without telling the keep-alive code. The poll at 2000 ms has to notice
    // by itself, although no keep-alive is due then.
    s.agent.registrations[id].state = RegistrationState::Failed;
    s.advance_to(2000);
    EXPECT_EQ(s.agent.keepalive_schedule.count(id), 0u);
    s.agent.registrations[id].state = RegistrationState::Registered;
    s.advance_to(3000);
    ASSERT_EQ(s.agent.keepalive_schedule.count(id), 1u);

    keepalive::state_of(s.agent).nat.erase(id);
    s.advance_to(4000);
    EXPECT_EQ(s.agent.keepalive_schedule.count(id), 0u);
    // Taking the account out of the NAT set stopped its keep-alives; an interval of its own brings
    // them back, now every 2 s before jitter.
    s.agent.accounts.at(id).keepalive = Duration::from_secs(2);
    s.advance_to(5000);
    ASSERT_EQ(s.agent.keepalive_schedule.count(id), 1u);
    EXPECT_EQ(s.agent.keepalive_schedule.at(id).second, Duration::from_secs(2));
    EXPECT_EQ(next_deadline(s.agent), s.agent.keepalive_schedule.at(id).first);
}

// With several accounts, the next deadline is the earliest keep-alive, and a
// poll at it sends and moves only the ones due.
TEST(Keepalive, TheEarliestKeepaliveIsTheNextDeadline) {
    SoloAgent s;
    std::vector<AccountId> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(ka_account(s));
        // Intervals of 10, 15, 20, 25 and 30 s. With up to a fifth off, the first account is due
        // by 10 s and the second not before 12 s, so the poll at the earliest time finds entries
        // it must leave alone.
        s.agent.accounts.at(ids.back()).keepalive = Duration::from_secs(10 + 5 * i);
    }
    s.advance_to(0);
    (void)s.sent();
    ASSERT_EQ(s.agent.keepalive_schedule.size(), 5u);
    const Instant earliest = std::min_element(s.agent.keepalive_schedule.begin(), s.agent.keepalive_schedule.end(),
                                              [](const auto& a, const auto& b) { return a.second.first < b.second.first; })
                                 ->second.first;
    // Copied because the poll rewrites the entries of the accounts it sends for.
    const auto before = s.agent.keepalive_schedule;
    ASSERT_EQ(next_deadline(s.agent), earliest);
    s.advance_to(earliest.millis());
    std::size_t crlfs = 0;
    for (const auto& t : s.sent()) crlfs += t.text() == "\r\n\r\n" ? 1 : 0;
    std::size_t due = 0;
    for (const auto& [account, entry] : before) {
        if (entry.first <= earliest) {
            ++due;
            EXPECT_GT(s.agent.keepalive_schedule.at(account).first, earliest) << account;
        } else {
            // The whole entry is compared, so an account that is not due may not even have its
            // jitter drawn again.
            EXPECT_EQ(s.agent.keepalive_schedule.at(account), entry) << account;
        }
    }
    EXPECT_EQ(crlfs, due);
    EXPECT_GE(due, 1u);
}

TEST(Keepalive, TcpTransportIsPingedAtItsAccountsShortestInterval) {
    SoloAgent s;
    ASSERT_TRUE(drive(s.agent, ua::input::Bound{5, Protocol::Tcp, ua_addr("192.0.2.1:40000"), kKaServer}, s.now()));
    s.sent();
    const AccountId a = ka_account(s);
    const AccountId b = ka_account(s);
    for (AccountId id : {a, b}) {
        // Moves both accounts from UDP transport 0 to the TCP connection, where the ping belongs
        // to the transport and not to each account.
        s.agent.accounts.set_flow_transport(id, 5);
    }
    s.agent.accounts.at(a).keepalive = Duration::from_secs(30);
    s.agent.accounts.at(b).keepalive = Duration::from_secs(20);
    keepalive::reschedule(s.agent, s.now());
    // The shorter of 30 and 20 s wins, since one ping serves both accounts. Their registrar
    // schedule is empty, as an entry there would send a second CRLF over the same connection.
    EXPECT_EQ(keepalive::find_state(s.agent)->stream_intervals.at(5), Duration::from_secs(20));
    EXPECT_TRUE(s.agent.keepalive_schedule.empty());
    // The endpoint pings within 16 to 20 s (its own jitter takes up to a fifth off).
    s.advance_to(15999);
    EXPECT_TRUE(s.sent().empty());
    s.advance_to(20000);
    const auto pings = s.sent();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].transport, 5u);
    EXPECT_EQ(pings[0].text(), "\r\n\r\n");
    // Without accounts on it, the transport's ping stops at the next rescheduling.
    s.agent.accounts.clear();
    // A single CRLF is the pong that answers a double one. As an input it also makes the agent run
    // a pass, and that pass drops the interval of the transport no account uses any more.
    const std::string pong = "\r\n";
    (void)drive(s.agent, ua::input::Stream{5, as_bytes(pong)}, ua_ms(20001));
    EXPECT_TRUE(keepalive::find_state(s.agent)->stream_intervals.empty());
    s.advance_to(100000);
    EXPECT_TRUE(s.sent().empty());
}

TEST(Keepalive, StackIntervalBounds) {
    SoloAgent s;
    struct Case {
        std::int64_t ms;
        bool refused;
    };
    // Both ends are accepted. The order matters for later: 120000 is the last value taken, so it
    // is the one still set after the refusals.
    for (const Case c : {Case{999, true}, Case{1000, false}, Case{120000, false}, Case{120001, true}}) {
        auto r = keepalive::set_interval(s.agent, Duration::from_millis(c.ms), s.now());
        EXPECT_EQ(!r, c.refused) << c.ms;
    }
    // One nanosecond over the limit. The comparison is finer than a millisecond, although the
    // message prints the value cut down to 120000 ms.
    auto over = keepalive::set_interval(s.agent, Duration::from_nanos(120'000'000'001), s.now());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "a registrar keep-alive every 120000 ms is outside 1 000 to 120 000 ms");
    EXPECT_EQ(keepalive::find_state(s.agent)->interval, Duration::from_secs(120));
    // An empty value is accepted and clears the setting; it is not checked against the bounds.
    EXPECT_TRUE(keepalive::set_interval(s.agent, std::nullopt, s.now()));
    EXPECT_FALSE(keepalive::find_state(s.agent)->interval);
}

TEST(Keepalive, JitterIsAWholePercentFromEightyToAHundred) {
    struct Case {
        std::uint32_t r;
        std::int64_t ms;
    };
    // The share is 80 + r % 21 percent. So 20 gives 100 %, 21 wraps to 80 %, and 10 gives 90 % of
    // 25 s, which is 22500 ms. 0xFFFFFFFF leaves a remainder of 3, so 83 % and 20750 ms.
    const Case cases[] = {{0, 20000}, {20, 25000}, {21, 20000}, {10, 22500}, {0xFFFFFFFFu, 20750}};
    for (const Case& c : cases) {
        EXPECT_EQ(keepalive::jitter_with(Duration::from_secs(25), c.r), Duration::from_millis(c.ms)) << c.r;
    }
    // To the nanosecond: 1 ns stays 0 at 80 %; 3 s + 7 ns at 100 % is unchanged.
    EXPECT_EQ(keepalive::jitter_with(Duration::from_nanos(1), 0), Duration::zero());
    EXPECT_EQ(keepalive::jitter_with(Duration::from_nanos(3'000'000'007), 20), Duration::from_nanos(3'000'000'007));
}

TEST(Keepalive, SuspendingStopsEveryKeepalive) {
    SoloAgent s;
    const AccountId id = ka_account(s);
    keepalive::state_of(s.agent).nat.insert(id);
    s.advance_to(0);
    ASSERT_EQ(s.agent.keepalive_schedule.count(id), 1u);
    (void)lifecycle::suspending(s.agent, s.now());
    EXPECT_EQ(s.agent.keepalive_schedule.count(id), 0u);
    // Losing the interface runs another step of the lifecycle while suspended. It must not put
    // back the entry that suspending removed.
    lifecycle::interface_lost(s.agent, s.now());
    EXPECT_EQ(s.agent.keepalive_schedule.count(id), 0u);
}

// The transports the randomised runs put accounts on: UDP 0, TCP 5, TLS 6,
// WS 7, and 9, which the endpoint does not know.
void bind_test_transports(SoloAgent& s) {
    ASSERT_TRUE(drive(s.agent, ua::input::Bound{5, Protocol::Tcp, ua_addr("192.0.2.1:40000"), kKaServer}, s.now()));
    ASSERT_TRUE(drive(s.agent, ua::input::Bound{6, Protocol::Tls, ua_addr("192.0.2.1:40001"), kKaServer}, s.now()));
    // Transport 7 is bound without a remote address, so the runs also cover a stream whose far end
    // is unknown.
    ASSERT_TRUE(drive(s.agent, ua::input::Bound{7, Protocol::Ws, ua_addr("192.0.2.1:40002"), std::nullopt}, s.now()));
    (void)s.sent();
}

// Two agents alike from one seed take the same changes; after each, one
// reschedules only the accounts noted since its last pass and the other walks
// every account, the reference. Whatever the changes, both keep the same
// registrar schedule and stream intervals, arm the same endpoint pings and
// draw the same jitter, so the next identifier of both is the same.
TEST(Keepalive, ReschedulingTheChangedAccountsDoesWhatAFullPassDoes) {
    SoloAgent by_key;
    SoloAgent full;
    bind_test_transports(by_key);
    bind_test_transports(full);
    // A fixed seed makes a failing step come back at the same number on the next run.
    std::mt19937 rng(5109);
    std::vector<AccountId> ids;
    // 0 and 5 appear twice to put more accounts on the UDP and TCP transports. The empty entry
    // takes an account off its transport.
    const std::optional<ua::TransportId> transports[] = {0, 0, 5, 5, 6, 7, 9, std::nullopt};
    const std::optional<Duration> intervals[] = {std::nullopt, Duration::from_secs(3), Duration::from_secs(5),
                                                 Duration::from_secs(20)};
    const RegistrationState states[] = {RegistrationState::Registering, RegistrationState::Registered,
                                        RegistrationState::Refreshing, RegistrationState::Failed,
                                        RegistrationState::Restored, RegistrationState::Unregistered};
    const agent::LifecyclePhase phases[] = {agent::LifecyclePhase::Running, agent::LifecyclePhase::Suspending,
                                            agent::LifecyclePhase::Recovering, agent::LifecyclePhase::Running};
    // These totals show at the end that the comparison was made on real entries and not on empty
    // schedules.
    std::size_t scheduled_seen = 0;
    std::size_t streams_seen = 0;
    std::uint64_t now_ms = 0;
    for (int step = 0; step < 3000; ++step) {
        // All three numbers are drawn at every step, whether the operation uses them or not, and
        // before any change runs. The closure is called once for each agent, so drawing inside it
        // would give the two different changes.
        const std::uint32_t op = rng() % 100;
        const std::uint32_t pick = rng();
        const std::uint32_t value = rng();
        const std::optional<AccountId> id =
            ids.empty() ? std::nullopt : std::optional<AccountId>(ids[pick % ids.size()]);
        std::function<void(SoloAgent&)> change;
        // While there is no account to change, the step adds one whatever was drawn.
        if (op < 10 || !id) {
            change = [&](SoloAgent& s) {
                const AccountId made = s.add_account("sip:u" + std::to_string(step) + "@example.com", "198.51.100.20:5060");
                s.agent.accounts.at(made).registers = value % 2 == 0;
                s.agent.accounts.set_flow_transport(made, transports[value % 8]);
                s.agent.registrations[made].state = states[value % 6];
            };
        } else if (op < 14) {
            change = [&](SoloAgent& s) { accounts::remove(s.agent, *id); };
        } else if (op < 30) {
            change = [&](SoloAgent& s) { s.agent.accounts.at(*id).keepalive = intervals[value % 4]; };
        } else if (op < 42) {
            change = [&](SoloAgent& s) {
                s.agent.accounts.set_flow_transport(*id, transports[value % 8]);
            };
        } else if (op < 47) {
            change = [&](SoloAgent& s) {
                auto& server = s.agent.accounts.at(*id).server_address;
                server = server ? std::nullopt : std::optional<SocketAddress>(kKaServer);
            };
        } else if (op < 52) {
            change = [&](SoloAgent& s) { s.agent.accounts.at(*id).registers ^= true; };
        } else if (op < 70) {
            change = [&](SoloAgent& s) {
                RegistrationRecord& r = s.agent.registrations[*id];
                r.state = states[value % 6];
                r.unregister = value % 7 == 0;
            };
        } else if (op < 73) {
            change = [&](SoloAgent& s) { s.agent.registrations.erase(*id); };
        } else if (op < 80) {
            change = [&](SoloAgent& s) {
                auto& nat = keepalive::state_of(s.agent).nat;
                if (value % 2 == 0) nat.insert(*id); else nat.erase(*id);
            };
        } else if (op < 83) {
            // A reach for every record, changing one of them.
            change = [&](SoloAgent& s) {
                // Iterating through a non-const map reaches every record, so this covers the case
                // where the code cannot tell from the reach which account changed.
                for (auto& [account, a] : s.agent.registrations) {
                    if (account == *id) a.unregister ^= true;
                }
            };
        } else if (op < 85) {
            // The phase bears on all accounts at once and not on one key, so the changed-only pass
            // must still come out equal to the full one.
            change = [&](SoloAgent& s) { lifecycle::state_of(s.agent).phase = phases[value % 4]; };
        } else if (op < 95) {
            // A timer pass, which sends the registrar keep-alives due and pumps.
            change = [&](SoloAgent& s) { s.advance_to(now_ms + value % 9000); };
        } else {
            // Looked at and left alone.
            change = [&](SoloAgent& s) {
                (void)s.agent.accounts.find(*id);
                (void)s.agent.registrations.find(*id);
            };
        }
        change(by_key);
        change(full);
        // The newest account has the highest id and is the last key. It is read through a const
        // reference so that the test does not itself mark an account as reached on one agent only.
        if (op < 10 || !id) ids.push_back(std::as_const(by_key.agent.accounts).rbegin()->first);
        if (op >= 10 && op < 14) std::erase(ids, *id);
        // The timer change reads now_ms by reference, so it moves on after both agents have used
        // the old value.
        if (op >= 85 && op < 95) now_ms += value % 9000;
        // The two ways under comparison: the first looks at the accounts noted as reached, the
        // second at all of them.
        keepalive::reschedule_if_changed(by_key.agent, ua_ms(now_ms));
        keepalive::reschedule(full.agent, ua_ms(now_ms));

        // Entries hold jittered times, so equality needs both agents to have drawn the same random
        // numbers for the same accounts in the same order.
        ASSERT_EQ(by_key.agent.keepalive_schedule, full.agent.keepalive_schedule) << "step " << step << " op " << op;
        ASSERT_EQ(by_key.agent.keepalive_times, full.agent.keepalive_times) << "step " << step;
        ASSERT_EQ(keepalive::find_state(by_key.agent)->stream_intervals,
                  keepalive::find_state(full.agent)->stream_intervals)
            << "step " << step << " op " << op;
        ASSERT_EQ(by_key.agent.endpoint.next_deadline(), full.agent.endpoint.next_deadline()) << "step " << step;
        // Taking an identifier uses up randomness as well, so it is taken from both agents at
        // every step to keep them alike.
        ASSERT_EQ(by_key.agent.endpoint.new_identifier(), full.agent.endpoint.new_identifier()) << "step " << step;
        scheduled_seen += by_key.agent.keepalive_schedule.size();
        streams_seen += keepalive::find_state(by_key.agent)->stream_intervals.size();
    }
    // The run went through both kinds of keep-alive, many times.
    EXPECT_GT(scheduled_seen, 3000u);
    EXPECT_GT(streams_seen, 1000u);
}

// The speed of the sweep's step rests on this: a change to one account looks
// at that account only. Another account's entry, set by hand to what a full
// pass would redo, is left alone until something every account reads changes.
TEST(Keepalive, AChangeToOneAccountLooksAtThatAccountOnly) {
    SoloAgent s;
    const AccountId changed = ka_account(s);
    const AccountId other = ka_account(s);
    keepalive::state_of(s.agent).nat = {changed, other};
    s.advance_to(0);
    ASSERT_EQ(s.agent.keepalive_schedule.size(), 2u);
    // 99 s is a mark no pass would choose for this account. As long as it stands, the account has
    // not been looked at; a pass that reaches it puts the proper interval back.
    keepalive::schedule(s.agent, other, ua_ms(1), Duration::from_secs(99));

    struct Case {
        const char* name;
        std::function<void(SoloAgent&)> change;
        bool other_redone;
    };
    // The cases run in order on one agent, and each starts from what the one before left. The
    // third, for example, sets back to Registered the account that the second made Failed.
    const Case cases[] = {
        {"the account", [&](SoloAgent& a) { a.agent.accounts.at(changed).keepalive = Duration::from_secs(7); }, false},
        {"its registration", [&](SoloAgent& a) { a.agent.registrations.at(changed).state = RegistrationState::Failed; },
         false},
        {"a registration's timer-pass refresh", [&](SoloAgent& a) {
             a.agent.accounts.at(changed).registrar = *uri::parse_owned("sip:example.com");
             a.agent.registrations.at(changed).state = RegistrationState::Registered;
             // Makes the refresh due now. The registrar set above gives the REGISTER somewhere to
             // go.
             a.agent.registrations.at(changed).deadline = a.now();
             // Uses up the marks left by the direct writes above, so that what follows tests the
             // marks made by the timer pass itself.
             keepalive::reschedule_if_changed(a.agent, a.now());
             a.advance_to(a.now_ms + 1);
             std::size_t registers = 0;
             for (const auto& t : a.sent()) registers += t.text().rfind("REGISTER ", 0) == 0 ? 1 : 0;
             // Proves that the refresh ran. Without it the case would pass just as well if the
             // timer had done nothing.
             EXPECT_EQ(registers, 1u);
         }, false},
        {"the NAT set", [&](SoloAgent& a) { keepalive::state_of(a.agent).nat.erase(changed); }, true},
    };
    for (const Case& c : cases) {
        c.change(s);
        keepalive::reschedule_if_changed(s.agent, s.now());
        // The interval is compared and not the time. The poll in the third case reaches 1 ms, when
        // the hand-set entry is itself due, and sending moves its time while leaving the 99 s in
        // place.
        EXPECT_EQ(s.agent.keepalive_schedule.at(other).second == Duration::from_secs(99), !c.other_redone) << c.name;
        // Sets the mark again, as the case may have replaced it or moved its time.
        keepalive::schedule(s.agent, other, ua_ms(1), Duration::from_secs(99));
    }
}

}  // namespace
