// How refusals of the user agent and of call media become statuses: the
// inner error of a Send decides between 22, 16 and 10, also when the engine
// hands the agent's error on as its kind and sentence; the text is always the
// error's own.

#include <gtest/gtest.h>

#include "engine/agent_view.h"
#include "engine/error.h"
#include "ffi/error.h"
#include "ffi/status.h"
#include "ua/text.h"

namespace brenvo {
namespace {

using agent::UaError;
using engine::CallMediaError;
using endpoint::SendError;

// Reduces an agent error to the variant's index and its sentence. Errors that differ only inside
// one alternative end up with the same index, so whatever reads this copy can tell them apart by
// the sentence alone. The index also follows the order of the alternatives in UaError, so
// reordering them changes what the copy means.
engine::agent::AgentError engine_copy(const UaError& e) {
    return engine::agent::AgentError{static_cast<std::uint8_t>(e.value.index()), e.message()};
}

TEST(StatusMapping, AgentErrorsTakeTheirStatusAndKeepTheirText) {
    struct Case {
        UaError error;
        BrenvoStatus status;
    };
    // The three Send rows are the critical ones: they share one index but expect three different
    // statuses. In the engine's copy only their wording separates them, so rewording a SendError
    // can change the status a caller gets. WrongState and NotARedirection carry a value that goes
    // into the error but not into the choice of status.
    const Case cases[] = {
        {UaError::NoSuchCall{}, BRENVO_STATUS_STALE_HANDLE},
        {UaError::NoSuchAccount{}, BRENVO_STATUS_STALE_HANDLE},
        {UaError::NoSuchSubscription{}, BRENVO_STATUS_NOT_SENT},
        {UaError::WrongState{agent::CallState::Ringing}, BRENVO_STATUS_WRONG_STATE},
        {UaError::NoRegistrar{}, BRENVO_STATUS_INVALID_ARGUMENT},
        {UaError::Send{SendError::of(SendError::Kind::UnknownTransport)}, BRENVO_STATUS_TRANSPORT_DOWN},
        {UaError::Send{SendError::limit_reached(128)}, BRENVO_STATUS_LIMIT_REACHED},
        {UaError::Send{SendError::of(SendError::Kind::NeedsStreamTransport)}, BRENVO_STATUS_NOT_SENT},
        {UaError::NotARedirection{486}, BRENVO_STATUS_INVALID_ARGUMENT},
        {UaError::MessagePending{}, BRENVO_STATUS_BUSY},
        {UaError::NotAFocus{}, BRENVO_STATUS_NOT_A_FOCUS},
        {UaError::NotLocated{}, BRENVO_STATUS_WRONG_STATE},
        {UaError::Publish{agent::PublishError{agent::PublishError::NothingPublished{}}}, BRENVO_STATUS_WRONG_STATE},
        {UaError::InvalidAccessToken{}, BRENVO_STATUS_NOT_SENT},
    };
    for (const Case& c : cases) {
        // Names the error in every failure below; without it a failed row would show only two
        // status values.
        SCOPED_TRACE(c.error.debug());
        const ffi::ApiError direct = status::from_agent_error(c.error);
        EXPECT_EQ(direct.status(), c.status);
        EXPECT_EQ(direct.message(), c.error.message());
        // The engine's copy keeps only the kind and the sentence, and maps the same.
        const ffi::ApiError copied = status::from_agent_error(engine_copy(c.error));
        EXPECT_EQ(copied.status(), c.status);
        EXPECT_EQ(copied.message(), c.error.message());
    }
    // The loop compares each text with the error's own message(), so it would still pass if that
    // message were wrong. This line pins one sentence literally, including the state's name.
    EXPECT_EQ(status::from_agent_error(UaError{UaError::WrongState{agent::CallState::Ringing}}).message(),
              "the call is ringing");
}

// Media errors have a table of their own, except Signalling, which wraps an agent error and is
// expected to get the status that the agent error would get by itself.
TEST(StatusMapping, MediaErrorsTakeTheirStatusAndSignallingGoesThroughTheAgentTable) {
    struct Case {
        CallMediaError error;
        BrenvoStatus status;
    };
    // A name shared with the agent errors doesn't mean a shared status: NoSuchCall is a wrong
    // state here but a stale handle in the agent table.
    const Case cases[] = {
        {CallMediaError::UnsupportedCodec{"speex"}, BRENVO_STATUS_NOT_SUPPORTED},
        {CallMediaError::NoCodecs{}, BRENVO_STATUS_INVALID_ARGUMENT},
        {CallMediaError::NoCommonCodec{}, BRENVO_STATUS_WRONG_STATE},
        {CallMediaError::NoSuchCall{}, BRENVO_STATUS_WRONG_STATE},
        {CallMediaError::NoIce{}, BRENVO_STATUS_NOT_SENT},
        {CallMediaError::SrtpRequired{}, BRENVO_STATUS_SECURITY_POLICY},
        {CallMediaError::TooManyDigits{}, BRENVO_STATUS_EXHAUSTED},
        {CallMediaError::AlreadyRecording{}, BRENVO_STATUS_WRONG_STATE},
        {CallMediaError::NoText{}, BRENVO_STATUS_NOT_NEGOTIATED},
        {CallMediaError::SameCall{}, BRENVO_STATUS_INVALID_ARGUMENT},
        {CallMediaError::PacketTooLong{1600, 1500}, BRENVO_STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.debug());
        const ffi::ApiError mapped = status::from_media_error(c.error);
        EXPECT_EQ(mapped.status(), c.status);
        EXPECT_EQ(mapped.message(), c.error.message());
    }
    // The agent error is wrapped as the engine's copy, so this covers the longest route: agent
    // error to index and sentence, into a media error, then back through the agent mapping.
    const UaError down{UaError::Send{SendError::of(SendError::Kind::UnknownTransport)}};
    const ffi::ApiError signalling =
        status::from_media_error(CallMediaError{CallMediaError::Signalling{engine_copy(down)}});
    // The same status as the direct Send row for an unknown transport, so the wrapping loses
    // nothing the mapping needs.
    EXPECT_EQ(signalling.status(), BRENVO_STATUS_TRANSPORT_DOWN);
    EXPECT_EQ(signalling.message(), "cannot send it: no such transport");
}

}  // namespace
}  // namespace brenvo
