/*
 * Finds, for a batch of nodes, the pairs worth an edge (sharing an item in some category, reaching
 * the similarity threshold, or listed as existing) and reports each as a PairUpdate with its
 * counts, similarity and edge_weight. The constructor copies each node's concept ids and vector
 * into two arenas and turns the existing pairs into a per-node partner list. prepare() then builds
 * per-category inverted lists and, per vector length, a float32 screen that proposes similarity
 * pairs. next() must follow prepare(); it processes rows in increasing node order, optionally
 * across threads, and each call resumes where the last stopped.
 */
#include "tolvane/graph/linker.hpp"

#include "tolvane/common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace tolvane::graph {

namespace {
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Squared norms outside this range make the exact cosine and the unit-vector
// screen disagree by more than the margin (products that underflow, sums that
// overflow); such vectors are compared exactly with every vector of their group.
constexpr double kSafeSqNormLow = 1e-280;
constexpr double kSafeSqNormHigh = 1e280;
}  // namespace

// Counts weigh linearly; similarity adds only at or above the threshold, so NaN never adds. E.g. 2
// tags at 0.5, 1 entity at 1.0 and similarity 0.8 against threshold 0.7 at weight 2 give 1 + 1 +
// 1.6 = 3.6.
double edge_weight(const Weights& w, int64_t shared_tags, int64_t shared_entities, int64_t shared_key_points,
                   double similarity) {
    double weight = static_cast<double>(shared_tags) * w.tag_weight +
                    static_cast<double>(shared_entities) * w.entity_weight +
                    static_cast<double>(shared_key_points) * w.key_point_weight;
    if (similarity >= w.similarity_threshold) weight += similarity * w.embedding_weight;
    return weight;
}

BatchLinker::BatchLinker(const std::vector<const NodeFeatures*>& nodes, const Weights& w,
                         std::vector<std::pair<uint32_t, uint32_t>> existing, Simd simd)
    : w_(w), simd_(simd), n_(static_cast<uint32_t>(nodes.size())) {
    // Both arenas are sized exactly before filling so they never reallocate: the pointers kept in
    // nodes_ point into their data.
    size_t n_ids = 0, n_doubles = 0;
    for (const NodeFeatures* f : nodes) {
        for (const auto& set : f->concepts) n_ids += set.size();
        if (f->has_vector()) n_doubles += f->vector.size();
    }
    concept_arena_.reserve(n_ids);
    vector_arena_.reserve(n_doubles);
    nodes_.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        const NodeFeatures& f = *nodes[i];
        Node& nd = nodes_[i];
        for (int c = 0; c < kCategories; ++c) {
            nd.concepts[c] = concept_arena_.data() + concept_arena_.size();
            nd.n_concepts[c] = static_cast<uint32_t>(f.concepts[c].size());
            concept_arena_.insert(concept_arena_.end(), f.concepts[c].begin(), f.concepts[c].end());
        }
        nd.vector = nullptr;
        nd.dim = 0;
        nd.norm = nd.sq_norm = 0.0;
        if (f.has_vector()) {
            nd.vector = vector_arena_.data() + vector_arena_.size();
            nd.dim = static_cast<uint32_t>(f.vector.size());
            nd.norm = f.norm;
            nd.sq_norm = f.sq_norm;
            vector_arena_.insert(vector_arena_.end(), f.vector.begin(), f.vector.end());
        }
    }
    // Duplicates dropped, then a compressed list by first node: ex_start_[i] to ex_start_[i+1]
    // indexes node i's partners in ex_to_. Each first must be below n_.
    std::sort(existing.begin(), existing.end());
    existing.erase(std::unique(existing.begin(), existing.end()), existing.end());
    ex_start_.assign(n_ + 1, 0);
    for (auto& p : existing) ++ex_start_[p.first + 1];
    for (uint32_t i = 0; i < n_; ++i) ex_start_[i + 1] += ex_start_[i];
    ex_to_.resize(existing.size());
    for (size_t k = 0; k < existing.size(); ++k) ex_to_[k] = existing[k].second;  // sorted by (first, second)
}

void BatchLinker::prepare() {
    const double thr = w_.similarity_threshold;
    // With a threshold at or below 0 even a pair scored 0.0 passes, so each row takes every later
    // node as a candidate; a NaN threshold is never dense.
    dense_ = 0.0 >= thr;

    // Inverted index.
    for (int c = 0; c < kCategories; ++c) {
        // Per category, a compressed list of node numbers for each concept id, in increasing node
        // order since nodes are placed in turn.
        ConceptId top = 0;
        size_t total = 0;
        for (const Node& nd : nodes_) {
            for (uint32_t q = 0; q < nd.n_concepts[c]; ++q) top = std::max(top, nd.concepts[c][q] + 1);
            total += nd.n_concepts[c];
        }
        auto& start = post_start_[c];
        auto& list = post_nodes_[c];
        start.assign(static_cast<size_t>(top) + 1, 0);
        for (const Node& nd : nodes_) {
            for (uint32_t q = 0; q < nd.n_concepts[c]; ++q) ++start[nd.concepts[c][q] + 1];
        }
        for (size_t k = 0; k < top; ++k) start[k + 1] += start[k];
        list.resize(total);
        self_at_[c].resize(total);
        self_start_[c].assign(n_ + 1, 0);
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        size_t at = 0;
        for (uint32_t i = 0; i < n_; ++i) {
            const Node& nd = nodes_[i];
            self_start_[c][i] = static_cast<uint32_t>(at);
            for (uint32_t q = 0; q < nd.n_concepts[c]; ++q) {
                ConceptId id = nd.concepts[c][q];
                // self_at_ records where this node sits in each of its concepts' lists. E.g.
                // concept 7 held by nodes 2, 5 and 9: row 5 starts past its own entry and visits
                // only 9.
                self_at_[c][at++] = fill[id];
                list[fill[id]++] = i;
            }
        }
        self_start_[c][n_] = static_cast<uint32_t>(at);
    }

    // Vector groups by length.
    group_of_.assign(n_, kNone);
    unsafe_flag_.assign(n_, 0);
    std::vector<uint32_t> dims;
    for (uint32_t i = 0; i < n_; ++i) {
        const Node& nd = nodes_[i];
        if (!nd.vector || nd.dim == 0) continue;
        auto it = std::find(dims.begin(), dims.end(), nd.dim);
        uint32_t g = static_cast<uint32_t>(it - dims.begin());
        if (it == dims.end()) {
            dims.push_back(nd.dim);
            members_.emplace_back();
            unsafe_.emplace_back();
        }
        group_of_[i] = g;
        members_[g].push_back(i);
    }
    screen_hits_.assign(n_, {});
    // With the threshold above every cosine a screen-safe pair can reach, or
    // NaN, only the exact pass below can still find a similarity edge.
    const bool screen = !dense_ && !std::isnan(thr) && thr <= 1.5;
    for (size_t g = 0; g < members_.size(); ++g) {
        std::vector<uint32_t> rows;
        for (uint32_t i : members_[g]) {
            double sq = nodes_[i].sq_norm;
            // A zero, infinite or NaN norm gives 0.0 or NaN against every vector,
            // never a similarity at a positive threshold.
            if (!(sq > 0.0) || !std::isfinite(sq)) continue;
            if (sq < kSafeSqNormLow || sq > kSafeSqNormHigh) {
                unsafe_[g].push_back(i);
                unsafe_flag_[i] = 1;
            } else {
                rows.push_back(i);
            }
        }
        if (!screen || rows.size() < 2) continue;
        const size_t d = dims[g];
        UnitMatrix32 m(rows.size(), d);
        for (size_t r = 0; r < rows.size(); ++r) m.set_row(r, nodes_[rows[r]].vector, nodes_[rows[r]].norm);
        // The cut sits screen_margin(d) below the threshold and is moved one float step lower, so
        // rounding the double cut to float cannot raise it.
        float cut = static_cast<float>(thr - screen_margin(d));
        cut = std::nextafter(cut, -std::numeric_limits<float>::infinity());
        std::vector<std::vector<uint32_t>> local(rows.size());
        screen_pairs(m, cut, local, simd_);
        for (size_t r = 0; r < rows.size(); ++r) {
            auto& out = screen_hits_[rows[r]];
            out.reserve(local[r].size());
            // local holds row numbers within the group's matrix; they are mapped back to node
            // numbers here.
            for (uint32_t c : local[r]) out.push_back(rows[c]);
            screened_count_ += local[r].size();
        }
    }
}

size_t BatchLinker::exact_count() const {
    size_t total = 0;
    for (const Scratch& s : scratch_) total += s.exact_count;
    return total;
}

// Returns true while rows remain; the next call resumes at row_.
bool BatchLinker::next(std::vector<PairUpdate>& out, size_t soft_limit, size_t threads) {
    threads = std::max<size_t>(1, threads);
    // One Scratch per thread, its per-node arrays zeroed once; marks are row number + 1, so zero
    // never matches and the arrays need no clearing between rows.
    while (scratch_.size() < threads) {
        scratch_.emplace_back();
        Scratch& s = scratch_.back();
        for (auto& c : s.cnt) c.assign(n_, 0);
        s.stamp.assign(n_, 0);
        s.ex_mark.assign(n_, 0);
        s.screen_mark.assign(n_, 0);
    }
    if (threads == 1) {
        while (row_ < n_) {
            row(row_++, out, scratch_[0]);
            // Checked after a whole row, so one row's updates are never split and out may pass
            // soft_limit.
            if (out.size() >= soft_limit) break;
        }
        return row_ < n_;
    }
    // A band of rows at a time, each row's updates in a list of its own,
    // appended in row order: the same updates in the same order as one thread.
    const size_t band = 32 * threads;
    band_out_.resize(band);
    while (row_ < n_ && out.size() < soft_limit) {
        const uint32_t first = row_;
        const size_t rows = std::min<size_t>(band, n_ - first);
        // Rows of the band are handed out one at a time by an atomic counter; each thread works in
        // its own Scratch.
        std::atomic<size_t> claim{0};
        run_parallel(threads, [&](size_t t) {
            for (size_t k; (k = claim.fetch_add(1, std::memory_order_relaxed)) < rows;) {
                band_out_[k].clear();
                row(static_cast<uint32_t>(first + k), band_out_[k], scratch_[t]);
            }
        });
        for (size_t k = 0; k < rows; ++k) out.insert(out.end(), band_out_[k].begin(), band_out_[k].end());
        row_ = static_cast<uint32_t>(first + rows);
    }
    return row_ < n_;
}

void BatchLinker::row(uint32_t i, std::vector<PairUpdate>& out, Scratch& s) {
    const Node& a = nodes_[i];
    const uint32_t mark = i + 1;

    // Pairs that share an item: walk each item's list past this node.
    s.touched.clear();
    for (int c = 0; c < kCategories; ++c) {
        const uint32_t* list = post_nodes_[c].data();
        for (uint32_t q = 0; q < a.n_concepts[c]; ++q) {
            ConceptId id = a.concepts[c][q];
            // Starts just past this node's own entry: the list is in node order, so only later
            // nodes are visited and each shared-item pair is seen from its earlier node.
            uint32_t from = self_at_[c][self_start_[c][i] + q] + 1;
            uint32_t to = post_start_[c][id + 1];
            for (uint32_t k = from; k < to; ++k) {
                uint32_t j = list[k];
                // First visit this row: counters are reset lazily instead of clearing all n_.
                if (s.stamp[j] != mark) {
                    s.stamp[j] = mark;
                    s.cnt[0][j] = s.cnt[1][j] = s.cnt[2][j] = 0;
                    s.touched.push_back(j);
                }
                ++s.cnt[c][j];
            }
        }
    }

    s.cand.clear();
    const uint32_t g = group_of_[i];
    if (dense_) {
        for (uint32_t j = i + 1; j < n_; ++j) s.cand.push_back(j);
    } else {
        s.cand.insert(s.cand.end(), s.touched.begin(), s.touched.end());
        s.cand.insert(s.cand.end(), screen_hits_[i].begin(), screen_hits_[i].end());
        for (uint32_t j : screen_hits_[i]) s.screen_mark[j] = mark;
        // Each row's screen hits are read once, so their memory is released here.
        std::vector<uint32_t>().swap(screen_hits_[i]);
        s.cand.insert(s.cand.end(), ex_to_.begin() + ex_start_[i], ex_to_.begin() + ex_start_[i + 1]);
        if (g != kNone) {
            // An unsafe node adds every later member of its group as a candidate; a safe one adds
            // only the later unsafe members, the screen standing for the rest.
            if (unsafe_flag_[i]) {
                const auto& mem = members_[g];
                s.cand.insert(s.cand.end(), std::upper_bound(mem.begin(), mem.end(), i), mem.end());
            } else {
                const auto& uns = unsafe_[g];
                s.cand.insert(s.cand.end(), std::upper_bound(uns.begin(), uns.end(), i), uns.end());
            }
        }
        std::sort(s.cand.begin(), s.cand.end());
        s.cand.erase(std::unique(s.cand.begin(), s.cand.end()), s.cand.end());
    }
    for (uint32_t k = ex_start_[i]; k < ex_start_[i + 1]; ++k) s.ex_mark[ex_to_[k]] = mark;

    // A new pair of two vectors the screen vouches for and did not keep lies
    // below the threshold (a positive one: the screen runs only then, and a
    // NaN or unreachable threshold keeps no pair): its similarity may wait.
    const bool may_defer = defer_ && !dense_ && g != kNone && !unsafe_flag_[i];
    // Dense mode, screen hits, existing pairs and unsafe nodes are all excluded, so only a pair
    // found through shared items can be deferred.
    auto deferred = [&](uint32_t j) {
        return may_defer && group_of_[j] == g && !unsafe_flag_[j] && s.screen_mark[j] != mark && s.ex_mark[j] != mark;
    };

    // Exact cosines of the candidates that share the vector length.
    s.exact_ptr.clear();
    s.exact_norm.clear();
    if (g != kNone) {
        for (uint32_t j : s.cand) {
            if (group_of_[j] == g && !deferred(j)) {
                s.exact_ptr.push_back(nodes_[j].vector);
                s.exact_norm.push_back(nodes_[j].norm);
            }
        }
    }
    s.exact_out.resize(s.exact_ptr.size());
    if (!s.exact_ptr.empty()) {
        cosine_one_to_many(a.vector, a.norm, s.exact_ptr.data(), s.exact_norm.data(), s.exact_ptr.size(), a.dim,
                           s.exact_out.data(), simd_);
        s.exact_count += s.exact_ptr.size();
    }

    const double thr = w_.similarity_threshold;
    size_t e = 0;
    for (uint32_t j : s.cand) {
        const bool later = deferred(j);
        // This loop must apply the same test in the same candidate order as the one filling
        // exact_ptr, since exact_out is consumed by index e.
        double sim = (g != kNone && group_of_[j] == g && !later) ? s.exact_out[e++] : 0.0;
        int64_t st = 0, se = 0, sk = 0;
        if (s.stamp[j] == mark) {
            st = s.cnt[0][j];
            se = s.cnt[1][j];
            sk = s.cnt[2][j];
        }
        bool existing = s.ex_mark[j] == mark;
        // An existing pair is always reported, even with nothing shared and the similarity below
        // the threshold.
        if (st > 0 || se > 0 || sk > 0 || sim >= thr || existing) {
            PairUpdate u;
            u.i = i;
            u.j = j;
            u.shared[0] = st;
            u.shared[1] = se;
            u.shared[2] = sk;
            u.similarity = sim;
            // A deferred pair's weight uses similarity 0.0, as EdgeStore::derived does for a
            // deferred edge.
            u.weight = edge_weight(w_, st, se, sk, sim);
            u.existing = existing;
            u.deferred = later;
            out.push_back(u);
        }
    }
}

}  // namespace tolvane::graph
