#pragma once
// Whether this thread is inside the audio transmit callback: the audio engine
// holds a scope around every call of it, and destroying a stack from there
// would wait on this very thread.

#include <cstdint>

namespace brenvo::stack {

class AudioTransmitScope {
public:
    AudioTransmitScope() noexcept;
    AudioTransmitScope(const AudioTransmitScope&) = delete;
    AudioTransmitScope& operator=(const AudioTransmitScope&) = delete;
    ~AudioTransmitScope();
};

bool inside_audio_transmit() noexcept;

}  // namespace brenvo::stack
