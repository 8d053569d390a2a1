/*
 * Checks the graph code's fast paths against the plain computations they must reproduce. SIMD
 * cosines are compared with embeddings::cosine_similarity bit for bit, and the float32 pair screen
 * with exact cosines at a cut. The BatchLinker's pair updates are checked against a nested loop
 * over all pairs, RowDensity rows against a full batch build, and the density, centrality and
 * round4 measures against fixed values. SIMD tests repeat over every level the machine runs, and
 * nodes come from features(), which fills the squared norm with a compensated sum and the norm
 * with its square root.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <tuple>

#include "tolvane/embeddings/cosine.hpp"
#include "tolvane/graph/edge_store.hpp"
#include "tolvane/graph/features.hpp"
#include "tolvane/graph/linker.hpp"
#include "tolvane/graph/row_density.hpp"
#include "tolvane/graph/measures.hpp"
#include "tolvane/graph/similarity.hpp"

using namespace tolvane::graph;

namespace {

// Collects the SIMD levels that simd_supported accepts, so each test checks every kernel this
// machine can run and skips the rest.
std::vector<Simd> runnable() {
    std::vector<Simd> out;
    for (Simd s : {Simd::Scalar, Simd::Avx2, Simd::Avx512}) {
        if (simd_supported(s)) out.push_back(s);
    }
    return out;
}

// Bitwise equality tells 0.0 from -0.0 where == would not, and a NaN matches only a NaN with the
// same encoding.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Builds a node from three concept lists (tags, entities, key points) and a list vector, with its
// squared norm and norm filled in.
NodeFeatures features(std::vector<ConceptId> tags, std::vector<ConceptId> ents, std::vector<ConceptId> kps,
                      std::vector<double> v) {
    NodeFeatures f;
    f.concepts[kTags] = std::move(tags);
    f.concepts[kEntities] = std::move(ents);
    f.concepts[kKeyPoints] = std::move(kps);
    f.vector_kind = VectorKind::List;
    f.vector = std::move(v);
    f.sq_norm = tolvane::embeddings::compensated_sq_norm(f.vector.data(), f.vector.size());
    f.norm = std::sqrt(f.sq_norm);
    return f;
}

}  // namespace

// {1,3,5,9} and {2,3,9,10} share 3 and 9. count_in_union counts query ids found in any of the
// node's lists: those hold 1, 2, 7 and 9, so 2, 7 and 9 match and 8 does not.
TEST(GraphFeatures, SharedCountAndUnion) {
    std::vector<ConceptId> a{1, 3, 5, 9}, b{2, 3, 9, 10};
    EXPECT_EQ(shared_count(a, b), 2u);
    EXPECT_EQ(shared_count(a, {}), 0u);
    NodeFeatures f = features({1, 2}, {2, 7}, {9}, {});
    ConceptId q[] = {2, 7, 8, 9};
    EXPECT_EQ(count_in_union(f, q, 4), 3u);  // 2 counts once
}

TEST(GraphSimilarity, ManyCosinesEqualCosineSimilarityBitForBit) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> g(0.0, 1.0);
    const double inf = std::numeric_limits<double>::infinity();
    for (size_t d : {1u, 3u, 17u, 384u}) {
        std::vector<std::vector<double>> vs(23, std::vector<double>(d));
        for (auto& v : vs)
            for (double& x : v) x = g(rng) * std::pow(10.0, static_cast<int>(rng() % 9) - 4);
        // Besides 23 vectors with magnitudes from 1e-4 to 1e4, some rows stress the arithmetic.
        // They hold all zeros, a NaN, an infinity, a 1e200 entry whose square overflows, a 1e-200
        // entry whose square underflows, and a row of 1e-160s whose squares fall below the normal
        // range.
        vs[3].assign(d, 0.0);
        vs[4][0] = std::nan("");
        vs[5][0] = inf;
        vs[6][0] = 1e200;
        vs[7][0] = 1e-200;
        vs[8].assign(d, 1e-160);
        std::vector<const double*> ptrs;
        std::vector<double> norms;
        for (auto& v : vs) {
            ptrs.push_back(v.data());
            norms.push_back(vector_norm(v.data(), d));
        }
        // For every runnable level, each vector against all 23 (itself included) must give
        // cosine_similarity's exact bits, a NaN being accepted only against a NaN.
        for (Simd s : runnable()) {
            for (size_t i = 0; i < vs.size(); ++i) {
                std::vector<double> out(vs.size());
                cosine_one_to_many(vs[i].data(), norms[i], ptrs.data(), norms.data(), ptrs.size(), d, out.data(), s);
                for (size_t j = 0; j < vs.size(); ++j) {
                    double want = tolvane::embeddings::cosine_similarity(vs[i].data(), d, vs[j].data(), d);
                    EXPECT_TRUE(same_bits(out[j], want) || (std::isnan(out[j]) && std::isnan(want)))
                        << "simd " << static_cast<int>(s) << " d " << d << " pair " << i << "," << j << ": "
                        << out[j] << " vs " << want;
                }
            }
        }
    }
}

TEST(GraphSimilarity, ScreenKeepsEveryPairAtTheCut) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> g(0.0, 1.0);
    for (size_t n : {1u, 2u, 31u, 33u, 130u}) {
        for (size_t d : {1u, 5u, 40u}) {
            std::vector<std::vector<double>> vs(n, std::vector<double>(d));
            for (auto& v : vs)
                for (double& x : v) x = g(rng);
            // Vectors 1, 4, 7, ... are their predecessor plus noise of scale 0.3, so high-cosine
            // pairs exist.
            for (size_t k = 1; k < n; k += 3) {  // near-duplicates
                for (size_t t = 0; t < d; ++t) vs[k][t] = vs[k - 1][t] + 0.3 * g(rng);
            }
            // UnitMatrix32 is filled row by row from the doubles and their norms. screen_pairs
            // runs at a cut lowered by screen_margin(d), and no pair whose exact cosine reaches
            // 0.5 may be lost to float rounding.
            UnitMatrix32 m(n, d);
            for (size_t r = 0; r < n; ++r) m.set_row(r, vs[r].data(), vector_norm(vs[r].data(), d));
            const double thr = 0.5;
            std::set<std::pair<size_t, size_t>> want;
            for (size_t a = 0; a < n; ++a)
                for (size_t b = a + 1; b < n; ++b) {
                    double c = tolvane::embeddings::cosine_similarity(vs[a].data(), d, vs[b].data(), d);
                    if (c >= thr) want.emplace(a, b);
                }
            for (Simd s : runnable()) {
                std::vector<std::vector<uint32_t>> hits(n);
                screen_pairs(m, static_cast<float>(thr - screen_margin(d)), hits, s);
                std::set<std::pair<size_t, size_t>> got;
                for (size_t a = 0; a < n; ++a) {
                    // hits[a] must list only later rows b > a, strictly ascending, so each pair
                    // appears once.
                    for (size_t k = 0; k < hits[a].size(); ++k) {
                        EXPECT_GT(hits[a][k], a);
                        if (k) {
                            EXPECT_GT(hits[a][k], hits[a][k - 1]);
                        }
                        got.emplace(a, hits[a][k]);
                    }
                }
                // Only inclusion is checked; the screen may pass extra pairs.
                for (auto& p : want) EXPECT_TRUE(got.count(p)) << n << " " << d << " " << p.first << "," << p.second;
            }
        }
    }
}

// The linker's updates against every pair visited the plain way.
TEST(GraphLinker, UpdatesEqualThePlainPairLoop) {
    std::mt19937_64 rng(21);
    std::normal_distribution<double> g(0.0, 1.0);
    // Thresholds run from 0.75 down to -1.0 and include NaN. At NaN, sim >= thr is false for every
    // pair, so only shared concepts and existing edges keep one.
    for (double thr : {0.75, 0.2, 0.0, -1.0, std::nan("")}) {
        for (Simd s : runnable()) {
            const size_t n = 90;
            std::vector<NodeFeatures> fs;
            for (size_t i = 0; i < n; ++i) {
                // Draws up to k ids from 0 to 14 into a set, so each concept list is ascending
                // without duplicates.
                auto pick = [&](int k) {
                    std::set<ConceptId> ids;
                    for (int t = 0; t < k; ++t) ids.insert(static_cast<ConceptId>(rng() % 15));
                    return std::vector<ConceptId>(ids.begin(), ids.end());
                };
                // Every ninth node has no vector and is marked NotList, other multiples of eleven
                // get width 3 instead of 6, and every fourth vector is shifted by 2.0 so those
                // vectors point alike.
                size_t d = i % 9 == 0 ? 0 : i % 11 == 0 ? 3 : 6;
                std::vector<double> v(d);
                for (double& x : v) x = g(rng) + (i % 4 == 0 ? 2.0 : 0.0);
                if (i % 13 == 0 && d) v.assign(d, 1e-150);  // a scale the screen cannot vouch for
                fs.push_back(features(pick(static_cast<int>(rng() % 3)), pick(1), pick(static_cast<int>(rng() % 2)), v));
                if (d == 0) fs.back().vector_kind = VectorKind::NotList;
            }
            // Pre-existing pairs, which must be reported even when nothing else would keep them.
            std::vector<std::pair<uint32_t, uint32_t>> existing{{0, 5}, {7, 8}, {10, 80}};
            Weights w;
            w.similarity_threshold = thr;
            std::vector<const NodeFeatures*> ptrs;
            for (auto& f : fs) ptrs.push_back(&f);
            // Deferred similarities and rows on threads change nothing but the
            // deferred pairs' similarity, which the vectors' copy gives on demand.
            for (int variant = 0; variant < 3; ++variant) {
                // Variant 0 computes every similarity on one thread, variant 1 defers
                // similarities, and variant 2 defers and runs on three threads.
                const bool defer = variant > 0;
                const size_t threads = variant == 2 ? 3 : 1;
                BatchLinker linker(ptrs, w, existing, s);
                linker.defer_similarities(defer);
                linker.prepare();
                // The snapshot holds the vectors so deferred pairs' cosines can be computed on
                // request.
                VectorSnapshot snapshot(ptrs);
                std::vector<PairUpdate> got;
                while (linker.next(got, 7, threads)) {
                }
                // The reference visits pairs i < j in ascending order and keeps a pair when any
                // concept list is shared, the similarity reaches the threshold, or the pair
                // already exists.
                std::vector<std::tuple<uint32_t, uint32_t, int64_t, int64_t, int64_t, double, bool>> want;
                for (uint32_t i = 0; i < n; ++i) {
                    for (uint32_t j = i + 1; j < n; ++j) {
                        int64_t c[3];
                        for (int k = 0; k < 3; ++k) c[k] = static_cast<int64_t>(shared_count(fs[i].concepts[k], fs[j].concepts[k]));
                        double sim = 0.0;
                        // A pair involving a node without a vector has similarity 0.0.
                        if (fs[i].has_vector() && fs[j].has_vector())
                            sim = tolvane::embeddings::cosine_similarity(fs[i].vector.data(), fs[i].vector.size(),
                                                                         fs[j].vector.data(), fs[j].vector.size());
                        bool ex = std::find(existing.begin(), existing.end(), std::make_pair(i, j)) != existing.end();
                        if (c[0] || c[1] || c[2] || sim >= thr || ex) want.emplace_back(i, j, c[0], c[1], c[2], sim, ex);
                    }
                }
                ASSERT_EQ(got.size(), want.size()) << "thr " << thr;
                for (size_t k = 0; k < got.size(); ++k) {
                    auto& u = got[k];
                    auto& [i, j, t, e, p, sim, ex] = want[k];
                    EXPECT_EQ(u.i, i);
                    EXPECT_EQ(u.j, j);
                    EXPECT_EQ(u.shared[0], t);
                    EXPECT_EQ(u.shared[1], e);
                    EXPECT_EQ(u.shared[2], p);
                    if (u.deferred) {
                        // A deferred pair must be one whose similarity could not keep it: deferral
                        // is on, the pair is new, and both its cosine and 0.0 fall below the
                        // threshold, so the reported 0.0 decides nothing. Its exact cosine comes
                        // from the snapshot, asked with the indices reversed.
                        EXPECT_TRUE(defer && !ex && !(sim >= thr) && !(0.0 >= thr)) << i << " " << j;
                        EXPECT_EQ(u.similarity, 0.0);
                        EXPECT_TRUE(same_bits(snapshot.cosine(j, i), sim));
                    } else {
                        EXPECT_TRUE(same_bits(u.similarity, sim));
                    }
                    EXPECT_EQ(u.existing, ex);
                    // The weight always uses the exact similarity, deferred or not.
                    EXPECT_TRUE(same_bits(u.weight, edge_weight(w, t, e, p, sim)));
                }
                // At 0.75 some pair must actually be deferred, so the deferred path is exercised.
                if (defer && thr == 0.75) {
                    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const PairUpdate& u) { return u.deferred; }));
                }
            }
        }
    }
}

// A row computed alone equals the node's neighbour weights after a batch build
// on an empty graph: the linker's kept updates that touch the node, in order.
TEST(GraphRowDensity, RowsEqualTheBatchBuild) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> g(0.0, 1.0);
    for (double thr : {0.75, 0.3, 0.0, -1.0, std::nan("")}) {
        // A negative tag weight can bring an edge's weight to zero or below, and such updates are
        // left out of the rows.
        for (double tag_weight : {1.0, -1.5}) {
            const size_t n = 80;
            std::vector<NodeFeatures> fs;
            for (size_t i = 0; i < n; ++i) {
                auto pick = [&](int k) {
                    std::set<ConceptId> ids;
                    for (int t = 0; t < k; ++t) ids.insert(static_cast<ConceptId>(rng() % 12));
                    return std::vector<ConceptId>(ids.begin(), ids.end());
                };
                size_t d = i % 7 == 0 ? 0 : i % 5 == 0 ? 3 : 9;
                std::vector<double> v(d);
                for (double& x : v) x = g(rng) + (i % 3 == 0 ? 1.5 : 0.0);
                fs.push_back(features(pick(static_cast<int>(rng() % 3)), pick(1), pick(1), v));
                if (d == 0) fs.back().vector_kind = VectorKind::NotList;
            }
            Weights w;
            w.similarity_threshold = thr;
            w.tag_weight = tag_weight;
            std::vector<const NodeFeatures*> ptrs;
            for (auto& f : fs) ptrs.push_back(&f);
            BatchLinker linker(ptrs, w, {});
            linker.prepare();
            std::vector<PairUpdate> updates;
            // The batch limit of 1 << 20 lets the whole graph come out in few calls.
            while (linker.next(updates, 1 << 20)) {
            }
            std::vector<std::vector<double>> want(n);
            // Only positive weights become edges; each is recorded at both ends in update order,
            // the order row_weights must reproduce.
            for (const PairUpdate& u : updates) {
                if (u.weight > 0.0) {
                    want[u.i].push_back(u.weight);
                    want[u.j].push_back(u.weight);
                }
            }
            // A node's map gets the pairs with earlier nodes first (their rows come
            // first), then its own row: both ascending.
            RowDensity rows(ptrs, w);
            for (uint32_t i = 0; i < n; ++i) {
                const std::vector<double>& got = rows.row_weights(i);
                ASSERT_EQ(got.size(), want[i].size()) << "node " << i << " thr " << thr;
                for (size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(same_bits(got[k], want[i][k]));
                // density(i) must equal density_of over the same weights in the same order, bit
                // for bit.
                EXPECT_TRUE(same_bits(rows.density(i), density_of(want[i].data(), want[i].size())));
            }
        }
    }
}

TEST(GraphMeasures, DensityAndCentrality) {
    double w[] = {1.0, 2.0};
    // density_of is the mean: (1.0 + 2.0) / 2 = 1.5, and an empty row gives 0.0.
    EXPECT_EQ(density_of(w, 2), 1.5);
    EXPECT_EQ(density_of(w, 0), 0.0);
    EXPECT_EQ(centrality_of(w, 2, 4), 0.6499999999999999);
    EXPECT_EQ(centrality_of(w, 0, 0), 0.0);
}

TEST(GraphMeasures, RoundToFourPlaces) {
    // round4 decides by the value's binary form: 0.00005 is stored just above the half and rounds
    // up, and 0.00015 just below and rounds down. 2.675 comes back unchanged, a tiny negative
    // keeps its sign as -0.0, and 1e300 and infinity pass through.
    EXPECT_EQ(round4(0.12345), 0.1235);
    EXPECT_EQ(round4(2.675), 2.675);
    EXPECT_EQ(round4(0.00005), 0.0001);  // just above the half in binary
    EXPECT_EQ(round4(1.00005), 1.0001);
    EXPECT_EQ(round4(0.00015), 0.0001);  // just below the half
    EXPECT_EQ(round4(2.00025), 2.0002);
    EXPECT_TRUE(std::signbit(round4(-0.00001)));
    EXPECT_EQ(round4(1e300), 1e300);
    EXPECT_TRUE(std::isinf(round4(std::numeric_limits<double>::infinity())));
}
