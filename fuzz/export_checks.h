// What the export fuzz targets hold every call to: a failure is a status with
// a last-error text.
#pragma once

#include <cstdlib>

#include "brenvo.h"

namespace brenvo::fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

// A non-zero status leaves a last-error text of at least one character and its NUL.
inline void after(BrenvoStatus status) {
    if (status == BRENVO_STATUS_OK) return;
    char text[4];
    size_t len = 0;
    const BrenvoStatus st = brenvo_last_error_message(text, sizeof text, &len);
    check(st == BRENVO_STATUS_OK || st == BRENVO_STATUS_BUFFER_TOO_SMALL);
    check(len > 1);
}

}  // namespace brenvo::fuzz
