/*
 * Turns SRTP master keys into ready cipher states and records which packet indices each SSRC has
 * used. A context holds keys derived under the SRTP and the SRTCP labels; a rekey either swaps
 * them under the running counters or starts a fresh context. On the receive side a lookup hands
 * out a copy of an SSRC's state, the packet is judged against that copy, and nothing is recorded
 * until the updated copy goes back through a store call. Keys for a new derivation period likewise
 * wait in `aside` until install_keys.
 */
#include "rtp/srtp/session.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/saturating.h"

namespace brenvo::srtp {

// Walks the enum by value, so the suites must stay contiguous from 0 and AeadAes256Gcm must stay
// the last; a suite added after it is not found until the loop bound moves too.
std::optional<SrtpSuite> suite_from_sdp_name(std::string_view name) noexcept {
    for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(SrtpSuite::AeadAes256Gcm); ++i) {
        const auto suite = static_cast<SrtpSuite>(i);
        if (suite_info(suite).sdp_name == name) return suite;
    }
    return std::nullopt;
}

// Fills only the members the suite's cipher uses and leaves the other optionals empty, so readers
// must go by `kind`. `r` is just recorded: the keys must already have been derived for it, because
// keys_for_index compares it to decide whether they still fit.
SrtpCipherState build_cipher_state(SrtpSuite suite, const SrtpSessionKeys& keys, std::uint64_t r) {
    const SuiteInfo info = suite_info(suite);
    SrtpCipherState state;
    state.kind = info.cipher;
    state.r = r;
    state.salt = keys.session_salt.clone();
    auto need_auth_key = [&]() -> const SecretBytes& {
        if (!keys.auth_key) internal_error("a MAC suite's key derivation always derives an authentication key");
        return *keys.auth_key;
    };
    switch (info.cipher) {
        case CipherKind::CounterMode:
            state.key.emplace(expand_aes_key(keys.cipher_key.view()));
            state.auth.emplace(need_auth_key().view());
            break;
        case CipherKind::F8: {
            // m is the session salt padded with 0x55 to 16 bytes. With the 14-byte salt of the f8
            // suite, bytes 0 to 13 become k_e XOR salt and bytes 14 and 15 become k_e XOR 0x55.
            // The array then holds key material, hence the wipe once it is expanded.
            std::array<std::uint8_t, 16> masked;
            masked.fill(0x55);
            std::memcpy(masked.data(), keys.session_salt.view().data(), std::min<std::size_t>(16, keys.session_salt.size()));
            const ByteView ke = keys.cipher_key.view().first(std::min<std::size_t>(16, keys.cipher_key.size()));
            for (std::size_t i = 0; i < ke.size(); ++i) masked[i] ^= ke[i];
            state.key.emplace(expand_aes_key(ke));
            state.masked_key.emplace(expand_aes_key(masked));
            secure_wipe(masked.data(), masked.size());
            state.auth.emplace(need_auth_key().view());
            break;
        }
        case CipherKind::Aead: {
            const ByteView key = keys.cipher_key.size() == 32 ? keys.cipher_key.view()
                                                              : keys.cipher_key.view().first(std::min<std::size_t>(16, keys.cipher_key.size()));
            auto gcm = crypto::AesGcm::create(key);
            if (!gcm) internal_error("an AES-GCM key is always 16 or 32 bytes");
            state.aead.emplace(std::move(*gcm));
            break;
        }
    }
    return state;
}

// Dereferences the optionals without a check, so the state must come from build_cipher_state for
// the same cipher kind. An AEAD state has no separate keystream and ends in internal_error.
bool apply_keystream(SrtpCipherState& state, std::span<const std::uint8_t, 16> iv, MutableByteView buffer) {
    switch (state.kind) {
        case CipherKind::CounterMode: return aes_cm_keystream(*state.key, iv, buffer);
        case CipherKind::F8: return aes_f8_keystream(*state.key, *state.masked_key, iv, buffer);
        case CipherKind::Aead: break;
    }
    internal_error("a MAC path is never taken for an AEAD suite");
}

namespace {

// Empty when the key or salt length does not match the suite: a 14-byte salt with
// AEAD_AES_128_GCM, which takes 12, gives no keys. Both packet kinds are derived for index 0, so r
// starts at 0 whatever the rate. The inner scopes end the life of the session keys as soon as they
// are expanded; the master key is kept because keys_for_index derives from it again.
std::optional<ContextKeys> derive_context_keys(const SrtpParams& params, SrtpMasterKey master) {
    const SuiteInfo info = suite_info(params.suite);
    if (master.key.size() != info.key_length || master.salt.size() != info.salt_length) return std::nullopt;
    const SuiteLengths lengths{info.key_length, info.salt_length, info.cipher != CipherKind::Aead};
    SrtpCipherState srtp, srtcp;
    {
        const SrtpSessionKeys k = derive_session_keys(master, params.kdr_log2, 0, lengths, kSrtpLabels);
        srtp = build_cipher_state(params.suite, k, 0);
    }
    {
        const SrtpSessionKeys k = derive_session_keys(master, params.kdr_log2, 0, lengths, kSrtcpLabels);
        srtcp = build_cipher_state(params.suite, k, 0);
    }
    return ContextKeys{std::move(master), params.suite, params.kdr_log2, std::move(srtp), std::move(srtcp)};
}

bool same_master(const std::optional<ContextKeys>& keys, const SrtpMasterKey& master) noexcept {
    return keys && keys->master.key == master.key && keys->master.salt == master.salt;
}

const ReplayWindow& window_of(const SsrcReplayState& s) noexcept { return s.window; }
const ReplayWindow& window_of(const ReplayWindow& w) noexcept { return w; }

// The pointer goes into the table, so it holds only until the next store; the lookup functions
// copy from it at once.
template <typename State>
const State* find_slot(const ReceiveTable<State>& table, std::uint32_t ssrc) noexcept {
    for (const auto& slot : table.slots) {
        if (slot && slot->ssrc == ssrc) return &slot->state;
    }
    return nullptr;
}

template <typename State>
std::optional<std::uint64_t> find_remembered(const ReceiveTable<State>& table, std::uint32_t ssrc) noexcept {
    for (const auto& entry : table.remembered) {
        if (entry && entry->ssrc == ssrc) return entry->highest;
    }
    return std::nullopt;
}

// Picks the SSRC's own slot, else a free one, else the slot with the lowest stamp. Each store
// stamps its slot with the advanced clock, so the slot evicted is the one stored to longest ago.
// The own slot must be searched for first, or an SSRC could end up in two slots with different
// windows.
template <typename State>
void store(ReceiveTable<State>& table, std::uint32_t ssrc, const State& state) noexcept {
    table.clock = sat_add_u64(table.clock, 1);
    std::size_t chosen = kReceiveSlots;
    for (std::size_t i = 0; i < kReceiveSlots && chosen == kReceiveSlots; ++i) {
        if (table.slots[i] && table.slots[i]->ssrc == ssrc) chosen = i;
    }
    for (std::size_t i = 0; i < kReceiveSlots && chosen == kReceiveSlots; ++i) {
        if (!table.slots[i]) chosen = i;
    }
    if (chosen == kReceiveSlots) {
        chosen = 0;
        for (std::size_t i = 1; i < kReceiveSlots; ++i) {
            if (table.slots[i]->stamp < table.slots[chosen]->stamp) chosen = i;
        }
    }
    auto& slot = table.slots[chosen];
    if (slot && slot->ssrc != ssrc && window_of(slot->state).initialised) {
        // The evicted SSRC keeps its highest index, so its old packets stay refused.
        const typename ReceiveTable<State>::Remembered entry{slot->ssrc, window_of(slot->state).highest};
        bool written = false;
        // An entry already held for this SSRC is updated in place, so one that is evicted
        // repeatedly does not push others out of the ring. A new entry overwrites the oldest
        // position once all 32 are taken.
        for (auto& r : table.remembered) {
            if (r && r->ssrc == slot->ssrc) {
                r = entry;
                written = true;
                break;
            }
        }
        if (!written) {
            table.remembered[table.cursor] = entry;
            table.cursor = (table.cursor + 1) % kRememberedEntries;
        }
    }
    slot = typename ReceiveTable<State>::Slot{ssrc, state, table.clock};
}

}  // namespace

SrtpContext new_context(const SrtpParams& params, SrtpMasterKey master) {
    SrtpContext ctx;
    ctx.params = params;
    ctx.keys = derive_context_keys(params, std::move(master));
    return ctx;
}

// r is index >> kdr_log2: with a kdr_log2 of 16, index 0x20005 gives r = 2. Without a rate r stays
// 0 and the first keys last. Rates of 64 and above are handled apart because shifting a 64-bit
// value that far is undefined. The result may refer into `aside`, which must therefore outlive its
// use, and install_keys empties it.
SrtpCipherState& keys_for_index(ContextKeys& keys, PacketKind kind, std::uint64_t index,
                                std::optional<SrtpCipherState>& aside) {
    std::uint64_t r = 0;
    if (keys.kdr_log2) r = *keys.kdr_log2 >= 64 ? 0 : index >> *keys.kdr_log2;
    SrtpCipherState& current = kind == PacketKind::Srtp ? keys.srtp : keys.srtcp;
    if (r == current.r) return current;
    const SuiteInfo info = suite_info(keys.suite);
    const SuiteLengths lengths{info.key_length, info.salt_length, info.cipher != CipherKind::Aead};
    const SrtpSessionKeys k = derive_session_keys(keys.master, keys.kdr_log2, index, lengths,
                                                  kind == PacketKind::Srtp ? kSrtpLabels : kSrtcpLabels);
    aside = build_cipher_state(keys.suite, k, r);
    return *aside;
}

void install_keys(ContextKeys& keys, PacketKind kind, std::optional<SrtpCipherState>& aside) noexcept {
    if (!aside) return;
    (kind == PacketKind::Srtp ? keys.srtp : keys.srtcp) = std::move(*aside);
    aside.reset();
}

// With highest at 200, index 73 is 127 behind and is still looked up in the window; index 72 falls
// outside it and is refused, seen or not.
bool ReplayWindow::accepts(std::uint64_t index) const noexcept {
    if (!initialised || index > highest) return true;
    const std::uint64_t d = highest - index;
    return d <= 127 && !test(d);
}

void ReplayWindow::accept(std::uint64_t index) noexcept {
    if (!initialised) {
        bits = {1, 0};
        highest = index;
        initialised = true;
        return;
    }
    // A newer index slides the window up: going from highest 100 to 103 moves the bit of 100 from
    // position 0 to 3, and bit 0 now stands for 103. The three cases keep each shift count below
    // 64, and a jump of 128 or more leaves none of the old bits.
    if (index > highest) {
        const std::uint64_t shift = index - highest;
        if (shift >= 128) {
            bits = {0, 0};
        } else if (shift >= 64) {
            bits[1] = bits[0] << (shift - 64);
            bits[0] = 0;
        } else {
            bits[1] = (bits[1] << shift) | (bits[0] >> (64 - shift));
            bits[0] <<= shift;
        }
        bits[0] |= 1;
        highest = index;
        return;
    }
    const std::uint64_t d = highest - index;
    if (d < 128) bits[d / 64] |= std::uint64_t{1} << (d % 64);
}

// With all 128 bits set, only an index above `highest` is accepted. This stands in for a window
// whose details were lost at eviction.
ReplayWindow ReplayWindow::all_seen(std::uint64_t highest) noexcept {
    ReplayWindow w;
    w.bits = {~std::uint64_t{0}, ~std::uint64_t{0}};
    w.highest = highest;
    w.initialised = true;
    return w;
}

// Takes the rollover counter that puts the packet nearest to s_l. With roc 5 and s_l 65530, seq 3
// lies more than half the range below, so v is 6 and the index 6 * 65536 + 3 = 393219. With roc 6
// and s_l 3, seq 65530 belongs to the period before, so v is 5. Before the first packet s_l is
// taken as seq itself, which gives Same.
IndexEstimate estimate_index(const SsrcReplayState& state, std::uint16_t seq) noexcept {
    const std::uint32_t s_l = state.s_l.value_or(seq);
    const std::uint32_t roc = state.roc;
    IndexEstimate e{roc, 0, IndexEstimate::Relation::Same};
    if (s_l < 32768) {
        if (seq > s_l && seq - s_l > 32768) e = {roc - 1, 0, IndexEstimate::Relation::Previous};
    } else if (s_l - 32768 > seq) {
        e = {roc + 1, 0, IndexEstimate::Relation::Next};
    }
    e.index = (std::uint64_t{e.v} << 16) | seq;
    return e;
}

// A late packet from the previous period only marks its index; moving roc or s_l back for it would
// spoil the estimates that follow. The estimate must come from this same state, unchanged since.
void accept_srtp(SsrcReplayState& state, std::uint16_t seq, const IndexEstimate& estimate) noexcept {
    state.window.accept(estimate.index);
    switch (estimate.relation) {
        case IndexEstimate::Relation::Next:
            state.roc = estimate.v;
            state.s_l = seq;
            break;
        case IndexEstimate::Relation::Same:
            if (!state.s_l || seq > *state.s_l) state.s_l = seq;
            break;
        case IndexEstimate::Relation::Previous: break;
    }
}

// A remembered SSRC is rebuilt from its highest index alone: 0x20005 gives roc 2 and s_l 5. The
// live slot is tried first because a remembered entry stays behind when its SSRC returns and may
// be out of date.
SsrcReplayState lookup_srtp(const SrtpReceiveState& rs, std::uint32_t ssrc) noexcept {
    if (const auto* s = find_slot(rs.srtp, ssrc)) return *s;
    if (const auto n = find_remembered(rs.srtp, ssrc)) {
        return SsrcReplayState{ReplayWindow::all_seen(*n), static_cast<std::uint16_t>(*n & 0xFFFF),
                               static_cast<std::uint32_t>(*n >> 16)};
    }
    return SsrcReplayState{};
}

ReplayWindow lookup_srtcp(const SrtpReceiveState& rs, std::uint32_t ssrc) noexcept {
    if (const auto* s = find_slot(rs.srtcp, ssrc)) return *s;
    if (const auto n = find_remembered(rs.srtcp, ssrc)) return ReplayWindow::all_seen(*n);
    return ReplayWindow{};
}

void store_srtp(SrtpReceiveState& rs, std::uint32_t ssrc, const SsrcReplayState& state) noexcept {
    store(rs.srtp, ssrc, state);
}

void store_srtcp(SrtpReceiveState& rs, std::uint32_t ssrc, const ReplayWindow& state) noexcept {
    store(rs.srtcp, ssrc, state);
}

SrtpSession new_session(const SrtpParams& outbound_params, SrtpMasterKey outbound_key, const SrtpParams& inbound_params,
                        SrtpMasterKey inbound_key) {
    SrtpSession session;
    session.outbound = new_context(outbound_params, std::move(outbound_key));
    session.inbound.context = new_context(inbound_params, std::move(inbound_key));
    return session;
}

// When the master key is unchanged the send state has to survive even without `keep`: restarting
// the indices under the same key would repeat keystream. In the other case new_context starts the
// counters from zero.
void rekey_outbound(SrtpSession& session, const SrtpParams& params, SrtpMasterKey master, bool keep) {
    SrtpContext& ctx = session.outbound;
    if (keep || same_master(ctx.keys, master)) {
        ctx.keys.reset();  // wipe the old keys before the new ones exist
        ctx.keys = derive_context_keys(params, std::move(master));
        ctx.params = params;
        return;
    }
    ctx = new_context(params, std::move(master));
}

// Keeping the receive state under an unchanged master key means packets already taken stay
// refused. With a new key the whole inbound context, replay state included, becomes `previous`
// with a budget of 250. There is only one such place, so the context there before is destroyed
// first.
void rekey_inbound(SrtpSession& session, const SrtpParams& params, SrtpMasterKey master, bool keep) {
    SrtpReceiveContext& in = session.inbound;
    if (keep || same_master(in.context.keys, master)) {
        in.context.keys.reset();
        in.context.keys = derive_context_keys(params, std::move(master));
        in.context.params = params;
        return;
    }
    session.previous.reset();
    session.previous = std::make_unique<SrtpReceiveContext>(std::move(session.inbound));
    session.inbound = SrtpReceiveContext{new_context(params, std::move(master)), SrtpReceiveState{}};
    session.previous_budget = kPreviousBudget;
}

}  // namespace brenvo::srtp
