// Our agent against libnice over loopback UDP, with libnice's glib main loop
// run by the test: both roles reach a selected pair, and the pair we chose is
// the one nice_agent_get_selected_pair reports.
#include <gtest/gtest.h>

#include <agent.h>
#include <cstring>

#include "udp_harness.h"

// glib keeps a few process-lifetime allocations (type and quark tables, a worker
// thread's name) that it never frees; LeakSanitizer reports them at exit once
// libnice has started its threads. Ours are still checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libnice.so\n";
}

namespace brenvo::ice::test {
namespace {

using namespace std::chrono_literals;

struct Nice {
    GMainContext* context = g_main_context_new();
    NiceAgent* agent = nullptr;
    guint stream = 0;
    bool gathered = false;
    int received = 0;

    explicit Nice(bool controlling) {
        agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
        g_object_set(agent, "controlling-mode", controlling ? TRUE : FALSE, "ice-tcp", FALSE, nullptr);
        NiceAddress local;
        nice_address_init(&local);
        nice_address_set_from_string(&local, "127.0.0.1");
        nice_agent_add_local_address(agent, &local);
        stream = nice_agent_add_stream(agent, 1);
        g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(+[](NiceAgent*, guint, gpointer self) {
                             static_cast<Nice*>(self)->gathered = true;
                         }),
                         this);
        nice_agent_attach_recv(agent, stream, 1, context,
                               +[](NiceAgent*, guint, guint, guint, gchar*, gpointer self) {
                                   ++static_cast<Nice*>(self)->received;
                               },
                               this);
        nice_agent_gather_candidates(agent, stream);
    }
    ~Nice() {
        nice_agent_remove_stream(agent, stream);
        g_object_unref(agent);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
    }
    void pump() {
        for (int i = 0; i < 20 && g_main_context_iteration(context, FALSE); ++i) {
        }
    }
    IceDescription description() {
        IceDescription d;
        gchar* ufrag = nullptr;
        gchar* pwd = nullptr;
        nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd);
        d.ufrag = ufrag;
        d.password = pwd;
        g_free(ufrag);
        g_free(pwd);
        GSList* list = nice_agent_get_local_candidates(agent, stream, 1);
        for (GSList* i = list; i != nullptr; i = i->next) {
            const auto* c = static_cast<NiceCandidate*>(i->data);
            if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
            char text[NICE_ADDRESS_STRING_LEN];
            nice_address_to_string(&c->addr, text);
            IceCandidate ours;
            ours.foundation = c->foundation;
            ours.address = SocketAddress(*IpAddress::parse(text), static_cast<std::uint16_t>(nice_address_get_port(&c->addr)));
            ours.priority = c->priority;
            ours.component = 1;
            ours.kind = CandidateKind::Host;
            d.candidates.push_back(ours);
        }
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
        return d;
    }
    void set_remote(const IceAgent& ours, std::uint16_t wire_port) {
        const std::string ufrag(ours.local_credentials.ufrag.begin(), ours.local_credentials.ufrag.end());
        const std::string pwd(ours.local_credentials.password.begin(), ours.local_credentials.password.end());
        nice_agent_set_remote_credentials(agent, stream, ufrag.c_str(), pwd.c_str());
        GSList* list = nullptr;
        for (const IceCandidate& c : local_candidates(ours, 0)) {
            NiceCandidate* n = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
            n->component_id = 1;
            n->stream_id = stream;
            n->transport = NICE_CANDIDATE_TRANSPORT_UDP;
            n->priority = c.priority;
            std::strncpy(n->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION - 1);
            // Our agent's virtual host address is the loopback socket on the wire.
            nice_address_set_from_string(&n->addr, "127.0.0.1");
            nice_address_set_port(&n->addr, wire_port);
            list = g_slist_append(list, n);
        }
        nice_agent_set_remote_candidates(agent, stream, 1, list);
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    }
    std::optional<std::pair<SocketAddress, SocketAddress>> selected() {
        NiceCandidate* local = nullptr;
        NiceCandidate* remote = nullptr;
        if (!nice_agent_get_selected_pair(agent, stream, 1, &local, &remote)) return std::nullopt;
        const auto conv = [](const NiceCandidate* c) {
            char text[NICE_ADDRESS_STRING_LEN];
            nice_address_to_string(&c->addr, text);
            return SocketAddress(*IpAddress::parse(text), static_cast<std::uint16_t>(nice_address_get_port(&c->addr)));
        };
        return std::make_pair(conv(local), conv(remote));
    }
};

void run_against_libnice(bool ours_controlling) {
    UdpNetwork net;
    auto ours = udp_agent(ours_controlling ? IceRole::Controlling : IceRole::Controlled, 0x1111, "ours",
                          net.clock.now());
    ASSERT_TRUE(ours->socket.ok());
    net.agents = {ours.get()};
    Nice nice(!ours_controlling);
    for (int i = 0; i < 500 && !nice.gathered; ++i) {
        nice.pump();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(nice.gathered);
    const IceDescription far = nice.description();
    ASSERT_FALSE(far.candidates.empty());
    ASSERT_TRUE(set_remote_description(ours->agent, 0, far, net.clock.now()));
    nice.set_remote(ours->agent, ours->socket.local().port());
    const auto done = [&] { return selected_pair(ours->agent, 0, 1).has_value() && nice.selected().has_value(); };
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < end) {
        nice.pump();
        net.step(1);
    }
    // libnice may still be settling its own nomination: let both sides converge.
    for (int i = 0; i < 200; ++i) {
        nice.pump();
        net.step(1);
    }
    const auto mine = selected_pair(ours->agent, 0, 1);
    const auto theirs = nice.selected();
    ASSERT_TRUE(mine);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(mine->local, theirs->second);
    EXPECT_EQ(mine->remote, theirs->first);
    EXPECT_EQ(mine->remote, far.candidates.front().address);
    // Media on the chosen path reaches libnice.
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> rtp = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1};
    const auto path = wrap_outgoing(ours->agent, 0, 1, rtp, out, net.clock.now());
    ASSERT_TRUE(path);
    ASSERT_TRUE(lb::send_to(ours->socket, to_wire(path->destination), out));
    for (int i = 0; i < 200 && nice.received == 0; ++i) {
        nice.pump();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(nice.received, 0);
}

TEST(IceLibnice, OursControllingReachesLibnicesPair) { run_against_libnice(true); }
TEST(IceLibnice, OursControlledReachesLibnicesPair) { run_against_libnice(false); }

}  // namespace
}  // namespace brenvo::ice::test
