#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "tolvane/common/neumaier.hpp"
#include "tolvane/graph/features.hpp"
#include "tolvane/graph/row_density.hpp"
#include "tolvane/recall_index/recall_index.hpp"

using namespace tolvane;
namespace ri = tolvane::recall_index;

TEST(RecallIndexHash, IsXxh64AndContinuesFromItsState) {
    EXPECT_EQ(ri::hash_bytes("", 0), 0xEF46DB3751D8E999ULL);
    EXPECT_EQ(ri::hash_bytes("abc", 3), 0x44BC2CF5AD770999ULL);
    std::string text;
    for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + (i * 7) % 26);
    const uint64_t whole = ri::hash_bytes(text.data(), text.size());
    for (size_t cut : {0, 1, 31, 32, 33, 64, 100, 299, 300}) {
        ri::Hash64 h;
        h.update(text.data(), cut);
        ri::Hash64 resumed(h.state());
        resumed.update(text.data() + cut, text.size() - cut);
        EXPECT_EQ(resumed.digest(), whole) << cut;
    }
}

namespace {

// A memory file of `n` records (their text does not matter here) and the
// index of the given features over it.
struct Fixture {
    std::string dir, file;
    explicit Fixture(const std::vector<ri::RecordFeatures>& in) {
        char tmpl[] = "/tmp/tolvane-ri-XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/memoria.json";
        std::string text = "[";
        ri::Writer w;
        ri::FileHash hash;
        hash.update(text.data(), text.size());
        for (size_t i = 0; i < in.size(); ++i) {
            ri::RecordFeatures f = in[i];
            f.start = text.size();
            std::string rec = "{\"id\": \"" + f.id + "\"}";
            f.length = rec.size();
            hash.cut();
            hash.update(rec.data(), rec.size());
            f.text_hash = hash.cut();
            hash.update(",", 1);
            text += rec + ",";
            w.add(std::move(f));
        }
        text += "]";
        hash.update("]", 1);
        std::ofstream(file) << text;
        w.write(file, hash.digest(), nullptr);
    }
    ~Fixture() {
        std::remove(ri::index_path(file).c_str());
        std::remove(ri::vectors_path(file).c_str());
        std::remove(ri::screen_path(file).c_str());
        std::remove((file + ".lock").c_str());
        std::remove(file.c_str());
        rmdir(dir.c_str());
    }
};

}  // namespace

class RecallIndexDensity : public ::testing::TestWithParam<double> {};

// The densities the index computes for a few rows are, bit for bit, those a
// batch build over every node gives, for any threshold (every pair linked at 0).
TEST_P(RecallIndexDensity, EqualsTheBatchBuildsRows) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> word(0, 14), count(0, 4), kind(0, 9);
    std::normal_distribution<double> noise(0.0, 0.3);
    const std::vector<std::vector<double>> directions = {
        {1, 0.2, 0, 0.1, 0.5, 0, 0.3, 0.2, 0, 0.4, 0.1}, {0, 1, 0.3, 0, 0.1, 0.6, 0, 0, 0.2, 0.1, 0.3}};
    std::vector<ri::RecordFeatures> recs;
    for (int i = 0; i < 60; ++i) {
        ri::RecordFeatures f;
        f.id = "r" + std::to_string(i);
        for (auto& cat : f.concepts) {
            for (int k = count(rng); k > 0; --k) cat.push_back("w" + std::to_string(word(rng)));
        }
        const int v = kind(rng);
        if (v < 6) {
            for (double x : directions[static_cast<size_t>(v % 2)]) f.vector.push_back(x + noise(rng));
        } else if (v == 6) {
            f.vector.assign(11, 0.0);
        } else if (v == 7) {
            f.vector = {0.5, -0.25, 1.0};
        }
        recs.push_back(f);
    }
    Fixture fx(recs);
    ri::View view;
    ASSERT_EQ(ri::View::open(fx.file, view), ri::Verdict::Trusted);

    // The graph's own features of the same records: interned ids and vectors.
    std::map<std::string, graph::ConceptId> interned;
    std::vector<graph::NodeFeatures> feats(recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        for (int c = 0; c < graph::kCategories; ++c) {
            for (const auto& s : recs[i].concepts[c]) {
                feats[i].concepts[c].push_back(interned.emplace(s, interned.size()).first->second);
            }
            std::sort(feats[i].concepts[c].begin(), feats[i].concepts[c].end());
            auto& ids = feats[i].concepts[c];
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        }
        feats[i].vector_kind = graph::VectorKind::List;
        feats[i].vector = recs[i].vector;
        NeumaierSum sq;
        for (double x : feats[i].vector) sq.add(x * x);
        feats[i].sq_norm = sq.result();
        feats[i].norm = std::sqrt(feats[i].sq_norm);
    }
    std::vector<const graph::NodeFeatures*> nodes;
    for (const auto& f : feats) nodes.push_back(&f);
    graph::Weights w;
    w.similarity_threshold = GetParam();
    graph::RowDensity rows(nodes, w);
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < recs.size(); ++i) all.push_back(i);
    const std::vector<double> got = ri::densities(view, all, w);
    for (uint32_t i = 0; i < recs.size(); ++i) EXPECT_EQ(got[i], rows.density(i)) << i;
}

INSTANTIATE_TEST_SUITE_P(Thresholds, RecallIndexDensity, ::testing::Values(0.75, 0.3, 0.0, -1.0));

namespace {

std::vector<ri::RecordFeatures> records_with_vectors(size_t n, size_t dim) {
    std::mt19937_64 rng(9);
    std::normal_distribution<double> x(0.0, 1.0);
    std::vector<ri::RecordFeatures> recs(n);
    for (size_t i = 0; i < n; ++i) {
        recs[i].id = "r" + std::to_string(i);
        recs[i].concepts[0] = {"w" + std::to_string(i % 7), "w" + std::to_string(i % 5)};
        for (size_t k = 0; k < dim; ++k) recs[i].vector.push_back(x(rng));
    }
    return recs;
}

void cut_to(const std::string& path, off_t size) { ASSERT_EQ(::truncate(path.c_str(), size), 0); }

}  // namespace

class RecallIndexVectorsUnderfoot : public ::testing::TestWithParam<const char*> {};

// The vectors file changed or cut short in place by another tool after a
// view, whose vectors are checked as a search reads them, was opened: the
// search runs to its end without a signal, and the view says that what it
// read is not to be believed. Left alone, the search equals one over a view
// checked whole, and the signal's previous handler is back once the view is gone.
TEST_P(RecallIndexVectorsUnderfoot, CostsNoSignalAndIsNotBelieved) {
    const std::string change = GetParam();
    const auto recs = records_with_vectors(300, 512);
    Fixture fx(recs);
    graph::Weights w;
    w.similarity_threshold = 0.0;
    std::vector<uint32_t> rows = {0, 1, 299};
    std::vector<double> expected;
    {
        ri::View whole;
        ASSERT_EQ(ri::View::open(fx.file, whole), ri::Verdict::Trusted);
        expected = ri::densities(whole, rows, w);
    }
    struct sigaction before{};
    ASSERT_EQ(::sigaction(SIGBUS, nullptr, &before), 0);
    {
        ri::View view;
        ASSERT_EQ(ri::View::open(fx.file, view, true, true, true), ri::Verdict::Trusted);
        const std::string vectors = ri::vectors_path(fx.file);
        const off_t size = static_cast<off_t>(view.header().v_size);
        if (change == "cut to nothing") cut_to(vectors, 0);
        if (change == "cut to half a page") cut_to(vectors, 2048);
        if (change == "cut by the last vector") cut_to(vectors, size - 512 * 8);
        if (change == "one byte changed") {
            const int fd = ::open(vectors.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "x", 1, size / 2), 1);
            ::close(fd);
        }
        const std::vector<double> got = ri::densities(view, rows, w);
        if (change == "none") {
            EXPECT_TRUE(view.vectors_intact());
            EXPECT_EQ(got, expected);
        } else {
            EXPECT_FALSE(view.vectors_intact());
        }
    }
    struct sigaction after{};
    ASSERT_EQ(::sigaction(SIGBUS, nullptr, &after), 0);
    EXPECT_EQ(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
    if (after.sa_flags & SA_SIGINFO) {
        EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
    } else {
        EXPECT_EQ(after.sa_handler, before.sa_handler);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, RecallIndexVectorsUnderfoot,
                         ::testing::Values("none", "cut to nothing", "cut to half a page", "cut by the last vector",
                                           "one byte changed"));

// Only the view's own pages are made safe: a file cut short under any other
// mapping still ends the process with the signal while a view is open.
TEST(RecallIndexVectorsUnderfootDeathTest, OtherMappingsStillFault) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's own handler takes the fault, and reports it";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Fixture fx(records_with_vectors(4, 16));
    EXPECT_EXIT(
        {
            ri::View view;
            if (ri::View::open(fx.file, view, true, true, true) != ri::Verdict::Trusted) std::_Exit(3);
            const std::string other = fx.dir + "/other";
            const int fd = ::open(other.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::ftruncate(fd, 8192) != 0) std::_Exit(4);
            auto* p = static_cast<volatile const char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
            if (::ftruncate(fd, 0) != 0) std::_Exit(5);
            const char c = p[4096];
            std::_Exit(c == 0 ? 6 : 7);
        },
        ::testing::KilledBySignal(SIGBUS), "");
}

namespace {

// What the previous handler was given.
volatile sig_atomic_t g_calls = 0, g_code = 0, g_sig = 0;
void plain_handler(int sig) {
    ++g_calls;
    g_sig = sig;
}
void info_handler(int sig, siginfo_t* info, void*) {
    ++g_calls;
    g_sig = sig;
    g_code = info ? info->si_code : 1000;
}

// SIGBUS sent to this process the ways a process can send it.
void send_sigbus(const std::string& how) {
    if (how == "kill") ASSERT_EQ(::kill(::getpid(), SIGBUS), 0);
    if (how == "sigqueue") ASSERT_EQ(::sigqueue(::getpid(), SIGBUS, sigval{}), 0);
    if (how == "thread") ASSERT_EQ(::pthread_kill(::pthread_self(), SIGBUS), 0);
}

int sent_code(const std::string& how) { return how == "kill" ? SI_USER : how == "sigqueue" ? SI_QUEUE : SI_TKILL; }

}  // namespace

class RecallIndexSentSignal : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

// A SIGBUS another process (or the host itself) sends while a view maps its
// vectors is never taken for a fault of the view's: it meets the disposition
// the host had set (ignored, or its handler called with the same signal and
// details), and the view's pages stay as they were.
TEST_P(RecallIndexSentSignal, MeetsTheHostsDisposition) {
    const std::string disposition = std::get<0>(GetParam()), how = std::get<1>(GetParam());
    struct sigaction mine{}, before{};
    sigemptyset(&mine.sa_mask);
    if (disposition == "ignore") mine.sa_handler = SIG_IGN;
    if (disposition == "handler") mine.sa_handler = &plain_handler;
    if (disposition == "handler with details") {
        mine.sa_sigaction = &info_handler;
        mine.sa_flags = SA_SIGINFO;
    }
    ASSERT_EQ(::sigaction(SIGBUS, &mine, &before), 0);
    g_calls = g_code = g_sig = 0;
    Fixture fx(records_with_vectors(40, 64));
    graph::Weights w;
    std::vector<uint32_t> rows = {0, 1, 39};
    {
        ri::View view;
        ASSERT_EQ(ri::View::open(fx.file, view, true, true, true), ri::Verdict::Trusted);
        ASSERT_TRUE(view.has_vectors());
        send_sigbus(how);
        send_sigbus(how);
        (void)ri::densities(view, rows, w);
        EXPECT_TRUE(view.vectors_intact());
    }
    EXPECT_EQ(g_calls, disposition == "ignore" ? 0 : 2);
    if (disposition != "ignore") EXPECT_EQ(g_sig, SIGBUS);
    if (disposition == "handler with details") EXPECT_EQ(g_code, sent_code(how));
    struct sigaction after{};
    ASSERT_EQ(::sigaction(SIGBUS, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, mine.sa_handler);
}

INSTANTIATE_TEST_SUITE_P(Dispositions, RecallIndexSentSignal,
                         ::testing::Combine(::testing::Values("ignore", "handler", "handler with details"),
                                            ::testing::Values("kill", "sigqueue", "thread")));

// With the default disposition, a SIGBUS sent while a view is open ends the
// process with that signal, as it would without the view.
TEST(RecallIndexSentSignalDeathTest, TheDefaultStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Fixture fx(records_with_vectors(4, 16));
    EXPECT_EXIT(
        {
            struct sigaction dfl{};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(SIGBUS, &dfl, nullptr);
            ri::View view;
            if (ri::View::open(fx.file, view, true, true, true) != ri::Verdict::Trusted) std::_Exit(3);
            ::kill(::getpid(), SIGBUS);
            std::_Exit(4);
        },
        ::testing::KilledBySignal(SIGBUS), "");
}

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One change to an index, made with its checksums right again: what the
// reader must still refuse (or read) by its range checks alone.
struct Forgery {
    const char* name;
    void (*change)(ri::Header& h, std::vector<ri::Entry>& entries, std::vector<ri::Text>& dictionary);
    ri::Verdict expected;
};

std::vector<ri::RecordFeatures> forgery_records() {
    std::vector<ri::RecordFeatures> recs;
    for (int i = 0; i < 6; ++i) {
        ri::RecordFeatures f;
        f.id = "r" + std::to_string(i);
        f.tenant = "t" + std::to_string(i % 2);
        f.concepts[0] = {"w" + std::to_string(i), "w" + std::to_string(i + 1)};
        f.vector = {1.0 + i, 0.5, -0.25};
        recs.push_back(f);
    }
    return recs;
}

}  // namespace

class RecallIndexForgery : public ::testing::TestWithParam<Forgery> {};

TEST_P(RecallIndexForgery, IsCheckedWithoutOverflowOrMisalignedReads) {
    Fixture fx(forgery_records());
    const std::string path = ri::index_path(fx.file);
    std::string data = slurp(path);
    ri::Header h;
    std::memcpy(&h, data.data(), sizeof h);
    std::vector<ri::Entry> entries(h.n_records);
    std::memcpy(entries.data(), data.data() + h.records_at, entries.size() * sizeof(ri::Entry));
    std::vector<ri::Text> dictionary(h.n_concepts);
    std::memcpy(dictionary.data(), data.data() + h.dictionary_at, dictionary.size() * sizeof(ri::Text));
    const uint64_t records_at = h.records_at, dictionary_at = h.dictionary_at;
    GetParam().change(h, entries, dictionary);
    std::memcpy(data.data() + records_at, entries.data(), entries.size() * sizeof(ri::Entry));
    std::memcpy(data.data() + dictionary_at, dictionary.data(), dictionary.size() * sizeof(ri::Text));
    h.body_hash = ri::hash_bytes(data.data() + sizeof h, data.size() - sizeof h);
    h.header_hash = ri::hash_bytes(&h, offsetof(ri::Header, header_hash));
    std::memcpy(data.data(), &h, sizeof h);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;

    ri::View view;
    const ri::Verdict got = ri::View::open(fx.file, view);
    EXPECT_EQ(got, GetParam().expected);
    if (got == ri::Verdict::Trusted) {
        for (size_t i = 0; i < view.size(); ++i) EXPECT_EQ(view.id(i), "r" + std::to_string(i));
        EXPECT_EQ(view.record_text(2), "{\"id\": \"r2\"}");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, RecallIndexForgery,
    ::testing::Values(
        Forgery{"RecordsMisaligned", [](auto& h, auto&, auto&) { h.records_at += 4; }, ri::Verdict::Stale},
        Forgery{"RecordsPastTheEnd", [](auto& h, auto&, auto&) { h.records_at = h.total_size; },
                ri::Verdict::Stale},
        Forgery{"RecordsInTheHeader", [](auto& h, auto&, auto&) { h.records_at = 8; }, ri::Verdict::Stale},
        Forgery{"CountOverflowsTheSize", [](auto& h, auto&, auto&) { h.n_records = UINT64_MAX / 8 + 2; },
                ri::Verdict::Stale},
        Forgery{"IdsPastTheEnd", [](auto& h, auto&, auto&) { h.n_ids = UINT64_MAX; }, ri::Verdict::Stale},
        Forgery{"BlobPastTheEnd", [](auto& h, auto&, auto&) { h.blob_size = UINT64_MAX - 3; },
                ri::Verdict::Stale},
        Forgery{"VectorsOfOddSize", [](auto& h, auto&, auto&) { h.v_size += 4; }, ri::Verdict::Stale},
        Forgery{"RangeOverflows",
                [](auto&, auto& e, auto&) {
                    e[1].start = UINT64_MAX - 2;
                    e[1].length = 8;
                },
                ri::Verdict::Stale},
        Forgery{"RangesOutOfOrder", [](auto&, auto& e, auto&) { std::swap(e[1].start, e[2].start); },
                ri::Verdict::Stale},
        Forgery{"ConceptsPastTheIds", [](auto&, auto& e, auto&) { e[0].concepts_at = UINT32_MAX; },
                ri::Verdict::Stale},
        Forgery{"TextPastTheBlob",
                [](auto&, auto& e, auto&) {
                    e[0].tenant_off = UINT32_MAX - 2;
                    e[0].tenant_len = 5;
                },
                ri::Verdict::Stale},
        Forgery{"VectorPastTheFile", [](auto&, auto& e, auto&) { e[3].vector_at = UINT64_MAX - 1; },
                ri::Verdict::Stale},
        Forgery{"VectorOfAnotherRecord", [](auto&, auto& e, auto&) { e[3].vector_at = e[4].vector_at; },
                ri::Verdict::Stale},
        Forgery{"UnknownFlag", [](auto&, auto& e, auto&) { e[0].flags = 0x80; }, ri::Verdict::Stale},
        Forgery{"DictionaryOutOfOrder", [](auto&, auto&, auto& d) { std::swap(d[0], d[1]); },
                ri::Verdict::Stale},
        Forgery{"MomentAtTheClocksStart", [](auto& h, auto&, auto&) { h.recorded_ns = INT64_MIN; },
                ri::Verdict::Trusted},
        Forgery{"MomentAtTheClocksEnd", [](auto& h, auto&, auto&) { h.recorded_ns = INT64_MAX; },
                ri::Verdict::Trusted}),
    [](const ::testing::TestParamInfo<Forgery>& info) { return std::string(info.param.name); });

namespace {

struct Layout {
    const char* name;
    const char* text;
    bool placed;
    std::vector<std::string> records;  // the text of each record found
};

}  // namespace

class RecallIndexRecordRanges : public ::testing::TestWithParam<Layout> {};

// A file as the store writes it or as a hand writes it: each record's bytes
// exactly, or no ranges at all where the load would read other text.
TEST_P(RecallIndexRecordRanges, PlacesEachRecordOrNone) {
    const Layout& c = GetParam();
    const std::string_view text(c.text);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ASSERT_EQ(ri::record_ranges(text, ranges), c.placed);
    if (!c.placed) return;
    std::vector<std::string> got;
    for (const auto& [first, last] : ranges) got.emplace_back(text.substr(first, last - first + 1));
    EXPECT_EQ(got, c.records);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RecallIndexRecordRanges,
    ::testing::Values(
        Layout{"StoreLayout", "[\n  {\n    \"id\": \"a\"\n  },\n  {\n    \"id\": \"b\"\n  }\n]", true,
               {"{\n    \"id\": \"a\"\n  }", "{\n    \"id\": \"b\"\n  }"}},
        Layout{"Compact", "[{\"id\":\"a\"},{\"id\":\"b\",\"t\":[1,{\"x\":[]}]}]", true,
               {"{\"id\":\"a\"}", "{\"id\":\"b\",\"t\":[1,{\"x\":[]}]}"}},
        Layout{"BracesInText", " \t[ {\"s\": \"}]{[\\\"}\"} ]\n", true, {"{\"s\": \"}]{[\\\"}\"}"}},
        Layout{"EscapedBackslash", "[{\"s\": \"a\\\\\"}]", true, {"{\"s\": \"a\\\\\"}"}},
        Layout{"Empty", "[]", true, {}},
        Layout{"EmptySpaced", "\n[ \n ]\n", true, {}},
        Layout{"ByteOrderMark", "\xEF\xBB\xBF[\n  {\"id\": \"a\"}\n]", true, {"{\"id\": \"a\"}"}},
        Layout{"ByteOrderMarkAfterBlanks", " \xEF\xBB\xBF[{\"id\": \"a\"}]", false, {}},
        Layout{"Blank", "  \n", false, {}},
        Layout{"CarriageReturns", "[\r\n  {\"id\": \"a\"}\r\n]", false, {}},
        Layout{"NotAMap", "[{\"id\": \"a\"}, 1]", false, {}},
        Layout{"NotAList", "{\"id\": \"a\"}", false, {}},
        Layout{"TrailingText", "[{\"id\": \"a\"}] x", false, {}},
        Layout{"TrailingComma", "[{\"id\": \"a\"},]", false, {}},
        Layout{"Unclosed", "[{\"id\": \"a\"", false, {}},
        Layout{"UnterminatedText", "[{\"id\": \"a}]", false, {}}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

namespace {

// A unit vector at cosine `c` with the unit vector `u`.
std::vector<double> at_cosine(const std::vector<double>& u, double c, std::mt19937_64& rng) {
    std::normal_distribution<double> x(0.0, 1.0);
    std::vector<double> w(u.size());
    double along = 0.0, norm = 0.0;
    for (size_t k = 0; k < u.size(); ++k) along += (w[k] = x(rng)) * u[k];
    for (size_t k = 0; k < u.size(); ++k) norm += (w[k] -= along * u[k]) * w[k];
    const double s = std::sqrt(1.0 - c * c) / std::sqrt(norm);
    for (size_t k = 0; k < u.size(); ++k) w[k] = c * u[k] + s * w[k];
    return w;
}

// A random unit vector.
std::vector<double> unit(size_t dim, std::mt19937_64& rng) {
    std::normal_distribution<double> x(0.0, 1.0);
    std::vector<double> u(dim);
    double norm = 0.0;
    for (double& a : u) {
        a = x(rng);
        norm += a * a;
    }
    for (double& a : u) a /= std::sqrt(norm);
    return u;
}

// Records in fours: a random vector, one at a cosine with it nearer `near`
// than the screen can tell apart, one at such a cosine with `query` and 0.5,
// and one far from the first; then the vectors a screen cannot serve: zero,
// huge and tiny components, other widths.
std::vector<ri::RecordFeatures> screened_records(double near, size_t dim, const std::vector<double>& query) {
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> wobble(-2e-3, 2e-3), far(-1.0, 0.2);
    std::vector<ri::RecordFeatures> recs(160);
    for (size_t i = 0; i < recs.size(); ++i) {
        recs[i].id = "r" + std::to_string(i);
        recs[i].concepts[i % 3] = {"w" + std::to_string(i % 11)};
        switch (i % 4) {
            case 0: recs[i].vector = unit(dim, rng); break;
            case 1: recs[i].vector = at_cosine(recs[i - 1].vector, near + wobble(rng), rng); break;
            case 2: recs[i].vector = at_cosine(query, 0.5 + wobble(rng), rng); break;
            default: recs[i].vector = at_cosine(recs[i - 3].vector, near * far(rng), rng); break;
        }
    }
    // A few scaled far from 1 (the cosine does not care), and what no screen serves.
    for (size_t i = 5; i < 20; i += 7) {
        for (double& a : recs[i].vector) a *= 1e-30;
    }
    recs[8].vector.assign(dim, 0.0);
    recs[12].vector = recs[1].vector;
    for (double& a : recs[12].vector) a *= 1e200;  // past a float scale
    recs[16].vector = recs[2].vector;
    for (double& a : recs[16].vector) a *= 1e-300;  // below one
    recs[20].vector = recs[3].vector;
    recs[20].vector[0] = 1e3;  // one large component: the rest round to zero
    recs[24].vector = {0.5, -0.25, 1.0};
    recs[28].vector = {0.5, -0.25, 1.0 + 1e-12};
    recs[32].vector.clear();
    return recs;
}

std::vector<uint32_t> every_row(size_t n) {
    std::vector<uint32_t> rows(n);
    for (uint32_t i = 0; i < n; ++i) rows[i] = i;
    return rows;
}

}  // namespace

struct ScreenCase {
    double near, threshold;
};

class RecallIndexScreen : public ::testing::TestWithParam<ScreenCase> {};

// The densities and the query's points from a view whose vectors are
// screened equal, bit for bit, those of the same index without its screen,
// with cosines within the screen's bound of the threshold and of 0.5.
TEST_P(RecallIndexScreen, EqualsTheExactSearch) {
    std::mt19937_64 rng(5);
    const std::vector<double> query = unit(64, rng);
    const auto recs = screened_records(GetParam().near, 64, query);
    Fixture fx(recs);
    graph::Weights w;
    w.similarity_threshold = GetParam().threshold;
    const std::vector<uint32_t> rows = every_row(recs.size());
    repository::GraphScoreWeights gsw;
    gsw.concepts = 0.4, gsw.density = 0.3, gsw.temporal = 0.3;
    auto run = [&](std::vector<double>& dens, std::vector<repository::GraphHit>& hits) {
        ri::View view;
        ASSERT_EQ(ri::View::open(fx.file, view, true, true, true), ri::Verdict::Trusted);
        dens = ri::densities(view, rows, w);
        bool any = false;
        hits = ri::graph_search(view, {}, 1, query, {}, w, gsw, 0.0, 50, repository::Now{}, &any);
        EXPECT_TRUE(view.vectors_intact());
    };
    std::vector<double> screened, exact;
    std::vector<repository::GraphHit> screened_hits, exact_hits;
    bool had = false;
    {
        ri::View view;
        ASSERT_EQ(ri::View::open(fx.file, view, true, true, true), ri::Verdict::Trusted);
        had = view.byte_screened();
    }
    ASSERT_TRUE(had);
    run(screened, screened_hits);
    ASSERT_EQ(std::remove(ri::screen_path(fx.file).c_str()), 0);
    run(exact, exact_hits);
    ASSERT_EQ(screened.size(), exact.size());
    for (size_t i = 0; i < exact.size(); ++i) EXPECT_EQ(screened[i], exact[i]) << i;
    ASSERT_EQ(screened_hits.size(), exact_hits.size());
    for (size_t i = 0; i < exact_hits.size(); ++i) {
        EXPECT_EQ(screened_hits[i].node, exact_hits[i].node) << i;
        EXPECT_EQ(screened_hits[i].score, exact_hits[i].score) << i;
        EXPECT_EQ(screened_hits[i].similarity, exact_hits[i].similarity) << i;
        EXPECT_EQ(screened_hits[i].density, exact_hits[i].density) << i;
    }
    EXPECT_FALSE(exact_hits.empty());
}

INSTANTIATE_TEST_SUITE_P(Cosines, RecallIndexScreen,
                         ::testing::Values(ScreenCase{0.75, 0.75}, ScreenCase{0.5, 0.5}, ScreenCase{0.9, 0.9},
                                           ScreenCase{0.75, 0.3}));

// The screen keeps a search off the vectors it rules out: a damaged vector
// far from every row is never read (the answer stands), while without the
// screen the search reads it and does not believe its answer.
TEST(RecallIndexScreen, RulesOutWithoutReadingTheVectors) {
    std::mt19937_64 rng(5);
    auto recs = screened_records(0.75, 64, unit(64, rng));
    Fixture fx(recs);
    graph::Weights w;
    const std::vector<uint32_t> rows = {0, 1, 2};
    {
        // Record 4 lies far from records 0 and 1 and 2 (cosines near 0).
        const int fd = ::open(ri::vectors_path(fx.file).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ri::View view;
        ASSERT_EQ(ri::View::open(fx.file, view, true, true, true), ri::Verdict::Trusted);
        const uint64_t at = view.entry(4).vector_at * sizeof(double);
        double one = 1.0;
        ASSERT_EQ(::pwrite(fd, &one, sizeof one, static_cast<off_t>(at)), static_cast<ssize_t>(sizeof one));
        ::close(fd);
    }
    // The write changed the vectors file's times: the index is pointed at it again.
    {
        std::string index = [&] {
            std::ifstream in(ri::index_path(fx.file), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        ri::Header h;
        std::memcpy(&h, index.data(), sizeof h);
        const auto now = ri::identity_of(ri::vectors_path(fx.file));
        ASSERT_TRUE(now);
        h.v_dev = now->dev, h.v_ino = now->ino, h.v_size = now->size, h.v_mtime_ns = now->mtime_ns;
        h.v_ctime_ns = now->ctime_ns;
        h.header_hash = ri::hash_bytes(&h, offsetof(ri::Header, header_hash));
        std::memcpy(index.data(), &h, sizeof h);
        std::ofstream(ri::index_path(fx.file), std::ios::binary) << index;
    }
    for (bool screen : {true, false}) {
        if (!screen) {
            ASSERT_EQ(std::remove(ri::screen_path(fx.file).c_str()), 0);
        }
        ri::View view;
        ASSERT_EQ(ri::View::open(fx.file, view, true, true, true), ri::Verdict::Trusted);
        EXPECT_EQ(view.byte_screened(), screen);
        (void)ri::densities(view, rows, w);
        EXPECT_EQ(view.vectors_intact(), screen);
    }
}

// Each vector's screen times its scale lies within the entry's error of the
// vector, and a record the screen cannot serve has none.
TEST(RecallIndexScreen, BoundsEachVectorsDistance) {
    std::mt19937_64 rng(5);
    const auto recs = screened_records(0.75, 1536, unit(1536, rng));
    Fixture fx(recs);
    ri::View view;
    ASSERT_EQ(ri::View::open(fx.file, view, true, true, true), ri::Verdict::Trusted);
    ASSERT_TRUE(view.byte_screened());
    EXPECT_EQ(view.header().screen_file().size * 8, view.header().v_size);
    for (size_t i = 0; i < view.size(); ++i) {
        const ri::Entry& e = view.entry(i);
        const int8_t* q = view.byte_screen(i);
        const bool none = i == 8 || i == 12 || i == 16 || i == 32;
        EXPECT_EQ(q == nullptr, none) << i;
        if (!q) continue;
        long double d2 = 0.0L, x2 = 0.0L;
        for (uint32_t k = 0; k < e.dim; ++k) {
            const long double d = static_cast<long double>(view.vector(i)[k]) -
                                  static_cast<long double>(e.screen_scale) * q[k];
            d2 += d * d;
            x2 += static_cast<long double>(view.vector(i)[k]) * view.vector(i)[k];
        }
        EXPECT_LE(std::sqrt(d2), static_cast<long double>(e.screen_error)) << i;
        // The bound is no looser than a byte's rounding needs.
        if (e.dim > 3) {
            EXPECT_LT(e.screen_error, 0.02 * std::sqrt(x2)) << i;
        }
    }
}
