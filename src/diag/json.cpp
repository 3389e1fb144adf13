/*
 * Writes JSON string literals by appending to the caller's buffer in one pass; the byte overload
 * settles the encoding first and then hands over to the text overload.
 */
#include "diag/json.h"

#include "base/utf8.h"

namespace brenvo::diag {

void write_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        // Where plain char is signed, a byte such as 0xC3 would be negative and pass the control
        // character test below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void write_json_string(std::string& out, ByteView bytes) {
    if (utf8::is_valid(bytes)) {
        write_json_string(out, as_text(bytes));
    } else {
        write_json_string(out, utf8::decode_lossy(bytes));
    }
}

}  // namespace brenvo::diag
