// The three reports read from a call's media: codec candidates (stored by the
// last negotiation), stream encryption and network paths (both asked for fresh).

#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "engine/call_media/call_media.h"
#include "engine/call_media/codecs.h"
#include "engine/call_media/statistics.h"
#include "ffi/abi.h"
#include "ffi/media/encryption.h"
#include "ffi/media/frame.h"
#include "media/codec.h"
#include "nat/ice/agent.h"

using brenvo::Result;
using brenvo::ffi::ApiError;
namespace media = brenvo::media;
namespace call_media = brenvo::call_media;
using brenvo::engine::session::CodecCandidate;

namespace {

// Each layout serves both ends of its export, the check of the caller's struct at the start and
// the write_record at the end, so the two judge the struct by the same sizes.
constexpr brenvo::abi::RecordLayout kCandidateLayout{"brenvo_codec_candidate", sizeof(brenvo_codec_candidate_t),
                                                     sizeof(brenvo_codec_candidate_t)};
constexpr brenvo::abi::RecordLayout kEncryptionLayout{"brenvo_stream_encryption", sizeof(brenvo_stream_encryption_t),
                                                      sizeof(brenvo_stream_encryption_t)};
constexpr brenvo::abi::RecordLayout kPathLayout{"brenvo_path_candidate", sizeof(brenvo_path_candidate_t),
                                                sizeof(brenvo_path_candidate_t)};

// A codec without a C number comes back negative and is reported as 0. Cast directly, -1 would
// reach the caller as 4294967295.
std::uint32_t codec_number(brenvo::media::CodecKind codec) {
    const int n = brenvo::media::c_number(codec);
    return n < 0 ? 0 : static_cast<std::uint32_t>(n);
}

Result<void, ApiError> check_count_pointer(const void* out_count) {
    if (out_count == nullptr) return brenvo::fail(brenvo::ffi::null_argument("out_count"));
    return {};
}

// A count export: out_count checked, the frame, `count(media)`, then written.
template <class Count>
BrenvoStatus count_export(BrenvoHandle handle, std::size_t* out_count, Count&& count) {
    // Carries the count from the callback that sees the call's media to the one that writes the
    // caller's memory, so the two never happen in the same step.
    std::size_t n = 0;
    return media::run_media_export(
        handle, media::MediaFrameOptions{}, [&]() { return check_count_pointer(out_count); },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            n = count(call.media);
            return {};
        },
        [&]() -> Result<void, ApiError> {
            *out_count = n;
            return {};
        });
}

// Turns one negotiated candidate into its C record. Only an outranked codec fills outranked_by;
// for the other outcomes it stays 0.
brenvo_codec_candidate_t candidate_record(const CodecCandidate& c) {
    brenvo_codec_candidate_t o;
    // memset clears the padding between fields as well as the fields themselves, so no stale stack
    // bytes are left in the record.
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.codec = codec_number(c.codec);
    switch (c.outcome) {
        case CodecCandidate::Outcome::Chosen: o.outcome = BRENVO_CODEC_OUTCOME_CHOSEN; break;
        case CodecCandidate::Outcome::Absent: o.outcome = BRENVO_CODEC_OUTCOME_UNMATCHED; break;
        case CodecCandidate::Outcome::Outranked:
            o.outcome = BRENVO_CODEC_OUTCOME_OUTRANKED;
            // 0 covers two cases: the negotiation did not record which codec won, or the winner
            // has no C number.
            o.outranked_by = c.chosen_instead ? codec_number(*c.chosen_instead) : 0;
            break;
    }
    return o;
}

// What the agent's pair report and relay standing say, as BrenvoPathOutcome and code.
struct PathOutcome {
    std::uint32_t outcome;
    // Nonzero only where there is a code to pass on: a refused check, a relay that was refused or
    // a relay that was lost.
    std::uint32_t code;
};

// Maps a candidate pair's outcome number to the C enum. An entry with no outcome at all has to be
// dealt with before the switch, which dereferences it.
PathOutcome pair_outcome(const call_media::PathEntry& e) {
    namespace o = brenvo::ice::outcome;
    if (!e.outcome) return {BRENVO_PATH_OUTCOME_SELECTED, 0};  // the lite-mode row: the nominated path
    switch (*e.outcome) {
        case o::kSelected: return {BRENVO_PATH_OUTCOME_SELECTED, 0};
        case o::kValid: return {BRENVO_PATH_OUTCOME_SUCCEEDED, 0};
        case o::kUndecided: return {BRENVO_PATH_OUTCOME_PENDING, 0};
        case o::kOutranked: return {BRENVO_PATH_OUTCOME_OUTRANKED, 0};
        case o::kSuperseded: return {BRENVO_PATH_OUTCOME_PASSED_OVER, 0};
        case o::kNoResponse: return {BRENVO_PATH_OUTCOME_TIMED_OUT, 0};
        case o::kRefused: return {BRENVO_PATH_OUTCOME_REFUSED, e.error_code};
        case o::kBadResponse: return {BRENVO_PATH_OUTCOME_ASYMMETRIC, 0};
        case o::kNoMappedAddress: return {BRENVO_PATH_OUTCOME_NO_MAPPED_ADDRESS, 0};
        case o::kDropped: return {BRENVO_PATH_OUTCOME_ABANDONED, 0};
        // Because whatever has no case lands here, a constant added to ice::outcome needs its own
        // case above, or it would be reported as a relay refusal with the constant as its code. A
        // relay that answered 486, for example, gives RELAY_REFUSED with code 486.
        default:
            // A pair failed by its relay before its check records the TURN code as its outcome.
            return {BRENVO_PATH_OUTCOME_RELAY_REFUSED, *e.outcome};
    }
}

// Relay rows use the same outcome field as pairs but keep a RelayStatus in it, so the two
// functions are not interchangeable; path_row picks one by the entry's kind.
PathOutcome relay_outcome(const call_media::PathEntry& e) {
    using brenvo::ice::RelayStatus;
    // A missing outcome is read as status 0. The switch has no default, which lets a compiler warn
    // when a RelayStatus has no case.
    switch (static_cast<RelayStatus>(e.outcome.value_or(0))) {
        case RelayStatus::Pending: return {BRENVO_PATH_OUTCOME_PENDING, 0};
        case RelayStatus::Allocated: return {BRENVO_PATH_OUTCOME_RELAY_HELD, 0};
        // SELECTED is also what a chosen pair reports, so a reader of the record has to look at
        // kind to tell the two apart.
        case RelayStatus::InUse: return {BRENVO_PATH_OUTCOME_SELECTED, 0};
        case RelayStatus::Retired: return {BRENVO_PATH_OUTCOME_RELAY_CLOSED, 0};
        case RelayStatus::AllocationFailed: return {BRENVO_PATH_OUTCOME_RELAY_REFUSED, e.error_code};
        case RelayStatus::Lost: return {BRENVO_PATH_OUTCOME_LOST, e.error_code};
    }
    // Reached only by a number that matches no RelayStatus.
    return {BRENVO_PATH_OUTCOME_PENDING, 0};
}

// Shifted up by one so that 0 is free to mean no kind: the enumerator with value 0 becomes 1, and
// an empty optional becomes 0.
std::uint32_t candidate_kind_number(const std::optional<brenvo::ice::CandidateKind>& kind) {
    return kind ? static_cast<std::uint32_t>(*kind) + 1 : 0;
}

// What is copied out of the call while its media is held. The addresses stay beside the image
// because the C record holds only pointers to the caller's buffers, and those are filled later.
struct PathRow {
    brenvo_path_candidate_t image;
    std::optional<brenvo::SocketAddress> local;
    std::optional<brenvo::SocketAddress> remote;
};

// Builds the row for a pair or a relay. The address pointers, capacities and lengths in the image
// stay zero here; brenvo_media_path_candidate_at puts them in.
PathRow path_row(const call_media::PathEntry& e) {
    PathRow row;
    // Only the image is cleared bytewise. The optionals beside it are C++ objects that have to
    // keep their own initialization.
    std::memset(&row.image, 0, sizeof row.image);
    row.image.size = sizeof row.image;
    const bool relay = e.kind == call_media::PathEntryKind::Relay;
    // A relay entry is not a pair, so its priority and, below, its remote kind are reported as 0
    // whatever the entry holds. The remote address is still copied.
    row.image.priority = relay ? 0 : e.priority;
    row.image.kind = relay ? BRENVO_PATH_KIND_RELAY : BRENVO_PATH_KIND_PAIR;
    const PathOutcome o = relay ? relay_outcome(e) : pair_outcome(e);
    row.image.outcome = o.outcome;
    row.image.code = o.code;
    row.image.local_kind = candidate_kind_number(e.local_kind);
    row.image.remote_kind = relay ? 0 : candidate_kind_number(e.remote_kind);
    row.local = e.local;
    row.remote = e.remote;
    return row;
}

}  // namespace

namespace brenvo::media {

namespace {

std::uint32_t key_exchange_number(call_media::KeyExchange k) {
    switch (k) {
        case call_media::KeyExchange::None: return BRENVO_KEY_EXCHANGE_NONE;
        case call_media::KeyExchange::Sdes: return BRENVO_KEY_EXCHANGE_SDES;
        case call_media::KeyExchange::DtlsSrtp: return BRENVO_KEY_EXCHANGE_DTLS_SRTP;
    }
    return BRENVO_KEY_EXCHANGE_NONE;
}

}  // namespace

brenvo_stream_encryption_t encryption_record(const call_media::StreamEncryption& e) {
    brenvo_stream_encryption_t o;
    std::memset(&o, 0, sizeof o);
    o.size = sizeof o;
    // Any media name other than "audio" is reported as 0.
    o.media = e.media == "audio" ? BRENVO_MEDIA_KIND_AUDIO : 0;
    o.encrypted = e.encrypted ? 1 : 0;
    o.key_exchange = key_exchange_number(e.key_exchange);
    // Uses the same shift as the candidate kinds: the suite with enum value 0 becomes 1, and 0
    // means that no suite is set.
    o.suite = e.suite ? static_cast<std::uint32_t>(*e.suite) + 1 : 0;
    o.authenticated = e.authenticated ? 1 : 0;
    o.awaiting_keys = e.awaiting_keys ? 1 : 0;
    return o;
}

}  // namespace brenvo::media

BrenvoStatus brenvo_media_codec_candidate_count(BrenvoHandle handle, std::size_t* out_count) {
    return count_export(handle, out_count, [](const call_media::CallMedia& m) { return m.codec_candidates.size(); });
}

// Works in three steps: check the caller's struct, convert the candidate into a local record while
// the call is at hand, then write that record out.
BrenvoStatus brenvo_media_codec_candidate_at(BrenvoHandle handle, std::size_t index,
                                             brenvo_codec_candidate_t* candidate) {
    brenvo_codec_candidate_t filled{};
    return media::run_media_export(
        handle, media::MediaFrameOptions{},
        [&]() -> Result<void, ApiError> {
            // Only the declared size matters here, because this struct is pure output. Checking it
            // first refuses a bad struct before the call's media is read.
            auto size = brenvo::abi::detail::declared_size(candidate, kCandidateLayout);
            if (!size) return brenvo::fail(std::move(size.error()));
            return {};
        },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            const auto& list = call.media.codec_candidates;
            // The count export is a separate call and a new negotiation may have come in between,
            // so the index is tested against the list as it stands now.
            if (index >= list.size()) {
                return brenvo::fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                             fmt::format("there is no candidate {}; this call had {} in the running",
                                                         index, list.size())));
            }
            filled = candidate_record(list[index]);
            return {};
        },
        [&]() { return brenvo::abi::write_record(candidate, kCandidateLayout, filled); });
}

// Builds the whole encryption report just to take its size, so a loop that asks for the count on
// each turn repeats that work.
BrenvoStatus brenvo_media_encryption_count(BrenvoHandle handle, std::size_t* out_count) {
    return count_export(handle, out_count,
                        [](const call_media::CallMedia& m) { return call_media::encryption(m).size(); });
}

BrenvoStatus brenvo_media_encryption_at(BrenvoHandle handle, std::size_t index,
                                        brenvo_stream_encryption_t* encryption) {
    brenvo_stream_encryption_t filled{};
    return media::run_media_export(
        handle, media::MediaFrameOptions{},
        [&]() -> Result<void, ApiError> {
            auto size = brenvo::abi::detail::declared_size(encryption, kEncryptionLayout);
            if (!size) return brenvo::fail(std::move(size.error()));
            return {};
        },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            // The report is made anew for each call, so an index refers to the same stream as
            // before only while the call's streams stay as they were.
            const std::vector<call_media::StreamEncryption> report = call_media::encryption(call.media);
            if (index >= report.size()) {
                return brenvo::fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                             fmt::format("index {} is past the {} streams there are", index,
                                                         report.size())));
            }
            // Converted here, because the report is local to this callback and gone by the time
            // the record is written.
            filled = media::encryption_record(report[index]);
            return {};
        },
        [&]() { return brenvo::abi::write_record(encryption, kEncryptionLayout, filled); });
}

BrenvoStatus brenvo_media_path_candidate_count(BrenvoHandle handle, std::size_t* out_count) {
    return count_export(handle, out_count,
                        [](const call_media::CallMedia& m) { return call_media::path_candidates(m).size(); });
}

// Unlike the other two records, this one is input as well as output: the caller supplies the
// address buffers and their capacities in it, and gets them back with the lengths filled in.
BrenvoStatus brenvo_media_path_candidate_at(BrenvoHandle handle, std::size_t index,
                                            brenvo_path_candidate_t* candidate) {
    brenvo_path_candidate_t caller{};
    PathRow row{};
    return media::run_media_export(
        handle, media::MediaFrameOptions{},
        [&]() -> Result<void, ApiError> {
            // Reads the whole struct and not just its size, since the buffer pointers and
            // capacities are needed both for the checks below and for the final write.
            auto read = brenvo::abi::read_record(candidate, kPathLayout);
            if (!read) return brenvo::fail(std::move(read.error()));
            caller = *read;
            // A null pointer skips the capacity check for that address. A buffer that is given
            // must have the full BRENVO_ADDRESS_BYTES, even if the address at this index would
            // turn out shorter, so the answer does not depend on which path is asked for.
            if (caller.local != nullptr && caller.local_capacity < BRENVO_ADDRESS_BYTES) {
                return brenvo::fail(ApiError(BRENVO_STATUS_BUFFER_TOO_SMALL,
                                             fmt::format("an address buffer is at least {} bytes and local has room "
                                                         "for {}",
                                                         BRENVO_ADDRESS_BYTES, caller.local_capacity)));
            }
            // Tested after local, so when both buffers are too small the message speaks of local.
            if (caller.remote != nullptr && caller.remote_capacity < BRENVO_ADDRESS_BYTES) {
                return brenvo::fail(ApiError(BRENVO_STATUS_BUFFER_TOO_SMALL,
                                             fmt::format("an address buffer is at least {} bytes and remote has room "
                                                         "for {}",
                                                         BRENVO_ADDRESS_BYTES, caller.remote_capacity)));
            }
            return {};
        },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            const std::vector<call_media::PathEntry> list = call_media::path_candidates(call.media);
            if (index >= list.size()) {
                return brenvo::fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                             fmt::format("there is no path {}; this call's agent tried {}", index,
                                                         list.size())));
            }
            row = path_row(list[index]);
            return {};
        },
        [&]() -> Result<void, ApiError> {
            // The addresses go after the lock is released, from the row copied out.
            auto local_len = brenvo::abi::write_address(row.local, caller.local, "local");
            if (!local_len) return brenvo::fail(std::move(local_len.error()));
            // An error here comes after the local address has been dealt with but before the
            // record is written, so the caller's struct keeps its old lengths.
            auto remote_len = brenvo::abi::write_address(row.remote, caller.remote, "remote");
            if (!remote_len) return brenvo::fail(std::move(remote_len.error()));
            brenvo_path_candidate_t out = row.image;
            // The image was zeroed in path_row, so the caller's own fields have to be put back
            // before the record is written over the struct. Without this the caller would find its
            // buffer pointers null and its capacities 0.
            out.reserved = caller.reserved;
            out.local = caller.local;
            out.local_capacity = caller.local_capacity;
            out.local_len = *local_len;
            out.remote = caller.remote;
            out.remote_capacity = caller.remote_capacity;
            out.remote_len = *remote_len;
            // The record goes last, when both lengths are known.
            return brenvo::abi::write_record(candidate, kPathLayout, out);
        });
}
