#pragma once
// The session descriptions the library writes, for the interop checks: offers
// from the audio section writer in every keying, answers built to the RFC 4317
// offers, and the published examples written back.

#include <string>
#include <vector>

namespace brenvo::sdp::interop {

struct Body {
    std::string name;
    std::string text;
    bool answer = false;  // goes into a 200 response rather than an INVITE
};

std::vector<Body> our_bodies();

}  // namespace brenvo::sdp::interop
