// The graph search over a recall index: node scores, the densities of the
// few nodes that can reach the first hits, and the ranked hits.
#include <algorithm>
#include <array>
#include <unordered_map>
#include <cmath>
#include <limits>
#include <optional>

#include "tolvane/common/parallel.hpp"
#include "tolvane/common/time.hpp"
#include "tolvane/graph/measures.hpp"
#include "tolvane/recall_index/recall_index.hpp"

namespace tolvane::recall_index {

using embeddings::Simd;

namespace {

// Pairs whose plain cosine lies within the screen's bound of the threshold (or
// whose values leave the normal range) take the exact cosine.
constexpr double kTiny = 0x1p-450;

}  // namespace

namespace {

// Each concept's nodes, per category, in node order.
struct Postings {
    std::vector<uint32_t> start[graph::kCategories], nodes[graph::kCategories];
};

Postings postings_of(const View& v) {
    Postings p;
    const size_t n = v.size(), n_concepts = static_cast<size_t>(v.header().n_concepts);
    for (int c = 0; c < graph::kCategories; ++c) p.start[c].assign(n_concepts + 1, 0);
    for (size_t j = 0; j < n; ++j) {
        const Entry& e = v.entry(j);
        const uint32_t* ids = v.concepts(j);
        for (int c = 0; c < graph::kCategories; ++c) {
            for (uint32_t x = 0; x < e.counts[c]; ++x) ++p.start[c][ids[x] + 1];
            ids += e.counts[c];
        }
    }
    for (int c = 0; c < graph::kCategories; ++c) {
        for (size_t k = 0; k < n_concepts; ++k) p.start[c][k + 1] += p.start[c][k];
        p.nodes[c].resize(p.start[c][n_concepts]);
    }
    std::vector<uint32_t> fill[graph::kCategories];
    for (int c = 0; c < graph::kCategories; ++c) fill[c].assign(p.start[c].begin(), p.start[c].end() - 1);
    for (size_t j = 0; j < n; ++j) {
        const Entry& e = v.entry(j);
        const uint32_t* ids = v.concepts(j);
        for (int c = 0; c < graph::kCategories; ++c) {
            for (uint32_t x = 0; x < e.counts[c]; ++x) p.nodes[c][fill[c][ids[x]]++] = static_cast<uint32_t>(j);
            ids += e.counts[c];
        }
    }
    return p;
}

std::vector<double> row_densities(const View& v, const Postings& post, const std::vector<uint32_t>& rows,
                                  const graph::Weights& gw) {
    const size_t n = v.size();
    const size_t k = rows.size();
    std::vector<double> out(k, 0.0);
    if (k == 0) return out;
    const double thr = gw.similarity_threshold;
    const bool dense = 0.0 >= thr;
    const Simd simd = embeddings::best_simd();

    // Cosines that matter: every pair whose cosine may reach the threshold
    // (all pairs of equal length when every pair links), exact, one pass over
    // the vectors for all rows.
    std::vector<std::vector<std::pair<uint32_t, double>>> sims(k);
    for (uint32_t r = 0; r < k; ++r) v.check_vector(rows[r]);
    {
        const unsigned threads = static_cast<unsigned>(useful_threads(n, 1024));
        std::vector<std::vector<std::vector<uint32_t>>> maybe(threads, std::vector<std::vector<uint32_t>>(k));
        run_parallel(threads, [&](size_t t) {
            const size_t from = n * t / threads, to = n * (t + 1) / threads;
            for (size_t j = from; j < to; ++j) {
                const Entry& ej = v.entry(j);
                if (ej.dim == 0) continue;
                const double* b = v.vector(j);
                bool checked = false;
                for (uint32_t r = 0; r < k; ++r) {
                    const Entry& er = v.entry(rows[r]);
                    if (er.dim != ej.dim || rows[r] == j) continue;
                    // Checked as this pass first reads it, while its bytes
                    // are at hand (a vector no row compares with is not read).
                    if (!checked) checked = true, v.check_vector(j);
                    if (dense) {
                        maybe[t][r].push_back(static_cast<uint32_t>(j));
                        continue;
                    }
                    const double* a = v.vector(rows[r]);
                    const double denom = er.norm * ej.norm;
                    const double rough = embeddings::plain_dot(a, b, er.dim, simd) / denom;
                    if (!(denom > kTiny) || !std::isfinite(denom) || !std::isfinite(rough) ||
                        rough >= thr - embeddings::cosine_margin(er.dim)) {
                        maybe[t][r].push_back(static_cast<uint32_t>(j));
                    }
                }
            }
        });
        for (uint32_t r = 0; r < k; ++r) {
            std::vector<uint32_t> js;
            for (auto& m : maybe) js.insert(js.end(), m[r].begin(), m[r].end());
            if (js.empty()) continue;
            const Entry& er = v.entry(rows[r]);
            std::vector<const double*> ptrs(js.size());
            std::vector<double> norms(js.size()), exact(js.size());
            for (size_t q = 0; q < js.size(); ++q) {
                ptrs[q] = v.vector(js[q]);
                norms[q] = v.entry(js[q]).norm;
            }
            embeddings::cosine_one_to_many(v.vector(rows[r]), er.norm, ptrs.data(), norms.data(), js.size(), er.dim,
                                           exact.data(), simd);
            // js ascends within each thread's stretch and the stretches ascend.
            for (size_t q = 0; q < js.size(); ++q) sims[r].push_back({js[q], exact[q]});
        }
    }

    // The row as a batch build links it: shared concepts counted through the
    // postings, the other nodes ascending.
    std::vector<uint32_t> stamp(n, 0), touched, cand;
    std::vector<int32_t> cnt(n * graph::kCategories, 0);
    std::vector<double> weights;
    uint32_t mark = 0;
    for (uint32_t r = 0; r < k; ++r) {
        const uint32_t i = rows[r];
        ++mark;
        touched.clear();
        const Entry& e = v.entry(i);
        const uint32_t* ids = v.concepts(i);
        for (int c = 0; c < graph::kCategories; ++c) {
            for (uint32_t x = 0; x < e.counts[c]; ++x) {
                const uint32_t id = ids[x];
                for (uint32_t q = post.start[c][id]; q < post.start[c][id + 1]; ++q) {
                    const uint32_t j = post.nodes[c][q];
                    if (j == i) continue;
                    if (stamp[j] != mark) {
                        stamp[j] = mark;
                        cnt[j * 3] = cnt[j * 3 + 1] = cnt[j * 3 + 2] = 0;
                        touched.push_back(j);
                    }
                    ++cnt[j * 3 + c];
                }
            }
            ids += e.counts[c];
        }
        cand.clear();
        if (dense) {
            for (uint32_t j = 0; j < n; ++j) {
                if (j != i) cand.push_back(j);
            }
        } else {
            for (auto& [j, sim] : sims[r]) {
                if (sim >= thr) cand.push_back(j);
            }
            cand.insert(cand.end(), touched.begin(), touched.end());
            std::sort(cand.begin(), cand.end());
            cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
        }
        weights.clear();
        size_t s = 0;  // walks sims[r] along the ascending candidates
        for (uint32_t j : cand) {
            while (s < sims[r].size() && sims[r][s].first < j) ++s;
            const double sim = s < sims[r].size() && sims[r][s].first == j ? sims[r][s].second : 0.0;
            int64_t st = 0, se = 0, sk = 0;
            if (stamp[j] == mark) {
                st = cnt[j * 3];
                se = cnt[j * 3 + 1];
                sk = cnt[j * 3 + 2];
            }
            if (st > 0 || se > 0 || sk > 0 || sim >= thr) {
                const double weight = graph::edge_weight(gw, st, se, sk, sim);
                if (weight > 0.0) weights.push_back(weight);
            }
        }
        out[r] = graph::density_of(weights.data(), weights.size());
    }
    return out;
}

}  // namespace

std::vector<double> densities(const View& v, const std::vector<uint32_t>& rows, const graph::Weights& gw) {
    return row_densities(v, postings_of(v), rows, gw);
}

namespace {

repository::Moment created_moment(const View& v, size_t i) {
    const Entry& e = v.entry(i);
    if (e.created_len == kAbsent) return std::nullopt;
    const std::string_view raw = v.text(e.created_off, e.created_len);
    std::string text;
    text.reserve(raw.size() + 8);
    for (char ch : raw) {
        if (ch == 'Z') text += "+00:00";
        else text += ch;
    }
    if (text.empty()) return std::nullopt;
    return parse_iso(text);
}

// An index's records as the graph search's node source: the concept ids and
// vectors it stores, and densities computed row by row as a batch build over
// every record gives them, a few rows at a time (one pass over the vectors
// serves them all).
class ViewNodes final : public repository::NodeTableSource {
public:
    ViewNodes(const View& v, const std::vector<uint32_t>& terms, const std::vector<uint8_t>& allowed,
              const graph::Weights& gw, int64_t limit)
        : v_(v), gw_(gw), batch_(std::max<size_t>(8, static_cast<size_t>(std::max<int64_t>(limit, 0)) + 3)) {
        const size_t n = v.size();
        table_.terms = terms;
        table_.spans.resize(n * graph::kCategories);
        table_.spans_per_node = graph::kCategories;
        table_.vecs.resize(n);
        table_.mask = allowed;
        for (size_t i = 0; i < n; ++i) {
            const Entry& e = v.entry(i);
            const uint32_t* ids = v.concepts(i);
            size_t at = 0;
            for (int c = 0; c < graph::kCategories; ++c) {
                table_.spans[i * graph::kCategories + c] = repository::ConceptSpan{ids + at, e.counts[c]};
                at += e.counts[c];
            }
            if (e.dim) table_.vecs[i] = embeddings::VecRef{v.vector(i), e.dim, e.norm};
        }
    }
    void score(const embeddings::VecRef& qvec, std::vector<repository::NodeScore>& out) override {
        // The query is compared with every allowed record's vector.
        if (qvec.size != 0) v_.check_vectors(table_.mask.empty() ? nullptr : table_.mask.data());
        table_.score(qvec, out);
    }
    repository::Moment created(uint32_t node) override { return created_moment(v_, node); }
    void densities(const std::vector<uint32_t>& nodes, double* out) override {
        if (!post_) post_ = postings_of(v_);
        const std::vector<double> d = row_densities(v_, *post_, nodes, gw_);
        std::copy(d.begin(), d.end(), out);
    }
    size_t density_batch() const override { return batch_; }

private:
    const View& v_;
    const graph::Weights& gw_;
    const size_t batch_;
    repository::ScoreTable table_;
    std::optional<Postings> post_;
};

}  // namespace

std::vector<repository::GraphHit> graph_search(const View& v, const std::vector<uint32_t>& terms, size_t n_terms,
                                               const std::vector<double>& query_vector,
                                               const std::vector<uint8_t>& allowed, const graph::Weights& gw,
                                               const repository::GraphScoreWeights& w, double threshold,
                                               int64_t limit, const repository::Now& now, bool* scored_any) {
    ViewNodes source(v, terms, allowed, gw, limit);
    embeddings::VecRef q{};
    if (!query_vector.empty()) q = embeddings::make_vec(query_vector.data(), query_vector.size());
    std::vector<repository::NodeScore> scored;
    source.score(q, scored);
    *scored_any = !scored.empty();
    if (scored.empty()) return {};
    return repository::rank_scored(source, scored, n_terms, w, threshold, limit, now);
}

}  // namespace tolvane::recall_index
