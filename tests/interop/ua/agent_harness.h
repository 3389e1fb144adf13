#pragma once
// One agent driven by the wall clock behind a real loopback UDP socket, for
// tests against sipp and other peers. T1 is shortened as in the endpoint
// harness; the clock, transmits, events and the timer pass run as a stack's
// poll loop would run them. TCP connections the test opens are transports of
// their own, numbered from 1.

#include "../sip_harness.h"
#include "ua/agent.h"
#include "ua/timer_pass.h"

namespace brenvo::test::ua_interop {

using namespace brenvo::test::sip;
using agent::Agent;
using agent::AgentEvent;

class AgentHarness {
public:
    static constexpr TransportId kUdp = 0;

    explicit AgentHarness(std::int64_t t1_ms = 50) : agent_(make(t1_ms)) {
        socket_ = lb::udp_socket();
        local = socket_.local();
        EXPECT_TRUE(agent::drive(agent_, ua::input::Bound{kUdp, Protocol::Udp, local, std::nullopt}, now()));
        flush();
    }
    AgentHarness(const AgentHarness&) = delete;
    AgentHarness& operator=(const AgentHarness&) = delete;

    Agent& agent() { return agent_; }
    std::int64_t elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    }
    // The agent's clock: wall time since the start plus what `skip_ms` jumped over.
    std::int64_t clock_ms() const { return elapsed_ms() + skipped_ms_; }
    Instant now() const { return Instant::from_millis(1000 + static_cast<std::uint64_t>(clock_ms())); }
    // Moves the agent's clock on by `ms` at once (a session timer's interval
    // without waiting it out); the far end's clock does not jump.
    void skip_ms(std::int64_t ms) { skipped_ms_ += ms; }

    // Opens a TCP connection to `peer` (retrying while a starting peer is not yet
    // listening) and binds it in the agent; none when it never connects.
    std::optional<TransportId> connect_tcp(const SocketAddress& peer, int limit_ms = 3000) {
        const auto until = elapsed_ms() + limit_ms;
        while (elapsed_ms() < until) {
            lb::Socket s = lb::tcp_connect(peer);
            if (s.ok()) {
                const TransportId id = next_stream_++;
                const SocketAddress own = s.local();
                streams_.emplace(id, std::move(s));
                EXPECT_TRUE(agent::drive(agent_, ua::input::Bound{id, Protocol::Tcp, own, peer}, now()));
                flush();
                return id;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // Closes a connection the test opened and tells the agent, as an application
    // does with a connection it gives up.
    void close_stream(TransportId id) {
        if (streams_.erase(id) == 0) return;
        (void)agent::drive(agent_, ua::input::Closed{id}, now());
        flush();
    }

    // What arrived (wall time of its arrival and the text), in order; a stream's
    // bytes as they were read.
    struct Received {
        std::int64_t at_ms = 0;
        TransportId transport = 0;
        std::string text;
    };
    std::vector<const Received*> received_of(std::string_view prefix) const {
        std::vector<const Received*> out;
        for (const Received& r : received) {
            if (r.text.rfind(prefix, 0) == 0) out.push_back(&r);
        }
        return out;
    }

    // Sends what the agent queued and keeps its events, until neither is left.
    void flush() {
        for (;;) {
            bool any = false;
            while (auto q = agent::poll_transmit(agent_)) {
                any = true;
                sent.push_back({clock_ms(), q->transport, q->address, std::string(q->text())});
                const ByteView bytes(q->bytes->data(), q->bytes->size());
                if (q->transport == kUdp) {
                    lb::send_to(socket_, q->address, bytes);
                } else if (const auto found = streams_.find(q->transport); found != streams_.end()) {
                    lb::send_all(found->second, bytes);
                }
            }
            while (auto e = agent::pop_event(agent_)) {
                any = true;
                events.push_back(std::move(*e));
            }
            if (!any) return;
        }
    }

    // Runs the socket and the timer pass until `done` holds or `limit_ms` of wall time have passed.
    void run(std::int64_t limit_ms, const std::function<bool()>& done = [] { return false; }) {
        flush();
        const std::int64_t until = elapsed_ms() + limit_ms;
        while (elapsed_ms() < until && !done()) {
            int wait = 10;
            if (auto due = agent::next_deadline(agent_)) {
                const auto left = static_cast<std::int64_t>(due->millis()) - static_cast<std::int64_t>(now().millis());
                wait = static_cast<int>(std::clamp<std::int64_t>(left, 0, 10));
            }
            poll_sockets(wait);
            if (auto due = agent::next_deadline(agent_); due && *due <= now()) agent::handle_timeout(agent_, now());
            flush();
        }
    }

    // One turn of the loop `run` makes: the sockets for at most `wait_ms`, then
    // the timer pass when due; for tests that turn several agents in step.
    void step(int wait_ms) {
        poll_sockets(wait_ms);
        if (auto due = agent::next_deadline(agent_); due && *due <= now()) agent::handle_timeout(agent_, now());
        flush();
    }

    std::vector<const Sent*> sent_of(std::string_view prefix) const {
        std::vector<const Sent*> out;
        for (const Sent& s : sent) {
            if (s.text.rfind(prefix, 0) == 0) out.push_back(&s);
        }
        return out;
    }
    template <class E>
    std::vector<E> all() const {
        std::vector<E> out;
        for (const auto& e : events) {
            if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
        }
        return out;
    }

    SocketAddress local;
    std::vector<Sent> sent;
    std::vector<Received> received;
    std::vector<AgentEvent> events;

private:
    void poll_sockets(int wait_ms) {
        std::vector<pollfd> fds = {{socket_.fd(), POLLIN, 0}};
        std::vector<TransportId> ids = {kUdp};
        for (const auto& [id, s] : streams_) {
            fds.push_back({s.fd(), POLLIN, 0});
            ids.push_back(id);
        }
        if (::poll(fds.data(), fds.size(), wait_ms) <= 0) return;
        std::vector<std::uint8_t> buf(65536);
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got =
                ::recvfrom(socket_.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got > 0) {
                const ByteView data(buf.data(), static_cast<std::size_t>(got));
                received.push_back({clock_ms(), kUdp, std::string(reinterpret_cast<const char*>(data.data()), data.size())});
                (void)agent::drive(agent_, ua::input::Datagram{lb::from_sockaddr(from), local, data, kUdp}, now());
            }
        }
        for (std::size_t i = 1; i < ids.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const TransportId id = ids[i];
            const ssize_t got = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
            if (got <= 0) {
                streams_.erase(id);
                (void)agent::drive(agent_, ua::input::Closed{id}, now());
                continue;
            }
            const ByteView data(buf.data(), static_cast<std::size_t>(got));
            received.push_back({clock_ms(), id, std::string(reinterpret_cast<const char*>(data.data()), data.size())});
            (void)agent::drive(agent_, ua::input::Stream{id, data}, now());
        }
    }

    static Agent make(std::int64_t t1_ms) {
        agent::AgentConfig config;
        config.endpoint.timers.t1 = Duration::from_millis(t1_ms);
        config.endpoint.timers.t2 = Duration::from_millis(8 * t1_ms);
        config.endpoint.timers.t4 = Duration::from_millis(10 * t1_ms);
        config.endpoint.keepalive_interval.reset();
        endpoint::Identifier entropy{};
        entropy[0] = static_cast<std::uint8_t>(::getpid());
        entropy[1] = static_cast<std::uint8_t>(::getpid() >> 8);
        // Agents of one process draw apart (tags, branches, RSeq), as two devices would.
        static std::uint8_t made = 0;
        entropy[2] = made++;
        return std::move(*agent::create(config, entropy));
    }

    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::int64_t skipped_ms_ = 0;
    Agent agent_;
    lb::Socket socket_;
    std::map<TransportId, lb::Socket> streams_;
    TransportId next_stream_ = 1;
};

// A sipp step sending `method` outside a dialog to the agent (the scenario's
// remote address), resent every 500 ms until answered; `extra` lines (each
// ending in a newline) go before Content-Length, `to_tag` onto the To.
inline std::string sipp_request(std::string_view method, std::string_view extra = {}, std::string_view to_tag = {}) {
    return "  <send retrans=\"500\">\n    <![CDATA[\n      " + std::string(method) +
           " sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
           "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]-[call_number]\n"
           "      To: <sip:alice@[remote_ip]:[remote_port]>" +
           (to_tag.empty() ? std::string() : ";tag=" + std::string(to_tag)) + "\n"
           "      Call-ID: [call_id]\n      CSeq: 1 " +
           std::string(method) + "\n      Max-Forwards: 70\n" + std::string(extra) +
           "      Content-Length: 0\n\n    ]]>\n  </send>\n";
}

}  // namespace brenvo::test::ua_interop
