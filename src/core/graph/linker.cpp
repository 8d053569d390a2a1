#include "tolvane/graph/linker.hpp"

#include <algorithm>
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
    dense_ = 0.0 >= thr;

    // Inverted index.
    for (int c = 0; c < kCategories; ++c) {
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
                self_at_[c][at++] = fill[id];
                list[fill[id]++] = i;
            }
        }
        self_start_[c][n_] = static_cast<uint32_t>(at);
        cnt_[c].assign(n_, 0);
    }
    stamp_.assign(n_, 0);
    ex_mark_.assign(n_, 0);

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
        float cut = static_cast<float>(thr - screen_margin(d));
        cut = std::nextafter(cut, -std::numeric_limits<float>::infinity());
        std::vector<std::vector<uint32_t>> local(rows.size());
        screen_pairs(m, cut, local, simd_);
        for (size_t r = 0; r < rows.size(); ++r) {
            auto& out = screen_hits_[rows[r]];
            out.reserve(local[r].size());
            for (uint32_t c : local[r]) out.push_back(rows[c]);
            screened_count_ += local[r].size();
        }
    }
}

bool BatchLinker::next(std::vector<PairUpdate>& out, size_t soft_limit) {
    while (row_ < n_) {
        row(row_++, out);
        if (out.size() >= soft_limit) break;
    }
    return row_ < n_;
}

void BatchLinker::row(uint32_t i, std::vector<PairUpdate>& out) {
    const Node& a = nodes_[i];
    const uint32_t mark = i + 1;

    // Pairs that share an item: walk each item's list past this node.
    touched_.clear();
    for (int c = 0; c < kCategories; ++c) {
        const uint32_t* list = post_nodes_[c].data();
        for (uint32_t q = 0; q < a.n_concepts[c]; ++q) {
            ConceptId id = a.concepts[c][q];
            uint32_t from = self_at_[c][self_start_[c][i] + q] + 1;
            uint32_t to = post_start_[c][id + 1];
            for (uint32_t k = from; k < to; ++k) {
                uint32_t j = list[k];
                if (stamp_[j] != mark) {
                    stamp_[j] = mark;
                    cnt_[0][j] = cnt_[1][j] = cnt_[2][j] = 0;
                    touched_.push_back(j);
                }
                ++cnt_[c][j];
            }
        }
    }

    cand_.clear();
    const uint32_t g = group_of_[i];
    if (dense_) {
        for (uint32_t j = i + 1; j < n_; ++j) cand_.push_back(j);
    } else {
        cand_.insert(cand_.end(), touched_.begin(), touched_.end());
        cand_.insert(cand_.end(), screen_hits_[i].begin(), screen_hits_[i].end());
        std::vector<uint32_t>().swap(screen_hits_[i]);
        cand_.insert(cand_.end(), ex_to_.begin() + ex_start_[i], ex_to_.begin() + ex_start_[i + 1]);
        if (g != kNone) {
            if (unsafe_flag_[i]) {
                const auto& mem = members_[g];
                cand_.insert(cand_.end(), std::upper_bound(mem.begin(), mem.end(), i), mem.end());
            } else {
                const auto& uns = unsafe_[g];
                cand_.insert(cand_.end(), std::upper_bound(uns.begin(), uns.end(), i), uns.end());
            }
        }
        std::sort(cand_.begin(), cand_.end());
        cand_.erase(std::unique(cand_.begin(), cand_.end()), cand_.end());
    }
    for (uint32_t k = ex_start_[i]; k < ex_start_[i + 1]; ++k) ex_mark_[ex_to_[k]] = mark;

    // Exact cosines of the candidates that share the vector length.
    exact_ptr_.clear();
    exact_norm_.clear();
    if (g != kNone) {
        for (uint32_t j : cand_) {
            if (group_of_[j] == g) {
                exact_ptr_.push_back(nodes_[j].vector);
                exact_norm_.push_back(nodes_[j].norm);
            }
        }
    }
    exact_out_.resize(exact_ptr_.size());
    if (!exact_ptr_.empty()) {
        cosine_one_to_many(a.vector, a.norm, exact_ptr_.data(), exact_norm_.data(), exact_ptr_.size(), a.dim,
                           exact_out_.data(), simd_);
        exact_count_ += exact_ptr_.size();
    }

    const double thr = w_.similarity_threshold;
    size_t e = 0;
    for (uint32_t j : cand_) {
        double sim = (g != kNone && group_of_[j] == g) ? exact_out_[e++] : 0.0;
        int64_t st = 0, se = 0, sk = 0;
        if (stamp_[j] == mark) {
            st = cnt_[0][j];
            se = cnt_[1][j];
            sk = cnt_[2][j];
        }
        bool existing = ex_mark_[j] == mark;
        if (st > 0 || se > 0 || sk > 0 || sim >= thr || existing) {
            PairUpdate u;
            u.i = i;
            u.j = j;
            u.shared[0] = st;
            u.shared[1] = se;
            u.shared[2] = sk;
            u.similarity = sim;
            u.weight = edge_weight(w_, st, se, sk, sim);
            u.existing = existing;
            out.push_back(u);
        }
    }
}

}  // namespace tolvane::graph
