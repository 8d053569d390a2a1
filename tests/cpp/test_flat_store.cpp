/*
 * Checks the flat store's building blocks against independent references. The JSON writer's double
 * text is compared with the host float repr. json::Document's deferred arrays are rendered on
 * several thread counts and streamed to a sink. atomic_write_file is checked when the producer
 * fails, the VectorIndex's cosine ranking against FAISS and against its own row-at-a-time paths,
 * and the ScanRanker's threshold, ordering and screened top(), plus replace_suffix. Data comes
 * from fixed-seed generators so every run sees the same values, and memcmp compares bits wherever
 * two paths must agree exactly rather than nearly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <unistd.h>

#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/json_writer.hpp"
#include "tolvane/common/pyfloat.hpp"
#include "tolvane/flat_store/scan.hpp"
#include "tolvane/flat_store/vector_index.hpp"

#include <faiss/utils/distances.h>

using namespace tolvane;

namespace {

// Renders one double with the writer under test into an empty string, so each case sees exactly
// what append_double produces.
std::string dbl(double v) {
    std::string s;
    json::append_double(s, v);
    return s;
}

// Reinterprets 64 raw bits as a double through memcpy, which reaches every encoding (subnormals,
// infinities, NaNs) without breaking aliasing rules.
double from_bits(uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

}  // namespace

// One expected rendering: a value and the exact text the host repr gives for it.
struct DoubleCase {
    double value;
    const char* text;
};
class JsonDouble : public ::testing::TestWithParam<DoubleCase> {};
TEST_P(JsonDouble, MatchesHost) { EXPECT_EQ(dbl(GetParam().value), GetParam().text); }
// The cases sit on the switches between fixed and exponent form: 1e15 stays fixed with a trailing
// ".0" while 1e16 becomes "1e+16", and 0.0001 stays fixed while 0.00001 becomes "1e-05". They also
// cover negative zero, the smallest subnormal, the largest finite double and the three non-finite
// names.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDouble,
    ::testing::Values(DoubleCase{0.0, "0.0"}, DoubleCase{-0.0, "-0.0"}, DoubleCase{1.0, "1.0"},
                      DoubleCase{0.1, "0.1"}, DoubleCase{1e16, "1e+16"}, DoubleCase{1e15, "1000000000000000.0"},
                      DoubleCase{9999999999999998.0, "9999999999999998.0"},
                      DoubleCase{123456789012345678.0, "1.2345678901234568e+17"}, DoubleCase{0.0001, "0.0001"},
                      DoubleCase{0.00001, "1e-05"}, DoubleCase{1.5e-7, "1.5e-07"}, DoubleCase{5e-324, "5e-324"},
                      DoubleCase{2.2250738585072014e-308, "2.2250738585072014e-308"},
                      DoubleCase{1.7976931348623157e308, "1.7976931348623157e+308"}, DoubleCase{1e100, "1e+100"},
                      DoubleCase{-2.5, "-2.5"}, DoubleCase{100.0, "100.0"}, DoubleCase{123.456, "123.456"},
                      DoubleCase{1.0000000000000002, "1.0000000000000002"},
                      DoubleCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                      DoubleCase{std::numeric_limits<double>::infinity(), "Infinity"},
                      DoubleCase{-std::numeric_limits<double>::infinity(), "-Infinity"}));

// Two independent ways to the host's repr (the shortest-digit search of {fmt}
// here, std::to_chars in pyfloat) must agree on every kind of double.
TEST(JsonDouble, AgreesWithReprOverRandomBits) {
    // Odd iterations take uniform random bits, reaching every exponent; even ones take a normal
    // value scaled by 10^(k-20) with k from 0 to 39, so magnitudes run from about 1e-20 to 1e19.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    for (int i = 0; i < 400000; ++i) {
        double v = (i % 2) ? from_bits(rng()) : normal(rng) * std::pow(10.0, static_cast<int>(rng() % 40) - 20);
        // Random bits produce NaNs with varied payloads; these are left out here, and the
        // parameterised cases cover the "NaN" text.
        if (std::isnan(v)) continue;
        ASSERT_EQ(dbl(v), float_repr(v)) << "value " << v;
    }
    // Each power of ten and the double just below it, where the shortest digit string changes
    // length and the choice between fixed and exponent form can flip.
    for (int e = -325; e <= 308; ++e) {
        double v = std::pow(10.0, e);
        ASSERT_EQ(dbl(v), float_repr(v));
        ASSERT_EQ(dbl(std::nextafter(v, 0.0)), float_repr(std::nextafter(v, 0.0)));
    }
}

// A long array is laid out exactly as a short one would be, whichever thread
// formats it.
TEST(JsonDocument, DeferredArraysKeepTheHostLayout) {
    // 40 values from -3.0 in steps of 0.25, enough that double_array defers them, as the
    // deferred() check below confirms.
    std::vector<double> v;
    for (int i = 0; i < 40; ++i) v.push_back(i * 0.25 - 3);
    // The expected text is built by hand the way an inline array is laid out: each element on its
    // own line, four spaces in under a key at indent level one, then the closing bracket two
    // spaces in.
    std::string inline_text = "{\n  \"e\": [";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) inline_text += ',';
        inline_text += "\n    " + dbl(v[i]);
    }
    inline_text += "\n  ]\n}";

    // Text around the array is appended straight to text(), so rendering must place the deferred
    // array between the key and the closing brace.
    json::Document doc;
    doc.text() += "{\n  \"e\": ";
    doc.double_array(v.data(), v.size(), 1);
    doc.text() += "\n}";
    // All 40 values count as deferred, while the three-element array below is formatted at once
    // and leaves the count at zero.
    EXPECT_EQ(doc.deferred(), v.size());
    EXPECT_EQ(doc.render_string(1), inline_text);

    json::Document small;
    small.double_array(v.data(), 3, 0);
    EXPECT_EQ(small.deferred(), 0u);
    // At indent 0 the elements sit two spaces in and the bracket closes at column zero.
    EXPECT_EQ(small.render_string(), "[\n  -3.0,\n  -2.75,\n  -2.5\n]");
}

TEST(JsonDocument, ThreadsGiveTheSameText) {
    // 300 arrays of 384 normal values give plenty of deferred work; the one-thread rendering is
    // the reference for 2, 3, 8 and 0 threads.
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    json::Document doc;
    doc.text() += '[';
    for (int r = 0; r < 300; ++r) {
        std::vector<double> v(384);
        for (auto& x : v) x = normal(rng);
        if (r) doc.text() += ',';
        // append_json_newline writes the newline and indentation before each array, making the
        // arrays elements of the outer list.
        append_json_newline(doc.text(), 1);
        doc.double_array(v.data(), v.size(), 1);
    }
    doc.text() += "\n]";
    std::string one = doc.render_string(1);
    for (unsigned t : {2u, 3u, 8u, 0u}) EXPECT_EQ(doc.render_string(t), one) << t << " threads";
}

// A document of many pieces, with short arrays written at once between the
// deferred ones, streamed through the reused buffers.
json::Document many_runs() {
    // Every fifth run (r = 0, 5, 10, ...) has three values and is written at once, and the rest
    // have 64 and are deferred, so inline and deferred pieces alternate. The scale 10^(r%40-20)
    // varies how many digits each number needs.
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    json::Document doc;
    doc.text() += '[';
    for (int r = 0; r < 3000; ++r) {
        std::vector<double> v(r % 5 ? 64 : 3);
        for (auto& x : v) x = normal(rng) * std::pow(10.0, r % 40 - 20);
        if (r) doc.text() += ',';
        append_json_newline(doc.text(), 1);
        doc.double_array(v.data(), v.size(), 1);
    }
    doc.text() += "\n]";
    return doc;
}

// render_to hands the sink batches of string views; joined in call order they must equal
// render_string's text for every thread count.
TEST(JsonDocument, StreamedTextIsTheJoinedText) {
    json::Document doc = many_runs();
    std::string one = doc.render_string(1);
    for (unsigned t : {1u, 2u, 8u, 0u}) {
        std::string streamed;
        size_t calls = 0;
        // Each batch is appended as it arrives; more than four calls shows the text was delivered
        // in several pieces rather than one.
        doc.render_to([&](const std::vector<std::string_view>& parts) {
            ++calls;
            for (auto part : parts) streamed += part;
        }, t);
        EXPECT_EQ(streamed, one) << t << " threads";
        EXPECT_GT(calls, 4u) << "the text comes in pieces, so the buffers are reused";
    }
}

// The sink throws on its second batch; render_to must pass the OSError through and stop, so no
// third call happens on either one or eight threads.
TEST(JsonDocument, FailingSinkStopsTheStream) {
    json::Document doc = many_runs();
    for (unsigned t : {1u, 8u}) {
        size_t calls = 0;
        auto sink = [&](const std::vector<std::string_view>&) {
            if (++calls == 2) throw OSError(28, "[Errno 28] No space left on device: 'f'", "f");
        };
        EXPECT_THROW(doc.render_to(sink, t), OSError);
        EXPECT_EQ(calls, 2u);
    }
}

TEST(AtomicWrite, FailingProducerLeavesTheOldFile) {
    // mkdtemp fills in the XXXXXX in place, so dir holds the new directory's name afterwards.
    char dir[] = "/tmp/tolvane-flat-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/f.json";
    atomic_write_file(path, "old");
    // The producer sends one piece and then fails partway through, as a full disk would.
    auto produce = [](const PieceSink& sink) {
        sink({"new, "});
        throw OSError(28, "[Errno 28] No space left on device: 'f'", "f");
    };
    EXPECT_THROW(atomic_write_file(path, produce), OSError);
    // The target still holds its earlier contents because the partial new text never replaced it.
    EXPECT_EQ(read_file(path), "old");
    ::unlink(path.c_str());
    // rmdir succeeds only on an empty directory, so once f.json is unlinked a zero return shows
    // that no temporary file from the failed write remains.
    EXPECT_EQ(::rmdir(dir), 0) << "no temporary file is left";
}

TEST(AtomicWrite, PiecesAreWrittenInOrder) {
    char dir[] = "/tmp/tolvane-flat-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/f.json";
    std::vector<std::string> owned;
    // 1500 pieces in which every seventh (i % 7 == 0) is empty, so empty pieces sit between
    // numbered ones and must not disturb the order.
    for (int i = 0; i < 1500; ++i) owned.push_back(i % 7 ? std::to_string(i) + "," : "");
    std::vector<std::string_view> parts(owned.begin(), owned.end());
    std::string whole;
    for (auto& p : owned) whole += p;
    atomic_write_file(path, parts);
    EXPECT_EQ(read_file(path), whole);
    ::unlink(path.c_str());
    ::rmdir(dir);
}

// With q along x, rows 1 (3,0,0) and 3 (1,0,0) both score 1 and come in row order. Row 4 (1,1,0)
// scores 1/sqrt(2) ≈ 0.7071, and rows 0 and 2, orthogonal to q, score 0 in row order.
TEST(VectorIndex, ScoresAreCosinesBestFirstTiesInRowOrder) {
    flat_store::VectorIndex index(3);
    const double rows[] = {0, 2, 0,   3, 0, 0,   0, 0, 5,   1, 0, 0,   1, 1, 0};
    index.add(rows, 5);
    EXPECT_EQ(index.size(), 5u);
    const double q[] = {10, 0, 0};
    // k of 10 exceeds the five rows, so every row comes back; a k of 0 returns nothing.
    auto hits = index.search(q, 10);
    ASSERT_EQ(hits.size(), 5u);
    EXPECT_EQ(hits[0].position, 1);
    EXPECT_EQ(hits[1].position, 3);
    EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
    EXPECT_EQ(hits[2].position, 4);
    EXPECT_NEAR(hits[2].score, std::sqrt(0.5), 1e-6);
    EXPECT_EQ(hits[3].position, 0);  // 0.0, row order among equals
    EXPECT_EQ(hits[4].position, 2);
    EXPECT_EQ(index.search(q, 0).size(), 0u);
}

// Rows are scaled as FAISS's own normalisation scales them, so a score is the
// inner product FAISS gives, up to the order of float32 additions; widths cover
// every tail of the vector kernels.
TEST(VectorIndex, ScoresMatchFaissNormalisedRows) {
    std::mt19937_64 rng(9);
    std::normal_distribution<double> normal;
    // The widths land on each remainder case around 8, 16 and 32 elements, and 384 is a long row.
    for (size_t d : {1, 7, 8, 15, 16, 17, 31, 32, 37, 384}) {
    const size_t n = 50;
    std::vector<double> rows(n * d), q(d);
    for (auto& x : rows) x = normal(rng);
    for (auto& x : q) x = normal(rng);
    flat_store::VectorIndex index(d);
    index.add(rows.data(), n);
    // The FAISS reference works in float32, so the double rows and query are narrowed first and
    // then normalised in place by fvec_renorm_L2.
    std::vector<float> fr(rows.begin(), rows.end()), fq(q.begin(), q.end());
    faiss::fvec_renorm_L2(d, n, fr.data());
    faiss::fvec_renorm_L2(d, 1, fq.data());
    // h.position is the row's insertion index, so fr.data() + position * d is the same row in the
    // reference copy.
    for (const auto& h : index.search(q.data(), n)) {
        float want = faiss::fvec_inner_product(fq.data(), fr.data() + h.position * d, d);
        EXPECT_NEAR(h.score, want, 1e-6) << "row " << h.position << " width " << d;
    }
    }
}

TEST(VectorIndex, EveryKernelComputesInnerProducts) {
    std::mt19937_64 rng(2);
    std::normal_distribution<float> normal;
    for (size_t d : {1, 5, 8, 9, 16, 24, 33, 100, 1536}) {
        std::vector<float> q(d), rows(3 * d), out(3);
        for (auto& x : q) x = normal(rng);
        for (auto& x : rows) x = normal(rng);
        for (const char* k : {"avx512", "avx2", "portable"}) {
            // score_rows_with returns false when the named kernel cannot run on this machine, so
            // that kernel is skipped rather than failed.
            if (!flat_store::score_rows_with(k, q.data(), rows.data(), d, 3, out.data())) continue;
            for (size_t r = 0; r < 3; ++r) {
                double want = 0;
                for (size_t j = 0; j < d; ++j) want += double(q[j]) * rows[r * d + j];
                // The reference sums in double; the allowed gap grows with the product's size,
                // 1e-4 * (1 + |want|), to absorb float rounding.
                EXPECT_NEAR(out[r], want, 1e-4 * (1 + std::fabs(want))) << k << " width " << d;
            }
        }
    }
    // An unknown kernel name is reported with false as well.
    EXPECT_FALSE(flat_store::score_rows_with("sse9", nullptr, nullptr, 0, 0, nullptr));
}

// Large enough to be split over threads: the merged k best are the k best.
TEST(VectorIndex, SplitSearchFindsTheGlobalBest) {
    // Row i is the unit vector on axis i % 64, so rows 3, 67, 131, ... lie on the query's axis and
    // score exactly 1; 120000 / 64 = 1875 rows tie there.
    const size_t d = 64, n = 120000;
    std::vector<double> rows(n * d, 0.0);
    for (size_t i = 0; i < n; ++i) rows[i * d + (i % d)] = 1.0;  // unit vectors along each axis
    // Rows 5, 70000 and 119999 (axes 5, 48 and 63) also get 0.9 on axis 3, a cosine of 0.9 /
    // sqrt(1.81) ≈ 0.669. They sit near the query but below the exact hits, spread from the start
    // of the rows to the end.
    for (size_t i : {5u, 70000u, 119999u}) rows[i * d + 3] = 0.9;  // near the query, not on it
    flat_store::VectorIndex index(d);
    index.add(rows.data(), n);
    std::vector<double> q(d, 0.0);
    q[3] = 1.0;
    // With 1875 rows tied at 1, merging the threads' results must still keep the four earliest by
    // row order.
    auto hits = index.search(q.data(), 4);
    ASSERT_EQ(hits.size(), 4u);
    // Rows 3, 67, 131, ... lie on the axis (score 1), the earliest first.
    EXPECT_EQ(hits[0].position, 3);
    EXPECT_EQ(hits[1].position, 67);
    EXPECT_EQ(hits[2].position, 131);
    EXPECT_EQ(hits[3].position, 195);
}

// Rows searched without being added (search_rows), or scored one at a time
// (score), give the index's own hits and scores bit for bit: equal rows
// (ties in row order), zero and NaN rows, and enough rows to be split over
// threads.
TEST(VectorIndex, RowsSearchedWithoutTheIndexGiveItsHits) {
    std::mt19937_64 rng(12);
    std::normal_distribution<double> normal;
    for (size_t d : {7, 64, 1536}) {
        // At width 64, 70000 rows make a search large enough to run on threads; the other widths
        // use 300 rows.
        const size_t n = d == 64 ? 70000 : 300;
        std::vector<double> rows(n * d), q(d);
        for (auto& x : rows) x = normal(rng);
        for (auto& x : q) x = normal(rng);
        // Rows 0, 7, 14, ... are copies of the query, giving many equal top scores that must come
        // back in row order.
        for (size_t i = 0; i < n; i += 7) std::copy(q.begin(), q.end(), rows.begin() + i * d);  // ties
        // Row 3 is all zeros and row 5 starts with NaN; every path must score both the same way.
        std::fill(rows.begin() + 3 * d, rows.begin() + 4 * d, 0.0);
        rows[5 * d] = std::nan("");
        flat_store::VectorIndex index(d);
        index.add(rows.data(), n);
        // scaled_query gives the query in the form score() takes, so a single-row score can be
        // compared with the index's own.
        const std::vector<float> scaled = index.scaled_query(q.data());
        // k runs from one hit to n + 5, more than there are rows.
        for (size_t k : {size_t{1}, size_t{10}, size_t{25}, n + 5}) {
            const auto want = index.search(q.data(), k);
            // search_rows fetches row r through the callback instead of from the index, yet must
            // give the same hits.
            const auto got = index.search_rows(q.data(), n, [&](size_t r) { return rows.data() + r * d; }, k);
            ASSERT_EQ(got.size(), want.size()) << d << " " << k;
            for (size_t h = 0; h < got.size(); ++h) {
                EXPECT_EQ(got[h].position, want[h].position) << d << " " << k << " " << h;
                // memcmp requires equal bits, so even a zero score's sign and a NaN's encoding
                // must agree.
                EXPECT_EQ(std::memcmp(&got[h].score, &want[h].score, sizeof(float)), 0) << d << " " << k << " " << h;
                const float one = index.score(scaled.data(), rows.data() + got[h].position * d);
                EXPECT_EQ(std::memcmp(&one, &want[h].score, sizeof(float)), 0) << d << " " << k << " " << h;
            }
        }
    }
}

// Hits at or above the threshold are kept, and equal scores keep offer order. b scores 1.0 and
// leads, then a, c and the three-wide d follow at 0.0 in the order offered, while e at -1.0 is
// dropped.
TEST(ScanRanker, KeepsTheThresholdAndStoreOrder) {
    const double q[] = {1, 0};
    flat_store::ScanRanker r(q, 2, 0.0);
    const double a[] = {0, 1}, b[] = {1, 0}, c[] = {0, 3}, d[] = {1, 0, 0}, e[] = {-1, 0};
    r.offer(a, 2, 10);  // 0.0: at the threshold, kept
    r.offer(b, 2, 11);
    r.offer(c, 2, 12);
    r.offer(d, 3, 13);  // another width: cosine 0.0
    r.offer(e, 2, 14);  // below
    // take(10) asks for more than the four kept hits and returns just those four.
    auto hits = r.take(10);
    std::vector<size_t> tags;
    for (auto& h : hits) tags.push_back(h.tag);
    EXPECT_EQ(tags, (std::vector<size_t>{11, 10, 12, 13}));
}

// A pool large enough to be scored on several threads gives the hits, scores
// and order that scoring one candidate at a time gives.
TEST(ScanRanker, ALargePoolScoresAsOneCandidateAtATime) {
    // 6000 candidates of width 384, so one offer call has enough to score on several threads.
    const size_t width = 384, count = 6000;
    std::vector<double> data(width * count), q(width);
    // An xorshift step from a fixed seed: x % 2001 / 1000 - 1 gives values from -1.0 to 1.0 in
    // steps of 0.001, the same on every platform.
    uint64_t x = 88172645463325252ull;
    auto next = [&] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return static_cast<double>(x % 2001) / 1000.0 - 1.0;
    };
    for (double& v : data) v = next();
    for (double& v : q) v = next();
    std::vector<flat_store::Candidate> cands(count);
    for (size_t i = 0; i < count; ++i) {
        const double* row = data.data() + i * width;
        // Each Candidate carries its row, width, precomputed norm and the tag reported in its hit,
        // here the row index.
        cands[i] = {row, width, flat_store::vector_norm(row, width), i};
    }
    flat_store::ScanRanker all(q.data(), width, 0.0), one(q.data(), width, 0.0);
    // The same pool is offered as one batch and as 6000 single offers, and both must rank
    // identically.
    all.offer(cands.data(), count);
    for (const auto& c : cands) one.offer(&c, 1);
    auto a = all.take(count), b = one.take(count);
    ASSERT_EQ(a.size(), b.size());
    // Requiring more than count / 4 hits keeps the comparison from passing on a nearly empty
    // result.
    ASSERT_GT(a.size(), count / 4);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].tag, b[i].tag);
        // Scores are compared bit for bit, so the threaded path must compute each cosine exactly
        // as a lone offer does.
        EXPECT_EQ(std::memcmp(&a[i].score, &b[i].score, sizeof(double)), 0);
    }
}

// top() screens with a plain dot product and takes exact cosines only where
// the screen cannot decide: the hits, scores and order are those of scoring
// every candidate exactly. The pool has exact ties (repeated rows), rows of
// another width, zero rows and rows whose cosines lie within the screen's
// margin of each other.
struct TopCase {
    size_t top_k;
    double threshold;
};
class ScanTop : public ::testing::TestWithParam<TopCase> {};
TEST_P(ScanTop, GivesWhatScoringEveryCandidateGives) {
    const size_t width = 64, count = 3000;
    std::vector<double> data(width * count), q(width), narrow(width - 1, 0.5), zero(width, 0.0);
    // Row 0 is near the query, so the nudged copies of it lead.
    uint64_t x = 88172645463325252ull;
    auto next = [&] {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        return static_cast<double>(x % 2001) / 1000.0 - 1.0;
    };
    for (double& v : q) v = next();
    // Row 0 is the query plus noise of up to 0.3 per element.
    for (size_t j = 0; j < width; ++j) data[j] = q[j] + 0.3 * next();
    for (size_t i = 1; i < count; ++i) {
        double* row = data.data() + i * width;
        // From row 10 on, rows with i % 7 == 3 copy the row seven back, giving exact ties that the
        // tag must order.
        if (i % 7 == 3 && i > 7) {
            std::copy(row - 7 * width, row - 6 * width, row);  // a tie with an earlier row
        } else if (i % 11 == 5) {
            // One row nudged in the last digits: cosines a few units in the
            // last place apart, where the plain dot product errs.
            for (size_t j = 0; j < width; ++j) row[j] = data[j] * (1.0 + 1e-15 * next());
        } else {
            for (size_t j = 0; j < width; ++j) row[j] = next();
        }
    }
    std::vector<flat_store::Candidate> cands;
    for (size_t i = 0; i < count; ++i) {
        const double* row = data.data() + i * width;
        // Candidates 1, 98, ... (i % 97 == 1) point at a 63-wide row of 0.5s and candidates 2, 91,
        // ... (i % 89 == 2) at an all-zero row. The width test comes first, and the data rows at
        // those indices go unused.
        const double* v = i % 97 == 1 ? narrow.data() : i % 89 == 2 ? zero.data() : row;
        const size_t n = i % 97 == 1 ? narrow.size() : width;
        cands.push_back({v, n, flat_store::vector_norm(v, n), i});
    }
    const auto [top_k, threshold] = GetParam();
    flat_store::ScanRanker all(q.data(), width, threshold), screened(q.data(), width, threshold);
    all.offer(cands.data(), cands.size());
    // all.take scores every candidate exactly and serves as the reference; screened.top takes the
    // same pool, and the tags and score bits must match.
    auto want = all.take(top_k), got = screened.top(cands.data(), cands.size(), top_k);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].tag, want[i].tag) << i;
        EXPECT_EQ(std::memcmp(&got[i].score, &want[i].score, sizeof(double)), 0) << i;
    }
}
// top_k runs from 0 and 1 to 5000, more than the 3000 candidates. The thresholds run from -1.0,
// the lowest cosine, to 2.0, above any cosine, so nothing passes at 2.0.
INSTANTIATE_TEST_SUITE_P(Cases, ScanTop,
                         ::testing::Values(TopCase{0, -1.0}, TopCase{1, -1.0}, TopCase{10, 0.0}, TopCase{300, 0.0},
                                           TopCase{10, 0.999}, TopCase{10, 2.0}, TopCase{2999, -1.0},
                                           TopCase{3000, 0.1}, TopCase{5000, -1.0}));

struct SuffixCase {
    const char* path;
    const char* out;
};
class ReplaceSuffix : public ::testing::TestWithParam<SuffixCase> {};
// Only the last path component's suffix changes. Dots in directory names are ignored, a leading
// dot as in ".store" is part of the name, a trailing lone dot is replaced, and a name with no
// suffix gets ".toon" appended.
TEST_P(ReplaceSuffix, OnlyTheFileNamesSuffix) {
    EXPECT_EQ(flat_store::replace_suffix(GetParam().path, ".toon"), GetParam().out);
}
INSTANTIATE_TEST_SUITE_P(Cases, ReplaceSuffix,
                         ::testing::Values(SuffixCase{"tolvane_store.json", "tolvane_store.toon"},
                                           SuffixCase{"data/archive.old/store", "data/archive.old/store.toon"},
                                           SuffixCase{"../data/store", "../data/store.toon"},
                                           SuffixCase{"./store", "./store.toon"},
                                           SuffixCase{"/x/.store", "/x/.store.toon"},
                                           SuffixCase{"a/.b.json", "a/.b.toon"},
                                           SuffixCase{"a.b.json", "a.b.toon"}, SuffixCase{"store.", "store.toon"}));
