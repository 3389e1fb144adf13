// RFC 3263 section 4 location over answers handed in as an application would,
// and the RFC 2782 weight draw checked against its probabilities.
#include "core/locate/locator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numeric>
#include <utility>

#include "core/locate/host.h"

namespace brenvo::locate {
namespace {

using Type = DnsRecordType;

// Expiries in this file are whole seconds from the zero instant, except where a test builds an
// instant from nanoseconds.
Instant at(std::uint64_t secs) { return Instant::from_millis(secs * 1000); }

// Order and preference come first in the arguments, then the three texts. The expiry defaults to
// 100 s, so only tests about expiry need to name it.
DnsRecord naptr(std::uint16_t order, std::uint16_t pref, std::string flags, std::string service, std::string repl,
                std::uint64_t expires = 100) {
    return NaptrRecord{at(expires), order, pref, std::move(flags), std::move(service), std::move(repl)};
}
DnsRecord srv(std::uint16_t prio, std::uint16_t weight, std::uint16_t port, std::string target,
              std::uint64_t expires = 100) {
    return SrvRecord{at(expires), prio, weight, port, std::move(target)};
}
// The family follows from the text alone, so one answer can mix IPv4 and IPv6 records whatever
// type was asked. The text must parse, since the result is dereferenced unchecked.
DnsRecord addr(std::string_view ip, std::uint64_t expires = 100) {
    return AddressRecord{at(expires), *IpAddress::parse(ip)};
}

// A zone the test answers from; a lookup it has no entry for is answered with
// "nothing".
using Zone = std::map<std::pair<std::string, Type>, DnsAnswer>;

// Takes and answers every lookup until the outcome is decided; the lookups
// in the order they were asked.
std::vector<Lookup> drive(Locator& l, const Zone& zone) {
    std::vector<Lookup> asked;
    // The bound ends the loop if a locator keeps asking; an ordinary resolution needs only a few
    // rounds: NAPTR, one or more SRV, then the hosts.
    for (int guard = 0; guard < 64; ++guard) {
        // All queued lookups are taken before the first is answered, because an answer can queue
        // new ones. The record is therefore grouped by round, with the hosts of one SRV answer
        // side by side.
        std::vector<Lookup> batch;
        while (auto lookup = take_lookup(l)) batch.push_back(*lookup);
        if (batch.empty()) break;
        for (const auto& lookup : batch) {
            asked.push_back(lookup);
            // The zone matches names exactly, letter case and trailing dot included, so a row must
            // key its entries the way the locator will ask.
            const auto it = zone.find({lookup.name, lookup.type});
            // Every lookup the locator hands out must be accepted when answered under its own name
            // and type; a refusal here fails the test.
            EXPECT_TRUE(answer(l, lookup.name, lookup.type, it == zone.end() ? DnsAnswer::nothing() : it->second))
                << lookup.name;
        }
    }
    return asked;
}

// An empty list means either a failure or no decision yet, so callers check failure() and
// pending() beside it.
std::vector<std::string> targets(const Locator& l) {
    std::vector<std::string> out;
    if (const auto* t = l.located()) {
        for (const auto& a : t->addresses) out.push_back(a.to_string());
    }
    return out;
}

TEST(LocateHost, MaddrComesFirst) {
    struct Case {
        const char* uri;
        const char* host;  // address text, or name
        bool is_address;
    };
    // The parameter name is matched without regard to case, and the first of two maddr values
    // wins. A maddr without a value gives an empty name and does not fall back to the URI's host.
    // IPv6 loses its brackets, and a host name keeps its letter case.
    const Case cases[] = {
        {"sip:proxy.example.com;MADDR=192.0.2.9", "192.0.2.9", true},
        {"sip:proxy.example.com;maddr=[2001:db8::1]", "2001:db8::1", true},
        {"sip:proxy.example.com;lr;maddr=relay.example.net;maddr=192.0.2.1", "relay.example.net", false},
        {"sip:proxy.example.com;maddr", "", false},
        {"sip:192.0.2.4", "192.0.2.4", true},
        {"sip:[2001:db8::5]:5070", "2001:db8::5", true},
        {"sip:Proxy.Example.COM", "Proxy.Example.COM", false},
    };
    for (const auto& c : cases) {
        const auto view = uri::parse_view(c.uri);
        ASSERT_TRUE(view && view->sip()) << c.uri;
        const Host host = host_of(*view->sip());
        const char* want = c.host;
        // The alternative held is checked before the value, so an address left as text fails even
        // though it would read the same.
        if (c.is_address) {
            ASSERT_TRUE(std::holds_alternative<IpAddress>(host)) << c.uri;
            EXPECT_EQ(std::get<IpAddress>(host), *IpAddress::parse(want)) << c.uri;
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(host)) << c.uri;
            EXPECT_EQ(std::get<std::string>(host), want) << c.uri;
        }
    }
}

// What new_locator decides or asks first, by URI, transport, family and toggle.
TEST(Locator, FirstStep) {
    // A row fills exactly one of the last three fields: a fresh locator has either asked
    // something, found its targets or failed.
    struct Case {
        const char* uri;
        Protocol transport;
        bool ipv6;
        bool naptr;
        std::optional<Lookup> first;                // the one lookup queued
        std::vector<std::string> located;           // or the located targets
        std::optional<LocateFailure> failure;       // or the failure
    };
    // A numeric host is settled at once, on the URI's port or else the transport's default, and
    // only if its family is the stack's: IPv4 with ipv6 set is NotFound. A port on a name skips
    // NAPTR and SRV and asks for addresses directly. Without a port, a name starts at NAPTR, or
    // with the toggle off at SRV under the transport's prefix. WS and WSS are Unsupported without
    // a port, even for a numeric host.
    const Case cases[] = {
        {"sip:192.0.2.10", Protocol::Udp, false, true, {}, {"192.0.2.10:5060"}, {}},
        {"sips:192.0.2.10", Protocol::Tls, false, true, {}, {"192.0.2.10:5061"}, {}},
        {"sip:192.0.2.10:5080;transport=tcp", Protocol::Tcp, false, false, {}, {"192.0.2.10:5080"}, {}},
        {"sip:[2001:db8::1]", Protocol::Udp, false, true, {}, {}, LocateFailure::NotFound},
        {"sip:[2001:db8::1]", Protocol::Udp, true, true, {}, {"[2001:db8::1]:5060"}, {}},
        {"sip:192.0.2.10", Protocol::Udp, true, false, {}, {}, LocateFailure::NotFound},
        {"sip:192.0.2.10", Protocol::Ws, false, false, {}, {}, LocateFailure::Unsupported},
        {"sip:192.0.2.10:8080", Protocol::Wss, false, false, {}, {"192.0.2.10:8080"}, {}},
        {"sip:ws.example.com", Protocol::Ws, false, true, {}, {}, LocateFailure::Unsupported},
        {"sip:ws.example.com", Protocol::Wss, false, false, {}, {}, LocateFailure::Unsupported},
        {"sip:ws.example.com:8443", Protocol::Wss, false, true, Lookup{"ws.example.com", Type::A}, {}, {}},
        {"sip:example.com:5080", Protocol::Udp, false, true, Lookup{"example.com", Type::A}, {}, {}},
        {"sip:example.com:5080", Protocol::Udp, true, true, Lookup{"example.com", Type::Aaaa}, {}, {}},
        {"sip:example.com", Protocol::Udp, false, false, Lookup{"_sip._udp.example.com", Type::Srv}, {}, {}},
        {"sip:example.com", Protocol::Tcp, false, false, Lookup{"_sip._tcp.example.com", Type::Srv}, {}, {}},
        {"sip:example.com", Protocol::Tls, false, false, Lookup{"_sips._tcp.example.com", Type::Srv}, {}, {}},
        // The account's transport decides, not the scheme or a transport parameter.
        {"sips:example.com;transport=udp", Protocol::Tcp, false, false, Lookup{"_sip._tcp.example.com", Type::Srv},
         {}, {}},
        {"sip:example.com", Protocol::Udp, false, true, Lookup{"example.com", Type::Naptr}, {}, {}},
        {"sip:alice@Example.COM", Protocol::Tls, false, true, Lookup{"Example.COM", Type::Naptr}, {}, {}},
        {"sip:example.com;maddr=192.0.2.9", Protocol::Udp, false, true, {}, {"192.0.2.9:5060"}, {}},
        {"sip:example.com:5070;maddr=192.0.2.9", Protocol::Udp, false, true, {}, {"192.0.2.9:5070"}, {}},
        {"sip:example.com;maddr=relay.example.net", Protocol::Udp, false, false,
         Lookup{"_sip._udp.relay.example.net", Type::Srv}, {}, {}},
        {"not a uri", Protocol::Udp, false, true, {}, {}, LocateFailure::NotFound},
        {"tel:+15551234", Protocol::Udp, false, true, {}, {}, LocateFailure::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        // The seed 7 has no influence here, since no row gets as far as an SRV answer.
        Locator l = new_locator(c.uri, c.transport, c.ipv6, c.naptr, 7);
        const auto lookup = take_lookup(l);
        EXPECT_EQ(lookup, c.first);
        // The second take must be empty: a new locator queues one lookup at most, and a lookup is
        // handed out once.
        EXPECT_FALSE(take_lookup(l).has_value());
        EXPECT_EQ(targets(l), c.located);
        EXPECT_EQ(l.failure(), c.failure);
        // The lookup has been taken by now but not answered, and the locator still counts as
        // pending.
        EXPECT_EQ(l.pending(), c.first.has_value());
        // A numeric host has no record behind it and so no expiry.
        EXPECT_FALSE(l.expires.has_value());
    }
}

// Whole resolutions: the lookups asked, in order, and the targets.
TEST(Locator, Resolutions) {
    struct Case {
        const char* name;
        const char* uri;
        Protocol transport;
        bool ipv6;
        Zone zone;
        std::vector<Lookup> asked;
        std::vector<std::string> located;
        // The rows separate the two failures: NotFound when no answer brought a usable target,
        // Unanswered when in addition a resolver failure occurred on the way. A failure followed
        // by an address counts for nothing, and the targets are located as usual.
        std::optional<LocateFailure> failure;
    };
    const std::vector<Case> cases = {
        {"naptr keeps the transport's service, lower case flags and service accepted, order first",
         "sip:example.com",
         Protocol::Udp,
         false,
         {{{"example.com", Type::Naptr},
           DnsAnswer::of({naptr(20, 0, "S", "SIP+D2U", "_sip._udp.b.example.com"),
                          naptr(5, 0, "S", "SIP+D2T", "_sip._tcp.example.com"),
                          naptr(10, 0, "s", "sip+d2u", "_sip._udp.a.example.com"),
                          naptr(1, 0, "SA", "SIP+D2U", "_sip._udp.x.example.com"),
                          naptr(1, 0, "U", "SIP+D2U", "!^.*$!sip:x@example.com!"),
                          naptr(1, 0, "S", "SIP+D2UX", "_sip._udp.y.example.com")})},
          {{"_sip._udp.a.example.com", Type::Srv}, DnsAnswer::of({srv(0, 0, 5062, "a1.example.com")})},
          {{"a1.example.com", Type::A}, DnsAnswer::of({addr("192.0.2.1")})}},
         {{"example.com", Type::Naptr}, {"_sip._udp.a.example.com", Type::Srv}, {"a1.example.com", Type::A}},
         {"192.0.2.1:5062"},
         {}},
        {"the second naptr is tried when the first's SRV has no record; preference breaks an order tie",
         "sip:example.com",
         Protocol::Tcp,
         false,
         {{{"example.com", Type::Naptr},
           DnsAnswer::of({naptr(10, 20, "S", "SIP+D2T", "_sip._tcp.late.example.com"),
                          naptr(10, 10, "S", "SIP+D2T", "_sip._tcp.early.example.com")})},
          {{"_sip._tcp.late.example.com", Type::Srv}, DnsAnswer::of({srv(0, 0, 5070, "late.example.com")})},
          {{"late.example.com", Type::A}, DnsAnswer::of({addr("192.0.2.70")})}},
         {{"example.com", Type::Naptr},
          {"_sip._tcp.early.example.com", Type::Srv},
          {"_sip._tcp.late.example.com", Type::Srv},
          {"late.example.com", Type::A}},
         {"192.0.2.70:5070"},
         {}},
        {"sips over TLS takes SIPS+D2T",
         "sips:example.com",
         Protocol::Tls,
         false,
         {{{"example.com", Type::Naptr},
           DnsAnswer::of({naptr(1, 0, "S", "SIP+D2T", "_sip._tcp.example.com"),
                          naptr(2, 0, "S", "SIPS+D2T", "_sips._tcp.example.com")})},
          {{"_sips._tcp.example.com", Type::Srv}, DnsAnswer::of({srv(0, 0, 5061, "tls.example.com")})},
          {{"tls.example.com", Type::A}, DnsAnswer::of({addr("192.0.2.61")})}},
         {{"example.com", Type::Naptr}, {"_sips._tcp.example.com", Type::Srv}, {"tls.example.com", Type::A}},
         {"192.0.2.61:5061"},
         {}},
        {"no naptr kept: SRV of the transport's prefix, then the domain itself on the default port",
         "sips:example.com",
         Protocol::Tls,
         false,
         {{{"example.com", Type::Naptr}, DnsAnswer::of({naptr(1, 0, "S", "SIP+D2U", "_sip._udp.example.com")})},
          {{"example.com", Type::A}, DnsAnswer::of({addr("192.0.2.5")})}},
         {{"example.com", Type::Naptr}, {"_sips._tcp.example.com", Type::Srv}, {"example.com", Type::A}},
         {"192.0.2.5:5061"},
         {}},
        {"an SRV '.' says the service is absent: no address lookup",
         "sip:example.com",
         Protocol::Udp,
         false,
         {{{"_sip._udp.example.com", Type::Srv}, DnsAnswer::of({srv(0, 0, 0, ".")})}},
         {{"example.com", Type::Naptr}, {"_sip._udp.example.com", Type::Srv}},
         {},
         LocateFailure::NotFound},
        {"SRV priority 10 before 20 whatever the weights",
         "sip:example.com",
         Protocol::Udp,
         false,
         {{{"_sip._udp.example.com", Type::Srv},
           DnsAnswer::of({srv(20, 65535, 5060, "backup.example.com"), srv(10, 0, 5060, "main.example.com")})},
          {{"main.example.com", Type::A}, DnsAnswer::of({addr("192.0.2.10")})},
          {{"backup.example.com", Type::A}, DnsAnswer::of({addr("192.0.2.20")})}},
         {{"example.com", Type::Naptr},
          {"_sip._udp.example.com", Type::Srv},
          {"main.example.com", Type::A},
          {"backup.example.com", Type::A}},
         {"192.0.2.10:5060", "192.0.2.20:5060"},
         {}},
        {"two ports on one host: one lookup, targets in SRV order",
         "sip:example.com",
         Protocol::Udp,
         false,
         {{{"_sip._udp.example.com", Type::Srv},
           DnsAnswer::of({srv(1, 0, 5060, "host.example.com"), srv(2, 0, 5070, "HOST.example.com"),
                          srv(3, 0, 5060, "host.example.com")})},
          {{"host.example.com", Type::A}, DnsAnswer::of({addr("192.0.2.7"), addr("192.0.2.8")})}},
         {{"example.com", Type::Naptr}, {"_sip._udp.example.com", Type::Srv}, {"host.example.com", Type::A}},
         {"192.0.2.7:5060", "192.0.2.8:5060", "192.0.2.7:5070", "192.0.2.8:5070"},
         {}},
        {"mixed families and duplicates: the stack's family only, each address and port once",
         "sip:example.com:5080",
         Protocol::Udp,
         true,
         {{{"example.com", Type::Aaaa},
           DnsAnswer::of({addr("192.0.2.1"), addr("2001:db8::1"), addr("2001:db8::2"), addr("2001:db8::1")})}},
         {{"example.com", Type::Aaaa}},
         {"[2001:db8::1]:5080", "[2001:db8::2]:5080"},
         {}},
        {"an SRV target of '.' among others is dropped",
         "sip:example.com",
         Protocol::Udp,
         false,
         {{{"_sip._udp.example.com", Type::Srv},
           DnsAnswer::of({srv(1, 0, 5060, "."), srv(2, 0, 5060, "b.example.com.")})},
          {{"b.example.com.", Type::A}, DnsAnswer::of({addr("192.0.2.2")})}},
         {{"example.com", Type::Naptr}, {"_sip._udp.example.com", Type::Srv}, {"b.example.com.", Type::A}},
         {"192.0.2.2:5060"},
         {}},
        {"every host fails, one by a resolver failure: unanswered",
         "sip:example.com",
         Protocol::Udp,
         false,
         {{{"_sip._udp.example.com", Type::Srv},
           DnsAnswer::of({srv(1, 0, 5060, "a.example.com"), srv(2, 0, 5060, "b.example.com")})},
          {{"b.example.com", Type::A}, DnsAnswer::resolver_failure()}},
         {{"example.com", Type::Naptr},
          {"_sip._udp.example.com", Type::Srv},
          {"a.example.com", Type::A},
          {"b.example.com", Type::A}},
         {},
         LocateFailure::Unanswered},
        {"every answer is nothing: not found",
         "sip:example.com",
         Protocol::Udp,
         false,
         {},
         {{"example.com", Type::Naptr}, {"_sip._udp.example.com", Type::Srv}, {"example.com", Type::A}},
         {},
         LocateFailure::NotFound},
        {"a resolver failure early, an address later: located",
         "sip:example.com",
         Protocol::Udp,
         false,
         {{{"example.com", Type::Naptr}, DnsAnswer::resolver_failure()},
          {{"example.com", Type::A}, DnsAnswer::of({addr("192.0.2.3")})}},
         {{"example.com", Type::Naptr}, {"_sip._udp.example.com", Type::Srv}, {"example.com", Type::A}},
         {"192.0.2.3:5060"},
         {}},
        {"a resolver failure early and no address: unanswered",
         "sip:example.com",
         Protocol::Udp,
         false,
         {{{"_sip._udp.example.com", Type::Srv}, DnsAnswer::resolver_failure()}},
         {{"example.com", Type::Naptr}, {"_sip._udp.example.com", Type::Srv}, {"example.com", Type::A}},
         {},
         LocateFailure::Unanswered},
        {"address records of the other family only: not found",
         "sip:example.com:5060",
         Protocol::Udp,
         false,
         {{{"example.com", Type::A}, DnsAnswer::of({addr("2001:db8::9")})}},
         {{"example.com", Type::A}},
         {},
         LocateFailure::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // NAPTR is on for all rows. The seed does not affect the outcome, because no SRV answer in
        // the table has two records of equal priority.
        Locator l = new_locator(c.uri, c.transport, c.ipv6, true, 1);
        // This call does the whole resolution; the checks after it read the state it leaves
        // behind.
        EXPECT_EQ(drive(l, c.zone), c.asked);
        EXPECT_EQ(targets(l), c.located);
        EXPECT_EQ(l.failure(), c.failure);
        // A finished locator waits for nothing, whether it ended with targets or with a failure.
        EXPECT_FALSE(l.pending());
    }
}

// Each kept record along the path can only bring the expiry forward; records that were filtered
// out have no say.
TEST(Locator, ExpiryIsTheEarliestRecordUsed) {
    Locator l = new_locator("sip:example.com", Protocol::Udp, false, true, 1);
    // The records used expire at 900, 600, 300, 400 and 200 s, which makes 200. The TCP NAPTR at 5
    // s and the IPv6 address at 10 s would be earlier, but neither leads to a target, so neither
    // may shorten the result.
    const Zone zone = {
        {{"example.com", Type::Naptr},
         DnsAnswer::of({naptr(1, 0, "S", "SIP+D2U", "_sip._udp.example.com", 900),
                        naptr(1, 0, "S", "SIP+D2T", "_sip._tcp.example.com", 5)})},  // not kept
        {{"_sip._udp.example.com", Type::Srv},
         DnsAnswer::of({srv(1, 0, 5060, "a.example.com", 600), srv(2, 0, 5060, "b.example.com", 300)})},
        {{"a.example.com", Type::A}, DnsAnswer::of({addr("192.0.2.1", 400), addr("2001:db8::1", 10)})},
        {{"b.example.com", Type::A}, DnsAnswer::of({addr("192.0.2.2", 200)})},
    };
    drive(l, zone);
    ASSERT_NE(l.located(), nullptr);
    EXPECT_EQ(l.expires, at(200));

    // An expiry compares as one instant: a fraction of a second counts.
    Locator m = new_locator("sip:example.com:5060", Protocol::Udp, false, false, 1);
    ASSERT_TRUE(take_lookup(m));
    ASSERT_TRUE(answer(m, "example.com", Type::A,
                       DnsAnswer::of({AddressRecord{Instant::from_nanos(7'000'000'001), *IpAddress::parse("192.0.2.1")},
                                      AddressRecord{Instant::from_nanos(7'000'000'000), *IpAddress::parse("192.0.2.2")},
                                      AddressRecord{Instant::from_nanos(8'000'000'000), *IpAddress::parse("192.0.2.3")}})));
    // The first two records differ by one nanosecond, and the earlier one stands second. Comparing
    // whole seconds, or keeping the first record seen, would not pick it.
    EXPECT_EQ(m.expires, Instant::from_nanos(7'000'000'000));
}

// Answers that do not fit change nothing.
TEST(Locator, AnswersThatDoNotFitAreRefused) {
    // The test walks through the NAPTR, SRV and address stages in order and offers each one wrong
    // names, wrong types and repeated answers beside the one that fits.
    Locator l = new_locator("sip:example.com", Protocol::Udp, false, true, 1);
    ASSERT_EQ(take_lookup(l), (Lookup{"example.com", Type::Naptr}));
    const auto nothing = DnsAnswer::nothing();
    EXPECT_FALSE(answer(l, "EXAMPLE.com", Type::Naptr, nothing));  // NAPTR name compares exactly
    EXPECT_FALSE(answer(l, "example.com", Type::Srv, nothing));
    EXPECT_FALSE(answer(l, "example.com", Type::A, nothing));
    EXPECT_TRUE(l.pending());
    // After three refusals the stage is still the first one, so the fitting answer below is
    // accepted.
    EXPECT_TRUE(std::holds_alternative<AwaitingNaptr>(l.stage));

    // An answer of "nothing" is still an answer: it ends the NAPTR stage and moves on to the
    // transport's own SRV name.
    ASSERT_TRUE(answer(l, "example.com", Type::Naptr, nothing));
    EXPECT_FALSE(answer(l, "example.com", Type::Naptr, nothing));  // repeated
    ASSERT_EQ(take_lookup(l), (Lookup{"_sip._udp.example.com", Type::Srv}));
    EXPECT_FALSE(answer(l, "_sip._udp.other.com", Type::Srv, nothing));
    // SRV names are compared exactly as well, so a change of case in the prefix is enough for a
    // refusal.
    EXPECT_FALSE(answer(l, "_SIP._udp.example.com", Type::Srv, nothing));
    ASSERT_TRUE(answer(l, "_sip._udp.example.com", Type::Srv,
                       DnsAnswer::of({srv(0, 0, 5060, "a.example.com"), srv(1, 0, 5060, "b.example.com")})));
    // The locator has moved on to the hosts, so a late duplicate cannot undo the SRV order already
    // drawn.
    EXPECT_FALSE(answer(l, "_sip._udp.example.com", Type::Srv, nothing));  // second answer for the same name

    // Both hosts are out at the same time, so their answers may come in any order and are matched
    // by name.
    ASSERT_EQ(take_lookup(l), (Lookup{"a.example.com", Type::A}));
    ASSERT_EQ(take_lookup(l), (Lookup{"b.example.com", Type::A}));
    EXPECT_FALSE(answer(l, "a.example.com", Type::Aaaa, DnsAnswer::of({addr("2001:db8::1")})));  // other family
    EXPECT_FALSE(answer(l, "c.example.com", Type::A, DnsAnswer::of({addr("192.0.2.3")})));       // never asked
    EXPECT_TRUE(answer(l, "A.Example.Com", Type::A, DnsAnswer::of({addr("192.0.2.1")})));        // host ignores case
    EXPECT_FALSE(answer(l, "a.example.com", Type::A, DnsAnswer::of({addr("192.0.2.9")})));       // already answered
    // One host has an address already, but nothing is decided while the other is open, because its
    // addresses belong in the same ordered list.
    EXPECT_TRUE(l.pending());
    EXPECT_TRUE(answer(l, "b.example.com", Type::A, DnsAnswer::nothing()));
    EXPECT_EQ(targets(l), std::vector<std::string>{"192.0.2.1:5060"});
    // The outcome is fixed by now; an answer that would have been useful a moment ago is refused
    // and adds no target.
    EXPECT_FALSE(answer(l, "b.example.com", Type::A, DnsAnswer::of({addr("192.0.2.2")})));  // idle
    EXPECT_FALSE(take_lookup(l).has_value());
}

TEST(LocatorSrv, XorshiftStepAndSeedFromTheIdentifierGenerator) {
    // Marsaglia's xorshift64 (13, 7, 17) from state 1 first gives 1082269761,
    // and 1082269761 mod 101 = 19: a weight-100 record follows a weight-0 one.
    std::uint64_t state = 1;
    // The zero weight is listed second but takes part in the draw first. The running sums are 0
    // for w0 and 100 for w100, and the draw 19 is above the first and within the second, so w100
    // is picked.
    auto out = order_srv({SrvRecord{{}, 0, 100, 1, "w100"}, SrvRecord{{}, 0, 0, 2, "w0"}}, state);
    EXPECT_EQ(out[0].target, "w100");
    EXPECT_EQ(out[1].target, "w0");
    // One draw per record placed, the last one included: the state is then
    // the second xorshift64 output from 1 (computed with python).
    EXPECT_EQ(state, 1152992998833853505u);
    // From state 439 the first draw mod 101 is 0 (computed with python): the
    // zero-weight record goes first.
    state = 439;
    // A draw of 0 is already reached by w0's running sum of 0, which is the one draw out of 101
    // that puts it first.
    out = order_srv({SrvRecord{{}, 0, 100, 1, "w100"}, SrvRecord{{}, 0, 0, 2, "w0"}}, state);
    EXPECT_EQ(out[0].target, "w0");

    // The locator stores its seed with the lowest bit set: seed 0 draws from
    // state 1, seed 438 from state 439.
    const Zone zone = {{{"_sip._udp.example.com", Type::Srv},
                        DnsAnswer::of({srv(0, 100, 5060, "w100"), srv(0, 0, 5060, "w0")})}};
    // NAPTR is off so that the SRV lookup is the first one asked and its answer is the first to
    // use the seed. Seed 438 is even and becomes 439 when its lowest bit is set.
    Locator zero = new_locator("sip:example.com", Protocol::Udp, false, false, 0);
    Locator odd = new_locator("sip:example.com", Protocol::Udp, false, false, 438);
    ASSERT_TRUE(take_lookup(zero) && take_lookup(odd));
    ASSERT_TRUE(answer(zero, "_sip._udp.example.com", Type::Srv, zone.begin()->second));
    ASSERT_TRUE(answer(odd, "_sip._udp.example.com", Type::Srv, zone.begin()->second));
    // Host lookups are queued in the drawn order, so the first name taken shows which record won
    // the draw.
    EXPECT_EQ(take_lookup(zero)->name, "w100");  // state 1
    EXPECT_EQ(take_lookup(odd)->name, "w0");     // state 439

    // Entropy 00 01 .. 1f: the first two identifiers begin a9d6e500 and 6061c438.
    endpoint::Identifier entropy;
    // The 32 entropy bytes become 0, 1, 2 and so on, which makes the generator's output
    // reproducible.
    std::iota(entropy.begin(), entropy.end(), std::uint8_t{0});
    auto g = endpoint::identifier_generator_from(entropy);
    // The seed joins the first four bytes of two successive identifiers, the earlier one in the
    // high half: a9d6e500 followed by 6061c438.
    EXPECT_EQ(draw_seed(g), 0xa9d6e5006061c438u);
    // Two identifiers were used up, so whatever the generator makes next cannot repeat the bytes
    // that went into the seed.
    EXPECT_EQ(g.counter, 2u);
}

TEST(LocatorSrv, ZeroWeightsKeepTheAnswerOrder) {
    // Only odd states are tried, since the locator sets the lowest bit of its seed and starts from
    // no others.
    for (std::uint64_t seed = 1; seed < 400; seed += 2) {
        std::uint64_t state = seed;
        // The record of priority 1 is listed third but must come out first. Among the three of
        // priority 5 the weights sum to 0, so each draw is taken modulo 1 and is 0, which picks
        // the first one left whatever the state.
        const auto out = order_srv({SrvRecord{{}, 5, 0, 1, "a"}, SrvRecord{{}, 5, 0, 2, "b"},
                                    SrvRecord{{}, 1, 0, 3, "first"}, SrvRecord{{}, 5, 0, 4, "c"}},
                                   state);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[0].target, "first");
        EXPECT_EQ(out[1].target, "a");
        EXPECT_EQ(out[2].target, "b");
        EXPECT_EQ(out[3].target, "c");
    }
}

// RFC 2782: among records of one priority, pick with probability proportional
// to weight, a zero weight having a small chance. With a draw r uniform over
// 0..sum, the record at position i is picked when the running sum before it is
// below r and its own running sum reaches r; so P = (w_i + [i first]) / (sum + 1)
// over the records not yet placed, zero weights placed first. The exact
// distribution of whole orders follows; the draws must match it by chi-square.
TEST(LocatorSrv, WeightsFollowTheirProbabilities) {
    const std::array<std::uint16_t, 4> weights = {0, 10, 30, 60};  // the zero weight is listed first
    // The permutation starts in ascending order, as next_permutation needs in order to visit all
    // 24 orders before it returns false.
    std::array<int, 4> order{0, 1, 2, 3};
    std::map<std::array<int, 4>, double> expected;
    do {
        // The chance of a whole order is the product of its picks, each taken over the records
        // still left at that point.
        double p = 1.0;
        std::vector<int> left(order.begin(), order.end());
        // Sorting restores the listing order, so the front element is the one that gets the extra
        // unit in the formula.
        std::sort(left.begin(), left.end());
        for (const int pick : order) {
            double sum = 0;
            for (const int i : left) sum += weights[static_cast<std::size_t>(i)];
            const bool first = pick == left.front();
            // For the order 0, 1, 2, 3 the factors are 1/101, 11/101, 31/91 and 61/61, about
            // 0.00037 in all. Once index 0 is placed, the extra unit passes to the next record in
            // front, which is why the second factor is 11 and not 10.
            p *= (weights[static_cast<std::size_t>(pick)] + (first ? 1.0 : 0.0)) / (sum + 1.0);
            left.erase(std::find(left.begin(), left.end(), pick));
        }
        // An order that cannot occur gets no entry, so drawing one is caught by the lookup in
        // expected further down.
        if (p > 0) expected[order] = p;
    } while (std::next_permutation(order.begin(), order.end()));

    const int draws = 100000;
    std::map<std::array<int, 4>, int> seen;
    // The start is fixed, so the test gives the same result on every run. order_srv advances the
    // state in place, and each draw continues where the last one stopped.
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (int n = 0; n < draws; ++n) {
        std::vector<SrvRecord> records;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            // The port carries the record's index, which lets the result be read back as a
            // permutation. The priority is the same for all, so only the weights decide.
            records.push_back(SrvRecord{{}, 7, weights[i], static_cast<std::uint16_t>(i), ""});
        }
        const auto out = order_srv(std::move(records), state);
        std::array<int, 4> got{};
        // Each position takes the index stored in the port, giving the same form of key as in
        // expected.
        for (std::size_t i = 0; i < out.size(); ++i) got[i] = out[i].port;
        ++seen[got];
    }
    double chi2 = 0;
    int cells = 0;
    for (const auto& [perm, p] : expected) {
        // For the rare order 0, 1, 2, 3 this is about 37 of the 100000 draws, well above the
        // cut-off of 5.
        const double e = p * draws;
        if (e < 5) continue;  // too rare for the chi-square approximation
        // An order that was never drawn reads as 0 and is added to the map. It then contributes
        // its full expected count to the statistic instead of being passed over.
        const double o = seen[perm];
        chi2 += (o - e) * (o - e) / e;
        ++cells;
    }
    for (const auto& [perm, n] : seen) ASSERT_TRUE(expected.count(perm)) << "an order of probability zero";
    // With very few cells the statistic could hardly tell a wrong distribution from the right one,
    // so the test insists on a minimum.
    ASSERT_GE(cells, 10);
    // The 0.999 quantile of chi-square by the Wilson-Hilferty approximation.
    const double df = cells - 1;
    const double h = 2.0 / (9.0 * df);
    // The factor 3.09 is the 0.999 quantile of the normal distribution. For 24 cells df is 23 and
    // the bound comes to about 49.8.
    const double bound = df * std::pow(1.0 - h + 3.09 * std::sqrt(h), 3.0);
    EXPECT_LT(chi2, bound) << "cells " << cells;
    // A fair shuffle would fail it: the heaviest record leads about 60/101 of the time.
    int heavy_first = 0;
    for (const auto& [perm, n] : seen) {
        // Index 3 has the weight 60, and all orders that begin with it are added together.
        if (perm[0] == 3) heavy_first += n;
    }
    // The expected share is about 0.594, against 0.25 for a fair shuffle. At 100000 draws the
    // standard deviation is about 0.0015, so the tolerance of 0.01 leaves room for chance but not
    // for a different rule.
    EXPECT_NEAR(static_cast<double>(heavy_first) / draws, 60.0 / 101.0, 0.01);
}

}  // namespace
}  // namespace brenvo::locate
