#pragma once
// Readable failure output for the message tests.

#include <ostream>

#include "core/message/errors.h"

namespace brenvo::message {

inline void PrintTo(const ParseError& error, std::ostream* os) { *os << error.debug(); }
inline void PrintTo(const BuildError& error, std::ostream* os) { *os << error.debug(); }

}  // namespace brenvo::message
