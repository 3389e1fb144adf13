// brenvo_media_attach_processor, brenvo_media_detach_processor and
// brenvo_media_reset_processor: the application's function in a call's send path.

#include <algorithm>
#include <vector>

#include "engine/call_media/call_media.h"
#include "ffi/media/frame.h"
#include "ffi/status.h"

using brenvo::Result;
using brenvo::ffi::ApiError;
namespace media = brenvo::media;
namespace call_media = brenvo::call_media;

namespace {

constexpr std::string_view kNullCallbackText = "callback is null: there is nothing to attach";

// The application's function behind the engine's processor interface. Its
// output buffer is sized when the frame length changes and otherwise keeps what
// the callback wrote last, so a callback that skips a frame resends its last.
class CallbackProcessor final : public call_media::FrameProcessor {
public:
    CallbackProcessor(BrenvoProcessorCallback callback, void* user_data) : callback_(callback), user_data_(user_data) {}

    void process(std::span<std::int16_t> near_end, std::span<const std::int16_t> far_end) override {
        const std::size_t n = near_end.size();
        if (out_.size() != n) out_.assign(n, 0);
        brenvo_processor_frame_t frame{};
        frame.size = sizeof(frame);
        frame.reset = 0;
        frame.near_end = near_end.data();
        frame.near_end_len = n;
        // A far end shorter than the frame (none assembled) is handed as silence
        // of the frame's length, so the three lengths always agree.
        if (far_end.size() >= n) {
            frame.far_end = far_end.data();
        } else {
            silence_.assign(n, 0);
            frame.far_end = silence_.data();
        }
        frame.far_end_len = n;
        frame.out = out_.data();
        frame.out_len = n;
        callback_(&frame, user_data_);
        std::copy(out_.begin(), out_.end(), near_end.begin());
    }

    void reset() override {
        brenvo_processor_frame_t frame{};
        frame.size = sizeof(frame);
        frame.reset = 1;
        callback_(&frame, user_data_);
    }

private:
    std::vector<std::int16_t> out_;
    std::vector<std::int16_t> silence_;
    BrenvoProcessorCallback callback_;
    void* user_data_;
};

// Detach and reset share their shape: an answer of whether one was attached.
template <class Step>
BrenvoStatus answer_attached(BrenvoHandle handle, std::uint32_t* out_attached, Step&& step) {
    bool attached = false;
    return media::run_media_export(
        handle, media::MediaFrameOptions{}, []() -> Result<void, ApiError> { return {}; },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            attached = step(call.media);
            return {};
        },
        [&]() -> Result<void, ApiError> {
            if (out_attached != nullptr) *out_attached = attached ? 1 : 0;
            return {};
        });
}

}  // namespace

BrenvoStatus brenvo_media_attach_processor(BrenvoHandle handle, BrenvoProcessorCallback callback, void* user_data) {
    return media::run_media_export(
        handle, media::MediaFrameOptions{},
        [&]() -> Result<void, ApiError> {
            if (callback == nullptr) {
                return brenvo::fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, kNullCallbackText));
            }
            return {};
        },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            auto attached = call_media::attach_processor(call.media,
                                                         std::make_unique<CallbackProcessor>(callback, user_data));
            if (!attached) return brenvo::fail(brenvo::status::from_media_error(attached.error()));
            return {};
        });
}

BrenvoStatus brenvo_media_detach_processor(BrenvoHandle handle, std::uint32_t* out_attached) {
    return answer_attached(handle, out_attached,
                           [](call_media::CallMedia& m) { return call_media::detach_processor(m); });
}

BrenvoStatus brenvo_media_reset_processor(BrenvoHandle handle, std::uint32_t* out_attached) {
    return answer_attached(handle, out_attached,
                           [](call_media::CallMedia& m) { return call_media::reset_processor(m); });
}
