#include "core/endpoint/dialog_index.h"

#include <array>
#include <cstring>
#include <utility>

#include "crypto/digest.h"

namespace brenvo::endpoint {

namespace {

// Hashed before the entropy to key the index's hash.
constexpr char kIndexKeyLabel[] = "brenvo endpoint dialog index key";

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 over a sequence of words.
struct Sip {
    std::uint64_t v0, v1, v2, v3;

    Sip(std::uint64_t k0, std::uint64_t k1) noexcept
        : v0(k0 ^ 0x736f6d6570736575u), v1(k1 ^ 0x646f72616e646f6du), v2(k0 ^ 0x6c7967656e657261u),
          v3(k1 ^ 0x7465646279746573u) {}

    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void word(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    std::uint64_t finish() noexcept {
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// The bytes of `x` in 'A'..'Z' made lower case, the others kept, eight at a
// time: the high bit of each byte's sum says which side of a bound it lies.
constexpr std::uint64_t lower_word(std::uint64_t x) noexcept {
    constexpr std::uint64_t high = 0x8080808080808080u;
    const std::uint64_t low7 = x & ~high;
    const std::uint64_t from_a = low7 + 0x3f3f3f3f3f3f3f3fu;   // 0x41 and above
    const std::uint64_t past_z = low7 + 0x2525252525252525u;   // 0x5b and above
    const std::uint64_t upper = from_a & ~past_z & ~x & high;  // and not above 0x7f
    return x | (upper >> 2);
}

// A text as its length and then its bytes in words, the last one padded with
// zeros: the lengths make the words of the three texts one reading only.
template <bool Fold>
void text_words(Sip& s, std::string_view t) noexcept {
    s.word(t.size());
    std::size_t at = 0;
    for (; at + 8 <= t.size(); at += 8) {
        std::uint64_t w;
        std::memcpy(&w, t.data() + at, 8);
        s.word(Fold ? lower_word(w) : w);
    }
    if (at < t.size()) {
        std::uint64_t w = 0;
        std::memcpy(&w, t.data() + at, t.size() - at);
        s.word(Fold ? lower_word(w) : w);
    }
}

// Whether `stored` (folded when filed) is `t` folded, a word at a time.
bool folded_equal(const char* stored, std::string_view t) noexcept {
    std::size_t at = 0;
    for (; at + 8 <= t.size(); at += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, stored + at, 8);
        std::memcpy(&b, t.data() + at, 8);
        if (a != lower_word(b)) return false;
    }
    if (at == t.size()) return true;
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, stored + at, t.size() - at);
    std::memcpy(&b, t.data() + at, t.size() - at);
    return a == lower_word(b);
}

// `t` with 'A'..'Z' made lower case, appended to `out`.
void append_folded(std::string& out, std::string_view t) {
    for (const char c : t) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

std::string_view text_of(const SharedText& t) noexcept { return t ? std::string_view(*t) : std::string_view(); }

}  // namespace

DialogIndex::DialogIndex(const Identifier& entropy) noexcept {
    constexpr std::size_t label = sizeof kIndexKeyLabel - 1;
    std::array<std::uint8_t, label + 32> input;
    std::memcpy(input.data(), kIndexKeyLabel, label);
    std::memcpy(input.data() + label, entropy.data(), 32);
    const auto key = digest::sha256(ByteView(input.data(), input.size()));
    std::memcpy(&k0_, key.data(), 8);
    std::memcpy(&k1_, key.data() + 8, 8);
}

DialogIndex::Texts DialogIndex::texts_of(const dialog::DialogKey& key) noexcept {
    Texts t{text_of(key.call_id), text_of(key.local_tag), std::nullopt};
    if (key.remote_tag) t.remote_tag = text_of(*key.remote_tag);
    return t;
}

DialogIndex::Texts DialogIndex::texts_of(const dialog::BorrowedKey& key) noexcept {
    Texts t{key.call_id, key.local_tag.view(), std::nullopt};
    if (key.remote_tag) t.remote_tag = key.remote_tag->view();
    return t;
}

std::uint64_t DialogIndex::hash(const Texts& t) const noexcept {
    Sip s(k0_, k1_);
    text_words<false>(s, t.call_id);
    text_words<true>(s, t.local_tag);
    if (t.remote_tag) {
        text_words<true>(s, *t.remote_tag);
    } else {
        s.word(~std::uint64_t{0});  // no length a text can have
    }
    return s.finish();
}

bool DialogIndex::matches(const Entry& e, std::uint64_t hash, const Texts& t) noexcept {
    if (e.hash != hash || e.call_id_size != t.call_id.size() || e.local_size != t.local_tag.size() ||
        e.has_remote != t.remote_tag.has_value() || (t.remote_tag && e.remote_size != t.remote_tag->size())) {
        return false;
    }
    const char* stored = e.texts.data();
    if (std::memcmp(stored, t.call_id.data(), t.call_id.size()) != 0) return false;
    stored += e.call_id_size;
    if (!folded_equal(stored, t.local_tag)) return false;
    return !t.remote_tag || folded_equal(stored + e.local_size, *t.remote_tag);
}

std::optional<std::size_t> DialogIndex::position(const Texts& t) const noexcept {
    if (size_ == 0) return std::nullopt;
    const std::uint64_t h = hash(t);
    const std::size_t mask = slots_.size() - 1;
    // At most half the slots are used, so the walk meets an unused one.
    for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
        const Entry& e = slots_[at];
        if (!e.used) return std::nullopt;
        if (matches(e, h, t)) return at;
    }
}

std::optional<DialogId> DialogIndex::find(const dialog::DialogKey& key) const noexcept {
    const auto at = position(texts_of(key));
    if (!at) return std::nullopt;
    return slots_[*at].id;
}

std::optional<DialogId> DialogIndex::find(const dialog::BorrowedKey& key) const noexcept {
    const auto at = position(texts_of(key));
    if (!at) return std::nullopt;
    return slots_[*at].id;
}

void DialogIndex::grow() {
    const std::size_t capacity = slots_.empty() ? 16 : 2 * slots_.size();
    std::vector<Entry> old = std::exchange(slots_, std::vector<Entry>(capacity));
    const std::size_t mask = slots_.size() - 1;
    for (Entry& e : old) {
        if (!e.used) continue;
        std::size_t at = static_cast<std::size_t>(e.hash) & mask;
        while (slots_[at].used) at = (at + 1) & mask;
        slots_[at] = std::move(e);
    }
}

void DialogIndex::assign(const dialog::DialogKey& key, DialogId id) {
    const Texts t = texts_of(key);
    if (const auto at = position(t)) {
        slots_[*at].id = id;
        return;
    }
    if (2 * (size_ + 1) > slots_.size()) grow();
    Entry e;
    e.hash = hash(t);
    e.id = id;
    e.call_id_size = static_cast<std::uint32_t>(t.call_id.size());
    e.local_size = static_cast<std::uint32_t>(t.local_tag.size());
    e.has_remote = t.remote_tag.has_value();
    e.remote_size = e.has_remote ? static_cast<std::uint32_t>(t.remote_tag->size()) : 0;
    e.texts.reserve(t.call_id.size() + t.local_tag.size() + e.remote_size);
    e.texts.append(t.call_id);
    append_folded(e.texts, t.local_tag);
    if (t.remote_tag) append_folded(e.texts, *t.remote_tag);
    e.used = true;
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = static_cast<std::size_t>(e.hash) & mask;
    while (slots_[at].used) at = (at + 1) & mask;
    slots_[at] = std::move(e);
    ++size_;
}

void DialogIndex::erase(const dialog::DialogKey& key, DialogId id) noexcept {
    const auto found = position(texts_of(key));
    if (!found || slots_[*found].id != id) return;
    // Backward shift: each later entry of the run moves into the hole when
    // its home slot does not lie between the hole and itself, so every walk
    // still meets its entry before an unused slot.
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = *found;
    for (std::size_t at = (hole + 1) & mask; slots_[at].used; at = (at + 1) & mask) {
        const std::size_t home = static_cast<std::size_t>(slots_[at].hash) & mask;
        if (((at - home) & mask) >= ((at - hole) & mask)) {
            slots_[hole] = std::move(slots_[at]);
            hole = at;
        }
    }
    slots_[hole] = Entry{};
    --size_;
}

}  // namespace brenvo::endpoint
