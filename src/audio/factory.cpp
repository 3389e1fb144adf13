/*
 * Keeps one replaceable backend factory behind a mutex; while it is empty, Windows gets the WASAPI
 * backend and other platforms get null.
 */
#include "audio/factory.h"

#include <mutex>

#if defined(_WIN32)
#include "audio/wasapi/com_backend.h"
#endif

namespace brenvo::audio {

namespace {
std::mutex factory_mutex;
BackendFactory& installed() {
    static BackendFactory f;
    return f;
}
}  // namespace

void install_backend_factory(BackendFactory factory) {
    std::lock_guard lock(factory_mutex);
    installed() = std::move(factory);
}

std::unique_ptr<AudioBackend> make_platform_backend() {
    // The factory is copied under the lock but called after it, so it may itself install another
    // without deadlocking.
    BackendFactory f;
    {
        std::lock_guard lock(factory_mutex);
        f = installed();
    }
    if (f) return f();
#if defined(_WIN32)
    return wasapi::make_backend();
#else
    return nullptr;
#endif
}

}  // namespace brenvo::audio
