// The graph search over a recall index: node scores, the densities of the
// few nodes that can reach the first hits, and the ranked hits.
#include <algorithm>
#include <array>
#include <unordered_map>
#include <cmath>
#include <limits>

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

std::vector<double> densities(const View& v, const std::vector<uint32_t>& rows, const graph::Weights& gw) {
    const size_t n = v.size();
    const size_t k = rows.size();
    std::vector<double> out(k, 0.0);
    if (k == 0) return out;
    const double thr = gw.similarity_threshold;
    const bool dense = 0.0 >= thr;
    const Simd simd = embeddings::best_simd();

    // Shared concepts of each row with every other node, through postings of
    // the rows' own concepts only.
    std::vector<std::vector<uint32_t>> touched(k);
    std::vector<std::vector<std::array<int32_t, graph::kCategories>>> counts(k);
    {
        // concept id -> (row, category) pairs wanting it
        std::vector<std::vector<std::pair<uint32_t, int>>> want;
        std::vector<uint32_t> wanted_ids;
        std::unordered_map<uint32_t, uint32_t> slot;
        for (uint32_t r = 0; r < k; ++r) {
            const uint32_t* ids = v.concepts(rows[r]);
            const Entry& e = v.entry(rows[r]);
            size_t at = 0;
            for (int c = 0; c < graph::kCategories; ++c) {
                for (uint32_t x = 0; x < e.counts[c]; ++x) {
                    const uint32_t id = ids[at + x];
                    auto [it, added] = slot.emplace(id, static_cast<uint32_t>(want.size()));
                    if (added) want.emplace_back();
                    want[it->second].push_back({r, c});
                }
                at += e.counts[c];
            }
        }
        std::vector<uint32_t> stamp(n, UINT32_MAX);
        std::vector<std::vector<uint32_t>> pos_of(k);  // node -> index in touched[r], via stamps per row
        std::vector<std::unordered_map<uint32_t, uint32_t>> where(k);
        for (size_t j = 0; j < n; ++j) {
            const Entry& e = v.entry(j);
            const uint32_t* ids = v.concepts(j);
            size_t at = 0;
            for (int c = 0; c < graph::kCategories; ++c) {
                for (uint32_t x = 0; x < e.counts[c]; ++x) {
                    auto it = slot.find(ids[at + x]);
                    if (it == slot.end()) continue;
                    for (auto [r, rc] : want[it->second]) {
                        if (rc != c || rows[r] == j) continue;
                        auto [w, added] = where[r].emplace(static_cast<uint32_t>(j), 0);
                        if (added) {
                            w->second = static_cast<uint32_t>(touched[r].size());
                            touched[r].push_back(static_cast<uint32_t>(j));
                            counts[r].push_back({0, 0, 0});
                        }
                        ++counts[r][w->second][c];
                    }
                }
                at += e.counts[c];
            }
        }
    }

    // Cosines that matter: every pair whose cosine may reach the threshold
    // (all pairs of equal length when every pair links), exact.
    std::vector<std::vector<std::pair<uint32_t, double>>> sims(k);
    {
        const unsigned threads = static_cast<unsigned>(useful_threads(n, 1024));
        std::vector<std::vector<std::vector<uint32_t>>> maybe(threads, std::vector<std::vector<uint32_t>>(k));
        run_parallel(threads, [&](size_t t) {
            const size_t from = n * t / threads, to = n * (t + 1) / threads;
            for (size_t j = from; j < to; ++j) {
                const Entry& ej = v.entry(j);
                if (ej.dim == 0) continue;
                const double* b = v.vector(j);
                for (uint32_t r = 0; r < k; ++r) {
                    const Entry& er = v.entry(rows[r]);
                    if (er.dim != ej.dim || rows[r] == j) continue;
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
            for (size_t q = 0; q < js.size(); ++q) sims[r].push_back({js[q], exact[q]});
        }
    }

    // The row as a batch build links it: the other nodes ascending.
    for (uint32_t r = 0; r < k; ++r) {
        const uint32_t i = rows[r];
        std::vector<std::pair<uint32_t, int>> cand;  // node, index in touched (-1: none)
        std::unordered_map<uint32_t, double> sim_of;
        for (auto& [j, s] : sims[r]) sim_of[j] = s;
        if (dense) {
            for (uint32_t j = 0; j < n; ++j) {
                if (j != i) cand.push_back({j, -1});
            }
        } else {
            for (auto& [j, s] : sims[r]) {
                if (s >= thr) cand.push_back({j, -1});
            }
            for (size_t t = 0; t < touched[r].size(); ++t) cand.push_back({touched[r][t], -1});
            std::sort(cand.begin(), cand.end());
            cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
        }
        std::unordered_map<uint32_t, uint32_t> touched_at;
        for (size_t t = 0; t < touched[r].size(); ++t) touched_at[touched[r][t]] = static_cast<uint32_t>(t);
        std::vector<double> weights;
        for (auto& [j, unused] : cand) {
            (void)unused;
            auto s = sim_of.find(j);
            const double sim = s == sim_of.end() ? 0.0 : s->second;
            int64_t st = 0, se = 0, sk = 0;
            auto t = touched_at.find(j);
            if (t != touched_at.end()) {
                st = counts[r][t->second][0];
                se = counts[r][t->second][1];
                sk = counts[r][t->second][2];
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

}  // namespace

std::vector<repository::GraphHit> graph_search(const View& v, const std::vector<uint32_t>& terms, size_t n_terms,
                                               const std::vector<double>& query_vector,
                                               const std::vector<uint8_t>& allowed, const graph::Weights& gw,
                                               const repository::GraphScoreWeights& w, double threshold,
                                               int64_t limit, const repository::Now& now, bool* scored_any) {
    using namespace repository;
    const size_t n = v.size();
    std::vector<ConceptSpan> spans(n * graph::kCategories);
    std::vector<VecRef> vecs(n);
    for (size_t i = 0; i < n; ++i) {
        const Entry& e = v.entry(i);
        const uint32_t* ids = v.concepts(i);
        size_t at = 0;
        for (int c = 0; c < graph::kCategories; ++c) {
            spans[i * graph::kCategories + c] = ConceptSpan{ids + at, e.counts[c]};
            at += e.counts[c];
        }
        if (e.dim) vecs[i] = VecRef{v.vector(i), e.dim, e.norm};
    }
    VecRef q{};
    if (!query_vector.empty()) q = embeddings::make_vec(query_vector.data(), query_vector.size());
    std::vector<NodeScore> scored;
    score_nodes(terms, q, spans.data(), graph::kCategories, vecs.data(), n, allowed.data(), scored);
    *scored_any = !scored.empty();
    if (scored.empty()) return {};

    std::vector<GraphHitInput> in;
    in.reserve(scored.size());
    for (const NodeScore& s : scored) in.push_back(GraphHitInput{s.node, s.score, 0.0, created_moment(v, s.node)});

    // Densities only for the nodes that can still reach the first `limit`
    // hits, their rows computed a few at a time (one pass over the vectors
    // serves them all).
    keep_needed(in, n_terms, w, threshold, limit, now, std::max<size_t>(8, static_cast<size_t>(std::max<int64_t>(limit, 0)) + 3),
                [&](const std::vector<uint32_t>& at) {
                    std::vector<uint32_t> rows;
                    for (uint32_t a : at) rows.push_back(in[a].node);
                    std::vector<double> d = densities(v, rows, gw);
                    for (size_t q = 0; q < at.size(); ++q) in[at[q]].density = d[q];
                });
    return graph_hits(in, n_terms, w, threshold, limit, now);
}

}  // namespace tolvane::recall_index
