// The library-wide exports: version and capability queries, the record
// description, codec, event-kind and status names, and the last error.

#include <array>
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

#include "brenvo.h"
#include "ffi/abi.h"
#include "ffi/abi_description.h"
#include "ffi/error.h"
#include "ffi/frame.h"
#include "ffi/status.h"

namespace brenvo::ffi {
namespace {

constexpr std::uint32_t kAbiMajor = 1;
constexpr std::uint32_t kAbiMinor = 2;
constexpr std::uint32_t kAbiPatch = 0;
static_assert(kAbiMajor == BRENVO_ABI_VERSION_MAJOR && kAbiMinor == BRENVO_ABI_VERSION_MINOR &&
              kAbiPatch == BRENVO_ABI_VERSION_PATCH);

// One low bit for each of the five transports: 0x1F is 11111 in binary, so a sixth transport would
// need a wider mask.
constexpr std::uint32_t kTransportBits = 0x1F;       // UDP, TCP, TLS, WS, WSS
// Every optional feature; device mode only where the build has a platform
// audio backend (WASAPI on Windows).
#if defined(_WIN32)
constexpr std::uint32_t kFeatureBits = (1u << 25) - 1;
#else
// (1u << 25) - 1 sets bits 0 to 24, and the mask then clears the audio device bit alone. The
// constant is made a uint32_t before ~ so that the complement is unsigned and 32 bits wide.
constexpr std::uint32_t kFeatureBits = ((1u << 25) - 1) & ~std::uint32_t{BRENVO_FEATURE_AUDIO_DEVICE};
#endif

// One line of the codec table, copied field by field into a brenvo_codec_info_t by
// brenvo_codec_at.
struct CodecRow {
    std::uint32_t codec;
    std::uint32_t clock_rate;
    std::uint32_t sample_rate;
    std::uint32_t static_payload_type;
    // Tells a real payload type 0 from a blank one: PCMU has type 0 and a 1 here, while opus and
    // the L16 rows have 0 in both columns.
    std::uint32_t has_static_payload_type;
};

// In the order brenvo_codec_at lists them.
constexpr std::array<CodecRow, 7> kCodecs{{
    {4, 48000, 48000, 0, 0},   // opus
    {3, 8000, 16000, 9, 1},    // G722: RTP clock 8000 for historical reasons, sampled at 16000
    {1, 8000, 8000, 0, 1},     // PCMU
    {2, 8000, 8000, 8, 1},     // PCMA
    {5, 8000, 8000, 18, 1},    // G729
    {7, 16000, 16000, 0, 0},   // L16/16000
    {6, 8000, 8000, 0, 0},     // L16/8000
}};

// By BrenvoCodec number, from 1.
constexpr std::array<const char*, 7> kCodecNames{"PCMU", "PCMA", "G722", "opus", "G729", "L16/8000", "L16/16000"};

// By event kind number, from 1; 16 and 44 are unassigned.
constexpr std::array<const char*, 60> kEventKindNames{
    "started", "registration changed", "incoming call", "call progress", "call forked", "call confirmed",
    "session changed", "session offered", "session change failed", "transfer requested", "transfer progress",
    "transfer done", "call replaced", "call ended", "subscription changed", nullptr, "media statistics",
    "transport wanted", "media stalled", "announced call missing", "media started", "media changed",
    "media resumed", "media failed", "recording stopped", "digit received", "dtmf sent", "recovery",
    "resolve needed", "notified", "call announced", "media secured", "media path chosen", "message received",
    "message sent", "messages waiting", "quality report sent", "media unjoined", "nat mapping", "nat relay",
    "referral", "turn stream", "audio devices changed", nullptr, "call address wanted", "stun server",
    "caller verification", "in-band digit", "progress detected", "conference changed", "text received",
    "presence changed", "transport failed", "local conference changed", "lookup wanted", "located",
    "locate failed", "challenge declined", "token required", "network test",
};

}  // namespace
}  // namespace brenvo::ffi

using brenvo::Result;
using brenvo::fail;
using brenvo::ffi::ApiError;

// The answer is built in a zeroed local record and handed to write_record with its layout, so the
// caller's struct is never filled in field by field here.
BrenvoStatus brenvo_abi_version(brenvo_abi_version_t* version) {
    return brenvo::ffi::run_query([&]() -> Result<void, ApiError> {
        brenvo_abi_version_t filled{};
        filled.major = brenvo::ffi::kAbiMajor;
        filled.minor = brenvo::ffi::kAbiMinor;
        filled.patch = brenvo::ffi::kAbiPatch;
        return brenvo::abi::write_record(version, brenvo::abi::kAbiVersionLayout, filled);
    });
}

// The major number has to match exactly, and the caller's minor may be older than the library's
// but not newer, since a newer header may name things this build lacks. With the library at 1.2,
// callers built against 1.0, 1.1 and 1.2 pass, while 1.3 and 2.0 are refused. The patch number
// plays no part.
BrenvoStatus brenvo_abi_check(uint32_t major, uint32_t minor) {
    return brenvo::ffi::run_query([&]() -> Result<void, ApiError> {
        if (major != brenvo::ffi::kAbiMajor || minor > brenvo::ffi::kAbiMinor) {
            return fail(ApiError(BRENVO_STATUS_UNSUPPORTED_VERSION,
                                 fmt::format("this library provides ABI {}.{} and the caller was built against {}.{}",
                                             brenvo::ffi::kAbiMajor, brenvo::ffi::kAbiMinor, major, minor)));
        }
        return {};
    });
}

// Finds a struct's size by its name in the record description. The size is written only once the
// name has been read and matched, so on an error *out_size keeps its old value.
BrenvoStatus brenvo_abi_struct_size(const char* name, size_t name_len, size_t* out_size) {
    return brenvo::ffi::run_query([&]() -> Result<void, ApiError> {
        if (out_size == nullptr) {
            return fail(brenvo::ffi::null_argument("out_size"));
        }
        auto text = brenvo::abi::read_text(name, name_len, "name");
        if (!text) {
            return fail(std::move(text.error()));
        }
        // read_text can succeed and still hold no text. That case is refused here, after the error
        // case above, because **text below needs a value to refer to.
        if (!*text) {
            return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "name is empty"));
        }
        const brenvo::abi::RecordDescription* record = brenvo::abi::find_described_record(**text);
        if (record == nullptr) {
            return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                 fmt::format("this ABI has no struct called {}", brenvo::abi::quote_text(**text))));
        }
        *out_size = record->size;
        return {};
    });
}

BrenvoStatus brenvo_abi_versioned_count(size_t* out_count) {
    return brenvo::ffi::run_query([&]() -> Result<void, ApiError> {
        if (out_count == nullptr) {
            return fail(brenvo::ffi::null_argument("out_count"));
        }
        *out_count = brenvo::abi::versioned_record_count();
        return {};
    });
}

// codec_count comes from the same table as brenvo_codec_count, so either number bounds the index
// for brenvo_codec_at. The transport and feature masks are fixed when the library is built.
BrenvoStatus brenvo_capabilities(brenvo_capabilities_t* capabilities) {
    return brenvo::ffi::run_query([&]() -> Result<void, ApiError> {
        brenvo_capabilities_t filled{};
        filled.codec_count = brenvo::ffi::kCodecs.size();
        filled.transports = brenvo::ffi::kTransportBits;
        filled.features = brenvo::ffi::kFeatureBits;
        return brenvo::abi::write_record(capabilities, brenvo::abi::kCapabilitiesLayout, filled);
    });
}

BrenvoStatus brenvo_codec_count(size_t* out_count) {
    return brenvo::ffi::run_query([&]() -> Result<void, ApiError> {
        if (out_count == nullptr) {
            return fail(brenvo::ffi::null_argument("out_count"));
        }
        *out_count = brenvo::ffi::kCodecs.size();
        return {};
    });
}

// The index is a place in the table, not a codec number: index 0 gives opus, whose number is 4,
// and index 4 gives G729, whose number is 5. To name a codec, pass the record's codec field to
// brenvo_codec_name, not the index.
BrenvoStatus brenvo_codec_at(size_t index, brenvo_codec_info_t* info) {
    return brenvo::ffi::run_query([&]() -> Result<void, ApiError> {
        const auto& codecs = brenvo::ffi::kCodecs;
        // size_t has no negative values, so the upper bound is the whole check; with seven rows, 6
        // is the last index accepted.
        if (index >= codecs.size()) {
            return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                 fmt::format("there is no codec {}; this build has {}", index, codecs.size())));
        }
        const brenvo::ffi::CodecRow& row = codecs[index];
        brenvo_codec_info_t filled{};
        filled.codec = row.codec;
        filled.clock_rate = row.clock_rate;
        filled.sample_rate = row.sample_rate;
        filled.static_payload_type = row.static_payload_type;
        filled.has_static_payload_type = row.has_static_payload_type;
        return brenvo::abi::write_record(info, brenvo::abi::kCodecInfoLayout, filled);
    });
}

// Numbers start at 1 and the array at 0, so codec 5 reads names[4], "G729". Both 0 and 8 give
// null. The name is a string literal with static lifetime, so the caller must not free it.
const char* brenvo_codec_name(uint32_t codec) {
    return brenvo::ffi::run_untracked<const char*>(nullptr, [&]() -> const char* {
        const auto& names = brenvo::ffi::kCodecNames;
        // The test for 1 has to come first: for codec 0, codec - 1 would wrap round to the largest
        // uint32_t.
        return codec >= 1 && codec <= names.size() ? names[codec - 1] : nullptr;
    });
}

// Null has two sources here: a number outside 1 to 60, and the null entries that hold the places
// of the unassigned kinds. Kind 16 reads names[15], which is null, and kind 17 reads names[16],
// "media statistics". Removing a null entry would shift every name after it by one.
const char* brenvo_event_kind_name(uint32_t kind) {
    return brenvo::ffi::run_untracked<const char*>(nullptr, [&]() -> const char* {
        const auto& names = brenvo::ffi::kEventKindNames;
        return kind >= 1 && kind <= names.size() ? names[kind - 1] : nullptr;
    });
}

const char* brenvo_status_name(BrenvoStatus status) {
    return brenvo::ffi::run_untracked<const char*>(nullptr, [&] { return brenvo::status::text(status); });
}

// The arguments go to copy_out as they came, so the rules for a null or short buffer are kept
// there and not here.
BrenvoStatus brenvo_last_error_message(char* buffer, size_t capacity, size_t* out_len) {
    return brenvo::ffi::run_untracked<BrenvoStatus>(
        BRENVO_STATUS_PANIC, [&] { return brenvo::ffi::last_error::copy_out(buffer, capacity, out_len); });
}
