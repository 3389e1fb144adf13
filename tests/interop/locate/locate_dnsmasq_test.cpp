// Location against a real DNS server: dnsmasq on loopback serves NAPTR, SRV, A
// and AAAA records; a small UDP client asks it what the locator wants, exactly
// as an application answers the stack's lookup events, and the targets come
// out in RFC 3263 order. The last test hands such answers to the endpoint
// where it asks for them: a dialog whose remote target is a host name.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <numeric>
#include <set>

#include "core/endpoint/identifier.h"
#include "harness.h"
#include "../sip_harness.h"

namespace brenvo::locate {
namespace {

using namespace brenvo::locate::test;
using Type = DnsRecordType;

// The tests below walk through this zone case by case. --local=/test/ keeps names under test
// inside dnsmasq, so a name without a record gets a negative answer instead of being forwarded.
// The spellings sip+d2u and ONE.example.test check that matching ignores letter case, and
// _sip._udp.absent.test has no target, which declares the service unavailable. Changing an order,
// priority, weight or TTL here changes the lookups, target order or expiry that the tests expect.
const std::vector<std::string> kRecords = {
    "--local=/test/",
    "--local-ttl=60",
    // example.test: an A-flag record and one for TLS come before the UDP ones by
    // order; the UDP record of order 10 leads to a name without SRV records.
    "--naptr-record=example.test,1,1,A,SIP+D2U,,one.example.test",
    "--naptr-record=example.test,5,10,S,SIPS+D2T,,_sips._tcp.example.test",
    "--naptr-record=example.test,20,10,S,SIP+D2U,,_sip._udp.b.example.test",
    "--naptr-record=example.test,10,50,s,sip+d2u,,_sip._udp.a.example.test",
    "--naptr-record=example.test,10,10,S,SIP+D2T,,_sip._tcp.example.test",
    "--srv-host=_sip._udp.b.example.test,one.example.test,5070,10,0",
    "--srv-host=_sip._udp.b.example.test,two.example.test,5080,20,60",
    "--srv-host=_sip._udp.b.example.test,three.example.test,5090,20,40",
    "--srv-host=_sip._tcp.example.test,one.example.test,5060,0,0",
    "--srv-host=_sips._tcp.example.test,two.example.test,5061,0,0",
    "--srv-host=_sip._udp.example.test,three.example.test,5062,0,0",
    "--srv-host=_sip._udp.absent.test",
    "--srv-host=_sip._udp.shared.test,one.example.test,5060,0,0",
    "--srv-host=_sip._udp.shared.test,ONE.example.test,5070,1,0",
    "--srv-host=_sip._udp.weights.test,w1.test,5001,0,10",
    "--srv-host=_sip._udp.weights.test,w2.test,5002,0,30",
    "--srv-host=_sip._udp.weights.test,w3.test,5003,0,60",
    "--host-record=one.example.test,127.0.0.1",
    "--host-record=two.example.test,127.0.0.2,30",
    "--host-record=three.example.test,127.0.0.3,::3",
    "--host-record=plain.test,127.0.0.9",
    "--host-record=w1.test,127.0.1.1",
    "--host-record=w2.test,127.0.1.2",
    "--host-record=w3.test,127.0.1.3",
};

// One dnsmasq process serves the whole suite, and each test gets its own client on the server's
// port. If the server cannot start, the reason stays in why_ and the tests skip with it rather
// than fail.
class LocateDnsmasq : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = Dnsmasq::start(kRecords, why_); }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << why_;
        client_ = std::make_unique<DnsClient>(server_->port());
    }

    // The application's side: raise each lookup, ask the server, hand the answer back.
    std::vector<Lookup> locate(Locator& l) {
        std::vector<Lookup> asked;
        // The bound of 32 rounds stops a locator that keeps asking; the check of pending() after
        // the loop then reports a test failure instead of a hang.
        for (int guard = 0; guard < 32 && l.pending(); ++guard) {
            // Lookups raised together are all taken before the first is answered, because an
            // answer can make the locator raise new ones; those wait for the next round.
            std::vector<Lookup> batch;
            while (auto lookup = take_lookup(l)) batch.push_back(*lookup);
            for (const auto& lookup : batch) {
                asked.push_back(lookup);
                // An answer is matched to its lookup by name and type. It must be accepted even
                // without records, since a negative reply is what sends the locator on to its next
                // step.
                EXPECT_TRUE(answer(l, lookup.name, lookup.type, to_answer(client_->query(lookup.name, lookup.type))))
                    << lookup.name;
            }
        }
        EXPECT_FALSE(l.pending());
        return asked;
    }

    // A locator without a result gives an empty list, so the failure rows can compare against {}
    // without a branch of their own.
    static std::vector<std::string> targets(const Locator& l) {
        std::vector<std::string> out;
        if (const auto* t = l.located()) {
            for (const auto& a : t->addresses) out.push_back(a.to_string());
        }
        return out;
    }

    static std::unique_ptr<Dnsmasq> server_;
    static std::string why_;
    std::unique_ptr<DnsClient> client_;
};
std::unique_ptr<Dnsmasq> LocateDnsmasq::server_;
std::string LocateDnsmasq::why_;

TEST_F(LocateDnsmasq, NaptrThenSrvThenAddresses) {
    struct Case {
        const char* uri;
        Protocol transport;
        bool ipv6;
        bool naptr;
        std::vector<Lookup> asked;                 // empty: not compared
        std::vector<std::string> located;          // in order
        std::optional<LocateFailure> failure;
    };
    // With NAPTR on, the record for the wanted transport names the SRV set. With it off, the SRV
    // name is built from transport and host, so sip:example.test over UDP reaches
    // three.example.test at 5062. Without SRV records the host itself is looked up and gets the
    // default port, 5060 for sip over UDP and 5061 for sips over TLS. A port in the URI skips both
    // NAPTR and SRV. plain.test has no AAAA record, so its IPv6 row ends in NotFound, whereas the
    // name outside the zone ends in Unanswered.
    const Case cases[] = {
        {"sip:example.com.invalid", Protocol::Udp, false, false, {}, {}, LocateFailure::Unanswered},
        {"sip:example.test", Protocol::Tcp, false, true,
         {{"example.test", Type::Naptr}, {"_sip._tcp.example.test", Type::Srv}, {"one.example.test", Type::A}},
         {"127.0.0.1:5060"}, {}},
        {"sips:example.test", Protocol::Tls, false, true,
         {{"example.test", Type::Naptr}, {"_sips._tcp.example.test", Type::Srv}, {"two.example.test", Type::A}},
         {"127.0.0.2:5061"}, {}},
        {"sip:example.test", Protocol::Udp, true, false,
         {{"_sip._udp.example.test", Type::Srv}, {"three.example.test", Type::Aaaa}}, {"[::3]:5062"}, {}},
        {"sip:absent.test", Protocol::Udp, false, true,
         {{"absent.test", Type::Naptr}, {"_sip._udp.absent.test", Type::Srv}}, {}, LocateFailure::NotFound},
        {"sip:plain.test", Protocol::Udp, false, true,
         {{"plain.test", Type::Naptr}, {"_sip._udp.plain.test", Type::Srv}, {"plain.test", Type::A}},
         {"127.0.0.9:5060"}, {}},
        {"sips:plain.test", Protocol::Tls, false, true,
         {{"plain.test", Type::Naptr}, {"_sips._tcp.plain.test", Type::Srv}, {"plain.test", Type::A}},
         {"127.0.0.9:5061"}, {}},
        {"sip:plain.test:5999", Protocol::Udp, false, true, {{"plain.test", Type::A}}, {"127.0.0.9:5999"}, {}},
        {"sip:plain.test:5999", Protocol::Udp, true, true, {{"plain.test", Type::Aaaa}}, {}, LocateFailure::NotFound},
        {"sip:missing.test", Protocol::Udp, false, true,
         {{"missing.test", Type::Naptr}, {"_sip._udp.missing.test", Type::Srv}, {"missing.test", Type::A}}, {},
         LocateFailure::NotFound},
        {"sip:shared.test", Protocol::Udp, false, false,
         {{"_sip._udp.shared.test", Type::Srv}, {"one.example.test", Type::A}},
         {"127.0.0.1:5060", "127.0.0.1:5070"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        // The seed can stay fixed at 1: no row meets two SRV records of equal priority, so no
        // weighted draw decides an order here.
        Locator l = new_locator(c.uri, c.transport, c.ipv6, c.naptr, 1);
        const auto asked = locate(l);
        if (!c.asked.empty()) {
            EXPECT_EQ(asked, c.asked);
        }
        EXPECT_EQ(targets(l), c.located);
        EXPECT_EQ(l.failure(), c.failure);
    }
}

// The UDP NAPTR records of order 10 (preference 50) and 20: the first leads to
// a name without SRV records, so the second is used; its SRV priority 10 comes
// first, the two of priority 20 after it in a weighted order.
TEST_F(LocateDnsmasq, FallsThroughNaptrAndOrdersSrvPriorities) {
    std::set<std::vector<std::string>> orders;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        Locator l = new_locator("sip:example.test", Protocol::Udp, false, true, seed * 2);
        const auto asked = locate(l);
        // The six are one NAPTR, two SRV and three A lookups. The last two, for two.example.test
        // and three.example.test, are not checked by position because their order can follow the
        // weighted draw.
        ASSERT_EQ(asked.size(), 6u);
        EXPECT_EQ(asked[0], (Lookup{"example.test", Type::Naptr}));
        EXPECT_EQ(asked[1], (Lookup{"_sip._udp.a.example.test", Type::Srv}));
        EXPECT_EQ(asked[2], (Lookup{"_sip._udp.b.example.test", Type::Srv}));
        EXPECT_EQ(asked[3], (Lookup{"one.example.test", Type::A}));
        const auto t = targets(l);
        ASSERT_EQ(t.size(), 3u);
        EXPECT_EQ(t[0], "127.0.0.1:5070");
        // The draw may swap positions 1 and 2, so they are compared as a set.
        EXPECT_EQ(std::set<std::string>(t.begin() + 1, t.end()),
                  (std::set<std::string>{"127.0.0.2:5080", "127.0.0.3:5090"}));
        // two.example.test has a TTL of 30, everything else 60.
        EXPECT_EQ(l.expires, Instant::from_millis(kNowMs + 30'000));
        orders.insert(t);
    }
    // With chances near 0.6 and 0.4, 40 independent draws would miss an order with a probability
    // of about 0.6^40, roughly 1e-9. The seeds are fixed, so a failure here is not a matter of
    // luck between runs.
    EXPECT_EQ(orders.size(), 2u) << "weights 60 and 40 give both orders";
}

// RFC 2782 weights 10, 30 and 60 as dnsmasq serves them, with each locator's
// seed drawn from the endpoint's identifier generator as the user agent does.
TEST_F(LocateDnsmasq, SrvWeightsOverManyLocators) {
    // The server is asked once and its replies serve all 20000 locators. That keeps the loop off
    // the network and fixes the record order, on which the expected share of the first record
    // depends.
    const auto srv_reply = client_->query("_sip._udp.weights.test", Type::Srv);
    ASSERT_TRUE(srv_reply && srv_reply->records.size() == 3u);
    std::map<std::string, DnsAnswer> addresses;
    for (const char* host : {"w1.test", "w2.test", "w3.test"}) {
        addresses[host] = to_answer(client_->query(host, Type::A));
    }
    // The first record in answer order also wins a draw of 0.
    std::map<std::string, double> expected;
    double sum = 0;
    for (const auto& r : srv_reply->records) sum += std::get<SrvRecord>(r).weight;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& s = std::get<SrvRecord>(srv_reply->records[i]);
        // The draw runs from 0 to the weight sum inclusive, so a sum of 100 gives 101 values. If
        // w1 comes first it wins 0 to 10, a share of 11/101, while w2 and w3 get 30/101 and
        // 60/101; the shares add up to 1. The last octet of the address is the port minus 5000, so
        // 5002 belongs to 127.0.1.2.
        expected[fmt::format("127.0.1.{}:{}", s.port - 5000, s.port)] = (s.weight + (i == 0 ? 1.0 : 0.0)) / (sum + 1);
    }

    endpoint::Identifier entropy{};
    // Fixed entropy repeats the same seeds on each run, so the counts change only if the record
    // order or the code does.
    std::iota(entropy.begin(), entropy.end(), std::uint8_t{7});
    auto identifiers = endpoint::identifier_generator_from(entropy);
    const int draws = 20000;
    std::map<std::string, int> first;
    for (int n = 0; n < draws; ++n) {
        // The locators share one generator, so each seed follows from the state the previous draw
        // left. A generator rebuilt inside the loop would repeat one seed 20000 times.
        Locator l = new_locator("sip:weights.test", Protocol::Udp, false, false, draw_seed(identifiers));
        while (auto lookup = take_lookup(l)) {
            if (lookup->type == Type::Srv) {
                ASSERT_TRUE(answer(l, lookup->name, lookup->type, to_answer(srv_reply)));
            } else {
                // With NAPTR off, what remains after SRV is the address lookups. at() throws for a
                // host outside the three, so a wrong name cannot pass as an empty answer.
                ASSERT_TRUE(answer(l, lookup->name, lookup->type, addresses.at(lookup->name)));
            }
        }
        ASSERT_NE(l.located(), nullptr);
        // Weights only order the records and drop none, so each locator must still end with three
        // targets.
        ASSERT_EQ(l.located()->addresses.size(), 3u);
        ++first[l.located()->addresses.front().to_string()];
    }
    double chi2 = 0;
    for (const auto& [target, p] : expected) {
        const double e = p * draws;
        // The expected counts are large enough for the chi-square approximation: 60/101 of 20000
        // is about 11881. The three counts add up to draws, which leaves two degrees of freedom,
        // where the limit is -2 ln 0.001 = 13.82. A target that never came first counts as 0
        // through operator[].
        chi2 += (first[target] - e) * (first[target] - e) / e;
    }
    // 0.999 quantile of chi-square with 2 degrees of freedom.
    EXPECT_LT(chi2, 13.82) << first["127.0.1.1:5001"] << " " << first["127.0.1.2:5002"] << " "
                            << first["127.0.1.3:5003"];
}


// sipp calls the endpoint with a Contact that names a host; our 200 makes a
// dialog whose target the endpoint asks the application to resolve
// (ResolveNeeded). The answers from dnsmasq (no NAPTR, two SRV targets, their
// A records) go back through target_resolved, and the BYE goes to the first
// located target with the second kept as the alternate.
TEST(LocateDialogTarget, ANamedContactIsLocatedFromDnsmasqAnswers) {
    if (brenvo::test::sip::sipp_program().empty()) GTEST_SKIP() << "sipp is not installed";
    using namespace brenvo::test::sip;
    namespace event = endpoint::event;
    // The port is chosen before either process starts, because the SRV record has to name the port
    // that sipp binds later.
    const std::uint16_t port = free_port();
    std::string why;
    const auto dns = Dnsmasq::start(
        {
            "--local=/test/",
            fmt::format("--srv-host=_sip._udp.peer.dialog.test,a.dialog.test,{},10,0", port),
            "--srv-host=_sip._udp.peer.dialog.test,b.dialog.test,5999,20,0",
            "--host-record=a.dialog.test,127.0.0.1",
            "--host-record=b.dialog.test,127.0.0.3",
        },
        why);
    if (!dns) GTEST_SKIP() << why;
    DnsClient client(dns->port());

    Harness h;
    std::optional<event::ResolveNeeded> asked;
    std::vector<Lookup> lookups;
    std::vector<SocketAddress> located;
    // The handler is in place before sipp starts, so the INVITE finds it. It writes to asked,
    // lookups and located by reference, so these must live as long as h.run is called.
    h.on_event = [&](Harness& self, const endpoint::EndpointEvent& e) {
        if (const auto* invite = std::get_if<event::IncomingInvite>(&e)) {
            builder::ResponseSpec ok(message::StatusCode{200});
            ok.contact = "<sip:brenvo@" + self.local.to_string() + ">";
            EXPECT_TRUE(self.ep().respond_invite(invite->transaction, ok, self.now()));
        } else if (const auto* resolve = std::get_if<event::ResolveNeeded>(&e)) {
            asked = *resolve;
            // A port is added only if the Contact had one. Adding a default here would make the
            // locator skip NAPTR and SRV and go straight to the address.
            std::string uri = "sip:" + resolve->host;
            if (resolve->port) uri += fmt::format(":{}", *resolve->port);
            Locator l = new_locator(uri, resolve->protocol.value_or(Protocol::Udp), false, true, 5);
            lookups = locate_with(l, client);
            if (l.located()) located = l.located()->addresses;
            // The endpoint gets its answer even if locating failed; the list is then empty.
            self.ep().target_resolved(resolve->dialog, located, resolve->protocol);
        }
    };
    // The same From text, tag included, goes into the INVITE and the ACK, so both belong to one
    // dialog.
    const std::string from = "sipp <sip:sipp@peer.dialog.test>;tag=[pid]-[call_number]";
    const std::string xml = sipp_scenario("named contact", R"(  <send retrans="500">
    <![CDATA[
      INVITE sip:brenvo@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: )" + from + R"(
      To: <sip:brenvo@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:sipp@peer.dialog.test>
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="200"/>
)" + sipp_ack(from, true) + "  <recv request=\"BYE\"/>\n" +
                                                              sipp_reply("200 OK", {}, false));
    Sipp sipp("named_contact", Sipp::Options(xml, port, Protocol::Udp, h.local));
    h.run(5000, [&] { return h.find<event::IncomingAck>() != nullptr; });
    const auto* ack = h.find<event::IncomingAck>();
    ASSERT_NE(ack, nullptr) << sipp.errors();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->dialog, ack->dialog);
    EXPECT_EQ(asked->host, "peer.dialog.test");
    EXPECT_EQ(asked->port, std::nullopt);
    // The missing port makes the list start at NAPTR. Both SRV targets are resolved, in priority
    // order, before the result is complete.
    EXPECT_EQ(lookups, (std::vector<Lookup>{{"peer.dialog.test", Type::Naptr},
                                            {"_sip._udp.peer.dialog.test", Type::Srv},
                                            {"a.dialog.test", Type::A},
                                            {"b.dialog.test", Type::A}}));
    const SocketAddress first(IpAddress::v4(127, 0, 0, 1), port);
    const SocketAddress second(IpAddress::v4(127, 0, 0, 3), 5999);
    ASSERT_EQ(located, (std::vector<SocketAddress>{first, second}));
    // The slot shows what the endpoint made of the list: its head became the destination and the
    // rest the alternates, in the order given to target_resolved.
    const auto* slot = h.ep().dialog_slot(ack->dialog);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(slot->destination);
    EXPECT_EQ(slot->destination->address, first);
    EXPECT_EQ(slot->alternates, std::vector<SocketAddress>{second});

    const auto bye = h.ep().send_bye(ack->dialog, builder::dialog_request_new(*message::parse_method("BYE")), h.now());
    ASSERT_TRUE(bye) << bye.error().message();
    h.run(3000, [&] { return sipp.exit_code().has_value(); });
    // The scenario ends by receiving the BYE and replying 200, so exit code 0 shows that the BYE
    // reached the port named by the SRV record.
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
    const auto byes = h.sent_of("BYE ");
    ASSERT_FALSE(byes.empty());
    EXPECT_EQ(byes.front()->to, first);
    EXPECT_TRUE(header_of(byes.front()->text, "Via").find("SIP/2.0/UDP") == 0);
}

}  // namespace
}  // namespace brenvo::locate
