/*
 * Exercises the repository search routines: exact cosines (cosine_many and cosine against the
 * scalar cosine_similarity), the rough SIMD screen and its margin, slice and rank rules,
 * concept-overlap node scoring with a vector bonus, recency ageing, weighted graph hits and their
 * batched-density path through a NodeTableSource, hybrid and field hits, and MMR reselection
 * checked against a recompute-every-round version. Most checks compare doubles bit for bit via
 * same_bits, and random inputs come from fixed seeds so any failure reproduces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "tolvane/common/time.hpp"
#include "tolvane/embeddings/cosine.hpp"
#include "tolvane/repository/search_graph.hpp"
#include "tolvane/repository/search_kernels.hpp"
#include "tolvane/repository/search_methods.hpp"

using namespace tolvane::repository;

namespace {

// Compares the raw bytes, so 0.0 and -0.0 differ and the last bit must match; any two NaNs count
// as equal whatever their payload.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// Standard-normal entries drawn from the caller's engine; with fixed seeds the same vectors come
// back on every run.
std::vector<double> random_vec(std::mt19937_64& rng, size_t n) {
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v) x = g(rng);
    return v;
}

}  // namespace

// ---------------------------------------------------------------- cosines
TEST(CosineMany, EqualsTheScalarCosineBitForBit) {
    std::mt19937_64 rng(7);
    for (size_t width : {1u, 3u, 17u, 128u, 129u, 384u}) {
        auto q = random_vec(rng, width);
        std::vector<std::vector<double>> rows;
        for (int i = 0; i < 37; ++i) {
            // Mostly the query's width, some other widths, empty and zero vectors.
            size_t w = i % 9 == 4 ? width + 1 : (i % 11 == 3 ? 0 : width);
            auto v = random_vec(rng, w);
            if (i % 13 == 5) std::fill(v.begin(), v.end(), 0.0);
            if (i % 17 == 6) v = q;
            rows.push_back(v);
        }
        // One more empty row so the batch always ends with an empty vector.
        rows.push_back({});
        std::vector<VecRef> refs;
        for (auto& r : rows) refs.push_back(make_vec(r.data(), r.size()));
        std::vector<double> out(refs.size());
        // One batched call for all rows; each result must equal both the scalar reference and the
        // single-row cosine bit for bit.
        cosine_many(make_vec(q.data(), q.size()), refs.data(), refs.size(), out.data());
        for (size_t i = 0; i < rows.size(); ++i) {
            double want = tolvane::embeddings::cosine_similarity(q.data(), q.size(), rows[i].data(), rows[i].size());
            EXPECT_TRUE(same_bits(out[i], want)) << "width " << width << " row " << i << ": " << out[i] << " vs " << want;
            EXPECT_TRUE(same_bits(cosine(make_vec(q.data(), q.size()), refs[i]), want));
        }
    }
}

struct CosineCase {
    std::vector<double> a, b;
    double want;
};
class CosineEdges : public ::testing::TestWithParam<CosineCase> {};
TEST_P(CosineEdges, MatchesTheSystemCosine) {
    const auto& c = GetParam();
    VecRef q = make_vec(c.a.data(), c.a.size());
    VecRef v = make_vec(c.b.data(), c.b.size());
    // Starts at -7.0 so a case where cosine_many leaves its output unwritten cannot pass.
    double out = -7.0;
    cosine_many(q, &v, 1, &out);
    EXPECT_TRUE(same_bits(out, c.want)) << out;
}
// Empty and width-mismatched pairs and a zero vector give 0.0; {3,4}·{4,3} = 24/25 = 0.96; ten
// 0.1s give 1.0000000000000002, pinning the rounding; {1e16, 1, -1e16}·{1,1,1} only gives
// 1/(sqrt(2e32+1)·sqrt(3)) ≈ 4.08e-17 if the lone 1 survives beside the two 1e16 terms, which
// plain left-to-right double addition would drop; a NaN input yields NaN.
INSTANTIATE_TEST_SUITE_P(
    Cases, CosineEdges,
    ::testing::Values(CosineCase{{}, {}, 0.0}, CosineCase{{1.0}, {}, 0.0}, CosineCase{{1.0, 0.0}, {1.0, 0.0, 0.0}, 0.0},
                      CosineCase{{0.0, 0.0}, {1.0, 2.0}, 0.0}, CosineCase{{3.0, 4.0}, {4.0, 3.0}, 0.96},
                      CosineCase{{1.0, 0.0}, {-1.0, 0.0}, -1.0},
                      CosineCase{std::vector<double>(10, 0.1), std::vector<double>(10, 0.1), 1.0000000000000002},
                      CosineCase{{1e16, 1.0, -1e16}, {1.0, 1.0, 1.0}, 4.0824829046386305e-17},
                      CosineCase{{1.0, 0.0, 0.0, 0.0}, {1.0, 1.0, 1.0, 1.0}, 0.5},
                      CosineCase{{NAN, 1.0}, {1.0, 1.0}, NAN}));

// The screen stays within its margin of the exact cosine (or says it cannot),
// on every instruction set, for random, scaled, cancelling and degenerate rows.
TEST(CosineScreen, WithinItsMarginOfTheExactCosine) {
    using tolvane::embeddings::Simd;
    std::mt19937_64 rng(11);
    for (size_t width : {1u, 3u, 15u, 16u, 17u, 384u, 1536u}) {
        auto q = random_vec(rng, width);
        std::vector<std::vector<double>> rows;
        for (int i = 0; i < 40; ++i) {
            auto v = random_vec(rng, i % 9 == 4 ? width + 1 : width);
            // Rows cycle through scales of 1e-160 (whose squares fall below the normal double
            // range), 1e150, 1e-3 and 1.
            const double scale = i % 5 == 0 ? 1e-160 : i % 5 == 1 ? 1e150 : i % 5 == 2 ? 1e-3 : 1.0;
            for (double& x : v) x *= scale;
            if (i % 7 == 3) {  // large terms that cancel
                for (size_t k = 0; k < v.size(); ++k) v[k] = (k % 2 ? -1e8 : 1e8) + v[k];
            }
            if (i % 13 == 5) std::fill(v.begin(), v.end(), 0.0);
            if (i % 17 == 6) v = q;
            rows.push_back(v);
        }
        rows.push_back({});
        // A row of infinities joins the empty row; results that come out NaN are not held to the
        // margin.
        rows.push_back(std::vector<double>(width, std::numeric_limits<double>::infinity()));
        std::vector<VecRef> refs;
        for (auto& r : rows) refs.push_back(make_vec(r.data(), r.size()));
        const VecRef qv = make_vec(q.data(), q.size());
        // Every instruction set the machine supports is tried; unsupported ones are skipped rather
        // than failed.
        for (Simd simd : {Simd::Scalar, Simd::Avx2, Simd::Avx512}) {
            if (!tolvane::embeddings::simd_supported(simd)) continue;
            std::vector<double> rough(refs.size());
            tolvane::embeddings::cosine_many_rough(qv, refs.data(), refs.size(), rough.data(), simd);
            for (size_t i = 0; i < refs.size(); ++i) {
                const double exact = cosine(qv, refs[i]);
                // Where the exact cosine is 0 because the widths differ or the row's norm is zero,
                // the screen must give exactly +0.0; any other non-NaN screen value must lie
                // within cosine_margin(width) of the exact one.
                if (exact == 0.0 && (refs[i].size != qv.size || refs[i].norm == 0.0)) {
                    EXPECT_TRUE(same_bits(rough[i], 0.0)) << width << " row " << i;
                } else if (!std::isnan(rough[i])) {
                    EXPECT_LE(std::fabs(rough[i] - exact), tolvane::embeddings::cosine_margin(width))
                        << width << " row " << i << ": " << rough[i] << " vs " << exact;
                }
            }
        }
    }
}

// A batch large enough to be shared among threads gives each row the very
// value the row screened alone gets.
TEST(CosineScreen, LargeBatchGivesEachRowsOwnValue) {
    std::mt19937_64 rng(12);
    const size_t width = 384;
    auto q = random_vec(rng, width);
    std::vector<std::vector<double>> rows;
    // Every 97th row (i % 97 == 5) is empty, so empty rows also land inside the shared batch.
    for (int i = 0; i < 3000; ++i) rows.push_back(i % 97 == 5 ? std::vector<double>{} : random_vec(rng, width));
    std::vector<VecRef> refs;
    for (auto& r : rows) refs.push_back(make_vec(r.data(), r.size()));
    const VecRef qv = make_vec(q.data(), q.size());
    std::vector<double> batch(refs.size());
    // No instruction set is named, so the batch and the single-row calls below use the same
    // default choice.
    tolvane::embeddings::cosine_many_rough(qv, refs.data(), refs.size(), batch.data());
    for (size_t i = 0; i < refs.size(); ++i) {
        double alone = 0.0;
        tolvane::embeddings::cosine_many_rough(qv, &refs[i], 1, &alone);
        // ASSERT stops at the first differing row instead of reporting up to 3000.
        ASSERT_TRUE(same_bits(batch[i], alone)) << "row " << i;
    }
}

// ---------------------------------------------------------------- ranking
struct SliceCase {
    size_t n;
    int64_t limit;
    size_t want;
};
class Slice : public ::testing::TestWithParam<SliceCase> {};
TEST_P(Slice, FollowsListSliceRules) { EXPECT_EQ(slice_length(GetParam().n, GetParam().limit), GetParam().want); }
// slice_length(n, limit) is the length of a [:limit] slice of n items: 5 with 9 gives 5, with -1
// gives 4 (one dropped from the end), with -9 gives 0, and the int64 extremes must not overflow.
INSTANTIATE_TEST_SUITE_P(Cases, Slice,
                         ::testing::Values(SliceCase{5, 3, 3}, SliceCase{5, 9, 5}, SliceCase{5, 0, 0}, SliceCase{5, -1, 4},
                                           SliceCase{5, -5, 0}, SliceCase{5, -9, 0}, SliceCase{0, -1, 0},
                                           SliceCase{5, std::numeric_limits<int64_t>::min(), 0},
                                           SliceCase{5, std::numeric_limits<int64_t>::max(), 5}));

TEST(RankHits, StableDescendingThenCut) {
    std::vector<Ranked> hits = {{0.5, 0}, {0.9, 1}, {0.5, 2}, {0.9, 3}, {0.1, 4}};
    // Sorted by descending score with ties kept in input order (1 before 3, 0 before 2), then
    // limit -1 drops the last hit, index 4 at 0.1.
    rank_hits(hits, -1);
    std::vector<uint32_t> order;
    for (auto& h : hits) order.push_back(h.index);
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 0, 2}));
}

// ---------------------------------------------------------------- graph scoring
TEST(ScoreNodes, CountsEachSharedConceptOnceAndAddsTheVectorBonus) {
    // Node 0: concept 1 as tag and entity, 2 as key point. Node 1: concept 3
    // only. Node 2: nothing shared, vector at cosine exactly 0.5. Node 3: just
    // below 0.5. Node 4: concept 1 but not allowed.
    std::vector<uint32_t> tags0 = {1}, ents0 = {1, 9}, kps0 = {2};
    std::vector<uint32_t> tags1 = {3};
    std::vector<uint32_t> tags4 = {1};
    // Three spans per node (tags, entities, key points), matching the 3 passed to score_nodes, so
    // node n's spans start at index 3n.
    std::vector<ConceptSpan> spans = {
        {tags0.data(), 1}, {ents0.data(), 2}, {kps0.data(), 1},  //
        {tags1.data(), 1}, {}, {},                                //
        {}, {}, {},                                               //
        {}, {}, {},                                               //
        {tags4.data(), 1}, {}, {},
    };
    std::vector<double> q = {1, 0, 0, 0}, half = {1, 1, 1, 1}, under = {1, 1, 1, 1.0001}, none;
    std::vector<VecRef> vecs = {make_vec(none.data(), 0), make_vec(none.data(), 0), make_vec(half.data(), 4),
                                make_vec(under.data(), 4), make_vec(half.data(), 4)};
    std::vector<uint8_t> allowed = {1, 1, 1, 1, 0};
    std::vector<NodeScore> out;
    // Terms {1, 2, 7}: node 0 scores 2 because concept 1 counts once though it is both tag and
    // entity; node 1 shares none; node 2 earns 1 from the vector bonus at cosine 1/(1·2) = 0.5
    // exactly while node 3 falls just short; node 4 is masked out. Only nonzero scores come back,
    // in node order.
    score_nodes({1, 2, 7}, make_vec(q.data(), 4), spans.data(), 3, vecs.data(), vecs.size(), allowed.data(), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].node, 0u);
    EXPECT_EQ(out[0].score, 2);
    EXPECT_EQ(out[1].node, 2u);
    EXPECT_EQ(out[1].score, 1);

    // Without a query vector nothing earns the bonus; without a mask node 4 counts.
    out.clear();
    // Terms {1, 3} with an empty query vector and a null mask: nodes 0, 1 and 4 each score 1, and
    // node 2 no longer gets a bonus.
    score_nodes({1, 3}, VecRef{}, spans.data(), 3, vecs.data(), vecs.size(), nullptr, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].score, 1);
    EXPECT_EQ(out[1].node, 1u);
    EXPECT_EQ(out[2].node, 4u);
}

TEST(FloorDays, RoundsDown) {
    EXPECT_EQ(floor_days(-1), -1);
    // Microseconds to whole days rounding toward minus infinity: exactly -1 day stays -1, one
    // microsecond more becomes -2, and one microsecond short of a day is still 0.
    EXPECT_EQ(floor_days(-86'400'000'000LL), -1);
    EXPECT_EQ(floor_days(-86'400'000'001LL), -2);
    EXPECT_EQ(floor_days(86'399'999'999LL), 0);
}

namespace {

constexpr int64_t kDay = 86'400'000'000LL;
constexpr int64_t kHour = 3'600'000'000LL;

// The time `age_us` before `now`, without an offset or at +05:30.
tolvane::IsoDateTime before(const Now& now, int64_t age_us, bool with_offset) {
    // Five and a half hours in microseconds.
    const int64_t offset = with_offset ? 5 * kHour + 30 * 60'000'000LL : 0;
    // An offset time is measured from UTC shifted by the offset, a naive time from the local wall
    // clock; the age is then subtracted from that wall value.
    int64_t wall = (with_offset ? now.utc_us + offset : now.local_wall_us) - age_us;
    tolvane::IsoDateTime t;
    int64_t days = wall / kDay, rest = wall % kDay;
    // Civil date of a day count (days since 0001-01-01): walk years, then months.
    int y = 1;
    while (true) {
        const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        const int len = leap ? 366 : 365;
        if (days < len) break;
        days -= len;
        ++y;
    }
    int m = 1;
    while (true) {
        // Month length is found by probing valid_date with 31, then 30, then 29, falling back to
        // 28.
        const int dim = tolvane::valid_date(y, m, 31) ? 31 : tolvane::valid_date(y, m, 30) ? 30
                        : tolvane::valid_date(y, m, 29) ? 29 : 28;
        if (days < dim) break;
        days -= dim;
        ++m;
    }
    // days is 0-based within the month, so the day field adds 1.
    t.year = y, t.month = m, t.day = static_cast<int>(days) + 1;
    t.hour = static_cast<int>(rest / kHour);
    t.minute = static_cast<int>(rest % kHour / 60'000'000LL);
    t.second = static_cast<int>(rest % 60'000'000LL / 1'000'000LL);
    t.microsecond = static_cast<int>(rest % 1'000'000LL);
    t.has_offset = with_offset;
    t.offset_us = offset;
    return t;
}

}  // namespace

struct RecencyCase {
    int64_t age_us;  // now minus the creation time
    bool with_offset;
    double want;
};
class Recency : public ::testing::TestWithParam<RecencyCase> {};
TEST_P(Recency, AgesInWholeDays) {
    const auto& c = GetParam();
    // The two clock readings are two hours apart, so naive times and offset times are aged against
    // different references; before() builds each so that its age still comes out as age_us.
    const Now now{tolvane::wall_clock_us(tolvane::IsoDateTime{2025, 6, 1, 12, 0, 0, 0}),
                  tolvane::wall_clock_us(tolvane::IsoDateTime{2025, 6, 1, 10, 0, 0, 0})};
    const Moment m = before(now, c.age_us, c.with_offset);
    EXPECT_TRUE(same_bits(recency_factor(m, now), c.want)) << recency_factor(m, now);
}
// The factor is 1 - whole days/365: 328 days plus 5 µs gives 1 - 328/365 ≈ 0.101, 329 days would
// give ≈ 0.099 and becomes 0.1, one hour in the future floors to -1 day and gives 1 + 1/365, and
// 10 days minus 1 µs counts as 9.
INSTANTIATE_TEST_SUITE_P(Cases, Recency,
                         ::testing::Values(RecencyCase{328 * kDay + 5, false, 1.0 - 328 / 365.0},
                                           RecencyCase{329 * kDay, false, 0.1}, RecencyCase{-kHour, false, 1.0 + 1 / 365.0},
                                           RecencyCase{328 * kDay, true, 1.0 - 328 / 365.0}, RecencyCase{0, true, 1.0},
                                           RecencyCase{10 * kDay - 1, true, 1.0 - 9 / 365.0}));

// A missing creation time leaves the factor at 1.0 even against a zero Now.
TEST(Recency, UnknownTimeKeepsOne) { EXPECT_EQ(recency_factor(std::nullopt, Now{}), 1.0); }

TEST(GraphHits, WeighsCapsThresholdsAndRanks) {
    const int64_t t0 = tolvane::wall_clock_us(tolvane::IsoDateTime{2025, 1, 1, 0, 0, 0, 0});
    const Now now{t0, t0};
    GraphScoreWeights w{0.5, 0.3, 0.2};
    std::vector<GraphHitInput> in = {
        {0, 1, 1.7, std::nullopt},  // density capped at 1.0
        {1, 2, 0.0, std::nullopt},
        {2, 1, 1.7, std::nullopt},  // ties node 0
        {3, 1, 0.0, before(now, 400 * kDay, false)},
    };
    // Two query terms, so the concept part is score/2. Node 0: 0.5·0.5 + 0.3·min(1.7, 1.0) +
    // 0.2·1.0 = 0.75, and node 2 ties it and stays after it; node 1: 0.5·1 + 0.3·0 + 0.2 = 0.7;
    // node 3 is 400 days old, so recency 0.1 gives 0.25 + 0.02 = 0.27.
    auto hits = graph_hits(in, 2, w, 0.0, 10, now);
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0].node, 0u);
    EXPECT_EQ(hits[1].node, 2u);
    EXPECT_EQ(hits[0].density, 1.0);
    EXPECT_EQ(hits[0].similarity, 0.5 * 0.5 + 0.3 * 1.0 + 0.2 * 1.0);
    EXPECT_EQ(hits[2].node, 1u);
    EXPECT_EQ(hits[3].recency, 0.1);
    // The threshold is inclusive; a negative limit drops from the end.
    const double at = hits[2].similarity;
    // A threshold equal to node 1's 0.7 keeps nodes 0, 2 and 1, because equality passes, and then
    // limit -1 drops node 1.
    auto kept = graph_hits(in, 2, w, at, -1, now);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].node, 2u);
    // With no terms the concept divisor is 1: a vector match alone scores 1.0.
    auto alone = graph_hits({{0, 1, 0.0, std::nullopt}}, 0, GraphScoreWeights{1.0, 0.0, 0.0}, 0.0, 5, now);
    EXPECT_EQ(alone[0].similarity, 1.0);
}

// A node source over fixed scores and densities that notes which rows it is
// asked for; batch 0 keeps every density at hand.
class FixedNodes final : public NodeTableSource {
public:
    FixedNodes(std::vector<double> density, size_t batch) : density_(std::move(density)), batch_(batch) {}
    void score(const VecRef&, std::vector<NodeScore>&) override {}
    Moment created(uint32_t) override { return std::nullopt; }
    // Records every node it is asked for, then fills out[k] from the fixed table, so a test can
    // see which densities rank_scored pulled.
    void densities(const std::vector<uint32_t>& nodes, double* out) override {
        for (size_t k = 0; k < nodes.size(); ++k) {
            asked.push_back(nodes[k]);
            out[k] = density_[nodes[k]];
        }
    }
    size_t density_batch() const override { return batch_; }
    std::vector<uint32_t> asked;

private:
    std::vector<double> density_;
    size_t batch_;
};

struct RankCase {
    int64_t limit;
    size_t batch;
    double threshold;
};
class RankScored : public ::testing::TestWithParam<RankCase> {};
TEST_P(RankScored, ComputedDensitiesGiveTheHitsOfKeptOnes) {
    const auto& c = GetParam();
    // Ten scored nodes of twelve, densities spread around the 1.0 cap.
    const std::vector<double> density = {0.2, 1.4, 0.0, 0.9, 0.5, 1.0, 0.05, 0.7, 2.0, 0.3, 0.6, 0.8};
    const std::vector<NodeScore> scored = {{0, 1}, {1, 1}, {2, 3}, {3, 2}, {5, 1},
                                           {6, 2}, {7, 1}, {8, 1}, {9, 3}, {11, 2}};
    const GraphScoreWeights w{0.5, 0.3, 0.2};
    const Now now{};
    std::vector<GraphHitInput> all;
    for (const NodeScore& s : scored) all.push_back({s.node, s.score, density[s.node], std::nullopt});
    // Reference result: graph_hits over every scored node with its density known up front, for
    // three query terms.
    const auto want = graph_hits(all, 3, w, c.threshold, c.limit, now);

    FixedNodes kept(density, 0), computed(density, c.batch);
    for (FixedNodes* source : {&kept, &computed}) {
        // rank_scored must give the same nodes, similarities and densities whether the source
        // hands over every density (batch 0) or is asked in batches of c.batch.
        const auto got = rank_scored(*source, scored, 3, w, c.threshold, c.limit, now);
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(got[k].node, want[k].node);
            EXPECT_TRUE(same_bits(got[k].similarity, want[k].similarity));
            EXPECT_EQ(got[k].density, want[k].density);
        }
        std::vector<uint32_t> once = source->asked;
        std::sort(once.begin(), once.end());
        // No node's density may be requested twice.
        EXPECT_EQ(std::unique(once.begin(), once.end()), once.end()) << "a row asked for twice";
    }
    // With batch 0 every scored node is asked for exactly once.
    EXPECT_EQ(kept.asked.size(), scored.size());
    // A small limit leaves the rows that cannot reach it uncomputed.
    if (c.limit > 0 && c.limit <= 2) {
        EXPECT_LT(computed.asked.size(), scored.size());
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, RankScored,
                         ::testing::Values(RankCase{1, 1, 0.0}, RankCase{2, 1, 0.0}, RankCase{2, 4, 0.0},
                                           RankCase{5, 3, 0.5}, RankCase{10, 1, 0.0}, RankCase{0, 1, 0.0},
                                           RankCase{-2, 2, 0.0}, RankCase{3, 1, 0.9}));

// ---------------------------------------------------------------- hybrid
TEST(HybridHits, MaxPoolsAndReportsBothCosines) {
    std::vector<double> q = {1, 0}, a = {1, 1}, b = {0, 1}, c = {1, 0}, empty;
    VecRef qv = make_vec(q.data(), 2);
    // record 0: summary a, identifier c (identifier wins); record 1: summary c,
    // identifier c (equal: the summary's value); record 2: neither vector.
    std::vector<VecRef> sum = {make_vec(a.data(), 2), make_vec(c.data(), 2), VecRef{}};
    std::vector<VecRef> ide = {make_vec(c.data(), 2), make_vec(c.data(), 2), VecRef{}};
    // Each record scores the larger of its two cosines: record 0 has 1/√2 ≈ 0.707 on the summary
    // and 1 on the identifier, so it scores 1.0 while sim_summary still reports 0.707; record 2
    // has neither vector and scores 0.
    auto hits = hybrid_hits(qv, sum.data(), ide.data(), 3, 0.0, 10);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].index, 0u);
    EXPECT_EQ(hits[0].score, 1.0);
    EXPECT_EQ(hits[0].sim_summary, tolvane::embeddings::cosine_similarity(q.data(), 2, a.data(), 2));
    EXPECT_EQ(hits[1].index, 1u);
    EXPECT_EQ(hits[2].score, 0.0);
    // Threshold 0.3 drops record 2, and limit -2 keeps only the first of three.
    EXPECT_EQ(hybrid_hits(qv, sum.data(), ide.data(), 3, 0.3, 10).size(), 2u);
    EXPECT_EQ(hybrid_hits(qv, sum.data(), ide.data(), 3, 0.0, -2).size(), 1u);
    (void)b;
    (void)empty;
}

// ---------------------------------------------------------------- tags and entities
TEST(FieldHits, CountsRepeatedTermsAndNeverScoresZeroMatches) {
    // terms "x y x" = ids 1 2 1; record 0 holds x only; record 1 holds y twice
    // (two items); record 2 nothing; record 3 x and y.
    std::vector<uint32_t> tokens = {1, 2, 2, 5, 1, 2};
    std::vector<size_t> offsets = {0, 1, 3, 4, 6};
    // offsets split tokens per record: 0 = {1}, 1 = {2, 2}, 2 = {5}, 3 = {1, 2}. Record 3 matches
    // all three terms (1.0), record 0 matches both 1s (2/3), record 1 matches the one 2 though it
    // holds it twice (1/3), and record 2 is left out even under threshold -1.
    auto hits = field_hits({1, 2, 1}, tokens, offsets, -1.0, 10);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].index, 3u);
    EXPECT_EQ(hits[0].score, 1.0);
    EXPECT_EQ(hits[1].index, 0u);
    EXPECT_EQ(hits[1].score, 2.0 / 3.0);
    EXPECT_EQ(hits[2].score, 1.0 / 3.0);
    // No query terms gives no hits; threshold 0.5 keeps only the first two.
    EXPECT_TRUE(field_hits({}, tokens, offsets, 0.0, 10).empty());
    EXPECT_EQ(field_hits({1, 2, 1}, tokens, offsets, 0.5, 10).size(), 2u);
}

// ---------------------------------------------------------------- diversity
namespace {

// The reselection as first written: every round recomputes every remaining
// candidate's redundancy against every pick.
std::vector<size_t> mmr_reference(const std::vector<double>& rel, double d, int64_t limit,
                                  const std::vector<VecRef>& vecs, const std::vector<std::vector<uint32_t>>& concepts) {
    auto pair = [&](size_t l, size_t r) {
        // A pair's redundancy is their cosine when both have vectors, otherwise the Jaccard ratio
        // of their concept sets.
        return (vecs[l].size && vecs[r].size) ? cosine(vecs[l], vecs[r]) : jaccard(concepts[l], concepts[r]);
    };
    std::vector<size_t> remaining, selected;
    for (size_t i = 0; i < rel.size(); ++i) remaining.push_back(i);
    const double lam = 1.0 - d;
    // A zero or negative limit selects nothing, because selected.size() is never below it.
    while (!remaining.empty() && static_cast<int64_t>(selected.size()) < limit) {
        size_t best = 0;
        bool have = false;
        double best_score = 0;
        for (size_t k = 0; k < remaining.size(); ++k) {
            double red = 0.0;
            for (size_t s = 0; s < selected.size(); ++s) {
                double r = pair(remaining[k], selected[s]);
                // Redundancy is the largest similarity to any pick so far; with no picks it stays
                // 0.
                if (s == 0 || r > red) red = r;
            }
            double score = lam * rel[remaining[k]] - (1.0 - lam) * red;
            // Strict > keeps the earliest remaining candidate on ties, and mmr_select must break
            // ties the same way.
            if (!have || score > best_score) {
                have = true;
                best = k;
                best_score = score;
            }
        }
        selected.push_back(remaining[best]);
        remaining.erase(remaining.begin() + best);
    }
    return selected;
}

}  // namespace

TEST(Mmr, WorkedExamplePicksTheOrthogonalHitSecond) {
    std::vector<double> v1 = {1, 0}, v3 = {0, 1};
    std::vector<VecRef> vecs = {make_vec(v1.data(), 2), make_vec(v1.data(), 2), make_vec(v3.data(), 2)};
    VectorConceptRedundancy src(vecs, {{}, {}, {}});
    // Relevances 1.0, 0.944, 0.556. With d = 0.5 the first pick is 0; then candidate 1 scores
    // 0.5·0.944 - 0.5·1 ≈ -0.028 against its identical vector while candidate 2 scores 0.5·0.556 -
    // 0 ≈ 0.278, so 2 comes second. With d = 0 picks follow relevance and limit 5 stops at three.
    std::vector<double> rel = {0.9 / 0.9, 0.85 / 0.9, 0.5 / 0.9};
    EXPECT_EQ(mmr_select(rel, 0.5, 2, src), (std::vector<size_t>{0, 2}));
    EXPECT_EQ(mmr_select(rel, 0.0, 5, src), (std::vector<size_t>{0, 1, 2}));
    EXPECT_TRUE(mmr_select(rel, 0.5, 0, src).empty());
    EXPECT_TRUE(mmr_select({}, 0.5, 3, src).empty());
}

TEST(Mmr, FullDiversityTakesThePoolsFirstHitFirst) {
    std::vector<double> v = {1, 0};
    std::vector<VecRef> vecs = {make_vec(v.data(), 2), make_vec(v.data(), 2)};
    VectorConceptRedundancy src(vecs, {{}, {}});
    // At d = 1 relevance weighs nothing and both candidates score 0 in the first round, so the tie
    // goes to index 0 despite its lower relevance.
    EXPECT_EQ(mmr_select({0.2, 1.0}, 1.0, 1, src), (std::vector<size_t>{0}));
}

TEST(Mmr, IncrementalEqualsRecomputingEveryRound) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-0.2, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        size_t n = 1 + rng() % 30;
        std::vector<std::vector<double>> store;
        std::vector<VecRef> vecs;
        std::vector<std::vector<uint32_t>> concepts;
        std::vector<double> rel;
        store.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            // Widths 0, 3 and 4 mix in pairs without vectors, which fall back to Jaccard, and
            // pairs whose widths differ.
            size_t w = (rng() % 4 == 0) ? 0 : (rng() % 7 == 0 ? 3 : 4);
            store.push_back(random_vec(rng, w));
            vecs.push_back(make_vec(store.back().data(), w));
            std::vector<uint32_t> cs;
            for (uint32_t id = 0; id < 6; ++id)
                if (rng() % 3 == 0) cs.push_back(id);
            concepts.push_back(cs);
            // Coarse scores make ties common.
            rel.push_back(std::round(u(rng) * 4) / 4);
        }
        // Diversity is drawn from -0.5 to 1.5 in quarter steps and clamped before both runs;
        // limits range from -1 to 10.
        double d = std::round(std::uniform_real_distribution<double>(-0.5, 1.5)(rng) * 4) / 4;
        int64_t limit = static_cast<int64_t>(rng() % 12) - 1;
        VectorConceptRedundancy src(vecs, concepts);
        d = clamp_diversity(d);
        EXPECT_EQ(mmr_select(rel, d, limit, src), mmr_reference(rel, d, limit, vecs, concepts)) << "trial " << trial;
    }
}

TEST(Mmr, ClampsDiversity) {
    EXPECT_EQ(clamp_diversity(2.5), 1.0);
    EXPECT_EQ(clamp_diversity(-0.3), 0.0);
    // NaN clamps to 1.0, full diversity.
    EXPECT_EQ(clamp_diversity(NAN), 1.0);
    EXPECT_EQ(clamp_diversity(0.3), 0.3);
}

TEST(Jaccard, RatiosOfSortedSets) {
    // Intersection over union: {1,2,3} and {2,4} share one of four ids, giving 0.25; two empty
    // sets give 0 rather than a division by zero.
    EXPECT_EQ(jaccard({}, {}), 0.0);
    EXPECT_EQ(jaccard({1, 2}, {1, 2}), 1.0);
    EXPECT_EQ(jaccard({1, 2, 3}, {2, 4}), 0.25);
    EXPECT_EQ(jaccard({1}, {}), 0.0);
}
