/*
 * Splits a downloaded certificate file into the DER bytes of each certificate, within the caller's
 * limits on size and number. read_bundle looks at the first byte that isn't white space and hands
 * the data to read_der or to read_pem, which walks the text with PemLines and gathers each block's
 * base64 with append_pem_body. The certificates keep their order in the input, and one bad element
 * or block fails the whole bundle.
 */
#include "ua/stir/pem.h"

#include <string>

#include "base/base64.h"
#include "base/utf8.h"
#include "crypto/der.h"

namespace brenvo::stir {

// line is a view into the original text, so that text must outlive it. A last line without LF is
// still returned, and a final LF adds no empty line.
bool PemLines::next(std::string_view& line) noexcept {
    if (rest.empty()) return false;
    const std::size_t lf = rest.find('\n');
    line = utf8::trim_white_space(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    return true;
}

// Adds to body without clearing it, so a block builds up over several calls. Other characters are
// kept for the base64 decoder to judge.
void append_pem_body(std::string_view line, std::string& body) {
    for (char c : line) {
        if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') body.push_back(c);
    }
}

namespace pem {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kCertificateLabel = "CERTIFICATE-----";

Result<CertificateBundle, BadIdentityInfo> read_der(ByteView bytes, std::size_t count_limit) {
    CertificateBundle out;
    // Concatenated certificates are read one after another; the loop relies on der::read taking
    // each element off the front of bytes.
    while (!bytes.empty()) {
        auto element = der::read(bytes, 0x30, 2);
        if (!element) return fail(BadIdentityInfo::Unreadable);
        if (out.size() >= count_limit) return fail(BadIdentityInfo::TooManyCertificates);
        out.emplace_back(element->whole.begin(), element->whole.end());
    }
    return out;
}

Result<CertificateBundle, BadIdentityInfo> read_pem(std::string_view text, std::size_t count_limit) {
    if (!utf8::is_valid(text)) return fail(BadIdentityInfo::Unreadable);
    CertificateBundle out;
    PemLines lines{text};
    std::string_view line;
    while (lines.next(line)) {
        // Text outside the blocks, such as notes between certificates, is skipped.
        if (line.size() < kBegin.size() || line.substr(0, kBegin.size()) != kBegin) continue;
        const std::string_view begin = line;
        const std::string_view label = begin.substr(kBegin.size());
        std::string body;
        bool ended = false;
        while (lines.next(line)) {
            if (line.empty()) continue;
            if (line.size() > 8 && line.substr(0, kEnd.size()) == kEnd) {
                ended = true;
                break;
            }
            append_pem_body(line, body);
            // Checked after each line, so an oversized block stops early instead of being gathered
            // whole.
            if (body.size() > kMaxPemBodyChars) return fail(BadIdentityInfo::TooLarge);
        }
        if (!ended) return fail(BadIdentityInfo::Unreadable);
        // "-----BEGIN " is two characters longer than "-----END ", so equal labels mean lengths
        // such as 27 and 25 for CERTIFICATE.
        if (line.size() + 2 != begin.size() || line.substr(kEnd.size()) != label) {
            return fail(BadIdentityInfo::Unreadable);
        }
        // Blocks of other kinds are passed over, but only after their end line has been checked,
        // and they don't count towards the limit.
        if (label != kCertificateLabel) continue;
        if (out.size() >= count_limit) return fail(BadIdentityInfo::TooManyCertificates);
        if (body.size() % 4 != 0) return fail(BadIdentityInfo::Unreadable);
        auto der_bytes = base64_decode(body);
        if (!der_bytes) return fail(BadIdentityInfo::Unreadable);
        out.push_back(std::move(*der_bytes));
    }
    return out;
}

}  // namespace

Result<CertificateBundle, BadIdentityInfo> read_bundle(ByteView bytes, std::size_t byte_limit,
                                                       std::size_t count_limit) {
    if (bytes.size() > byte_limit) return fail(BadIdentityInfo::TooLarge);
    std::size_t start = 0;
    while (start < bytes.size() && (bytes[start] == '\t' || bytes[start] == '\n' || bytes[start] == '\f' ||
                                    bytes[start] == '\r' || bytes[start] == ' ')) {
        ++start;
    }
    // 0x30 is the DER tag of a SEQUENCE, with which a certificate begins. Empty or blank input
    // takes the PEM path and ends as NoCertificate.
    auto bundle = (start < bytes.size() && bytes[start] == 0x30) ? read_der(bytes.subspan(start), count_limit)
                                                                 : read_pem(as_text(bytes), count_limit);
    if (!bundle) return bundle;
    if (bundle->empty()) return fail(BadIdentityInfo::NoCertificate);
    return bundle;
}

}  // namespace pem
}  // namespace brenvo::stir
