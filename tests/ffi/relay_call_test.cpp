// A call whose media goes through a TURN relay the stack allocated ahead, over
// the C interface: Alice's stack has a scripted TURN server (long-term
// credentials, permissions, channels, Send and Data indications) and maps her
// media socket before any call; she calls Bob with ICE. The test carries every
// datagram in memory and is the firewall: Alice's media socket reaches only the
// TURN server and hears only from it, so the media can only take her relay.
// After the hang-up the relay is the stack's again, and unmapping the socket
// releases that same allocation.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "export_support.h"

#include "../nat/turn/turn_fixture.h"
#include "brenvo.h"
#include "capi_io.h"
#include "stack_config.h"
#include "nat/stun/message.h"
#include "nat/turn/client.h"

namespace {

using brenvo::ffi::testing::last_error;

using brenvo::IpAddress;
using brenvo::SocketAddress;
using brenvo::turn::test::Bytes;
using brenvo::turn::test::Seen;
namespace stun = brenvo::stun;
namespace turn = brenvo::turn;

// Two stacks, a scripted TURN server and a packet queue run in one thread on a shared manual
// clock. step() polls the stacks, hands SIP straight across and queues the rest; deliver() then
// routes each queued datagram by its destination text to the server, the relayed address or a
// socket. The server's permissions and channels decide what passes between Alice and Bob, and its
// counters of allocations and releases let the test tell a reused relay from a new one. The relay
// has to be mapped before the call is placed, and the media handles exist only once the call is
// answered.
struct PeerEvents {
    std::vector<std::uint32_t> kinds;
    BrenvoHandle incoming = BRENVO_HANDLE_NONE;
    std::vector<std::string> relayed;  // one per relay event; empty when it failed
};

void on_event(const brenvo_event_t* e, void* user) {
    auto* seen = static_cast<PeerEvents*>(user);
    seen->kinds.push_back(e->kind);
    if (e->kind == BRENVO_EVENT_KIND_INCOMING_CALL) seen->incoming = e->call;
    if (e->kind == BRENVO_EVENT_KIND_NAT_RELAY) {
        const auto& r = e->payload.relay;
        seen->relayed.push_back(r.outcome == BRENVO_NAT_RELAY_ALLOCATED ? std::string(r.relayed, r.relayed_len) : "");
    }
}

// Addresses are kept as text and routed by string equality, so both must be spelled exactly like
// the constants below.
struct Datagram {
    Bytes bytes;
    std::string from, to;
};

std::string text(const SocketAddress& a) { return fmt::format("{}", a); }

const std::string kAliceSip = "198.18.0.1:5060";
const std::string kAliceMedia = "198.18.0.1:10000";
const std::string kBobSip = "198.18.0.2:5060";
const std::string kBobMedia = "198.18.0.2:20000";
const std::string kTurnAt = "198.18.0.9:3478";
// Same host as the server but another port, so routing can tell traffic for the server itself from
// a peer's traffic to the relay.
const std::string kRelayAt = "198.18.0.9:50000";

class RelayCall : public brenvo::turn::test::TurnFixture {
protected:
    void TearDown() override {
        // Media handles go before the stacks they came from. The test sets a handle to none once
        // it has released it, so nothing is released twice.
        for (BrenvoHandle m : {a_media, b_media}) {
            if (m != BRENVO_HANDLE_NONE) (void)brenvo_media_release(m);
        }
        for (BrenvoHandle s : {alice, bob}) {
            if (s != BRENVO_HANDLE_NONE) (void)brenvo_stack_destroy(s);
        }
    }

    BrenvoHandle stack(const std::string& sip, std::uint8_t seed, PeerEvents* events, bool relays) {
        // Seed 1 selects Alice's arrays and any other value Bob's. The bytes are fixed but differ
        // per stack: entropy starts at 13 for seed 1 and at 26 for seed 2.
        std::uint8_t* entropy = seed == 1 ? entropy_a : entropy_b;
        std::uint8_t* media_seed = seed == 1 ? seed_a : seed_b;
        for (int i = 0; i < 32; ++i) {
            entropy[i] = static_cast<std::uint8_t>(seed * 13 + i);
            media_seed[i] = static_cast<std::uint8_t>(seed * 3 + 7 * i);
        }
        brenvo_stack_config_t c = brenvo::test::udp_stack_config(sip, on_event, events, entropy, media_seed);
        // Only a stack with relays set learns of the server, which acts as STUN and TURN server on
        // one address. Bob is created without it.
        if (relays) {
            c.nat = BRENVO_NAT_STUN;
            c.stun_server = kTurnAt.data();
            c.stun_server_len = kTurnAt.size();
            c.turn_server = kTurnAt.data();
            c.turn_server_len = kTurnAt.size();
            c.turn_username = brenvo::turn::test::kUser.data();
            c.turn_username_len = brenvo::turn::test::kUser.size();
            c.turn_password = reinterpret_cast<const std::uint8_t*>(brenvo::turn::test::kPass.data());
            c.turn_password_len = brenvo::turn::test::kPass.size();
        }
        BrenvoHandle h = BRENVO_HANDLE_NONE;
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value; the test checks the handle instead.
        EXPECT_EQ(brenvo_stack_create(&c, &h), BRENVO_STATUS_OK) << last_error();
        return h;
    }

    BrenvoHandle account(BrenvoHandle s, const std::string& aor, const std::string& next_hop) {
        brenvo::test::capi::AccountTexts a;
        a.aor = aor;
        a.contact = aor;
        a.next_hop = next_hop;
        return brenvo::test::capi::add_account(s, a);
    }

    // The result points into the target and media strings, so both must outlive its use. A null
    // target is for answering, where the caller is already known.
    brenvo_call_config_t call_config(const std::string* target, const std::string& media) {
        brenvo_call_config_t c{};
        c.size = sizeof c;
        c.target = target != nullptr ? target->data() : nullptr;
        c.target_len = target != nullptr ? target->size() : 0;
        c.media_address = media.data();
        c.media_address_len = media.size();
        c.codecs = "PCMU";
        c.codecs_len = 4;
        c.ice = BRENVO_ICE_OFFERED;
        return c;
    }

    // ---- the scripted TURN server ----

    bool permitted(const IpAddress& ip) const {
        return std::find(permissions.begin(), permissions.end(), ip) != permissions.end();
    }

    std::vector<SocketAddress> peers_of(const Seen& s) {
        // The address is XORed partly with the transaction id for IPv6, so decoding needs the
        // message it came in. Addresses that don't decode are left out, and callers check the
        // count where they need exactly one.
        std::vector<SocketAddress> out;
        stun::for_each_attribute(s.view, [&](const stun::StunAttribute& a) {
            if (a.type != stun::to_u16(stun::StunAttributeType::XorPeerAddress)) return;
            if (auto p = stun::decode_xor_address(a.value, s.view.transaction_id)) out.push_back(*p);
        });
        return out;
    }

    static Bytes binding_success(const stun::StunView& request, const std::string& seen_from) {
        stun::StunMessage m = stun::new_message(stun::StunClass::Success, stun::kBindingMethod, request.transaction_id);
        EXPECT_TRUE(stun::add_xor_address(m, stun::to_u16(stun::StunAttributeType::XorMappedAddress),
                                          *SocketAddress::parse(seen_from)));
        // FINGERPRINT has to be the last attribute, as it covers everything before it.
        EXPECT_TRUE(stun::add_fingerprint(m));
        return m.bytes();
    }

    // Queued rather than handed over, so the reply is delivered by the running deliver() loop. The
    // sender is the TURN server's address, the one the firewall lets in.
    void to_alice(Bytes bytes) { network.push_back(Datagram{std::move(bytes), kTurnAt, kAliceMedia}); }

    void server_receive(const Datagram& d) {
        const Bytes& b = d.bytes;
        // The signalling socket uses the server for STUN Binding only; everything else from it is
        // ignored.
        if (d.from == kAliceSip) {
            if (auto view = stun::parse(b); view && view.value().method == stun::kBindingMethod) {
                network.push_back(Datagram{binding_success(view.value(), kAliceSip), kTurnAt, kAliceSip});
            }
            return;
        }
        if (d.from != kAliceMedia) return;
        // Channel numbers 0x4000 to 0x4FFF make the first byte 0x40 to 0x4F, while a STUN message
        // starts with two zero bits. The first byte is therefore enough to tell ChannelData from
        // STUN.
        if (!b.empty() && b[0] >= 0x40 && b[0] <= 0x4F && b.size() >= 4) {
            const auto number = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
            // The length doesn't count the 4-byte header: 40 00 00 AC announces 172 bytes in a
            // frame of at least 176. A shorter frame or an unbound channel is dropped, and bytes
            // past the length are not forwarded.
            const std::size_t length = static_cast<std::size_t>((b[2] << 8) | b[3]);
            const auto bound = channels.find(number);
            if (bound == channels.end() || b.size() < 4 + length) return;
            // The payload leaves from the relayed address, so Bob sees the relay as the sender and
            // never Alice's own socket.
            network.push_back(Datagram{Bytes(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(length)),
                                       kRelayAt, text(bound->second)});
            return;
        }
        Seen s{b, {}};
        // Parsed from the copy inside s and not from the datagram, so bytes and view stay together
        // for the helpers that take s.
        auto view = stun::parse(s.bytes);
        if (!view) return;
        s.view = view.value();
        const auto integrity = s.attr(stun::StunAttributeType::MessageIntegrity);
        // Indications are never answered, so a Send without a permission for its peer simply
        // vanishes.
        if (s.view.stun_class == stun::StunClass::Indication) {
            if (s.method() != turn::kSendMethod) return;  // keep-alives
            const auto peers = peers_of(s);
            const auto data = s.attr(stun::StunAttributeType::Data);
            if (peers.size() == 1 && data && permitted(peers[0].ip())) {
                network.push_back(Datagram{*data, kRelayAt, text(peers[0])});
            }
            return;
        }
        if (s.view.stun_class != stun::StunClass::Request) return;
        if (s.method() == stun::kBindingMethod) {
            // Binding needs no credentials. The reply reports the socket's own address, so Alice
            // appears to have no address translation.
            to_alice(binding_success(s.view, kAliceMedia));
            return;
        }
        // The first try carries no credentials and gets the challenge. As this comes before the
        // switch, an Allocate is counted only when it returns with MESSAGE-INTEGRITY, so one
        // allocation counts as 1 and not 2.
        if (!integrity) {
            to_alice(challenge(s));
            return;
        }
        switch (s.method()) {
            case turn::kAllocateMethod:
                ++allocations;
                to_alice(allocate_ok(s, {*SocketAddress::parse(kRelayAt)}, 600));
                return;
            case turn::kRefreshMethod: {
                const auto lifetime = s.attr(stun::StunAttributeType::Lifetime);
                // A Refresh with lifetime zero gives the allocation back. One with another
                // lifetime, or with none, extends it by 600 seconds and is not counted.
                const bool release = lifetime && *lifetime == Bytes{0, 0, 0, 0};
                if (release) ++releases;
                to_alice(allocate_ok(s, {}, release ? 0 : 600));
                return;
            }
            case turn::kCreatePermissionMethod:
                for (const auto& p : peers_of(s)) {
                    // Refreshing a permission repeats the address, which must not be listed twice.
                    if (!permitted(p.ip())) permissions.push_back(p.ip());
                }
                to_alice(ok(s));
                return;
            case turn::kChannelBindMethod: {
                const auto number = s.attr(stun::StunAttributeType::ChannelNumber);
                const auto peers = peers_of(s);
                // The attribute holds the number in its first two bytes and two reserved ones
                // after it, so 40 00 00 00 is channel 0x4000. A malformed request gets no answer.
                if (!number || number->size() != 4 || peers.size() != 1) return;
                channels[static_cast<std::uint16_t>(((*number)[0] << 8) | (*number)[1])] = peers[0];
                // Binding a channel also installs the permission for its peer, as TURN specifies.
                if (!permitted(peers[0].ip())) permissions.push_back(peers[0].ip());
                to_alice(ok(s));
                return;
            }
            default: return;
        }
    }

    // A peer's datagram to the relayed address, passed to Alice when permitted.
    void relay_to_alice(const Datagram& d) {
        const SocketAddress peer = *SocketAddress::parse(d.from);
        // The relay drops peers without a permission silently, so Bob's packets get through only
        // after Alice has asked for him.
        if (!permitted(peer.ip())) return;
        for (const auto& [number, bound] : channels) {
            // A channel is bound to address and port together, unlike a permission.
            if (bound != peer) continue;
            // Number and length in network byte order: 172 bytes on channel 0x4000 give the header
            // 40 00 00 AC. Over UDP the frame needs no padding.
            Bytes frame = {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number),
                           static_cast<std::uint8_t>(d.bytes.size() >> 8), static_cast<std::uint8_t>(d.bytes.size())};
            frame.insert(frame.end(), d.bytes.begin(), d.bytes.end());
            to_alice(std::move(frame));
            return;
        }
        // With a permission but no channel yet, the data travels in a Data indication, which names
        // the peer in full.
        to_alice(data_indication(peer, d.bytes));
    }

    // ---- the network ----

    void hand_to(BrenvoHandle s, BrenvoHandle media, const Datagram& d, int* rtp) {
        // Until the test has fetched the media handle, what arrives on a media socket goes to the
        // stack as STUN. From then on the media handle takes everything, connectivity checks
        // included.
        if (media != BRENVO_HANDLE_NONE) {
            // Starts at a value the counters don't look for, so an outcome left unset can't count
            // as RTP.
            std::uint32_t outcome = 99;
            ASSERT_EQ(brenvo_media_receive(media, d.bytes.data(), d.bytes.size(), d.from.data(), d.from.size(), now,
                                           &outcome),
                      BRENVO_STATUS_OK)
                << last_error();
            if (outcome == 1 && rtp != nullptr) ++*rtp;
            // Alice's packets all come from the TURN server's own address, so only Bob's can match
            // the relay here.
            if (outcome == 1 && d.from == kRelayAt) ++rtp_from_relay;
            return;
        }
        (void)brenvo_stack_receive_stun(s, d.bytes.data(), d.bytes.size(), d.from.data(), d.from.size(), d.to.data(),
                                        d.to.size(), now);
    }

    void deliver() {
        // Server and relay append to the queue while it drains, so a packet from Alice passes
        // server, relay and Bob's socket in one call, with no time passing. A datagram for an
        // address with no branch below is dropped.
        while (!network.empty()) {
            Datagram d = std::move(network.front());
            network.pop_front();
            if (d.to == kTurnAt) {
                server_receive(d);
            } else if (d.to == kRelayAt) {
                relay_to_alice(d);
            } else if (d.to == kAliceMedia) {
                // The firewall: only the TURN server reaches Alice's media socket.
                if (d.from == kTurnAt) hand_to(alice, a_media, d, &alice_rtp);
            } else if (d.to == kAliceSip) {
                (void)brenvo_stack_receive_datagram(alice, BRENVO_TRANSPORT_MAIN, d.bytes.data(), d.bytes.size(),
                                                    d.from.data(), d.from.size(), nullptr, 0, now);
            } else if (d.to == kBobMedia) {
                hand_to(bob, b_media, d, &bob_rtp);
            }
        }
    }

    // What a media handle has to send; Alice's may leave only toward the TURN server.
    void send_media(BrenvoHandle media, const std::string& from, const std::int16_t* mic) {
        auto out = [&](const brenvo::test::capi::MediaPacket& p) {
            std::string to(p.destination);
            // This is the outbound half of the firewall. A packet that Alice sends straight to Bob
            // is lost here, so a direct path can't make the test pass by accident.
            if (from == kAliceMedia && to != kTurnAt) return;
            network.push_back(Datagram{Bytes(p.bytes.begin(), p.bytes.end()), from, std::move(to)});
        };
        // No packet is no failure; a poll that fails is.
        auto checked = [](BrenvoStatus status) {
            EXPECT_EQ(status, BRENVO_STATUS_OK) << last_error();
            return status;
        };
        // 160 samples are 20 ms at 8 kHz. Without microphone data only pending packets are sent.
        if (mic != nullptr) {
            (void)packet.take([&](brenvo_media_packet_t* p) { return checked(brenvo_media_capture(media, now, mic, 160, p)); },
                              out);
        }
        // Polls until no packet is left, since one capture may leave several waiting.
        while (packet.take([&](brenvo_media_packet_t* p) { return checked(brenvo_media_poll_transmit(media, now, p)); },
                           out)) {
        }
        (void)packet.take([&](brenvo_media_packet_t* p) { return checked(brenvo_media_poll_rtcp(media, now, p)); }, out);
    }

    // The stacks polled, SIP carried, Alice's STUN and TURN datagrams sent, and everything delivered.
    void step() {
        for (const auto& [from_stack, to_stack, sip] :
             {std::tuple{alice, bob, kAliceSip}, std::tuple{bob, alice, kBobSip}}) {
            // Copied into plain variables because a lambda can't portably capture structured
            // bindings before C++20.
            const BrenvoHandle from = from_stack, to = to_stack;
            const std::string& from_sip = sip;
            ASSERT_EQ(brenvo_stack_poll(from, now, nullptr), BRENVO_STATUS_OK) << last_error();
            transmits.drain(from, false, [&](const brenvo::test::capi::Transmit& t) {
                const std::string to_address(t.destination);
                // What isn't for the TURN server is taken as SIP and handed to the other stack at
                // once, without passing through the queue.
                if (to_address == kTurnAt) {  // the signalling socket's STUN probe
                    network.push_back(Datagram{Bytes(t.bytes.begin(), t.bytes.end()), from_sip, to_address});
                    return;
                }
                ASSERT_EQ(brenvo_stack_receive_datagram(to, BRENVO_TRANSPORT_MAIN, t.bytes.data(), t.bytes.size(),
                                                        from_sip.data(), from_sip.size(), nullptr, 0, now),
                          BRENVO_STATUS_OK)
                    << last_error();
            });
        }
        // This second drain yields datagrams that name their own source socket, which the server
        // needs to tell media from signalling. Only Alice's stack has a server to talk to, so only
        // hers is drained.
        transmits.drain(alice, true, [&](const brenvo::test::capi::Transmit& t) {
            network.push_back(Datagram{Bytes(t.bytes.begin(), t.bytes.end()), std::string(t.source),
                                       std::string(t.destination)});
        });
        // Last, so that everything queued in this step arrives at the same time value.
        deliver();
    }

    void settle(int rounds) {
        // Each round is 5 ms, so settle(20) lets 100 ms pass for retries and replies.
        for (int i = 0; i < rounds; ++i) {
            now += 5;
            step();
        }
    }

    std::uint8_t entropy_a[32], entropy_b[32], seed_a[32], seed_b[32];
    PeerEvents alice_events, bob_events;
    BrenvoHandle alice = BRENVO_HANDLE_NONE, bob = BRENVO_HANDLE_NONE;
    BrenvoHandle a_media = BRENVO_HANDLE_NONE, b_media = BRENVO_HANDLE_NONE;
    std::uint64_t now = 1000;
    std::deque<Datagram> network;
    // The server's state only grows: neither permissions nor channels expire or are cleared by a
    // release, so the channel count at the end covers the whole call.
    std::vector<IpAddress> permissions;
    std::map<std::uint16_t, SocketAddress> channels;
    int allocations = 0, releases = 0;
    int alice_rtp = 0, bob_rtp = 0, rtp_from_relay = 0;  // RTP taken for playout
    brenvo::test::capi::TransmitBuffers transmits;
    brenvo::test::capi::MediaBuffer packet;
};

std::vector<std::int16_t> tone(double hz, std::size_t start) {
    std::vector<std::int16_t> s(160);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The phase follows the absolute sample index, so frames join without a jump; frame 1
        // starts at sample 160. An amplitude of 8000 stays well inside 16 bits.
        s[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(start + i) / 8000.0));
    }
    return s;
}

// Power of `hz` against the rest, in dB (Goertzel over whole cycles).
double tone_snr_db(const std::vector<std::int16_t>& x, double hz) {
    // The measurement needs whole cycles of the tone. The 50 kept frames hold 8000 samples, one
    // second, in which both 440 Hz and 1000 Hz fit exactly.
    const double k = 2.0 * std::cos(2.0 * M_PI * hz / 8000.0);
    double s1 = 0, s2 = 0, total = 0;
    for (std::int16_t v : x) {
        const double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
        total += static_cast<double>(v) * v;
    }
    const double n = static_cast<double>(x.size());
    // Scaled to mean power, so that it can be subtracted from total / n: a sine of amplitude 8000
    // gives 8000 x 8000 / 2 = 32,000,000.
    const double power = 2.0 * (s1 * s1 + s2 * s2 - k * s1 * s2) / (n * n);
    const double rest = total / n - power;
    // Rounding can push the rest of a pure tone to zero or below, so it is held at a tiny positive
    // value. Silence gives -200 instead of the logarithm of zero.
    return power <= 0 ? -200.0 : 10.0 * std::log10(power / std::max(rest, 1e-9));
}

TEST_F(RelayCall, MediaGoesThroughTheRelayAllocatedAheadWhichIsTheStacksAgainAfterTheHangUp) {
    alice = stack(kAliceSip, 1, &alice_events, true);
    bob = stack(kBobSip, 2, &bob_events, false);
    ASSERT_NE(alice, BRENVO_HANDLE_NONE);
    ASSERT_NE(bob, BRENVO_HANDLE_NONE);
    // Named variables, because the call configuration keeps a pointer to Bob's address until the
    // call is placed.
    const std::string alice_aor = "sip:alice@" + kAliceSip, bob_aor = "sip:bob@" + kBobSip;
    const BrenvoHandle alice_account = account(alice, alice_aor, kBobSip);
    (void)account(bob, bob_aor, kAliceSip);

    // The relay, allocated through the server's challenge before any call.
    ASSERT_EQ(brenvo_stack_nat_map(alice, kAliceMedia.data(), kAliceMedia.size(), now), BRENVO_STATUS_OK) << last_error();
    settle(10);
    // Exactly one event, and a successful one: a failed attempt would have added an empty string.
    ASSERT_EQ(alice_events.relayed, std::vector<std::string>{kRelayAt});
    EXPECT_EQ(allocations, 1);

    // Alice calls Bob with ICE on that socket; Bob answers.
    brenvo_call_config_t c = call_config(&bob_aor, kAliceMedia);
    BrenvoHandle call = BRENVO_HANDLE_NONE;
    ASSERT_EQ(brenvo_call_place(alice, alice_account, &c, &call, now), BRENVO_STATUS_OK) << last_error();
    settle(20);
    ASSERT_NE(bob_events.incoming, BRENVO_HANDLE_NONE);
    c = call_config(nullptr, kBobMedia);
    ASSERT_EQ(brenvo_call_answer_with(bob, bob_events.incoming, &c, now), BRENVO_STATUS_OK) << last_error();
    settle(20);
    // From here on hand_to() gives media datagrams to these handles and no longer to the stacks.
    ASSERT_EQ(brenvo_call_media(alice, call, &a_media), BRENVO_STATUS_OK) << last_error();
    ASSERT_EQ(brenvo_call_media(bob, bob_events.incoming, &b_media), BRENVO_STATUS_OK) << last_error();

    // Three seconds of a tone each way; the last second is measured.
    std::vector<std::int16_t> heard_by_alice, heard_by_bob;
    for (std::size_t frame = 0; frame < 150; ++frame) {
        // The clock moves by the length of one 160-sample frame, keeping capture and playout in
        // step with the packets.
        now += 20;
        const auto a_tone = tone(440, frame * 160), b_tone = tone(1000, frame * 160);
        send_media(a_media, kAliceMedia, a_tone.data());
        send_media(b_media, kBobMedia, b_tone.data());
        step();
        for (auto [media, heard] : {std::pair{a_media, &heard_by_alice}, std::pair{b_media, &heard_by_bob}}) {
            std::vector<std::int16_t> out(160);
            std::uint64_t played = 0;
            std::uint32_t source = 0;
            ASSERT_EQ(brenvo_media_playback(media, out.data(), out.size(), &played, &source), BRENVO_STATUS_OK);
            // Playout is read for every frame to keep its pace, but the first 100 frames are left
            // out so that start-up gaps don't spoil the measurement.
            if (frame >= 100) heard->insert(heard->end(), out.begin(), out.end());
        }
    }
    // 150 frames are sent each way, so up to ten may be missing, for instance around the start.
    EXPECT_GE(bob_rtp, 140);
    EXPECT_EQ(rtp_from_relay, bob_rtp) << "Bob hears Alice from her relayed address only";
    EXPECT_GE(alice_rtp, 140) << "Alice hears Bob through the TURN server";
    EXPECT_EQ(channels.size(), 1u) << "the media took a channel toward Bob";
    // At 30 dB everything that isn't the tone holds at most a thousandth of its power. Each side
    // is checked for the other's frequency, so hearing its own tone would fail.
    EXPECT_GE(tone_snr_db(heard_by_bob, 440), 30.0);
    EXPECT_GE(tone_snr_db(heard_by_alice, 1000), 30.0);
    EXPECT_EQ(allocations, 1) << "the call used the relay the stack held";

    // Hung up: the relay comes back to the stack, not released.
    ASSERT_EQ(brenvo_call_hangup(alice, call, now), BRENVO_STATUS_OK) << last_error();
    // Cleared after release so that TearDown() skips them and hand_to() goes back to the stacks
    // for the rounds that follow.
    for (BrenvoHandle* media : {&a_media, &b_media}) {
        ASSERT_EQ(brenvo_media_release(*media), BRENVO_STATUS_OK);
        *media = BRENVO_HANDLE_NONE;
    }
    settle(20);
    EXPECT_EQ(std::count(alice_events.kinds.begin(), alice_events.kinds.end(), BRENVO_EVENT_KIND_CALL_ENDED), 1);
    // Checked after 100 ms of settling, so a release sent at hang-up would have reached the server
    // by now.
    EXPECT_EQ(releases, 0) << "the allocation outlived the call";
    // Forgetting the socket gives that allocation back to the server, once.
    ASSERT_EQ(brenvo_stack_nat_unmap(alice, kAliceMedia.data(), kAliceMedia.size(), now), BRENVO_STATUS_OK)
        << last_error();
    settle(5);
    // Counted by the server when the Refresh with lifetime zero arrives. The unchanged allocation
    // count below shows that no second relay was taken along the way.
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(allocations, 1);
}

}  // namespace
