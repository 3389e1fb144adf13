/*
 * Reads the server's frames and builds the client's. Bytes enter through FrameReader::feed, and
 * next takes one complete message or control frame at a time, joining fragments in partial_; an
 * empty result asks for more bytes. The first error is final: next repeats it and feed ignores
 * further bytes, because the frame boundaries can no longer be relied on. In the other direction
 * append_frame writes the header and masks the payload with a key from MaskGenerator, which hashes
 * a seed with a running counter.
 */
#include "ua/websocket/frame.h"

#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"

namespace brenvo::websocket {

namespace {

// Leaves out 1005, 1006 and 1015, which stand for local conditions and may not appear in a frame.
// 1004, 1016 to 2999 and codes from 5000 up are refused too.
bool is_close_code_allowed(std::uint16_t code) noexcept {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string_view kind_name(FrameError::Kind k) noexcept {
    switch (k) {
        case FrameError::Kind::ReservedBit: return "ReservedBit";
        case FrameError::Kind::ReservedOpcode: return "ReservedOpcode";
        case FrameError::Kind::MaskedFrame: return "MaskedFrame";
        case FrameError::Kind::BadControlFrame: return "BadControlFrame";
        case FrameError::Kind::FragmentOutOfOrder: return "FragmentOutOfOrder";
        case FrameError::Kind::LengthNotMinimal: return "LengthNotMinimal";
        case FrameError::Kind::MessageTooLong: return "MessageTooLong";
        case FrameError::Kind::TextNotUtf8: return "TextNotUtf8";
        case FrameError::Kind::BadCloseBody: return "BadCloseBody";
    }
    return "?";
}

}  // namespace

std::string FrameError::message() const {
    switch (kind) {
        case Kind::ReservedBit: return "a reserved bit set with no extension agreed";
        case Kind::ReservedOpcode: return fmt::format("opcode {:#x}, which is reserved", opcode);
        case Kind::MaskedFrame: return "a masked frame from the server";
        case Kind::BadControlFrame: return "a control frame fragmented or over 125 bytes";
        case Kind::FragmentOutOfOrder: return "a fragment out of order";
        case Kind::LengthNotMinimal: return "a payload length not written in its minimal form";
        case Kind::MessageTooLong: return fmt::format("a message over {} bytes", kMaxMessageBytes);
        case Kind::TextNotUtf8: return "text that is not UTF-8";
        case Kind::BadCloseBody: return "a close frame with a body no close may carry";
    }
    return {};
}

std::string FrameError::debug() const {
    if (kind == Kind::ReservedOpcode) return fmt::format("ReservedOpcode {{ opcode: {} }}", opcode);
    return std::string(kind_name(kind));
}

// The code the connection layer sends in its Close: 1009 for a message over the limit, 1007 for
// bad UTF-8, and 1002, a protocol error, for the rest.
std::uint16_t FrameError::close_code() const noexcept {
    switch (kind) {
        case Kind::MessageTooLong: return 1009;
        case Kind::TextNotUtf8: return 1007;
        case Kind::ReservedBit:
        case Kind::ReservedOpcode:
        case Kind::MaskedFrame:
        case Kind::BadControlFrame:
        case Kind::FragmentOutOfOrder:
        case Kind::LengthNotMinimal:
        case Kind::BadCloseBody: return 1002;
    }
    return 1002;
}

void FrameReader::feed(ByteView bytes) {
    if (error_ || bytes.empty()) return;
    // Taken bytes are dropped once they outweigh what is left, so a long run of
    // small frames costs linear time.
    if (start_ > 0 && start_ >= buffer_.size() - start_) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

Result<CloseFrame, FrameError> read_close_body(ByteView payload) {
    CloseFrame close;
    // An empty body is valid and leaves the code unset, which differs from a body with a code and
    // no reason.
    if (payload.empty()) return close;
    if (payload.size() == 1) return brenvo::fail(FrameError{FrameError::Kind::BadCloseBody});
    // The code is big-endian: 0x03, 0xE8 gives 1000. A single byte can't hold one and was refused
    // above.
    const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
    if (!is_close_code_allowed(code)) return brenvo::fail(FrameError{FrameError::Kind::BadCloseBody});
    const ByteView reason = payload.subspan(2);
    if (!utf8::is_valid(reason)) return brenvo::fail(FrameError{FrameError::Kind::TextNotUtf8});
    close.code = code;
    close.reason.assign(as_text(reason));
    return close;
}

// Makes the error permanent and gives the buffers back, as nothing in them will be read again.
Result<std::optional<ReadItem>, FrameError> FrameReader::fail(FrameError e) {
    error_ = e;
    buffer_.clear();
    buffer_.shrink_to_fit();
    start_ = 0;
    partial_.reset();
    return brenvo::fail(e);
}

// Checks run as early as the header bytes allow, so a bad frame fails without waiting for its
// payload. Nothing is consumed until the whole frame is there: an early return leaves start_
// alone, and the next call parses the same header again.
Result<std::optional<ReadItem>, FrameError> FrameReader::next() {
    if (error_) return brenvo::fail(*error_);
    for (;;) {
        const std::uint8_t* p = buffer_.data() + start_;
        const std::size_t have = buffer_.size() - start_;
        if (have < 2) return std::optional<ReadItem>();
        const bool fin = (p[0] & 0x80) != 0;
        if ((p[0] & 0x70) != 0) return fail({FrameError::Kind::ReservedBit});
        const std::uint8_t op = p[0] & 0x0F;
        // Opcodes 0 to 2 carry data and 8 to 10 control; the others are reserved.
        if (!(op <= 2 || (op >= 8 && op <= 10))) return fail({FrameError::Kind::ReservedOpcode, op});
        if ((p[1] & 0x80) != 0) return fail({FrameError::Kind::MaskedFrame});
        const std::uint8_t len7 = p[1] & 0x7F;
        const bool control = op >= 8;
        // Control frames can't be split, and the values 126 and 127 announce a longer length
        // field, so this also keeps them to 125 bytes.
        if (control && (!fin || len7 >= 126)) return fail({FrameError::Kind::BadControlFrame});

        std::uint64_t length = len7;
        std::size_t header = 2;
        if (len7 == 126) {
            if (have < 4) return std::optional<ReadItem>();
            // Bytes 0x01, 0x2C give 300. A length up to 125 fits the short form and is refused
            // here.
            length = (std::uint64_t{p[2]} << 8) | p[3];
            header = 4;
            if (length <= 125) return fail({FrameError::Kind::LengthNotMinimal});
        } else if (len7 == 127) {
            if (have < 10) return std::optional<ReadItem>();
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
            header = 10;
            // The eight-byte form is for lengths above 65535, and its top bit must be zero; both
            // breaches are reported under the same kind.
            if (length <= 0xFFFF || (length >> 63) != 0) return fail({FrameError::Kind::LengthNotMinimal});
            if (length > kMaxMessageBytes) return fail({FrameError::Kind::MessageTooLong});
        }
        if (!control) {
            const std::uint64_t gathered = partial_ ? partial_->payload.size() : 0;
            // The limit covers the message as a whole: what earlier fragments brought counts too.
            // Testing it before the payload has arrived keeps the reader from buffering a frame it
            // would refuse anyway.
            if (length + gathered > kMaxMessageBytes) return fail({FrameError::Kind::MessageTooLong});
        }
        if (have - header < length) return std::optional<ReadItem>();

        const auto n = static_cast<std::size_t>(length);
        // Copied out before the buffer is touched, so the item stays valid through later calls to
        // feed.
        std::vector<std::uint8_t> payload(p + header, p + header + n);
        start_ += header + n;
        if (start_ == buffer_.size()) {
            buffer_.clear();  // keeps the allocation for the next read
            start_ = 0;
        }
        const std::uint8_t* body = payload.data();

        switch (static_cast<Opcode>(op)) {
            case Opcode::Text:
            case Opcode::Binary: {
                // A new message may not begin while another is unfinished. Control frames may come
                // between fragments; they leave partial_ as it is.
                if (partial_) return fail({FrameError::Kind::FragmentOutOfOrder});
                const bool text = op == 1;
                if (!fin) {
                    partial_ = Partial{text, std::move(payload)};
                    continue;
                }
                // Text is checked once it is complete, never per fragment, because a character may
                // be split: 0xC3 can end one fragment and 0xA9 start the next.
                if (text && !utf8::is_valid(ByteView(payload))) return fail({FrameError::Kind::TextNotUtf8});
                return std::optional<ReadItem>(DataMessage{text, std::move(payload)});
            }
            case Opcode::Continuation: {
                if (!partial_) return fail({FrameError::Kind::FragmentOutOfOrder});
                partial_->payload.insert(partial_->payload.end(), body, body + n);
                if (!fin) continue;
                Partial whole = std::move(*partial_);
                // Reset before the message is returned, or the next Text frame would count as out
                // of order.
                partial_.reset();
                if (whole.text && !utf8::is_valid(ByteView(whole.payload))) {
                    return fail({FrameError::Kind::TextNotUtf8});
                }
                return std::optional<ReadItem>(DataMessage{whole.text, std::move(whole.payload)});
            }
            case Opcode::Close: {
                auto close = read_close_body(ByteView(body, n));
                if (!close) return fail(close.error());
                return std::optional<ReadItem>(std::move(*close));
            }
            case Opcode::Ping: return std::optional<ReadItem>(PingFrame{std::move(payload)});
            case Opcode::Pong: return std::optional<ReadItem>(PongFrame{std::move(payload)});
        }
        return fail({FrameError::Kind::ReservedOpcode, op});
    }
}

void apply_mask(MutableByteView bytes, const MaskKey& key, std::size_t offset) noexcept {
    std::array<std::uint8_t, 8> wide{};
    // The key is turned to begin at offset: with offset 1 the word holds key bytes 1, 2, 3, 0 and
    // then the same four again.
    for (std::size_t i = 0; i < 8; ++i) wide[i] = key[(offset + i) % 4];
    std::uint64_t k64 = 0;
    std::memcpy(&k64, wide.data(), 8);
    std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    // Eight bytes at a time: the key repeats every four, so one 64-bit word of
    // it lines up with every aligned run of the payload.
    while (n >= 8) {
        std::uint64_t w = 0;
        // memcpy allows any alignment, and as key and payload are loaded the same way, the result
        // doesn't depend on the machine's byte order.
        std::memcpy(&w, p, 8);
        w ^= k64;
        std::memcpy(p, &w, 8);
        p += 8;
        n -= 8;
    }
    // At most seven bytes are left. The words before them used up whole turns of the key, so the
    // tail starts at wide[0] again.
    for (std::size_t i = 0; i < n; ++i) p[i] ^= wide[i];
}

// Appends one unfragmented frame, leaving what is in out untouched. The length takes the shortest
// form, and the mask bit is set in each of them.
void append_frame(std::vector<std::uint8_t>& out, Opcode opcode, ByteView payload, const MaskKey& key) {
    const std::size_t n = payload.size();
    // The largest header is 14 bytes: two fixed, eight of length and four of key.
    out.reserve(out.size() + n + 14);
    out.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode)));
    if (n <= 125) {
        out.push_back(static_cast<std::uint8_t>(0x80 | n));
    } else if (n <= 0xFFFF) {
        // 0xFE is the mask bit with 126. A payload of 300 bytes gives 0xFE, 0x01, 0x2C; 0xFF below
        // is the mask bit with 127.
        out.push_back(0xFE);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0xFF);
        const auto len = static_cast<std::uint64_t>(n);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
    }
    out.insert(out.end(), key.begin(), key.end());
    const std::size_t at = out.size();
    out.insert(out.end(), payload.begin(), payload.end());
    // Masks the copy inside out, so the caller's payload stays readable.
    apply_mask(MutableByteView(out.data() + at, n), key);
}

std::vector<std::uint8_t> client_frame(Opcode opcode, ByteView payload, const MaskKey& key) {
    std::vector<std::uint8_t> out;
    append_frame(out, opcode, payload, key);
    return out;
}

// Hashes the seed followed by the counter as eight big-endian bytes. The counter moves on with
// each draw, so no input repeats within a connection, but two generators with the same seed would
// give the same sequence.
sha1::Digest MaskGenerator::draw() noexcept {
    sha1::Sha1 h;
    h.update(as_bytes(seed_));
    std::array<std::uint8_t, 8> be{};
    for (int i = 0; i < 8; ++i) be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
    h.update(ByteView(be));
    ++counter_;
    return sha1::finish(h);
}

// Uses the first four of the digest's 20 bytes and discards the rest, so each frame costs one
// draw.
MaskKey MaskGenerator::next_key() noexcept {
    const sha1::Digest d = draw();
    return MaskKey{d[0], d[1], d[2], d[3]};
}

}  // namespace brenvo::websocket
