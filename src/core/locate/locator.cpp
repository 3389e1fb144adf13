/*
 * Runs server location as a state machine that does no lookup itself. new_locator either settles
 * the outcome at once or queues the first lookup, and each accepted answer moves the stage on,
 * from NAPTR to SRV to addresses, or ends it. The caller drains the queue with take_lookup and
 * hands results to answer, which picks the handler by stage. Expiries are folded into one running
 * minimum that is published only with targets found through lookups. A resolver failure is
 * remembered across stages and decides which failure is reported when no address turns up.
 */
#include "core/locate/locator.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "core/locate/host.h"

namespace brenvo::locate {

namespace {

// True for an empty text as well, so an SRV target counts as the root whether it reads "." or
// nothing.
bool only_dots(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; });
}

// The minimum gathers in `earliest` and not in `expires`, so a location that fails later publishes
// no expiry.
void fold_expiry(Locator& l, Instant expires) noexcept {
    if (!l.earliest || expires < *l.earliest) l.earliest = expires;
}

// The state must not be zero, since zero maps to itself and every later draw would be zero too. A
// nonzero state never becomes zero.
std::uint64_t xorshift(std::uint64_t& x) noexcept {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// Assigning Idle destroys the stage held before, so a reference into it is dead after this call.
// In Idle every further answer is refused.
void fail(Locator& l, LocateFailure why) {
    l.outcome = why;
    l.stage = Idle{};
}

// After a resolver failure records may exist that nobody saw, so the result is Unanswered and not
// NotFound.
void fail_without_address(Locator& l) {
    fail(l, l.resolver_failed ? LocateFailure::Unanswered : LocateFailure::NotFound);
}

DnsRecordType address_type(const Locator& l) noexcept { return l.ipv6 ? DnsRecordType::Aaaa : DnsRecordType::A; }

// Keeps one entry per distinct host and port but queues one lookup per distinct host. The pairs
// a:5060, a:5070 and A:5060 give two entries and a single lookup, whose answer fills both. The
// order of the entries becomes the order of the targets.
void ask_addresses(Locator& l, const std::vector<std::pair<std::string, std::uint16_t>>& pairs) {
    std::vector<HostEntry> hosts;
    for (const auto& [host, port] : pairs) {
        const auto same_host = [&](const HostEntry& e) { return ascii::iequals(e.host, host); };
        if (std::any_of(hosts.begin(), hosts.end(),
                        [&](const HostEntry& e) { return same_host(e) && e.port == port; })) {
            continue;
        }
        if (std::none_of(hosts.begin(), hosts.end(), same_host)) l.lookups.push_back({host, address_type(l)});
        hosts.push_back({host, port, Pending{}});
    }
    // Comes about when each SRV target was only dots.
    if (hosts.empty()) {
        fail_without_address(l);
        return;
    }
    l.stage = AwaitingAddresses{std::move(hosts)};
}

// Empty `names` means that NAPTR gave nothing to go by, so the name is built from the prefix: TCP
// and example.com give "_sip._tcp.example.com". Only the front name is queued; the others wait in
// the stage until take_srv finds the front one without records.
void ask_srv(Locator& l, std::deque<std::string> names) {
    const auto prefix = srv_prefix(l.transport);
    if (!prefix) {
        fail(l, LocateFailure::Unsupported);
        return;
    }
    if (names.empty()) names.push_back(std::string(*prefix) + l.domain);
    l.lookups.push_back({names.front(), DnsRecordType::Srv});
    l.stage = AwaitingSrv{std::move(names)};
}

// A failed or empty NAPTR answer does not end location: with no record kept, ask_srv gets an empty
// list and builds the default name.
void take_naptr(Locator& l, DnsAnswer answer) {
    if (answer.kind == DnsAnswer::Kind::ResolverFailure) l.resolver_failed = true;
    const auto service = naptr_service(l.transport);
    if (!service) {
        ask_srv(l, {});
        return;
    }
    std::vector<NaptrRecord> kept;
    for (auto& record : answer.records) {
        auto* naptr = std::get_if<NaptrRecord>(&record);
        // The "s" flag marks a replacement that is to be asked for SRV records, which is the only
        // kind the next stage can use.
        if (naptr && ascii::iequals(naptr->flags, "s") && ascii::iequals(naptr->service, *service)) {
            kept.push_back(std::move(*naptr));
        }
    }
    // Lower order goes first, then lower preference: (10,50), (10,20), (5,90) become (5,90),
    // (10,20), (10,50). Equal pairs keep the order of the answer.
    std::stable_sort(kept.begin(), kept.end(), [](const NaptrRecord& a, const NaptrRecord& b) {
        return a.order != b.order ? a.order < b.order : a.preference < b.preference;
    });
    std::deque<std::string> names;
    for (auto& record : kept) {
        fold_expiry(l, record.expires);
        names.push_back(std::move(record.replacement));
    }
    ask_srv(l, std::move(names));
}

void take_srv(Locator& l, AwaitingSrv& stage, DnsAnswer answer) {
    // `stage` refers into l.stage, which ask_srv, ask_addresses and fail replace. The names are
    // moved out first so that they outlive it.
    std::deque<std::string> rest = std::move(stage.names);
    rest.pop_front();
    if (answer.kind == DnsAnswer::Kind::ResolverFailure) l.resolver_failed = true;
    std::vector<SrvRecord> kept;
    for (auto& record : answer.records) {
        if (auto* srv = std::get_if<SrvRecord>(&record)) kept.push_back(std::move(*srv));
    }
    // By RFC 2782 a lone record with the root as target says that the service is not offered here.
    // That is a definite answer, so neither the remaining names nor the domain's own addresses are
    // tried.
    if (kept.size() == 1 && only_dots(kept.front().target)) {
        fold_expiry(l, kept.front().expires);
        fail(l, LocateFailure::NotFound);
        return;
    }
    // Without SRV records the next NAPTR name gets its turn. Once these are used up, the domain
    // itself is asked for addresses, at the transport's default port.
    if (kept.empty()) {
        if (!rest.empty()) {
            ask_srv(l, std::move(rest));
        } else if (const auto port = default_port(l.transport)) {
            ask_addresses(l, {{l.domain, *port}});
        } else {
            fail(l, LocateFailure::Unsupported);
        }
        return;
    }
    for (const auto& record : kept) fold_expiry(l, record.expires);
    std::vector<std::pair<std::string, std::uint16_t>> pairs;
    // The weight draws happen here, once, and advance l.random. Later steps only preserve this
    // order.
    for (auto& record : order_srv(std::move(kept), l.random)) {
        if (!only_dots(record.target)) pairs.emplace_back(std::move(record.target), record.port);
    }
    ask_addresses(l, pairs);
}

bool take_addresses(Locator& l, AwaitingAddresses& stage, std::string_view name, const DnsAnswer& answer) {
    bool used = false;
    for (auto& entry : stage.hosts) {
        // Entries already filled are passed over, so a repeated answer cannot overwrite the first
        // one and ends up unused.
        if (!std::holds_alternative<Pending>(entry.addresses) || !ascii::iequals(entry.host, name)) continue;
        used = true;
        if (answer.kind != DnsAnswer::Kind::Records) {
            entry.addresses = HostEntry::Failed{answer.kind == DnsAnswer::Kind::ResolverFailure};
            continue;
        }
        std::vector<IpAddress> addresses;
        for (const auto& record : answer.records) {
            const auto* a = std::get_if<AddressRecord>(&record);
            // Records of another kind or family are ignored. If none is left, the entry holds an
            // empty list, which still counts as answered.
            if (!a || a->address.is_v6() != l.ipv6) continue;
            fold_expiry(l, a->expires);
            addresses.push_back(a->address);
        }
        entry.addresses = std::move(addresses);
    }
    if (!used) return false;
    const bool waiting = std::any_of(stage.hosts.begin(), stage.hosts.end(), [](const HostEntry& e) {
        return std::holds_alternative<Pending>(e.addresses);
    });
    // The answer was used, but the outcome stays Pending until the last host has one.
    if (waiting) return true;

    LocateTargets targets;
    // Walks the entries in their stored order, so the order in which answers arrived has no effect
    // on the targets.
    for (const auto& entry : stage.hosts) {
        if (const auto* failed = std::get_if<HostEntry::Failed>(&entry.addresses)) {
            if (failed->resolver_failure) l.resolver_failed = true;
        } else if (const auto* list = std::get_if<std::vector<IpAddress>>(&entry.addresses)) {
            for (const auto& ip : *list) {
                const SocketAddress target(ip, entry.port);
                // Two names may lead to the same address and port; the target then keeps its
                // earliest place.
                if (std::find(targets.addresses.begin(), targets.addresses.end(), target) == targets.addresses.end()) {
                    targets.addresses.push_back(target);
                }
            }
        }
    }
    if (targets.addresses.empty()) {
        fail_without_address(l);
    } else {
        l.outcome = std::move(targets);
        l.expires = l.earliest;
        l.stage = Idle{};
    }
    return true;
}

}  // namespace

std::string_view to_string(DnsRecordType type) noexcept {
    switch (type) {
        case DnsRecordType::Naptr:
            return "NAPTR";
        case DnsRecordType::Srv:
            return "SRV";
        case DnsRecordType::A:
            return "A";
        case DnsRecordType::Aaaa:
            return "AAAA";
    }
    return "?";
}

std::string_view to_string(LocateFailure failure) noexcept {
    switch (failure) {
        case LocateFailure::NotFound:
            return "no usable record";
        case LocateFailure::Unanswered:
            return "lookup unanswered";
        case LocateFailure::Unsupported:
            return "no SRV service for this transport";
    }
    return "?";
}

std::optional<std::uint16_t> default_port(Protocol transport) noexcept {
    switch (transport) {
        case Protocol::Udp:
        case Protocol::Tcp:
            return 5060;
        case Protocol::Tls:
            return 5061;
        case Protocol::Ws:
        case Protocol::Wss:
            return std::nullopt;
    }
    return std::nullopt;
}

// Each prefix ends in a dot so that the domain can be appended directly.
std::optional<std::string_view> srv_prefix(Protocol transport) noexcept {
    switch (transport) {
        case Protocol::Udp:
            return "_sip._udp.";
        case Protocol::Tcp:
            return "_sip._tcp.";
        case Protocol::Tls:
            return "_sips._tcp.";
        case Protocol::Ws:
        case Protocol::Wss:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string_view> naptr_service(Protocol transport) noexcept {
    switch (transport) {
        case Protocol::Udp:
            return "SIP+D2U";
        case Protocol::Tcp:
            return "SIP+D2T";
        case Protocol::Tls:
            return "SIPS+D2T";
        case Protocol::Ws:
        case Protocol::Wss:
            return std::nullopt;
    }
    return std::nullopt;
}

// Two separate statements fix which draw is the high half; within one expression the order of the
// two calls would be unspecified.
std::uint64_t draw_seed(endpoint::IdentifierGenerator& identifiers) noexcept {
    const std::uint64_t high = endpoint::next_u32(identifiers);
    const std::uint64_t low = endpoint::next_u32(identifiers);
    return (high << 32) | low;
}

// Sorts by priority, lowest first, then empties each run of equal priority by weighted draws
// without replacement.
std::vector<SrvRecord> order_srv(std::vector<SrvRecord> records, std::uint64_t& random) {
    std::stable_sort(records.begin(), records.end(),
                     [](const SrvRecord& a, const SrvRecord& b) { return a.priority < b.priority; });
    std::vector<SrvRecord> out;
    out.reserve(records.size());
    auto run_begin = records.begin();
    while (run_begin != records.end()) {
        const auto run_end = std::find_if(run_begin, records.end(),
                                          [&](const SrvRecord& r) { return r.priority != run_begin->priority; });
        std::vector<SrvRecord> run;
        // Records of weight zero go to the front of the run, where a draw of 0 picks them. The
        // second pass may read records already moved from, because a move leaves the integer
        // weight as it was.
        for (auto it = run_begin; it != run_end; ++it) {
            if (it->weight == 0) run.push_back(std::move(*it));
        }
        for (auto it = run_begin; it != run_end; ++it) {
            if (it->weight != 0) run.push_back(std::move(*it));
        }
        while (!run.empty()) {
            std::uint64_t sum = 0;
            for (const auto& r : run) sum += r.weight;
            // The draw lies between 0 and the sum, both included. Weights 0, 10 and 30 give a sum
            // of 40: 0 picks the first, 1 to 10 the second, 11 to 40 the third. If all weights are
            // zero the draw is 0 and the first is taken.
            const std::uint64_t draw = xorshift(random) % (sum + 1);
            std::size_t chosen = run.size() - 1;
            std::uint64_t running = 0;
            for (std::size_t i = 0; i < run.size(); ++i) {
                running += run[i].weight;
                if (running >= draw) {
                    chosen = i;
                    break;
                }
            }
            out.push_back(std::move(run[chosen]));
            run.erase(run.begin() + static_cast<std::ptrdiff_t>(chosen));
        }
        run_begin = run_end;
    }
    return out;
}

Locator new_locator(std::string_view server_uri, Protocol transport, bool ipv6, bool naptr, std::uint64_t seed) {
    Locator l;
    l.random = seed | 1;
    l.ipv6 = ipv6;
    l.transport = transport;
    const auto parsed = uri::parse_view(server_uri);
    const uri::SipUriView* sip = parsed ? parsed->sip() : nullptr;
    if (!sip) {
        fail(l, LocateFailure::NotFound);
        return l;
    }
    const std::optional<std::uint16_t> port = sip->port ? sip->port : default_port(transport);
    Host host = host_of(*sip);
    if (const auto* ip = std::get_if<IpAddress>(&host)) {
        if (ip->is_v6() != ipv6) {
            fail(l, LocateFailure::NotFound);
        } else if (!port) {
            fail(l, LocateFailure::Unsupported);
        } else {
            // No record stands behind a numeric host, so `expires` stays empty, nothing is queued
            // and the stage stays Idle.
            l.outcome = LocateTargets{{SocketAddress(*ip, *port)}};
        }
        return l;
    }
    l.domain = std::move(std::get<std::string>(host));
    // An explicit port rules out NAPTR and SRV, as SRV records would bring ports of their own.
    if (sip->port) {
        ask_addresses(l, {{l.domain, *sip->port}});
    } else if (naptr && naptr_service(transport)) {
        l.lookups.push_back({l.domain, DnsRecordType::Naptr});
        l.stage = AwaitingNaptr{};
    } else {
        // WS and WSS names without a port also come here and end as Unsupported, because ask_srv
        // finds no prefix for them.
        ask_srv(l, {});
    }
    return l;
}

std::optional<Lookup> take_lookup(Locator& locator) {
    if (locator.lookups.empty()) return std::nullopt;
    Lookup front = std::move(locator.lookups.front());
    locator.lookups.pop_front();
    return front;
}

bool answer(Locator& locator, std::string_view name, DnsRecordType type, DnsAnswer answer) {
    if (std::holds_alternative<AwaitingNaptr>(locator.stage)) {
        // NAPTR and SRV names must match byte for byte, so the caller hands back the name from the
        // Lookup unchanged. Address answers ignore ASCII case, since one lookup may serve hosts
        // spelled differently.
        if (type != DnsRecordType::Naptr || name != locator.domain) return false;
        take_naptr(locator, std::move(answer));
        return true;
    }
    if (auto* srv = std::get_if<AwaitingSrv>(&locator.stage)) {
        if (type != DnsRecordType::Srv || srv->names.empty() || name != srv->names.front()) return false;
        take_srv(locator, *srv, std::move(answer));
        return true;
    }
    if (auto* hosts = std::get_if<AwaitingAddresses>(&locator.stage)) {
        if (type != address_type(locator)) return false;
        return take_addresses(locator, *hosts, name, answer);
    }
    return false;
}

}  // namespace brenvo::locate
