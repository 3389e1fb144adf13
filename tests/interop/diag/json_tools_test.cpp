// jq and python's json module as independent readers of the diagnostics JSON:
// the text parses, and the Call-IDs with quotes, control characters and bad
// UTF-8 come back as the characters we meant.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "../command.h"
#include "diag/decision.h"

namespace brenvo::diag {
namespace {

// The shell's command -v prints a path or name when it finds the tool and nothing otherwise.
bool have(const char* tool) { return !test::run_output(std::string("command -v ") + tool + " 2>/dev/null").empty(); }

// Four Call-IDs with four decisions each, one millisecond apart from 1 to 16 ms, then one decision
// without a Call-ID at 17 ms. Each call gets one decision more than the three its record keeps, so
// the drop counter has something to count.
DiagnosticRecorder sample() {
    DiagnosticRecorder r(3, 4);
    const std::string_view ids[] = {
        "plain@host",
        "quote\"back\\slash",
        std::string_view("ctl\x01\x1f\t\n\x7f", 8),
        std::string_view("bad\xff\xc3(", 6),
    };
    std::uint64_t ms = 1;
    for (const std::string_view id : ids) {
        for (int i = 0; i < 4; ++i) {
            r.now = Instant::from_nanos(ms++ * 1'000'000);
            DiagnosticEntry e;
            e.kind = static_cast<DecisionKind>(ms % 30);
            if (i % 2 == 0) e.message = DecisionMessage{std::string("INVITE"), true, 900};
            if (i == 1) e.message = DecisionMessage{std::uint16_t{180}, false, 400};
            e.address = SocketAddress::parse(i == 3 ? "[fe80::1%3]:5060" : "198.51.100.4:5062");
            e.protocol = transport::Protocol::Tcp;
            record_decision(r, as_bytes(id), std::move(e));
        }
    }
    r.now = Instant::from_nanos(ms * 1'000'000);
    record_decision(r, std::nullopt, DiagnosticEntry{});
    return r;
}

TEST(DiagnosticsJson, ReadByJqAndPython) {
    if (!have("jq") || !have("python3")) GTEST_SKIP() << "jq or python3 not installed";
    const auto path = std::filesystem::temp_directory_path() / ("brenvo-diag-" + std::to_string(getpid()) + ".json");
    // The temporary stream closes at the end of this statement, so the text is complete before jq
    // opens it. The process id keeps parallel runs apart.
    std::ofstream(path, std::ios::binary) << diagnostics_json(sample());

    EXPECT_EQ(test::run_output("jq -e '.records | length' " + path.string() + " 2>&1"), "5\n");
    // One dropped decision for each of the four Call-IDs and none for the record without one.
    EXPECT_EQ(test::run_output("jq -e '[.records[].dropped] | add' " + path.string() + " 2>&1"), "4\n");

    // The record without a Call-ID comes first. Python rejects invalid UTF-8 and raw control
    // characters below 0x20 inside strings, so both must have been replaced or escaped. In the
    // last Call-ID, FF and the C3 that lacks its second byte each become one U+FFFD, and the
    // bracket survives. The times show that the first three decisions are kept and the fourth is
    // dropped.
    const std::string script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "ids=[r['call_id'] for r in d['records']]\n"
        "assert ids==[None,'plain@host','quote\"back\\\\slash','ctl\\x01\\x1f\\t\\n\\x7f','bad\\ufffd\\ufffd('], ids\n"
        "assert d['records_dropped']==0\n"
        "e=d['records'][1]['decisions']\n"
        "assert [x['at_us'] for x in e]==[1000,2000,3000], e\n"
        "assert 'status' in e[0] and 'method' not in e[0] and e[1]['method']=='INVITE'\n"
        "print('ok')\n";
    const auto py = path.string() + ".py";
    std::ofstream(py) << script;
    EXPECT_EQ(test::run_output("python3 " + py + " " + path.string() + " 2>&1"), "ok\n");
    std::filesystem::remove(path);
    std::filesystem::remove(py);
}

}  // namespace
}  // namespace brenvo::diag
