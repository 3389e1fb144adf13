#pragma once
// The stack's state text: the engine's dump and the stack's own lines, through
// the stack's redaction, within 16383 bytes.

#include <string>

#include "ffi/error.h"

namespace brenvo::stack {

struct Stack;

inline constexpr std::size_t kStateTextBudget = 16383;

// With the stack lock and the ring's lock held (`ring` is the ring's state).
std::string build_state_text(Stack& stack, const ffi::LastErrorRing::State& ring);

}  // namespace brenvo::stack
