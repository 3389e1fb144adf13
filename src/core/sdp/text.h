#pragma once
// Writers of single SDP lines and of one media section, into any text sink;
// the reading of one bandwidth modifier's number; and the small SDES and
// telephone-event pieces that the offer/answer code walks with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/sdp/crypto.h"
#include "core/sdp/model.h"

namespace brenvo::sdp {

struct SinkError {
    std::string reason;
    friend bool operator==(const SinkError&, const SinkError&) = default;
};

using WriteResult = Result<void, SinkError>;

// Where written text goes. A sink that fails stops the writer at once; what
// was appended before stays.
//
// Writers build each line with begin_line() and end_line(). A sink made over
// a string hands that string out, so a line is written straight into it; any
// other sink gets every finished line whole, in one append, from a buffer the
// sink keeps from line to line.
class TextSink {
public:
    virtual ~TextSink() = default;
    virtual WriteResult append(std::string_view text) = 0;

    // The text to append the next line to. Lines do not nest.
    std::string& begin_line() {
        if (direct_ != nullptr) return *direct_;
        line_.clear();
        return line_;
    }
    // Ends the line begun last: hands it to append() unless it is already in place.
    WriteResult end_line() {
        if (direct_ != nullptr) return {};
        return append(line_);
    }

protected:
    TextSink() = default;
    // `direct` is the string append() adds to, and append() never fails.
    explicit TextSink(std::string& direct) noexcept : direct_(&direct) {}

private:
    std::string* direct_ = nullptr;
    std::string line_;
};

// Appends to a string; never fails.
class StringSink final : public TextSink {
public:
    explicit StringSink(std::string& out) : TextSink(out), out_(out) {}
    WriteResult append(std::string_view text) override {
        out_.append(text);
        return {};
    }

private:
    std::string& out_;
};

// One line, prefix and value, ended by CRLF.
WriteResult write_line(TextSink& sink, std::string_view prefix, std::string_view value);
WriteResult write_origin(const Origin& origin, TextSink& sink);
WriteResult write_connection(const Connection& connection, TextSink& sink);
// The t= line and its r= lines.
WriteResult write_timing(const Timing& timing, TextSink& sink);
// The key text alone: no "k=", no line end.
WriteResult write_key(std::string_view key, TextSink& sink);
WriteResult write_attribute(const Attribute& attribute, TextSink& sink);
// m= and every line under it, in RFC 4566 order.
WriteResult write_media_section(const MediaDescription& media, TextSink& sink);

// The number of a stored bandwidth text such as "RS:800" whose modifier is
// exactly `modifier`; none for another modifier or a value that is no number.
std::optional<std::uint64_t> bandwidth_value(std::string_view bandwidth, std::string_view modifier) noexcept;

// A crypto attribute with one inline key (no lifetime, no MKI) and no session
// parameters; the key material is moved in.
SdesCrypto new_crypto(std::uint32_t tag, SrtpSuite suite, SdesKeySalt key);

// Walks the "crypto" attributes of a borrowed list. The list must outlive it.
struct CryptoCursor {
    explicit CryptoCursor(const std::vector<Attribute>& list) : attributes(&list) {}
    const std::vector<Attribute>* attributes;
    std::size_t position = 0;
};

// The next attribute named exactly "crypto" whose value reads; none at the end.
std::optional<CryptoAttribute> next_crypto(CryptoCursor& cursor);

// A payload number of a first media description and the matching number of a
// second one.
struct PayloadPair {
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    friend bool operator==(const PayloadPair&, const PayloadPair&) = default;
};

struct TelephoneEventMatch {
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    std::uint32_t clock_rate = 0;
    friend bool operator==(const TelephoneEventMatch&, const TelephoneEventMatch&) = default;
};

// Walks borrowed pairs and the two borrowed sections they were formed from.
struct TelephoneEventCursor {
    TelephoneEventCursor(const std::vector<PayloadPair>& list, const MediaDescription& first_media,
                         const MediaDescription& second_media)
        : pairs(&list), first(&first_media), second(&second_media) {}
    const std::vector<PayloadPair>* pairs;
    const MediaDescription* first;
    const MediaDescription* second;
    std::size_t position = 0;
};

// The next pair whose second number stands for "telephone-event" (its rtpmap in
// the second section, else in the first, else the static table); none at the end.
std::optional<TelephoneEventMatch> next_telephone_event(TelephoneEventCursor& cursor);

// Same key length, same byte length, and same bytes compared without an early
// exit: the time depends on the lengths only.
bool crypto_key_eq(const SdesKeySalt& a, const SdesKeySalt& b) noexcept;

}  // namespace brenvo::sdp
