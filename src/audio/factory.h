#pragma once
// Where a stack in device mode gets its backend: the platform's own (WASAPI on
// Windows), or one a test build installed. None means this build has no
// backend for the platform, which stack creation reports as status 11.

#include <functional>
#include <memory>

#include "audio/backend.h"

namespace brenvo::audio {

using BackendFactory = std::function<std::unique_ptr<AudioBackend>()>;

// Creating the backend also starts its device-watch thread.
std::unique_ptr<AudioBackend> make_platform_backend();

// Internal, for test builds: replaces the platform's factory (an empty one
// restores it). Never exported.
void install_backend_factory(BackendFactory factory);

}  // namespace brenvo::audio
