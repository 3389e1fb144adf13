#pragma once
// The few JSON pieces the diagnostics write: strings and decimal numbers, with
// no whitespace anywhere, so the output is compact and byte-for-byte stable.

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace brenvo::diag {

// Appends `text` (UTF-8) as a JSON string: the two-character escapes for the
// quotation mark, reverse solidus, BS, TAB, LF, FF and CR, \u00xx (lowercase
// hex) for every other control character below U+0020, everything else as its
// bytes (DEL and non-ASCII included).
void write_json_string(std::string& out, std::string_view text);
// The same after a lossy UTF-8 decoding of `bytes` (bad bytes become U+FFFD).
void write_json_string(std::string& out, ByteView bytes);

}  // namespace brenvo::diag
