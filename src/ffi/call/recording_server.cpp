// brenvo_call_record_to and brenvo_call_stop_recording_to: a running call
// recorded to a recording server through a second call, the recording leg,
// which the application sees under its own call handle.
//
// The call table's room is checked before the leg is placed, so a full table
// refuses with nothing placed and nothing recording.

#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/session/agent_calls.h"
#include "engine/session/siprec.h"
#include "ffi/call/exports.h"
#include "ffi/call/media_setup.h"
#include "ffi/transport.h"
#include "ua/call/record.h"


namespace {

// Starts and stops the recording of a running call on a server. For a start, read_request turns
// the caller's record into a RecordRequest, checking what can be judged without the stack. The
// body then checks what needs the stack, describes the leg twice, as a place request for the agent
// side and as a configuration for the recording side, and lets siprec::start create it. The id
// that comes back is the leg's own, and the identity and the handle are made for that id and not
// for the recorded call's. A stop names no leg and passes just the id of the call it was given.
constexpr brenvo::abi::RecordLayout kRecordConfigLayout{"brenvo_record_config", 80, sizeof(brenvo_record_config_t)};

// Absent for a null pointer or a zero length; else the text rules.
Result<std::optional<std::string_view>, ApiError> optional_text(const char* text, std::size_t length,
                                                                std::string_view name) {
    if (text == nullptr || length == 0) return std::optional<std::string_view>();
    return brenvo::abi::read_text(text, length, name);
}

// Uses the same test for absence as optional_text but refuses it, naming the member in the
// message, so that a missing address is not reported as a malformed one.
Result<brenvo::SocketAddress, ApiError> required_address(const char* text, std::size_t length,
                                                         std::string_view name) {
    if (text == nullptr || length == 0) {
        return fail(cx::refusal(fmt::format("{} is required and was not given", name)));
    }
    return brenvo::abi::read_address(text, length, name);
}

// The URI and the server text are held as owned copies, so the request can travel from the
// argument check to the stack body without leaning on the caller's buffers. `transport` has a
// meaning only when `destination` is set and stays 0 otherwise.
struct RecordRequest {
    brenvo::uri::Uri server;
    std::string server_text;
    std::optional<brenvo::SocketAddress> destination;
    std::uint32_t transport = 0;
    brenvo::SocketAddress this_end;
    brenvo::SocketAddress far_end;
};

// Steps 2 to 6: everything the record says, before the stack is looked at.
Result<RecordRequest, ApiError> read_request(const brenvo_record_config_t* config) {
    auto read = brenvo::abi::read_record(config, kRecordConfigLayout);
    if (!read) return fail(std::move(read.error()));
    const brenvo_record_config_t& c = *read;
    RecordRequest r;
    auto server = optional_text(c.server, c.server_len, "server");
    if (!server) return fail(std::move(server.error()));
    if (!*server) return fail(cx::refusal("server is required and was not given"));
    auto parsed = brenvo::uri::parse_owned(**server);
    if (!parsed) {
        return fail(cx::refusal(fmt::format("server is {}, which is not a URI: {}", brenvo::abi::quote_text(**server),
                                            brenvo::uri::error_text(parsed.error()))));
    }
    r.server = std::move(*parsed);
    // The text is kept beside the parsed URI because both are needed later: the place request
    // takes the URI, the leg's configuration the text as the caller wrote it.
    r.server_text = std::string(**server);
    auto destination = optional_text(c.destination, c.destination_len, "destination");
    if (!destination) return fail(std::move(destination.error()));
    if (*destination) {
        auto address = brenvo::SocketAddress::parse(**destination);
        if (!address) {
            return fail(cx::refusal(fmt::format("destination is {}, which is not an address and a port",
                                                brenvo::abi::quote_text(**destination))));
        }
        r.destination = *address;
        r.transport = c.transport;
    } else if (c.transport != 0) {
        // Refused and not ignored, so a caller who sets transport 3 but forgets the destination
        // learns that the choice would have had no effect.
        return fail(cx::refusal(
            "transport is read together with destination; a recording session with no destination goes where the "
            "recorded call's account sends"));
    }
    auto here = required_address(c.this_end, c.this_end_len, "this_end");
    if (!here) return fail(std::move(here.error()));
    auto far = required_address(c.far_end, c.far_end_len, "far_end");
    if (!far) return fail(std::move(far.error()));
    // SocketAddress equality takes family, address and port (and an IPv6 address's flow label and scope).
    if (*here == *far) {
        return fail(cx::refusal(
            "this_end and far_end are the same socket, and the server tells the two parties' audio apart by the "
            "stream each arrives on"));
    }
    r.this_end = *here;
    r.far_end = *far;
    return r;
}

}  // namespace

// Fills `request` in the check and uses it in the body, which is why it is declared out here. The
// handle is written to out_recording only when the run reports OK; after a failure the caller's
// variable is as it was.
BrenvoStatus brenvo_call_record_to(BrenvoHandle stack_handle, BrenvoHandle call, const brenvo_record_config_t* config,
                                   BrenvoHandle* out_recording, uint64_t now_ms) {
    RecordRequest request;
    BrenvoHandle minted = BRENVO_HANDLE_NONE;
    const BrenvoStatus status = cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            if (out_recording == nullptr) return fail(ffi::null_argument("out_recording"));
            auto read = read_request(config);
            if (!read) return fail(std::move(read.error()));
            request = std::move(*read);
            return {};
        },
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            if (request.destination) {
                // Needed only for an explicit destination, because otherwise the caller has chosen
                // no transport. It comes before siprec::start, so an unbound transport is refused
                // with no leg created.
                if (auto bound = brenvo::transport::check_bound(s, request.transport); !bound) {
                    return fail(std::move(bound.error()));
                }
            }
            // A handle for the leg is sure before anything is placed.
            if (!s.calls.has_room()) return fail(handle::exhausted(handle::kNoRoomForCall));
            session::AgentCalls calls(s.agent);
            // The request starts from its defaults, and only the target and, if given, the
            // destination are filled in. It has to be in place before siprec::start, which
            // receives it through `calls`.
            calls.place_request.emplace();
            calls.place_request->target = request.server;
            if (request.destination) {
                calls.place_request->destination =
                    brenvo::agent::ExplicitDestination{request.transport, *request.destination};
            }
            brenvo::engine::RecordingLeg::Configuration configuration;
            configuration.server_uri = request.server_text;
            // The destination goes into the configuration as text, while the place request above
            // took the address itself. Both come from the same member, so a change to one belongs
            // in the other.
            if (request.destination) configuration.destination = request.destination->to_string();
            configuration.transport = request.transport;
            configuration.local = request.this_end;
            configuration.far = request.far_end;
            // `id` is the call being recorded and `*leg` the new call that carries the recording.
            // Mixing them up below would hand the application a handle to the call it already has.
            auto leg = brenvo::siprec::start(s.engine, calls, id, std::move(configuration), *frame.now);
            if (!leg) return fail(brenvo::status::from_media_error(leg.error()));
            cx::remember_call_identity(s, *leg);
            auto handle = s.calls.find_or_mint(*leg);
            if (!handle) return fail(handle::exhausted(handle::kNoRoomForCall));
            minted = *handle;
            return {};
        });
    if (status == BRENVO_STATUS_OK) *out_recording = minted;
    return status;
}

// Takes the handle of a call and no handle for the leg: siprec::stop receives the id in the place
// where siprec::start took the recorded call's.
BrenvoStatus brenvo_call_stop_recording_to(BrenvoHandle stack_handle, BrenvoHandle call, uint64_t now_ms) {
    return cx::run_call_export(stack_handle, call, ffi::with_now(now_ms),
                               [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
                                   session::AgentCalls calls(s.agent);
                                   auto stopped = brenvo::siprec::stop(s.engine, calls, id, *frame.now);
                                   if (!stopped) return fail(brenvo::status::from_media_error(stopped.error()));
                                   return {};
                               });
}
