// The XML reader and the event-document readers beside libxml2's xmlReadMemory
// on the same bytes, in the same run: the rich conference example of RFC 4575
// and a generated 1024-user roster; and a dialog-info read with and without the
// merge of 512 dialogs into 512 held ones.
#include <libxml/parser.h>

#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "ua/conference/document.h"
#include "ua/dialog_info.h"
#include "ua/xml/reader.h"

namespace {

// Times four readers over documents made in memory: the tree parser, libxml2, the conference
// reader and the dialog-info reader, the last also followed by a merge. A builder makes the bytes
// once before the timed loop, and the shared loop functions run one reader over them, so the tree,
// libxml2 and conference rows for one document can be compared directly. The tree, libxml2 and
// conference loops report bytes per second, the dialog ones time alone. A rich.xml that cannot be
// opened gives an empty string here rather than an error of its own.
std::string bench_rich() {
    std::ifstream in(std::string(BRENVO_SOURCE_DIR) + "/tests/data/xml/rfc4575/rich.xml", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string bench_roster() {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" entity=\"sips:conf233@example.com\" "
        "state=\"full\" version=\"1\">\n <users>\n";
    // Kept under the reader's 256 KiB: a user of one endpoint with one medium.
    for (int i = 0; i < 1024; ++i) {
        const std::string n = std::to_string(i);
        doc += "  <user entity=\"sip:u" + n + "@example.com\"><roles><entry>participant</entry></roles>"
               "<endpoint entity=\"sip:u" + n + "@pc.example.com\"><status>connected</status>"
               "<media id=\"1\"><src-id>" + n + "</src-id><status>sendrecv</status></media></endpoint></user>\n";
    }
    return doc + " </users>\n</conference-info>\n";
}

// Ids, call-ids and remote tags come from the index alone and not from version or state. Version 1
// and version 2 therefore name the same 512 dialogs, which is what lets the merge benchmark update
// held entries instead of adding new ones.
std::string bench_dialogs(std::uint32_t version, const char* state) {
    std::string doc = "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
                      std::to_string(version) + "\" state=\"" + state + "\" entity=\"sip:alice@example.com\">\n";
    // Kept under the reader's 64 KiB.
    for (int i = 0; i < 512; ++i) {
        const std::string n = std::to_string(i);
        doc += " <dialog id=\"d" + n + "\" call-id=\"c" + n + "\" local-tag=\"l\" remote-tag=\"r" + n +
               "\"><state>confirmed</state></dialog>\n";
    }
    return doc + "</dialog-info>\n";
}

const brenvo::xml::XmlLimits kBenchLimits = brenvo::conference::kLimits;

// The result goes through DoNotOptimize so that the parse cannot be dropped as unused work. The
// byte count is iterations times the document's size.
void bench_tree(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        auto r = brenvo::xml::parse_document(doc, kBenchLimits);
        if (!r) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void bench_libxml2(benchmark::State& state, const std::string& doc) {
    // Done before the timed loop, so libxml2's one-time start-up is not charged to the first
    // iteration.
    xmlInitParser();
    for (auto _ : state) {
        xmlDoc* d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, XML_PARSE_NONET);
        if (d == nullptr) state.SkipWithError("libxml2 failed");
        benchmark::DoNotOptimize(d);
        // Freeing the tree is inside the timed loop, as the destruction of r is in the loops of
        // the other readers.
        xmlFreeDoc(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void bench_conference(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        auto r = brenvo::conference::read_document(doc);
        if (!r) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_RichTree(benchmark::State& s) { bench_tree(s, bench_rich()); }
void BM_RichLibxml2(benchmark::State& s) { bench_libxml2(s, bench_rich()); }
void BM_RichConferenceRead(benchmark::State& s) { bench_conference(s, bench_rich()); }
void BM_RosterTree(benchmark::State& s) { bench_tree(s, bench_roster()); }
void BM_RosterLibxml2(benchmark::State& s) { bench_libxml2(s, bench_roster()); }
void BM_RosterConferenceRead(benchmark::State& s) { bench_conference(s, bench_roster()); }

void BM_DialogRead(benchmark::State& state) {
    const std::string doc = bench_dialogs(2, "partial");
    for (auto _ : state) {
        auto r = brenvo::dialog_info::parse(doc);
        if (!r) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
    }
}

void BM_DialogReadAndMerge(benchmark::State& state) {
    const std::string doc = bench_dialogs(2, "partial");
    const brenvo::DialogInfo first = brenvo::dialog_info::parse(bench_dialogs(1, "full")).value();
    for (auto _ : state) {
        // merge changes held, so each iteration needs a fresh table holding the version 1 dialogs.
        // Filling it is kept off the clock; the timed part is the version 2 parse and its merge.
        state.PauseTiming();
        brenvo::WatchedDialogs held;
        (void)brenvo::dialog_info::merge(held, first);
        state.ResumeTiming();
        auto r = brenvo::dialog_info::parse(doc);
        if (!r) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(brenvo::dialog_info::merge(held, *r));
    }
}

BENCHMARK(BM_RichTree);
BENCHMARK(BM_RichLibxml2);
BENCHMARK(BM_RichConferenceRead);
BENCHMARK(BM_RosterTree);
BENCHMARK(BM_RosterLibxml2);
BENCHMARK(BM_RosterConferenceRead);
BENCHMARK(BM_DialogRead);
BENCHMARK(BM_DialogReadAndMerge);

}  // namespace
