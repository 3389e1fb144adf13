#pragma once
// The stack's state text: the engine's dump and the stack's own lines, through
// the stack's redaction, within 16383 bytes.

#include <string>

#include "base/secret.h"
#include "diag/engine_state.h"
#include "ffi/error.h"

namespace brenvo::stack {

struct Stack;

inline constexpr std::size_t kStateTextBudget = 16383;

// What the text says, taken from the stack and not yet joined or pseudonymised.
struct StateTextParts {
    std::string header;  // the first line, which redaction does not touch
    diag::EngineStateInputs engine;
    std::string stack_section;
};

// With the stack lock and the ring's lock held (`ring` is the ring's state).
StateTextParts take_state_text_parts(Stack& stack, const ffi::LastErrorRing::State& ring);
// The text from its parts, pseudonymised under `pseudonym_key` (the stack's,
// which never changes once the stack exists).
std::string render_state_text(const StateTextParts& parts, const SecretBytes& pseudonym_key);
// Both steps at once.
std::string build_state_text(Stack& stack, const ffi::LastErrorRing::State& ring);
// The cache a poll keeps: the parts now, the text when a reader first asks.
ffi::StateTextCache state_text_snapshot(Stack& stack, const ffi::LastErrorRing::State& ring);

}  // namespace brenvo::stack
