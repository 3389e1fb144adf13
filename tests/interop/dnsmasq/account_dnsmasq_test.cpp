// An account whose server is a URI, located against a real DNS server:
// dnsmasq on a loopback port picked free serves NAPTR, SRV, A and AAAA
// records; every lookup the agent raises is asked of it by the test's own UDP
// client and the reply handed to locate::account_looked_up, which is where
// brenvo_account_looked_up hands the answer it read, expiries counted from the
// moment of the answer. The REGISTER then goes to the located targets in
// order, moves on from one that never answers, locates again once the answers'
// time to live ran out, and a name that does not exist ends in a failed
// location.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "../locate/harness.h"
#include "ua/accounts.h"
#include "ua/agent_pair.h"
#include "ua/locate.h"
#include "ua/registration.h"

namespace {

using namespace brenvo;
using brenvo::agent::AccountId;
using brenvo::locate::DnsAnswer;
using brenvo::locate::DnsRecordType;
using brenvo::locate::test::DnsClient;
using brenvo::locate::test::Dnsmasq;
using brenvo::locate::test::kNowMs;

const std::vector<std::string> kRecords = {
    "--local=/test/",
    "--local-ttl=120",
    // acct.test: the UDP service by NAPTR; a TCP one of a later order is never reached.
    "--naptr-record=acct.test,10,10,S,SIP+D2U,,_sip._udp.acct.test",
    "--naptr-record=acct.test,20,10,S,SIP+D2T,,_sip._tcp.acct.test",
    "--srv-host=_sip._udp.acct.test,one.acct.test,5070,10,0",
    "--srv-host=_sip._udp.acct.test,two.acct.test,5080,20,60",
    "--srv-host=_sip._udp.acct.test,three.acct.test,5090,20,40",
    "--srv-host=_sip._tcp.acct.test,one.acct.test,5060,0,0",
    "--host-record=one.acct.test,127.0.0.1",
    "--host-record=two.acct.test,127.0.0.2",
    "--host-record=three.acct.test,127.0.0.3,::3",
    // short.test: one SRV target whose address lives 90 s.
    "--srv-host=_sip._udp.short.test,brief.short.test,5070,0,0",
    "--host-record=brief.short.test,127.0.0.9,90",
};

const SocketAddress kLocal = *SocketAddress::parse("127.0.0.1:5060");

// The reply as the application hands it over, its expiries counted from `now`.
DnsAnswer answer_at(const std::optional<DnsClient::Reply>& reply, Instant now) {
    DnsAnswer a = brenvo::locate::test::to_answer(reply);
    for (auto& record : a.records) {
        std::visit(
            [now](auto& r) {
                const auto ttl_ms = static_cast<std::int64_t>(r.expires.millis() - kNowMs);
                r.expires = now.saturating_add(Duration::from_millis(ttl_ms));
            },
            record);
    }
    return a;
}

struct Lookup {
    AccountId account;
    DnsRecordType type;
    std::string name;
};

struct Sent {
    std::string bytes;
    SocketAddress destination;
};

std::string header(const std::string& message, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const auto at = message.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return message.substr(start, message.find("\r\n", start) - start);
}

// One agent on UDP at kLocal, its DNS answered from dnsmasq, on a clock the test moves.
class Stack {
public:
    Stack(std::uint16_t dns_port, std::uint8_t entropy)
        : agent(std::move(*agent::create(agent::test::ua_config(), agent::test::ua_entropy(entropy)))),
          dns_(dns_port) {
        EXPECT_TRUE(agent::drive(agent, ua::input::Bound{0, agent::Protocol::Udp, kLocal, std::nullopt}, now()));
    }

    Instant now() const { return Instant::from_millis(now_ms); }

    AccountId add_account(const char* server_uri) {
        auto r = accounts::new_record(*uri::parse_owned("sip:alice@acct.test"),
                                      *uri::parse_owned("sip:alice@127.0.0.1:5060"),
                                      *uri::parse_owned("sip:acct.test"), std::nullopt, agent::TransportId{0},
                                      std::nullopt);
        r = accounts::set_server_uri(std::move(r), *uri::parse_owned(server_uri));
        r.ask_naptr = true;
        return accounts::add(agent, std::move(r));
    }

    void register_now(AccountId a) {
        auto sent = registration::register_account(agent, a, now());
        EXPECT_TRUE(sent.has_value());
        poll();
    }

    // Runs the timer pass and takes the events.
    void poll() {
        agent::handle_timeout(agent, now());
        while (auto e = agent::pop_event(agent)) {
            if (const auto* l = std::get_if<agent::ev::LookupWanted>(&*e)) {
                lookups.push_back(Lookup{l->account, l->query->type, l->query->name});
            } else if (const auto* d = std::get_if<agent::ev::Located>(&*e)) {
                std::string text;
                for (const auto& t : d->targets) text += (text.empty() ? "" : ",") + t.address.to_string();
                located.push_back(text);
            } else if (const auto* f = std::get_if<agent::ev::LocateFailed>(&*e)) {
                failed.push_back(f->reason);
            }
        }
    }

    // Answers every lookup raised, and the lookups those answers raise, from
    // dnsmasq; the lookups answered, in the order the agent asked them.
    std::vector<Lookup> answer_lookups() {
        std::vector<Lookup> asked;
        for (int round = 0; round < 16 && !lookups.empty(); ++round) {
            const std::vector<Lookup> batch = std::move(lookups);
            lookups.clear();
            for (const Lookup& l : batch) {
                asked.push_back(l);
                const auto reply = dns_.query(l.name, l.type);
                if (reply && reply->rcode == 3) ++nxdomain;
                EXPECT_TRUE(locate::account_looked_up(agent, l.account, l.name, l.type, answer_at(reply, now()), now()))
                    << l.name;
            }
            poll();
        }
        return asked;
    }

    std::vector<Sent> drain() {
        std::vector<Sent> out;
        while (auto t = agent::poll_transmit(agent)) out.push_back(Sent{std::string(t->text()), t->address});
        return out;
    }

    // The registrar the request went to accepts it for 3600 s.
    void accept(const Sent& request) {
        const std::string& r = request.bytes;
        const std::string ok = "SIP/2.0 200 OK\r\nVia: " + header(r, "Via") + "\r\nFrom: " + header(r, "From") +
                               "\r\nTo: " + header(r, "To") + ";tag=reg-1\r\nCall-ID: " + header(r, "Call-ID") +
                               "\r\nCSeq: " + header(r, "CSeq") + "\r\nContact: " + header(r, "Contact") +
                               ";expires=3600\r\nContent-Length: 0\r\n\r\n";
        ASSERT_TRUE(agent::drive(agent, ua::input::Datagram{request.destination, kLocal, as_bytes(ok), 0}, now()));
        poll();
    }

    agent::RegistrationState state(AccountId a) const { return agent.registrations.at(a).state; }

    agent::Agent agent;
    std::uint64_t now_ms = kNowMs;
    std::vector<Lookup> lookups;
    std::vector<std::string> located;  // the targets of each Located event, comma-separated
    std::vector<agent::LocateFailure> failed;
    int nxdomain = 0;

private:
    DnsClient dns_;
};

std::string names(const std::vector<Lookup>& lookups) {
    std::string out;
    for (const Lookup& l : lookups) {
        const char* type = l.type == DnsRecordType::Naptr ? "NAPTR"
                           : l.type == DnsRecordType::Srv ? "SRV"
                           : l.type == DnsRecordType::A   ? "A"
                                                          : "AAAA";
        out += fmt::format("{}{} {}", out.empty() ? "" : ", ", type, l.name);
    }
    return out;
}

class AccountDnsmasq : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = Dnsmasq::start(kRecords, why_); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << why_;
    }
    static std::uint16_t port() { return server_->port(); }

    static inline std::unique_ptr<Dnsmasq> server_;
    static inline std::string why_;
};

TEST_F(AccountDnsmasq, NaptrThenSrvThenAddressesThenTheRegisterToTheFirstTarget) {
    Stack s(port(), 1);
    const AccountId a = s.add_account("sip:acct.test");
    s.register_now(a);
    const auto asked = s.answer_lookups();
    const std::string order = names(asked);
    // The NAPTR first, then the SRV its UDP record names, then the targets' addresses.
    ASSERT_GE(asked.size(), 3u) << order;
    EXPECT_EQ(asked[0].type, DnsRecordType::Naptr) << order;
    EXPECT_EQ(asked[0].name, "acct.test");
    EXPECT_EQ(asked[1].type, DnsRecordType::Srv) << order;
    EXPECT_EQ(asked[1].name, "_sip._udp.acct.test");
    for (std::size_t i = 2; i < asked.size(); ++i) {
        EXPECT_TRUE(asked[i].type == DnsRecordType::A || asked[i].type == DnsRecordType::Aaaa) << order;
        EXPECT_TRUE(asked[i].name.ends_with(".acct.test")) << order;
        EXPECT_NE(asked[i].name, "_sip._tcp.acct.test") << order;
    }
    ASSERT_EQ(s.located.size(), 1u) << order;
    ASSERT_TRUE(s.failed.empty());
    // Priority 10 before the two of priority 20, whose order the weights draw.
    const std::string& targets = s.located[0];
    EXPECT_TRUE(targets.starts_with("127.0.0.1:5070,")) << targets;
    EXPECT_NE(targets.find("127.0.0.2:5080"), std::string::npos) << targets;
    EXPECT_NE(targets.find("127.0.0.3:5090"), std::string::npos) << targets;

    const auto sent = s.drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].bytes.starts_with("REGISTER sip:acct.test SIP/2.0\r\n")) << sent[0].bytes;
    EXPECT_EQ(sent[0].destination.to_string(), "127.0.0.1:5070");
    s.accept(sent[0]);
    EXPECT_EQ(s.state(a), agent::RegistrationState::Registered);
}

TEST_F(AccountDnsmasq, TargetsOfOnePriorityComeInTheOrderTheirWeightsDraw) {
    // Weights 60 and 40 at priority 20: over many stacks, each drawn with its own entropy,
    // two.acct.test leads the pair about three times in five, and never before priority 10.
    constexpr int kStacks = 120;
    int two_first = 0;
    for (int i = 0; i < kStacks; ++i) {
        Stack s(port(), static_cast<std::uint8_t>(i));
        const AccountId a = s.add_account("sip:acct.test");
        s.register_now(a);
        s.answer_lookups();
        ASSERT_EQ(s.located.size(), 1u);
        const std::string& t = s.located[0];
        ASSERT_TRUE(t.starts_with("127.0.0.1:5070,")) << t;
        const auto two = t.find("127.0.0.2:5080"), three = t.find("127.0.0.3:5090");
        ASSERT_NE(two, std::string::npos) << t;
        ASSERT_NE(three, std::string::npos) << t;
        if (two < three) ++two_first;
    }
    // 60% of 120 is 72; the bounds are over four standard deviations (about 5.4) away.
    EXPECT_GT(two_first, 50) << two_first << " of " << kStacks;
    EXPECT_LT(two_first, 94) << two_first << " of " << kStacks;
}

TEST_F(AccountDnsmasq, ATargetThatNeverAnswersGivesWayToTheNext) {
    Stack s(port(), 2);
    const AccountId a = s.add_account("sip:acct.test");
    s.register_now(a);
    s.answer_lookups();
    ASSERT_EQ(s.located.size(), 1u);
    const std::string targets = s.located[0];
    const std::string second = targets.substr(targets.find(',') + 1, targets.find(',', targets.find(',') + 1) -
                                                                         targets.find(',') - 1);
    // The first target is silent: its REGISTER is sent again and again, then the next target gets one.
    std::map<std::string, int> by_destination;
    std::vector<std::string> destinations;
    std::optional<Sent> to_second;
    for (int step = 0; step < 400 && !to_second; ++step) {
        for (const Sent& sent : s.drain()) {
            ASSERT_TRUE(sent.bytes.starts_with("REGISTER ")) << sent.bytes;
            const std::string to = sent.destination.to_string();
            ++by_destination[to];
            if (destinations.empty() || destinations.back() != to) destinations.push_back(to);
            if (to != "127.0.0.1:5070") to_second = sent;
        }
        s.now_ms += 250;
        s.poll();
    }
    ASSERT_TRUE(to_second) << "no REGISTER left the first target";
    EXPECT_EQ(destinations, (std::vector<std::string>{"127.0.0.1:5070", second})) << targets;
    EXPECT_GT(by_destination["127.0.0.1:5070"], 3);  // resent before giving up
    s.accept(*to_second);
    EXPECT_EQ(s.state(a), agent::RegistrationState::Registered);
}

TEST_F(AccountDnsmasq, AnswersAreAskedAgainWhenTheirTimeToLiveRunsOut) {
    Stack s(port(), 3);
    const AccountId a = s.add_account("sip:short.test");
    s.register_now(a);
    const auto first = s.answer_lookups();
    ASSERT_EQ(s.located.size(), 1u) << names(first);
    EXPECT_EQ(s.located[0], "127.0.0.9:5070");
    const auto sent = s.drain();
    ASSERT_EQ(sent.size(), 1u);
    s.accept(sent[0]);
    const std::uint64_t located_at = s.now_ms;

    // The address lives 90 s, the records around it 120 s: nothing is asked before 90 s are up.
    std::uint64_t asked_at = 0;
    for (int step = 0; step < 200 && asked_at == 0; ++step) {
        s.now_ms += 1000;
        s.poll();
        if (!s.lookups.empty()) asked_at = s.now_ms;
    }
    ASSERT_NE(asked_at, 0u) << "nothing was looked up again";
    EXPECT_GE(asked_at - located_at, 90'000u);
    EXPECT_LE(asked_at - located_at, 91'000u);
    const auto again = s.answer_lookups();
    EXPECT_FALSE(again.empty());
    EXPECT_EQ(s.located.size(), 2u) << names(again);
    EXPECT_EQ(s.located.back(), "127.0.0.9:5070");
    EXPECT_TRUE(s.failed.empty());
}

TEST_F(AccountDnsmasq, ANameThatDoesNotExistFailsTheLocation) {
    Stack s(port(), 4);
    const AccountId a = s.add_account("sip:absent.test");
    s.register_now(a);
    const auto asked = s.answer_lookups();
    EXPECT_GT(s.nxdomain, 0) << names(asked);  // dnsmasq said the name does not exist
    EXPECT_TRUE(s.located.empty()) << names(asked);
    ASSERT_EQ(s.failed.size(), 1u) << names(asked);
    EXPECT_EQ(s.failed[0], agent::LocateFailure::NotFound);
    for (const Sent& sent : s.drain()) {
        EXPECT_FALSE(sent.bytes.starts_with("REGISTER ")) << sent.destination.to_string();
    }
}

}  // namespace
