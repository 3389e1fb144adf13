// The scripted backend behind the C tests' device mode, installed through the
// library's internal backend factory.

#include "audio_script.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/factory.h"
#include "audio/scripted/scripted.h"

namespace {

namespace scripted = brenvo::audio::scripted;

std::mutex script_mutex;
std::shared_ptr<scripted::Script> last_script;

}  // namespace

extern "C" void capi_audio_script_install(double tone_hz, int16_t amplitude, uint32_t rate_hz) {
    std::vector<std::int16_t> tone(rate_hz);
    const double pi = 3.14159265358979323846;
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2.0 * pi * tone_hz * static_cast<double>(i) / rate_hz)));
    }
    brenvo::audio::install_backend_factory([tone]() -> std::unique_ptr<brenvo::audio::AudioBackend> {
        auto script = std::make_shared<scripted::Script>();
        script->real_time = true;
        // As the platform lists a headset: one endpoint each way.
        script->add_device(scripted::make_device("{headset-mic}", "Headset Microphone", 1, 0));
        script->add_device(scripted::make_device("{headset-ear}", "Headset Earphones", 0, 2));
        script->set_default(true, "{headset-mic}");
        script->set_default(false, "{headset-ear}");
        script->set_source(tone);
        {
            const std::lock_guard<std::mutex> lock(script_mutex);
            last_script = script;
        }
        return std::make_unique<scripted::ScriptedBackend>(script);
    });
}

extern "C" void capi_audio_script_remove(void) { brenvo::audio::install_backend_factory({}); }

extern "C" size_t capi_audio_script_played(int16_t* out, size_t room) {
    std::shared_ptr<scripted::Script> script;
    {
        const std::lock_guard<std::mutex> lock(script_mutex);
        script = last_script;
    }
    if (!script) return 0;
    const auto view = script->last_stream("render");
    if (!view) return 0;
    const std::size_t n = std::min(room, view->recorded.size());
    std::copy(view->recorded.end() - static_cast<std::ptrdiff_t>(n), view->recorded.end(), out);
    return n;
}

extern "C" uint32_t capi_audio_script_played_rate(void) {
    const std::lock_guard<std::mutex> lock(script_mutex);
    if (!last_script) return 0;
    const auto view = last_script->last_stream("render");
    return view ? view->rate_hz : 0;
}

extern "C" size_t capi_audio_script_opened(void) {
    const std::lock_guard<std::mutex> lock(script_mutex);
    return last_script ? last_script->open_count() : 0;
}
