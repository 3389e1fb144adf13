/*
 * Runs location checks against a real DNS server on loopback. Dnsmasq::start launches the server
 * and probes it with a DnsClient until a known record resolves, so a returned object is already
 * answering. A test then points its own DnsClient at port() and passes it with a Locator to
 * locate_with, which carries each wanted lookup through query and to_answer back into the locator.
 * Expiries are computed from the fixed kNowMs rather than a real clock, so a locator under test
 * has to be run on that same time base.
 */
#pragma once
// Test harness of the location checks: a small DNS client over UDP, the
// answers as an application hands them to the locator, and dnsmasq run as a
// child of the shared SIP interop harness.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../sip_harness.h"
#include "core/endpoint/identifier.h"
#include "core/locate/locator.h"

namespace brenvo::locate::test {

using Type = DnsRecordType;

// The application's clock reading when the answers arrive; record expiries are this plus the TTL.
inline constexpr std::uint64_t kNowMs = 1'000'000;

// These are the type codes DNS puts on the wire. DnsClient::parse compares against the same
// numbers as literals, so a new type has to be added in both places. The 0 after the switch is
// reached only by a value outside the four enumerators.
inline std::uint16_t qtype(Type t) {
    switch (t) {
        case Type::Naptr:
            return 35;
        case Type::Srv:
            return 33;
        case Type::A:
            return 1;
        case Type::Aaaa:
            return 28;
    }
    return 0;
}

// The least DNS client a test needs: one question per datagram, answers parsed
// with name compression followed.
class DnsClient {
public:
    // A failed socket() is not reported here: fd_ stays -1, sendto in query then fails, and the
    // caller sees no reply.
    explicit DnsClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        server_.sin_family = AF_INET;
        server_.sin_port = htons(port);
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~DnsClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptor and closes it on destruction, so a copy would close the same
    // descriptor twice.
    DnsClient(const DnsClient&) = delete;
    DnsClient& operator=(const DnsClient&) = delete;

    // None when no reply came in time; otherwise the reply's code and records.
    struct Reply {
        int rcode = 0;
        std::vector<DnsRecord> records;
    };
    // Sends one question and waits for its answer. None stands for a failed send, a timeout or a
    // malformed reply alike; a server's error code still comes back as a Reply. The timeout covers
    // each wait for a datagram, so one that is discarded starts it again.
    std::optional<Reply> query(const std::string& name, Type type, int timeout_ms = 1000) {
        // A fresh id for each query lets the loop below tell this reply from one to an earlier
        // query that timed out on the same socket.
        const std::uint16_t id = ++id_;
        // The DNS header: the id, flags with only "recursion desired" set, a question count of 1
        // and three zero counts.
        std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00,
                                       0, 1, 0, 0, 0, 0, 0, 0};
        std::size_t start = 0;
        // Writes the name as length-prefixed labels: "ready.test" becomes 5 "ready" 4 "test", and
        // the 0 pushed after the loop ends it. Empty labels are skipped, so a trailing dot changes
        // nothing.
        while (start <= name.size()) {
            std::size_t dot = name.find('.', start);
            if (dot == std::string::npos) dot = name.size();
            if (dot > start) {
                q.push_back(static_cast<std::uint8_t>(dot - start));
                q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                         name.begin() + static_cast<std::ptrdiff_t>(dot));
            }
            start = dot + 1;
        }
        q.push_back(0);
        const std::uint16_t t = qtype(type);
        q.insert(q.end(), {static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t), 0, 1});
        if (::sendto(fd_, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) < 0) {
            return std::nullopt;
        }
        std::array<std::uint8_t, 4096> buf{};
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            // Shorter than a DNS header; this also catches the -1 of a failed recv, before buf is
            // looked at.
            if (n < 12) continue;
            if (((buf[0] << 8) | buf[1]) != id || (buf[2] & 0x80) == 0) continue;  // a late reply
            return parse(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
        }
    }

private:
    // Cursor over the whole message, not over one record, because compressed names point back to
    // offsets from its start. Once ok turns false it stays false, so callers may read several
    // fields in a row and check once.
    struct Reader {
        const std::vector<std::uint8_t>& m;
        std::size_t at = 0;
        bool ok = true;
        // Reads a big-endian number of up to four bytes; running off the end clears ok and yields
        // 0.
        std::uint32_t u(int bytes) {
            std::uint32_t v = 0;
            for (int i = 0; i < bytes; ++i) {
                if (at >= m.size()) {
                    ok = false;
                    return 0;
                }
                v = (v << 8) | m[at++];
            }
            return v;
        }
        // A domain name as dotted text; the root is ".".
        std::string name() {
            std::string out;
            std::size_t pos = at;
            bool jumped = false;
            // The limit counts labels and pointers together, so a pointer that leads back to
            // itself ends as a failure instead of looping forever.
            for (int hops = 0; hops < 64; ++hops) {
                if (pos >= m.size()) break;
                const std::uint8_t len = m[pos];
                if ((len & 0xc0) == 0xc0) {
                    if (pos + 1 >= m.size()) break;
                    // Only the first pointer moves the cursor: the name ends right after its two
                    // bytes in the record, however far the text is followed elsewhere.
                    if (!jumped) at = pos + 2;
                    jumped = true;
                    // The low 14 bits are the offset. For example, c0 0c gives 12, the first byte
                    // after the header, where the question's name starts.
                    pos = static_cast<std::size_t>(((len & 0x3f) << 8) | m[pos + 1]);
                    continue;
                }
                if (len == 0) {
                    if (!jumped) at = pos + 1;
                    return out.empty() ? "." : out;
                }
                if (pos + 1 + len > m.size()) break;
                if (!out.empty()) out += '.';
                out.append(reinterpret_cast<const char*>(m.data() + pos + 1), len);
                pos += 1 + static_cast<std::size_t>(len);
            }
            ok = false;
            return {};
        }
        // One length byte followed by that many bytes, the form of the NAPTR text fields.
        std::string character_string() {
            const std::uint32_t len = u(1);
            if (!ok || at + len > m.size()) {
                ok = false;
                return {};
            }
            std::string s(reinterpret_cast<const char*>(m.data() + at), len);
            at += len;
            return s;
        }
    };

    static std::optional<Reply> parse(const std::vector<std::uint8_t>& m) {
        Reader r{m};
        // Skips the id, which query has already matched.
        r.at = 2;
        const std::uint32_t flags = r.u(2);
        const std::uint32_t questions = r.u(2);
        const std::uint32_t answers = r.u(2);
        r.u(4);  // authority and additional counts
        Reply reply;
        reply.rcode = static_cast<int>(flags & 0x0f);
        // The question is echoed in the reply and has to be stepped over, name first and then type
        // and class, to reach the answers.
        for (std::uint32_t i = 0; i < questions && r.ok; ++i) {
            r.name();
            r.u(4);
        }
        for (std::uint32_t i = 0; i < answers && r.ok; ++i) {
            r.name();
            const std::uint32_t type = r.u(2);
            r.u(2);
            const std::uint32_t ttl = r.u(4);
            const std::uint32_t length = r.u(2);
            // Taken before the record data is read, so it marks where the next record begins
            // whatever the branches below consume.
            const std::size_t end = r.at + length;
            if (!r.ok || end > m.size()) return std::nullopt;
            // A TTL of 300 gives 1,000,000 + 300,000 = 1,300,000 ms. Widening to 64 bits first
            // matters because a TTL above 4,294,967 s would overflow 32 bits once multiplied by
            // 1000.
            const Instant expires = Instant::from_millis(kNowMs + std::uint64_t{ttl} * 1000);
            if (type == 35) {
                NaptrRecord n;
                n.expires = expires;
                n.order = static_cast<std::uint16_t>(r.u(2));
                n.preference = static_cast<std::uint16_t>(r.u(2));
                n.flags = r.character_string();
                n.service = r.character_string();
                r.character_string();  // regexp
                n.replacement = r.name();
                reply.records.emplace_back(std::move(n));
            } else if (type == 33) {
                SrvRecord s;
                s.expires = expires;
                s.priority = static_cast<std::uint16_t>(r.u(2));
                s.weight = static_cast<std::uint16_t>(r.u(2));
                s.port = static_cast<std::uint16_t>(r.u(2));
                s.target = r.name();
                reply.records.emplace_back(std::move(s));
            } else if ((type == 1 && length == 4) || (type == 28 && length == 16)) {
                const auto ip = IpAddress::from_bytes(ByteView(m.data() + r.at, length));
                if (ip) reply.records.emplace_back(AddressRecord{expires, *ip});
            }
            // Resuming at the declared end skips types not handled above, such as a CNAME ahead of
            // the address it leads to.
            r.at = end;
        }
        // A read past the end anywhere discards the whole reply, including records already
        // collected.
        if (!r.ok) return std::nullopt;
        return reply;
    }

    int fd_ = -1;
    sockaddr_in server_{};
    std::uint16_t id_ = 0x4200;
};

// How the application hands a reply over: records, "nothing" for an empty
// answer or a name that does not exist, a resolver failure for anything else.
inline DnsAnswer to_answer(const std::optional<DnsClient::Reply>& reply) {
    if (!reply) return DnsAnswer::resolver_failure();
    if (reply->rcode == 0 && !reply->records.empty()) return DnsAnswer::of(reply->records);
    // Code 3 is NXDOMAIN. A successful reply holding only record types that parse skips also has
    // no records and lands here.
    if (reply->rcode == 0 || reply->rcode == 3) return DnsAnswer::nothing();
    return DnsAnswer::resolver_failure();
}

// dnsmasq on 127.0.0.1 at a free port, serving only the records given.
class Dnsmasq {
public:
    // Returns null and sets why when dnsmasq is absent, cannot be spawned or never answers; why is
    // left untouched on success. Each entry of records is passed as a dnsmasq command-line
    // argument.
    static std::unique_ptr<Dnsmasq> start(const std::vector<std::string>& records, std::string& why) {
        const std::string dnsmasq = BRENVO_DNSMASQ;
        if (dnsmasq.empty() || ::access(dnsmasq.c_str(), X_OK) != 0) {
            why = "dnsmasq is not installed";
            return nullptr;
        }
        // A free port can be taken before dnsmasq binds it, so each attempt picks a new one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::uint16_t port = brenvo::test::sip::free_port();
            // The options keep the machine's own resolver settings, hosts file and dnsmasq
            // configuration out of the answers. The ready.test record exists for the probe below.
            std::vector<std::string> args = {dnsmasq,        "--no-daemon",       "--no-resolv",
                                             "--no-hosts",   "--conf-file=/dev/null", "--pid-file=",
                                             "--bind-interfaces", "--listen-address=127.0.0.1",
                                             "--port=" + std::to_string(port), "--host-record=ready.test,127.0.0.1"};
            args.insert(args.end(), records.begin(), records.end());
            auto process = brenvo::test::sip::Process::spawn(args, "/dev/null", 30);
            if (!process) {
                why = "cannot start dnsmasq";
                return nullptr;
            }
            DnsClient probe(port);
            // Forty probes of 100 ms allow a silent server about 4 s before the next attempt.
            for (int i = 0; i < 40; ++i) {
                if (process->poll()) break;  // exited: most likely the port was taken meanwhile
                const auto reply = probe.query("ready.test", DnsRecordType::A, 100);
                if (reply && reply->rcode == 0 && !reply->records.empty()) {
                    return std::make_unique<Dnsmasq>(std::move(process), port);
                }
            }
        }
        why = "dnsmasq did not come up";
        return nullptr;
    }
    // Public because start builds the object through make_unique; it takes over the running
    // process.
    Dnsmasq(std::unique_ptr<brenvo::test::sip::Process> process, std::uint16_t port)
        : process_(std::move(process)), port_(port) {}
    std::uint16_t port() const { return port_; }

private:
    std::unique_ptr<brenvo::test::sip::Process> process_;
    std::uint16_t port_ = 0;
};

// Takes every lookup the locator wants, asks the server and hands each answer back.
inline std::vector<Lookup> locate_with(Locator& l, DnsClient& client) {
    std::vector<Lookup> asked;
    // Each round takes all lookups on offer before answering the first; those that an answer gives
    // rise to wait for the next round. The guard stops a locator that stays pending after 32
    // rounds.
    for (int guard = 0; guard < 32 && l.pending(); ++guard) {
        std::vector<Lookup> batch;
        while (auto lookup = take_lookup(l)) batch.push_back(*lookup);
        for (const auto& lookup : batch) {
            asked.push_back(lookup);
            // A query without a reply is still answered, as a resolver failure, so no lookup taken
            // is left open.
            answer(l, lookup.name, lookup.type, to_answer(client.query(lookup.name, lookup.type)));
        }
    }
    return asked;
}

}  // namespace brenvo::locate::test
