#include "engine/session/codec_config.h"

#include <algorithm>

namespace brenvo::engine::session {

CodecConfig default_codec_config() {
    CodecConfig config;
    config.codecs = {media::CodecKind::Opus, media::CodecKind::G722, media::CodecKind::Pcmu, media::CodecKind::Pcma};
    return config;
}

Result<CodecConfig, CallMediaError> set_srtp_suite_order(CodecConfig config, std::span<const srtp::SrtpSuite> suites) {
    if (suites.empty()) {
        return fail(CallMediaError{CallMediaError::NoSrtpSuite{}});
    }
    for (auto it = suites.begin(); it != suites.end(); ++it) {
        if (std::find(suites.begin(), it, *it) != it) {
            return fail(CallMediaError{CallMediaError::NoSrtpSuite{}});
        }
    }
    config.srtp_suites = std::vector<srtp::SrtpSuite>(suites.begin(), suites.end());
    return config;
}

}  // namespace brenvo::engine::session
