// Server location fed with whatever a resolver might hand back: a server URI,
// then for each lookup the locator asks, an answer built from the input
// (records of any type, names of any text, nothing, resolver failures, answers
// for names never asked). Beyond not crashing: a refused answer changes
// nothing, and located targets are unique and of the stack's family.
//
// Input: one byte of settings (transport = b % 5, 0x08 IPv6, 0x10 NAPTR on),
// the URI up to '\n', then per answer: a kind byte (0 records, 1 nothing,
// 2 resolver failure, 3 records for another name or type), a record count and
// the records: a type byte (0 NAPTR, 1 SRV, 2 address), two or three u16 and
// texts. A text is a length byte and bytes; a length with the top bit set takes
// one of the names asked so far instead.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/locate/locator.h"

namespace {

using namespace brenvo;
using namespace brenvo::locate;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool empty() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t u16() {
        const std::uint16_t hi = byte();
        return static_cast<std::uint16_t>((hi << 8) | byte());
    }
    std::string text(const std::vector<std::string>& asked) {
        const std::uint8_t len = byte();
        if ((len & 0x80) != 0) return asked.empty() ? std::string() : asked[len % asked.size()];
        std::string s;
        for (std::uint8_t i = 0; i < len && !empty(); ++i) s.push_back(static_cast<char>(byte()));
        return s;
    }
};

// What a refused answer must leave as it was.
std::string summary(const Locator& l) {
    std::string s = std::to_string(l.lookups.size()) + "/" + std::to_string(l.outcome.index()) + "/" +
                    std::to_string(l.stage.index()) + "/" + std::to_string(l.random) + "/" +
                    std::to_string(l.resolver_failed) + "/" + (l.earliest ? std::to_string(l.earliest->nanos()) : "-");
    for (const auto& lookup : l.lookups) s += "|" + lookup.name;
    if (const auto* srv = std::get_if<AwaitingSrv>(&l.stage)) {
        for (const auto& n : srv->names) s += "#" + n;
    }
    if (const auto* hosts = std::get_if<AwaitingAddresses>(&l.stage)) {
        for (const auto& h : hosts->hosts) s += "@" + h.host + std::to_string(h.addresses.index());
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    const std::uint8_t settings = in.byte();
    std::string uri;
    while (!in.empty()) {
        const char c = static_cast<char>(in.byte());
        if (c == '\n') break;
        uri.push_back(c);
    }
    const auto transport = static_cast<Protocol>(settings % 5);
    const bool ipv6 = (settings & 0x08) != 0;
    Locator l = new_locator(uri, transport, ipv6, (settings & 0x10) != 0, 0x5eed);
    check(l.random != 0);

    std::vector<std::string> asked;
    std::vector<Lookup> queue;
    for (int steps = 0; steps < 512; ++steps) {
        while (auto lookup = take_lookup(l)) {
            asked.push_back(lookup->name);
            queue.push_back(*lookup);
        }
        if (queue.empty()) break;
        Lookup lookup = queue.front();
        queue.erase(queue.begin());
        const std::uint8_t kind = in.byte() % 4;
        DnsAnswer answer_given = DnsAnswer::nothing();
        if (kind == 1 || in.empty()) {
            answer_given = DnsAnswer::nothing();
        } else if (kind == 2) {
            answer_given = DnsAnswer::resolver_failure();
        } else {
            std::vector<DnsRecord> records;
            const std::uint8_t count = in.byte() % 8;
            for (std::uint8_t i = 0; i < count && !in.empty(); ++i) {
                const Instant expires = Instant::from_nanos(std::uint64_t{in.u16()} * 1'000'000'007u);
                switch (in.byte() % 3) {
                    case 0: {
                        NaptrRecord n{expires, in.u16(), in.u16(), in.text(asked), in.text(asked), in.text(asked)};
                        records.emplace_back(std::move(n));
                        break;
                    }
                    case 1: {
                        SrvRecord s{expires, in.u16(), in.u16(), in.u16(), in.text(asked)};
                        records.emplace_back(std::move(s));
                        break;
                    }
                    default: {
                        const std::uint8_t v6 = in.byte();
                        std::array<std::uint8_t, 16> b{};
                        for (auto& x : b) x = in.byte();
                        const IpAddress ip = (v6 & 1) != 0 ? IpAddress::v6(b) : IpAddress::v4(b[0], b[1], b[2], b[3]);
                        records.emplace_back(AddressRecord{expires, ip});
                        break;
                    }
                }
            }
            answer_given = DnsAnswer::of(std::move(records));
            if (kind == 3) {
                lookup.name = in.text(asked);
                lookup.type = static_cast<DnsRecordType>(in.byte() % 4);
            }
        }
        const std::string before = summary(l);
        if (!answer(l, lookup.name, lookup.type, std::move(answer_given))) check(summary(l) == before);
        if (!l.pending()) break;
    }
    if (const auto* t = l.located()) {
        check(!t->addresses.empty());
        std::set<SocketAddress> seen;
        for (const auto& a : t->addresses) {
            check(a.is_v6() == ipv6);
            check(seen.insert(a).second);
        }
    }
    return 0;
}
