/*
 * Wraps a libnice agent so that a test can drive it step by step from its own thread. The
 * constructor sets up the agent and starts gathering, but its callbacks run only while pump()
 * iterates the private main context, and they record their results in gathered and packets. A test
 * waits for gathering, reads description(), hands over our side with set_remote(), then keeps
 * pumping until selected() returns a pair. Addresses and candidates are converted between
 * libnice's structs and ours at this boundary, and the lists built or received on the way are
 * freed here.
 */
#pragma once
// libnice as the far ICE agent of an interop test: one stream, one UDP component
// on 127.0.0.1, its own glib main context that the test pumps. What it offers
// comes out as an IceDescription (what an SDP answer would carry), what we offer
// goes in the same way, with addresses as they are on the wire.

#include <agent.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nat/ice/agent.h"

namespace brenvo::ice::test {

struct NicePeer {
    GMainContext* context = g_main_context_new();
    NiceAgent* agent = nullptr;
    guint stream = 0;
    // Written by the gathering callback and read by wait_gathered(), both on the thread that
    // pumps, so it needs no lock.
    bool gathered = false;
    std::vector<std::vector<std::uint8_t>> packets;  // what the component received, in order

    explicit NicePeer(bool controlling) {
        agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
        // With ICE-TCP off, libnice spends no effort on TCP candidates, which our side could not
        // use.
        g_object_set(agent, "controlling-mode", controlling ? TRUE : FALSE, "ice-tcp", FALSE, nullptr);
        NiceAddress local;
        nice_address_init(&local);
        nice_address_set_from_string(&local, "127.0.0.1");
        // An explicit local address stops libnice from enumerating the machine's interfaces, so it
        // gathers on loopback alone.
        nice_agent_add_local_address(agent, &local);
        stream = nice_agent_add_stream(agent, 1);
        // The plus turns the captureless lambda into a plain function pointer for the C API. The
        // object travels as the user data pointer, so its address must stay fixed while the agent
        // lives; the deleted copy operations keep it so.
        g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(+[](NiceAgent*, guint, gpointer self) {
                             static_cast<NicePeer*>(self)->gathered = true;
                         }),
                         this);
        // The bytes belong to libnice and are valid only during the callback, so they are copied
        // into packets.
        nice_agent_attach_recv(agent, stream, 1, context,
                               +[](NiceAgent*, guint, guint, guint length, gchar* bytes, gpointer self) {
                                   const auto* b = reinterpret_cast<const std::uint8_t*>(bytes);
                                   static_cast<NicePeer*>(self)->packets.emplace_back(b, b + length);
                               },
                               this);
        // Gathering starts last, once the stream, the local address and both callbacks are in
        // place.
        nice_agent_gather_candidates(agent, stream);
    }
    // The order matters: the stream goes first, then our reference to the agent, and then the
    // context is drained so that work still queued on it can finish. The context is released last
    // because the agent's sources are attached to it.
    ~NicePeer() {
        nice_agent_remove_stream(agent, stream);
        g_object_unref(agent);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
    }
    NicePeer(const NicePeer&) = delete;
    NicePeer& operator=(const NicePeer&) = delete;

    // Never blocks: it stops when nothing is ready, and after 20 dispatches at the latest, so a
    // busy context cannot keep the caller from stepping its own agent.
    void pump() {
        for (int i = 0; i < 20 && g_main_context_iteration(context, FALSE); ++i) {
        }
    }
    // Host gathering on loopback is immediate; the bound only stops a hung run.
    bool wait_gathered() {
        using namespace std::chrono_literals;
        // At most 500 rounds of at least 1 ms each, so a failed gathering returns false after
        // roughly half a second or a little more.
        for (int i = 0; i < 500 && !gathered; ++i) {
            pump();
            std::this_thread::sleep_for(1ms);
        }
        return gathered;
    }

    // The result of parse is dereferenced unchecked, so the candidate must already carry a valid
    // address.
    static SocketAddress address_of(const NiceCandidate* c) {
        char text[NICE_ADDRESS_STRING_LEN];
        nice_address_to_string(&c->addr, text);
        return SocketAddress(*IpAddress::parse(text), static_cast<std::uint16_t>(nice_address_get_port(&c->addr)));
    }

    IceDescription description() {
        IceDescription d;
        gchar* ufrag = nullptr;
        gchar* pwd = nullptr;
        nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd);
        // Both strings are copied into the description before g_free releases the originals.
        d.ufrag = ufrag;
        d.password = pwd;
        g_free(ufrag);
        g_free(pwd);
        GSList* list = nice_agent_get_local_candidates(agent, stream, 1);
        for (GSList* i = list; i != nullptr; i = i->next) {
            const auto* c = static_cast<NiceCandidate*>(i->data);
            if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
            IceCandidate ours;
            ours.foundation = c->foundation;
            ours.address = address_of(c);
            ours.priority = c->priority;
            ours.component = 1;
            // The kind is fixed because no STUN or TURN server is configured on this agent, which
            // leaves host candidates.
            ours.kind = CandidateKind::Host;
            d.candidates.push_back(ours);
        }
        // The caller owns the list and its elements, so both are freed; d holds its own copies by
        // then.
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
        return d;
    }

    // Our offer, candidate addresses already as libnice must reach them.
    void set_remote(const IceDescription& ours) {
        nice_agent_set_remote_credentials(agent, stream, ours.ufrag.c_str(), ours.password.c_str());
        GSList* list = nullptr;
        for (const IceCandidate& c : ours.candidates) {
            NiceCandidate* n = nice_candidate_new(nice_type(c.kind));
            n->component_id = 1;
            n->stream_id = stream;
            n->transport = NICE_CANDIDATE_TRANSPORT_UDP;
            n->priority = c.priority;
            // Copies one character less than the field holds. nice_candidate_new returns a zeroed
            // struct, so the last byte stays zero and a longer foundation is cut but still
            // terminated.
            std::strncpy(n->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION - 1);
            nice_address_set_from_string(&n->addr, c.address.ip().to_string().c_str());
            nice_address_set_port(&n->addr, c.address.port());
            list = g_slist_append(list, n);
        }
        // libnice makes its own copies of the candidates, so the whole list can be freed right
        // after.
        nice_agent_set_remote_candidates(agent, stream, 1, list);
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    }
    // Our agent's candidates, every one reached on the wire at 127.0.0.1:wire_port
    // (an agent's host address is presented to it as something else than loopback).
    void set_remote(const IceAgent& ours, std::size_t our_stream, std::uint16_t wire_port) {
        IceDescription d;
        d.ufrag.assign(ours.local_credentials.ufrag.begin(), ours.local_credentials.ufrag.end());
        d.password.assign(ours.local_credentials.password.begin(), ours.local_credentials.password.end());
        for (IceCandidate c : local_candidates(ours, our_stream)) {
            // Only host candidates sit behind wire_port; giving another kind this address would
            // advertise a path that does not exist.
            if (c.kind != CandidateKind::Host) continue;
            c.address = SocketAddress(IpAddress::v4(127, 0, 0, 1), wire_port);
            d.candidates.push_back(std::move(c));
        }
        set_remote(d);
    }

    // (libnice's local, libnice's remote) once it has selected a pair.
    std::optional<std::pair<SocketAddress, SocketAddress>> selected() {
        NiceCandidate* local = nullptr;
        NiceCandidate* remote = nullptr;
        // The two pointers are borrowed from the agent: they are converted to values at once and
        // must not be freed.
        if (!nice_agent_get_selected_pair(agent, stream, 1, &local, &remote)) return std::nullopt;
        return std::make_pair(address_of(local), address_of(remote));
    }
    bool send(const std::vector<std::uint8_t>& bytes) {
        // A negative error code and a partial send both differ from the size, so true means the
        // whole packet was accepted.
        return nice_agent_send(agent, stream, 1, static_cast<guint>(bytes.size()),
                               reinterpret_cast<const gchar*>(bytes.data())) == static_cast<gint>(bytes.size());
    }

private:
    static NiceCandidateType nice_type(CandidateKind kind) {
        switch (kind) {
            case CandidateKind::Host: return NICE_CANDIDATE_TYPE_HOST;
            case CandidateKind::Srflx: return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
            case CandidateKind::Prflx: return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
            case CandidateKind::Relay: return NICE_CANDIDATE_TYPE_RELAYED;
        }
        // Reached only for a value outside the enumerators; it also gives every path a return
        // value.
        return NICE_CANDIDATE_TYPE_HOST;
    }
};

}  // namespace brenvo::ice::test
