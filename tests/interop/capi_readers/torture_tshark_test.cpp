// The raw-message readers of brenvo.h against tshark's SIP dissector, on the
// well-formed RFC 4475 torture messages. tshark reads them from a pcap the test
// writes; jq turns its JSON into one line per field occurrence with where the
// field lies in the datagram, so the two readings are compared by position:
//   - every header line tshark reads is a line the readers find, with the same value, and there are as
//     many (where tshark misses lines, the table below says so and the readers must find more);
//   - every part tshark picks out of a value (a Via's transport, sent-by and branch, a Contact's or a
//     Route's URI, the address and tag of From and To, CSeq's number and method) lies inside one value or
//     element the readers give, the parts that come once per element one in each element, in order;
//   - the start line, which no reader gives, as the parse behind the readers finds it.
// Messages tshark finds malformed or warns about are not compared; tshark 4.0 warns about two,
// intmeth.dat and multipart-mime.dat ("Trailing stray characters"), and the test says which it left out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

#include "../command.h"
#include "../pcap.h"
#include "base/base64.h"
#include "brenvo.h"
#include "core/message/parser.h"
#include "temp_path.h"

namespace brenvo::test {
namespace {

// Ethernet, IPv4 and UDP headers before the SIP message in each frame pcap.h writes.
constexpr std::size_t kSipOffset = 14 + 20 + 8;

// A torture message, and the header fields tshark reads fewer lines of than the message has (each such line
// holds one element), with how many it misses and why.
struct TortureFile {
    const char* name;
    std::map<std::string, std::size_t> tshark_misses;
    const char* why;
};

const char* const kSpaceBeforeColon = "tshark reads no header line whose name is followed by white space before the colon";

// The well-formed ones: valid, or refused only by a transaction or an application layer.
const std::vector<TortureFile> kFiles = {
    {"wsinv.dat", {{"sip.To", 1}, {"sip.From", 1}, {"sip.Via", 1}, {"sip.Content-Length", 1}},
     kSpaceBeforeColon},
    {"intmeth.dat", {}, ""},
    {"esc01.dat", {}, ""},
    {"escnull.dat", {}, ""},
    {"lwsdisp.dat", {}, ""},
    {"longreq.dat", {{"sip.Via", 6}}, kSpaceBeforeColon},
    {"dblreq.dat", {}, ""},
    {"transports.dat", {}, ""},
    {"multipart-mime.dat", {}, ""},
    {"noreason.dat", {}, ""},
    {"badbranch.dat", {}, ""},
    {"insuf.dat", {}, ""},
    {"unkscm.dat", {}, ""},
    {"novelsc.dat", {}, ""},
    {"bext01.dat", {}, ""},
    {"invut.dat", {}, ""},
    {"regaut01.dat", {}, ""},
    {"bcast.dat", {}, ""},
    {"zeromf.dat", {}, ""},
    {"cparam01.dat", {}, ""},
    {"sdp01.dat", {}, ""},
};

std::string read_file(const std::string& name) {
    std::ifstream in(std::string(BRENVO_TEST_DATA) + "/sip-torture/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool have(const char* program) { return run_output(std::string("command -v ") + program + " 2>/dev/null").size() > 0; }

std::string last_error() {
    char text[1024];
    size_t len = 0;
    if (brenvo_last_error_message(text, sizeof text, &len) != BRENVO_STATUS_OK) return "<unreadable>";
    return std::string(text, len);
}

// A field occurrence as tshark reads it: where it lies in the message and the value it shows.
struct Occurrence {
    std::string field;
    std::size_t offset = 0;
    std::size_t len = 0;
    std::string value;
};
using Frame = std::vector<Occurrence>;

// Every field of the SIP layer that has bytes behind it (its "_raw" twin), in the order tshark shows them;
// a field seen more than once has arrays for both (--no-duplicate-keys). One "frame" line starts each frame.
const char* const kOccurrences = R"(
def occurrences($o): to_entries[] |
  if (.key | endswith("_raw")) then
    (.key[:-4]) as $n | ($o[$n]) as $v |
    if (.value[0] | type) == "array" then
      range(0; .value | length) as $i | [$n, .value[$i][1], .value[$i][2], ($v[$i] // "" | tostring | @base64)]
    else [$n, .value[1], .value[2], ($v // "" | tostring | @base64)] end
  elif (.value | type) == "object" then .value | occurrences(.)
  elif (.value | type) == "array" then .value[] | select(type == "object") | occurrences(.)
  else empty end;
.[] | "frame", (._source.layers.sip // {} | occurrences(.) | map(tostring) | join(" "))
)";

struct TsharkReading {
    std::vector<Frame> frames;
    std::set<std::size_t> flagged;  // frames tshark finds malformed or warns about, from 0
};

TsharkReading tshark_read(const std::vector<std::string>& messages) {
    std::vector<pcap::Datagram> datagrams;
    for (const std::string& m : messages) datagrams.push_back({5060, std::vector<std::uint8_t>(m.begin(), m.end())});
    const std::string pcap_path = temp_path("torture.pcap");
    const std::string jq_path = temp_path("occurrences.jq");
    const auto bytes = pcap::file(datagrams);
    std::ofstream(pcap_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(jq_path) << kOccurrences;
    const std::string tshark = "tshark -n -r '" + pcap_path + "' -d udp.port==5060,sip";
    TsharkReading r;
    std::istringstream lines(
        run_output(tshark + " -T json -x --no-duplicate-keys -J sip 2>/dev/null | jq -r -f '" + jq_path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "frame") {
            r.frames.emplace_back();
            continue;
        }
        std::istringstream cells(line);
        Occurrence o;
        std::size_t pos = 0;
        std::string value;
        cells >> o.field >> pos >> o.len >> value;
        if (r.frames.empty() || pos < kSipOffset) {
            ADD_FAILURE() << "jq wrote a line out of place: " << line;
            continue;
        }
        o.offset = pos - kSipOffset;
        const auto decoded = base64_decode(value);
        if (!decoded) {
            ADD_FAILURE() << "jq wrote a value that is not base64: " << line;
            continue;
        }
        o.value.assign(decoded->begin(), decoded->end());
        r.frames.back().push_back(std::move(o));
    }
    std::istringstream numbers(run_output(
        tshark + " -Y '_ws.malformed || _ws.expert.severity >= warning' -T fields -e frame.number 2>/dev/null"));
    for (std::size_t n = 0; numbers >> n;) r.flagged.insert(n - 1);
    std::remove(pcap_path.c_str());
    std::remove(jq_path.c_str());
    return r;
}

std::vector<const Occurrence*> occurrences(const Frame& frame, const std::string& field) {
    std::vector<const Occurrence*> out;
    for (const Occurrence& o : frame) {
        if (o.field == field) out.push_back(&o);
    }
    std::sort(out.begin(), out.end(), [](const Occurrence* a, const Occurrence* b) { return a->offset < b->offset; });
    return out;
}

struct Span {
    std::size_t offset = 0;
    std::size_t len = 0;
    bool inside(const Span& outer) const { return offset >= outer.offset && offset + len <= outer.offset + outer.len; }
};

// The lines (or the elements over every line) called `name`, as the C interface's readers find them.
std::vector<Span> read_spans(const std::string& message, const std::string& name, bool elements) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    size_t count = 0;
    const BrenvoStatus counted =
        elements ? brenvo_message_header_element_count(bytes, message.size(), name.data(), name.size(), &count)
                 : brenvo_message_header_count(bytes, message.size(), name.data(), name.size(), &count);
    EXPECT_EQ(counted, BRENVO_STATUS_OK) << name << ": " << last_error();
    std::vector<Span> out;
    for (size_t i = 0; i < count; ++i) {
        size_t offset = 0, len = 0;
        const BrenvoStatus read =
            elements
                ? brenvo_message_header_element(bytes, message.size(), name.data(), name.size(), i, &offset, &len)
                : brenvo_message_header(bytes, message.size(), name.data(), name.size(), i, &offset, &len);
        EXPECT_EQ(read, BRENVO_STATUS_OK) << name << " " << i << ": " << last_error();
        out.push_back({offset, len});
    }
    return out;
}

struct HeaderRow {
    const char* name;   // as the application asks for it
    const char* field;  // tshark's field for each of its lines
    bool numeric;       // tshark shows the number, not the text
};

// Long and compact names of the header fields tshark names.
const HeaderRow kHeaders[] = {
    {"Call-ID", "sip.Call-ID", false},
    {"i", "sip.Call-ID", false},
    {"CSeq", "sip.CSeq", false},
    {"From", "sip.From", false},
    {"f", "sip.From", false},
    {"To", "sip.To", false},
    {"t", "sip.To", false},
    {"Via", "sip.Via", false},
    {"v", "sip.Via", false},
    {"Contact", "sip.Contact", false},
    {"m", "sip.Contact", false},
    {"Max-Forwards", "sip.Max-Forwards", true},
    {"Content-Length", "sip.Content-Length", true},
    {"l", "sip.Content-Length", true},
    {"Content-Type", "sip.Content-Type", false},
    {"c", "sip.Content-Type", false},
    {"Route", "sip.Route", false},
    {"Require", "sip.Require", false},
    {"Proxy-Require", "sip.Proxy-Require", false},
    {"Accept", "sip.Accept", false},
    {"Authorization", "sip.Authorization", false},
};

struct PartRow {
    const char* name;    // the header the part belongs to
    const char* header;  // tshark's field for that header's lines
    const char* field;   // tshark's field for the part
    bool elements;       // the part lies in an element, not just in a line
    bool every;          // every line or element has exactly one
};

const PartRow kParts[] = {
    {"Via", "sip.Via", "sip.Via.transport", true, true},
    {"Via", "sip.Via", "sip.Via.sent-by.address", true, true},
    {"Via", "sip.Via", "sip.Via.branch", true, false},
    {"Contact", "sip.Contact", "sip.contact.uri", true, true},
    {"Route", "sip.Route", "sip.Route.uri", true, true},
    {"From", "sip.From", "sip.from.addr", false, true},
    {"From", "sip.From", "sip.from.tag", false, false},
    {"To", "sip.To", "sip.to.addr", false, true},
    {"To", "sip.To", "sip.to.tag", false, false},
    {"CSeq", "sip.CSeq", "sip.CSeq.seq", false, true},
    {"CSeq", "sip.CSeq", "sip.CSeq.method", false, true},
};

std::size_t missed(const TortureFile& file, const std::string& header) {
    const auto it = file.tshark_misses.find(header);
    return it == file.tshark_misses.end() ? 0 : it->second;
}

void compare_headers(const TortureFile& file, const std::string& message, const Frame& frame,
                     std::set<std::string>& met) {
    for (const HeaderRow& row : kHeaders) {
        SCOPED_TRACE(std::string(file.name) + ", " + row.name + " lines");
        const std::vector<Span> ours = read_spans(message, row.name, false);
        const std::vector<const Occurrence*> theirs = occurrences(frame, row.field);
        if (!theirs.empty()) met.insert(row.name);
        for (const Occurrence* t : theirs) {
            const auto line = std::find_if(ours.begin(), ours.end(), [&](const Span& s) { return s.inside({t->offset, t->len}); });
            if (line == ours.end()) {
                ADD_FAILURE() << "tshark reads a line at " << t->offset << " (" << t->value << ") that no reader gives";
                continue;
            }
            const std::string value = message.substr(line->offset, line->len);
            if (row.numeric) {
                EXPECT_EQ(std::stoull(value), std::stoull(t->value)) << value;
            } else {
                EXPECT_EQ(value, t->value);
            }
        }
        EXPECT_EQ(ours.size(), theirs.size() + missed(file, row.field)) << file.why;
    }
}

void compare_parts(const TortureFile& file, const std::string& message, const Frame& frame,
                   std::set<std::string>& met) {
    for (const PartRow& row : kParts) {
        SCOPED_TRACE(std::string(file.name) + ", " + row.field + " in " + row.name + (row.elements ? " elements" : " lines"));
        const std::vector<Span> ours = read_spans(message, row.name, row.elements);
        std::vector<std::size_t> holders;
        for (const Occurrence* t : occurrences(frame, row.field)) {
            // tshark marks a part it looked for and did not find with no bytes at all.
            if (t->len == 0) continue;
            std::vector<std::size_t> holding;
            for (std::size_t i = 0; i < ours.size(); ++i) {
                if (Span{t->offset, t->len}.inside(ours[i])) holding.push_back(i);
            }
            ASSERT_EQ(holding.size(), 1u) << "tshark's " << t->value << " at " << t->offset << " lies in "
                                          << holding.size() << " of the " << ours.size() << " the readers give";
            holders.push_back(holding[0]);
        }
        if (!holders.empty()) met.insert(row.field);
        for (std::size_t k = 1; k < holders.size(); ++k) {
            EXPECT_LT(holders[k - 1], holders[k]) << "two of tshark's " << row.field << " share one of ours";
        }
        if (row.every) {
            EXPECT_EQ(holders.size() + missed(file, row.header), ours.size()) << file.why;
        }
    }
}

// The start line, as message::parse (the parse every reader runs) finds it.
void compare_start_line(const TortureFile& file, const std::string& message, const Frame& frame) {
    SCOPED_TRACE(std::string(file.name) + ", start line");
    std::vector<message::HeaderSpan> spans;
    const auto bytes = ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    const auto parsed = message::parse(bytes, spans);
    ASSERT_TRUE(parsed.has_value());
    const auto method = occurrences(frame, "sip.Method");
    const auto uri = occurrences(frame, "sip.r-uri");
    const auto status = occurrences(frame, "sip.Status-Code");
    if (const auto* request = std::get_if<message::RequestStart>(&parsed->kind())) {
        ASSERT_EQ(method.size(), 1u);
        ASSERT_EQ(uri.size(), 1u);
        EXPECT_TRUE(status.empty());
        EXPECT_EQ(method[0]->offset, request->method_start);
        EXPECT_EQ(method[0]->offset + method[0]->len, request->method_end);
        EXPECT_EQ(uri[0]->offset, request->uri_start);
        EXPECT_EQ(uri[0]->offset + uri[0]->len, request->uri_end);
    } else {
        const auto& response = std::get<message::ResponseStart>(parsed->kind());
        ASSERT_EQ(status.size(), 1u);
        EXPECT_TRUE(method.empty());
        EXPECT_EQ(std::to_string(response.code.value), status[0]->value);
    }
}

TEST(CapiReadersTshark, ReadersFindWhatTsharkReadsInTheTortureMessages) {
    if (!have("tshark")) GTEST_SKIP() << "tshark is not installed";
    if (!have("jq")) GTEST_SKIP() << "jq is not installed";
    std::vector<std::string> messages;
    for (const TortureFile& f : kFiles) {
        messages.push_back(read_file(f.name));
        ASSERT_FALSE(messages.back().empty()) << f.name;
    }
    const TsharkReading reading = tshark_read(messages);
    ASSERT_EQ(reading.frames.size(), messages.size()) << "tshark read fewer frames than were written";
    std::set<std::string> met;
    std::vector<std::string> left_out;
    for (std::size_t i = 0; i < kFiles.size(); ++i) {
        if (reading.flagged.count(i) != 0) {
            left_out.emplace_back(kFiles[i].name);
            continue;
        }
        ASSERT_FALSE(occurrences(reading.frames[i], "sip.CSeq").empty()) << kFiles[i].name << " is not SIP to tshark";
        compare_start_line(kFiles[i], messages[i], reading.frames[i]);
        compare_headers(kFiles[i], messages[i], reading.frames[i], met);
        compare_parts(kFiles[i], messages[i], reading.frames[i], met);
    }
    std::string names;
    for (const std::string& n : left_out) names += " " + n;
    std::printf("tshark flags%s; those are not compared\n", names.empty() ? " none" : names.c_str());
    // A tshark that flagged most of them would leave nothing compared.
    EXPECT_LE(left_out.size(), 3u) << names;
    for (const HeaderRow& row : kHeaders) EXPECT_EQ(met.count(row.name), 1u) << row.name << " is in no message tshark read";
    for (const PartRow& row : kParts) EXPECT_EQ(met.count(row.field), 1u) << row.field << " is in no message tshark read";
}

}  // namespace
}  // namespace brenvo::test
