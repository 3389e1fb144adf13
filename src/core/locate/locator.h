#pragma once
// RFC 3263 section 4 server location over lookups the application answers.
// A Locator asks for one (name, record type) at a time; the user agent raises a
// lookup event for each, hands the application's answer back, and reads the
// outcome: the targets in RFC 3263 section 4.3 order with the earliest expiry
// of the records behind them, or why location failed. No resolver, clock or
// randomness of its own: the SRV weight draws run on a xorshift state seeded
// by the caller from the endpoint's identifier generator.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ip.h"
#include "base/time.h"
#include "core/endpoint/identifier.h"
#include "core/transport/protocol.h"

namespace brenvo::locate {

using transport::Protocol;

// The C interface numbers these one higher.
enum class DnsRecordType : std::uint8_t { Naptr = 0, Srv = 1, A = 2, Aaaa = 3 };
std::string_view to_string(DnsRecordType type) noexcept;

enum class LocateFailure : std::uint8_t {
    NotFound = 0,     // no usable record, a numeric host of the other family, no SRV service, an unreadable URI
    Unanswered = 1,   // no address, and a resolver failure on the way
    Unsupported = 2,  // WS or WSS without an explicit port
};
// "no usable record", "lookup unanswered", "no SRV service for this transport"
std::string_view to_string(LocateFailure failure) noexcept;

// `expires` is derived by the user agent from the record's time to live; the
// locator only compares such values and keeps the earliest.
struct NaptrRecord {
    Instant expires;
    std::uint16_t order = 0;
    std::uint16_t preference = 0;
    std::string flags;
    std::string service;
    std::string replacement;
};
struct SrvRecord {
    Instant expires;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;
};
struct AddressRecord {
    Instant expires;
    IpAddress address;
};
using DnsRecord = std::variant<NaptrRecord, SrvRecord, AddressRecord>;

// One answer: records, nothing (the name has no record of that type), or a
// resolver failure.
struct DnsAnswer {
    enum class Kind : std::uint8_t { Records, Nothing, ResolverFailure };
    Kind kind = Kind::Nothing;
    std::vector<DnsRecord> records;  // Records only

    static DnsAnswer of(std::vector<DnsRecord> records) { return {Kind::Records, std::move(records)}; }
    static DnsAnswer nothing() { return {Kind::Nothing, {}}; }
    static DnsAnswer resolver_failure() { return {Kind::ResolverFailure, {}}; }
};

struct Lookup {
    std::string name;
    DnsRecordType type = DnsRecordType::A;
    friend bool operator==(const Lookup&, const Lookup&) = default;
};

// Located addresses in the order to try them; the one in use is the first.
struct LocateTargets {
    std::vector<SocketAddress> addresses;
};

struct Pending {};
using LocateOutcome = std::variant<Pending, LocateFailure, LocateTargets>;

// One host to find addresses of (the stage that waits for A or AAAA answers).
struct HostEntry {
    struct Failed {
        bool resolver_failure = false;
    };
    std::string host;
    std::uint16_t port = 0;
    std::variant<Pending, Failed, std::vector<IpAddress>> addresses;
};

struct AwaitingNaptr {};
struct AwaitingSrv {
    std::deque<std::string> names;  // the front one is asked
};
struct AwaitingAddresses {
    std::vector<HostEntry> hosts;
};
struct Idle {};
using LocateStage = std::variant<AwaitingNaptr, AwaitingSrv, AwaitingAddresses, Idle>;

struct Locator {
    std::deque<Lookup> lookups;  // wanted, not yet taken
    LocateOutcome outcome;
    std::optional<Instant> expires;  // located only: earliest expiry behind the targets
    LocateStage stage = Idle{};
    std::optional<Instant> earliest;
    std::string domain;
    std::uint64_t random = 1;  // xorshift state, never zero
    bool ipv6 = false;
    bool resolver_failed = false;
    Protocol transport = Protocol::Udp;

    bool pending() const noexcept { return std::holds_alternative<Pending>(outcome); }
    const LocateTargets* located() const noexcept { return std::get_if<LocateTargets>(&outcome); }
    std::optional<LocateFailure> failure() const noexcept {
        if (const auto* f = std::get_if<LocateFailure>(&outcome)) return *f;
        return std::nullopt;
    }
};

// 5060 for UDP and TCP, 5061 for TLS, none for WS and WSS.
std::optional<std::uint16_t> default_port(Protocol transport) noexcept;
// "_sip._udp.", "_sip._tcp.", "_sips._tcp."; none for WS and WSS.
std::optional<std::string_view> srv_prefix(Protocol transport) noexcept;
// "SIP+D2U", "SIP+D2T", "SIPS+D2T"; none for WS and WSS.
std::optional<std::string_view> naptr_service(Protocol transport) noexcept;

// The SRV weight seed a user agent takes for a new Locator: two draws of the
// endpoint's identifier generator, the first the high half.
std::uint64_t draw_seed(endpoint::IdentifierGenerator& identifiers) noexcept;

// Starts location of `server_uri`: the first lookup is queued, or the outcome
// is already decided (a numeric host, an unreadable URI, WS without a port).
// `ipv6` is the stack's family: AAAA instead of A; numeric hosts and addresses
// of the other family are not used. The seed is stored with its lowest bit set.
Locator new_locator(std::string_view server_uri, Protocol transport, bool ipv6, bool naptr, std::uint64_t seed);

// The front of the wanted lookups; the user agent takes them all after
// new_locator and after each answer, raising one lookup event per entry.
std::optional<Lookup> take_lookup(Locator& locator);

// The answer to (name, type). False, with nothing changed, when it does not fit
// what the locator waits for (late, repeated, unasked or of the other family).
bool answer(Locator& locator, std::string_view name, DnsRecordType type, DnsAnswer answer);

// RFC 2782 ordering of SRV records, drawing from `random` (one xorshift step
// per record placed). Exposed for the statistical check of the weights.
std::vector<SrvRecord> order_srv(std::vector<SrvRecord> records, std::uint64_t& random);

}  // namespace brenvo::locate
