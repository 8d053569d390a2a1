#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "tolvane/embeddings/cosine.hpp"
#include "tolvane/embeddings/cosine_many.hpp"
#include "tolvane/graph/edge_store.hpp"
#include "tolvane/graph/measures.hpp"

using namespace tolvane::graph;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Update {
    int64_t shared[kCategories];
    double similarity;
};

// What _update_edge leaves in a host edge after a series of updates.
struct HostEdge {
    int64_t shared[kCategories] = {0, 0, 0};
    double similarity = 0.0, weight = 0.0;
    void apply(const Update& u, const Weights& w) {
        for (int c = 0; c < kCategories; ++c) shared[c] = u.shared[c];
        if (u.similarity > similarity) similarity = u.similarity;
        weight = edge_weight(w, u.shared[0], u.shared[1], u.shared[2], u.similarity);
    }
};

struct Case {
    const char* name;
    Weights weights;
    std::vector<Update> updates;
};

class EdgeStoreUpdates : public ::testing::TestWithParam<Case> {};

// Counts, stored similarity and weight read back bit for bit, whichever of
// them the store can derive and whichever it must keep aside; the store's
// fields are those the host's edge objects keep by EdgeFields::update.
TEST_P(EdgeStoreUpdates, ReadsBackWhatTheUpdatesLeft) {
    const Case& c = GetParam();
    EdgeStore store;
    HostEdge host;
    EdgeFields object;
    uint32_t e = EdgeStore::kNoEdge;
    for (const Update& u : c.updates) {
        const double w = edge_weight(c.weights, u.shared[0], u.shared[1], u.shared[2], u.similarity);
        if (e == EdgeStore::kNoEdge) {
            e = store.add(3, 7, u.shared, u.similarity, w, c.weights);
        } else {
            store.update(e, u.shared, u.similarity, w, c.weights);
        }
        host.apply(u, c.weights);
        object.update(u.shared, u.similarity, w);
        for (int k = 0; k < kCategories; ++k) EXPECT_EQ(store.shared(e, k), host.shared[k]) << c.name;
        EXPECT_TRUE(same_bits(store.similarity(e), host.similarity)) << c.name;
        EXPECT_TRUE(same_bits(store.weight(e, c.weights), host.weight)) << c.name;
        const EdgeFields read = store.fields(e, c.weights);
        EXPECT_EQ(read.shared_tags, object.shared_tags) << c.name;
        EXPECT_EQ(read.shared_entities, object.shared_entities) << c.name;
        EXPECT_EQ(read.shared_key_points, object.shared_key_points) << c.name;
        EXPECT_TRUE(same_bits(read.embedding_similarity, object.embedding_similarity)) << c.name;
        EXPECT_TRUE(same_bits(read.weight, object.weight)) << c.name;
    }
    EXPECT_EQ(store.first(e), 3u);
    EXPECT_EQ(store.second(e), 7u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeStoreUpdates,
    ::testing::Values(
        Case{"counts only", Weights{}, {{{1, 2, 0}, 0.0}, {{0, 1, 3}, 0.0}}},
        Case{"running maximum", Weights{}, {{{1, 0, 0}, 0.9}, {{1, 0, 0}, 0.3}, {{0, 1, 0}, 0.8}}},
        Case{"negative similarity under a negative threshold", Weights{-0.5, 1.0, 1.2, 1.1, 2.5},
             {{{1, 0, 0}, -0.3}, {{2, 0, 0}, -0.1}}},
        Case{"threshold at zero", Weights{0.0, 1.0, 1.2, 1.1, 2.5}, {{{0, 0, 1}, 0.0}, {{0, 0, 1}, -0.0}}},
        Case{"huge and negative counts", Weights{}, {{{5000, 0, 0}, 0.0}, {{-3, 1, 1 << 20}, 0.2}, {{1, 1, 1}, 0.0}}},
        Case{"NaN threshold", Weights{std::numeric_limits<double>::quiet_NaN(), 1.0, 1.2, 1.1, 2.5},
             {{{1, 0, 0}, 0.99}}}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string s = info.param.name;
        for (char& ch : s) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return s;
    });

// Removal keeps the order of what is left; a pair that comes back goes to
// the end; each node's edges come in the order its neighbour map holds them.
TEST(EdgeStore, OrderAcrossRemovalAndReturn) {
    EdgeStore store;
    Weights w;
    const int64_t one[kCategories] = {1, 0, 0};
    uint32_t ab = store.add(0, 1, one, 0.0, 1.0, w);
    uint32_t ac = store.add(0, 2, one, 0.0, 1.0, w);
    uint32_t bc = store.add(1, 2, one, 0.0, 1.0, w);
    store.remove(ac);
    EXPECT_EQ(store.live(), 2u);
    EXPECT_EQ(store.find(2, 0), EdgeStore::kNoEdge);
    uint32_t ca = store.add(2, 0, one, 0.0, 1.0, w);
    std::vector<uint32_t> order;
    store.for_each([&](uint32_t e) { order.push_back(e); });
    EXPECT_EQ(order, (std::vector<uint32_t>{ab, bc, ca}));
    EXPECT_EQ(store.edges_of(0), (std::vector<uint32_t>{ab, ca}));
    EXPECT_EQ(store.edges_of(2), (std::vector<uint32_t>{bc, ca}));
    EXPECT_EQ(store.find(0, 2), ca);
    // A returning edge is a fresh one: its similarity starts again from 0.0.
    EXPECT_EQ(store.similarity(ca), 0.0);
}

// Per-node sums equal the compensated sum of the node's weights in map
// order, over more edges than one block holds and with mixed weights.
TEST(EdgeStore, WeightSumsFollowEachNodesOrder) {
    EdgeStore store;
    Weights w{0.2, 1.0, 1.2, 1.1, 2.5};
    std::mt19937 rng(3);
    const uint32_t n = 40;
    std::vector<std::vector<double>> expected(n);
    std::vector<uint32_t> ids;
    for (int k = 0; k < 150000; ++k) {
        uint32_t a = rng() % n, b = rng() % n;
        if (a == b) continue;
        int64_t shared[kCategories] = {static_cast<int64_t>(rng() % 3), static_cast<int64_t>(rng() % 2), 0};
        double sim = (rng() % 4 == 0) ? std::uniform_real_distribution<double>(-1, 1)(rng) : 0.0;
        double wt = edge_weight(w, shared[0], shared[1], shared[2], sim);
        if (!(wt > 0.0)) continue;
        ids.push_back(store.add(a, b, shared, sim, wt, w));
    }
    for (size_t k = 0; k < ids.size(); k += 7) store.remove(ids[k]);
    store.for_each([&](uint32_t e) {
        expected[store.first(e)].push_back(store.weight(e, w));
        expected[store.second(e)].push_back(store.weight(e, w));
    });
    std::vector<tolvane::NeumaierSum> sums;
    std::vector<uint32_t> degree;
    store.weight_sums(n, w, nullptr, sums, degree);
    for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(degree[i], expected[i].size());
        EXPECT_TRUE(same_bits(density_of_sum(sums[i].result(), degree[i]),
                              density_of(expected[i].data(), expected[i].size())));
        EXPECT_TRUE(same_bits(centrality_of_sum(sums[i].result(), degree[i], 90),
                              centrality_of(expected[i].data(), expected[i].size(), 90)));
    }
}

// Sums kept from an earlier pass and extended by the edges added since are
// the very sums (state and compensation, bit for bit) of a whole pass, with
// the split anywhere in a block or on a block's edge, new nodes included.
class WeightSumsExtended : public ::testing::TestWithParam<size_t> {};

TEST_P(WeightSumsExtended, EqualAWholePass) {
    EdgeStore store;
    Weights w{0.2, 1.0, 1.2, 1.1, 2.5};
    std::mt19937 rng(5);
    const size_t split = GetParam();
    const uint32_t before = 30, after = 34;
    std::vector<tolvane::NeumaierSum> kept;
    std::vector<uint32_t> kept_degree;
    uint64_t rewrites = 0;
    size_t from = 0;
    for (size_t k = 0; store.ids() < 140000; ++k) {
        if (store.ids() == split && from == 0) {
            store.weight_sums(before, w, nullptr, kept, kept_degree);
            rewrites = store.rewrites();
            from = store.ids();
        }
        const uint32_t n = from ? after : before;
        uint32_t a = rng() % n, b = rng() % n;
        if (a == b) continue;
        int64_t shared[kCategories] = {static_cast<int64_t>(rng() % 3), static_cast<int64_t>(rng() % 2),
                                       k % 997 == 0 ? 600 : 0};
        double sim = (rng() % 4 == 0) ? std::uniform_real_distribution<double>(-1, 1)(rng) : 0.0;
        double wt = edge_weight(w, shared[0], shared[1], shared[2], sim);
        if (k % 1013 == 0) wt += 1e-9;  // a weight the store keeps aside
        if (!(wt > 0.0)) wt = 0.5;
        store.add(a, b, shared, sim, wt, w);
        // Before the split the sums are yet to be made: removals are fine there.
        if (!from && k % 11 == 0) store.remove(static_cast<uint32_t>(store.ids() - 1));
    }
    ASSERT_NE(from, 0u);
    EXPECT_EQ(store.rewrites(), rewrites);
    store.extend_weight_sums(from, after, w, kept, kept_degree);
    std::vector<tolvane::NeumaierSum> whole;
    std::vector<uint32_t> whole_degree;
    store.weight_sums(after, w, nullptr, whole, whole_degree);
    ASSERT_EQ(kept.size(), whole.size());
    for (uint32_t i = 0; i < after; ++i) {
        EXPECT_EQ(kept_degree[i], whole_degree[i]);
        EXPECT_TRUE(same_bits(kept[i].s, whole[i].s)) << i;
        EXPECT_TRUE(same_bits(kept[i].c, whole[i].c)) << i;
    }
    // Anything but an added edge breaks the extension.
    const int64_t none[kCategories] = {1, 0, 0};
    store.update(static_cast<uint32_t>(store.ids() - 1), none, 0.0, 1.0, w);
    EXPECT_NE(store.rewrites(), rewrites);
}

INSTANTIATE_TEST_SUITE_P(Splits, WeightSumsExtended, ::testing::Values(1, 65535, 65536, 65537, 100000, 139999));

}  // namespace

// A deferred similarity is the one of the vectors the batch read, though a
// node takes another vector before the read; the batch holds the nodes' own
// buffers, not copies of them.
TEST(EdgeStore, DeferredSimilarityIsTheBatchsOwn) {
    auto node = [](std::vector<double> v) {
        NodeFeatures f;
        f.vector_kind = VectorKind::List;
        f.vector = std::move(v);
        f.norm = tolvane::embeddings::vector_norm(f.vector.data(), f.vector.size());
        return f;
    };
    std::vector<NodeFeatures> fs{node({0.3, 0.1, -0.7}), node({}), node({0.5, 0.6, -0.2})};
    fs[1].vector_kind = VectorKind::NotList;
    const double want =
        tolvane::embeddings::cosine_similarity(fs[0].vector.data(), 3, fs[2].vector.data(), 3);
    ASSERT_TRUE(want > 0.0 && want < Weights().similarity_threshold);
    std::vector<const NodeFeatures*> ptrs{&fs[0], &fs[1], &fs[2]};
    EdgeStore store;
    Weights w;
    store.set_snapshot(std::make_shared<const VectorSnapshot>(ptrs));
    EXPECT_EQ(fs[0].vector.buffer().use_count(), 2);
    EXPECT_EQ(fs[2].vector.buffer().use_count(), 2);
    const int64_t one[kCategories] = {1, 0, 0};
    const uint32_t e = store.add(2, 0, one, 0.0, edge_weight(w, 1, 0, 0, 0.0), w, true);
    fs[0] = node({-0.3, 0.5, 0.7});
    fs[2] = node({1.0, 0.0, 0.0});
    EXPECT_TRUE(same_bits(store.similarity(e), want));
    store.settle_deferred();
    EXPECT_FALSE(store.is_deferred(e));
    EXPECT_TRUE(same_bits(store.similarity(e), want));
}
