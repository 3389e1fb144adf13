#pragma once
// The Windows backend: WASAPI through COM. Built only into the Windows build.

#include <functional>
#include <memory>

#include "audio/backend.h"

struct IMMDeviceEnumerator;

namespace brenvo::audio::wasapi {

// The backend, with its device-watch thread started.
std::unique_ptr<AudioBackend> make_backend();

// The one seam for tests: how a device enumerator is made (CoCreateInstance of
// the MMDeviceEnumerator by default). The factory answers an HRESULT and, on
// success, an enumerator with one reference for the caller.
using EnumeratorFactory = std::function<long(IMMDeviceEnumerator**)>;
void set_enumerator_factory(EnumeratorFactory factory);

}  // namespace brenvo::audio::wasapi
