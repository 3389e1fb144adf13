// The raw-message readers over any buffer and any name: an answer always lies
// inside the buffer, counts agree with what the single readers find, and
// every refusal leaves a last-error text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "brenvo.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Eight bytes are enough because only the presence of a text matters: a message that does not fit
// still reports its length. A length of 0 or 1 counts as no text.
bool has_last_error() {
    char text[8];
    size_t len = 0;
    const BrenvoStatus st = brenvo_last_error_message(text, sizeof text, &len);
    return (st == BRENVO_STATUS_OK || st == BRENVO_STATUS_BUFFER_TOO_SMALL) && len > 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The name has 0 to 23 bytes, and the message is what follows it. With size 10 and a first
    // byte of 27, the name takes 3 bytes and the message 5.
    const std::size_t name_len = data[0] % 24;
    const std::size_t index = data[1] % 8;
    if (size < 2 + name_len) return 0;
    const char* name = reinterpret_cast<const char*>(data + 2);
    const std::uint8_t* message = data + 2 + name_len;
    const std::size_t message_len = size - 2 - name_len;

    size_t lines = 0, elements = 0;
    const BrenvoStatus a = brenvo_message_header_count(message, message_len, name, name_len, &lines);
    const BrenvoStatus b = brenvo_message_header_element_count(message, message_len, name, name_len, &elements);
    // Only the statuses must match; the counts may differ, as one header line can hold several
    // elements.
    check(a == b);
    if (a != BRENVO_STATUS_OK) {
        check(has_last_error());
        return 0;
    }
    for (int element = 0; element < 2; ++element) {
        size_t offset = 0, len = 0;
        const BrenvoStatus st =
            element != 0 ? brenvo_message_header_element(message, message_len, name, name_len, index, &offset, &len)
                         : brenvo_message_header(message, message_len, name, name_len, index, &offset, &len);
        const size_t count = element != 0 ? elements : lines;
        // Holds both ways: with a count of 2, index 1 must be found and index 2 must be refused.
        check((st == BRENVO_STATUS_OK) == (index < count));
        if (st == BRENVO_STATUS_OK) {
            // offset is tested first so that the subtraction cannot wrap, and adding the two could
            // overflow. In a 10-byte message, offset 8 allows a len of at most 2.
            check(offset <= message_len && len <= message_len - offset);
        } else {
            check(has_last_error());
        }
    }
    return 0;
}
