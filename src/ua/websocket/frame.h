#pragma once
// RFC 6455 framing as a client: the reader of what a server sends (strict: no
// extension, no masked frame, minimal lengths, bounded messages, UTF-8 text)
// and the writer of this end's frames, each one unfragmented and masked with a
// key from the connection's mask generator.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/sha1.h"

namespace brenvo::websocket {

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The largest message, gathered over all its fragments.
inline constexpr std::size_t kMaxMessageBytes = 262144;
// The largest control frame payload.
inline constexpr std::size_t kMaxControlBytes = 125;

struct FrameError {
    enum class Kind : std::uint8_t {
        ReservedBit = 0,
        ReservedOpcode = 1,
        MaskedFrame = 2,
        BadControlFrame = 3,
        FragmentOutOfOrder = 4,
        LengthNotMinimal = 5,
        MessageTooLong = 6,
        TextNotUtf8 = 7,
        BadCloseBody = 8,
    };
    Kind kind = Kind::ReservedBit;
    std::uint8_t opcode = 0;  // ReservedOpcode only

    std::string message() const;
    std::string debug() const;
    // The close code this end sends back for it: 1009, 1007 or 1002.
    std::uint16_t close_code() const noexcept;
    friend bool operator==(const FrameError&, const FrameError&) = default;
};

// One whole data message (the fragments of a fragmented one joined).
struct DataMessage {
    bool text = false;
    std::vector<std::uint8_t> payload;
};
struct PingFrame {
    std::vector<std::uint8_t> payload;
};
struct PongFrame {
    std::vector<std::uint8_t> payload;
};
struct CloseFrame {
    std::optional<std::uint16_t> code;
    std::string reason;
};
using ReadItem = std::variant<DataMessage, PingFrame, PongFrame, CloseFrame>;

// The payload of a received close frame (RFC 6455 section 5.5.1): empty, or a
// code a server may send (1000-1003, 1007-1014, 3000-4999) and a UTF-8 reason.
// BadCloseBody for one byte or another code, TextNotUtf8 for the reason.
Result<CloseFrame, FrameError> read_close_body(ByteView payload);

class FrameReader {
public:
    void feed(ByteView bytes);
    // The next whole message or control frame; none while the buffered bytes
    // hold no complete one. After an error the reader is spent: it keeps
    // nothing and gives the same error on every call.
    Result<std::optional<ReadItem>, FrameError> next();

    const std::optional<FrameError>& error() const noexcept { return error_; }
    std::size_t buffered() const noexcept { return buffer_.size() - start_; }
    bool in_message() const noexcept { return partial_.has_value(); }

private:
    Result<std::optional<ReadItem>, FrameError> fail(FrameError e);

    struct Partial {
        bool text = false;
        std::vector<std::uint8_t> payload;
    };
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;  // bytes of buffer_ already taken
    std::optional<Partial> partial_;
    std::optional<FrameError> error_;
};

using MaskKey = std::array<std::uint8_t, 4>;

// XORs bytes with the key, byte i with key[(offset + i) % 4].
void apply_mask(MutableByteView bytes, const MaskKey& key, std::size_t offset = 0) noexcept;

// Appends one unfragmented frame (FIN set, no RSV bit) with a masked payload.
void append_frame(std::vector<std::uint8_t>& out, Opcode opcode, ByteView payload, const MaskKey& key);
std::vector<std::uint8_t> client_frame(Opcode opcode, ByteView payload, const MaskKey& key);

// Draws of a connection: SHA-1 over the seed text followed by a 64-bit
// big-endian counter that advances with each draw. Masking keys, the handshake
// key and the host name all come from here, so a captured run replays alike.
class MaskGenerator {
public:
    MaskGenerator() = default;
    explicit MaskGenerator(std::string seed) : seed_(std::move(seed)) {}

    sha1::Digest draw() noexcept;
    MaskKey next_key() noexcept;

    std::string_view seed() const noexcept { return seed_; }
    std::uint64_t counter() const noexcept { return counter_; }

private:
    std::string seed_;
    std::uint64_t counter_ = 0;
};

}  // namespace brenvo::websocket
