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
#include "tolvane/repository/search_kernels.hpp"

namespace tolvane::recall_index {

using embeddings::Simd;

namespace {

// Pairs whose plain cosine lies within the screen's bound of the threshold (or
// whose values leave the normal range) take the exact cosine.
constexpr double kTiny = 0x1p-450;
// The records a thread takes at least in a pass over a plain view's screen.
constexpr size_t kBytesPerThread = 16384;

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

// The rows' own screens, made from their exact vectors as the writer makes
// a record's: each row's bytes, scale (NaN: none) and error over its norm.
struct RowScreens {
    std::vector<int8_t> bytes;
    std::vector<size_t> at;
    std::vector<double> scale, err;
};

RowScreens row_screens(const View& v, const std::vector<uint32_t>& rows) {
    RowScreens rs;
    for (uint32_t row : rows) {
        const Entry& e = v.entry(row);
        rs.at.push_back(rs.bytes.size());
        rs.bytes.resize(rs.bytes.size() + e.dim);
        const ScreenRow made = screen_of(v.vector(row), e.dim, rs.bytes.data() + rs.at.back());
        rs.scale.push_back(made.scale);
        rs.err.push_back(static_cast<double>(made.error) / e.norm);
    }
    return rs;
}

// Which rows node j may reach the threshold `thr` with, judged from the two
// screens (screened_cosine). The vector is checked only when a row cannot
// rule it out. False, with nothing done, when j has no screen to trust.
bool byte_screen_row(const View& v, size_t j, const std::vector<uint32_t>& rows, const RowScreens& rs, double thr,
                     bool wide, std::vector<std::vector<uint32_t>>& maybe) {
    const Entry& ej = v.entry(j);
    const int8_t* q = nullptr;
    bool checked = false;
    for (uint32_t r = 0; r < rows.size(); ++r) {
        const Entry& er = v.entry(rows[r]);
        if (er.dim != ej.dim || rows[r] == j) continue;
        if (!q && !(q = v.byte_screen(j))) return false;
        double rough = 0.0, bound = 0.0;
        if (!screened_cosine(rs.bytes.data() + rs.at[r], rs.scale[r], rs.err[r], er.norm, ej, q, wide, rough, bound) ||
            rough >= thr - bound) {
            if (!checked) checked = true, v.check_vector(j);
            maybe[r].push_back(static_cast<uint32_t>(j));
        }
    }
    return true;
}

// Each row's neighbours by vector: every other node whose cosine with the row
// may reach the threshold (every node of the row's width when every pair
// links), ascending, with the exact cosine. One pass over the vectors serves
// all rows.
using Cosines = std::vector<std::pair<uint32_t, double>>;
std::vector<Cosines> near_cosines(const View& v, const std::vector<uint32_t>& rows, double thr, bool dense,
                                  Simd simd) {
    const size_t n = v.size();
    const size_t k = rows.size();
    std::vector<Cosines> sims(k);
    for (uint32_t r = 0; r < k; ++r) v.check_vector(rows[r]);
    // A view's screen (a plain view's where it is whole, an encrypted store's
    // decrypted) holds every vector as bytes: the rows' screens are compared
    // with those, and a vector is read (an encrypted one decrypted) only
    // where the bound cannot rule it out, or where its screen is no good.
    // Such a pass is cheap enough that more threads would cost more than
    // they save.
    const bool bytes = !dense && v.byte_screened();
    const unsigned threads = static_cast<unsigned>(useful_threads(n, bytes ? kBytesPerThread : 1024));
    std::vector<std::vector<std::vector<uint32_t>>> maybe(threads, std::vector<std::vector<uint32_t>>(k));
    const RowScreens rs = bytes ? row_screens(v, rows) : RowScreens{};
    const bool wide = simd != Simd::Scalar && screen_dot_wide();
    run_parallel(threads, [&](size_t t) {
        const size_t from = n * t / threads, to = n * (t + 1) / threads;
        for (size_t j = from; j < to; ++j) {
            const Entry& ej = v.entry(j);
            if (ej.dim == 0) continue;
            if (bytes && byte_screen_row(v, j, rows, rs, thr, wide, maybe[t])) continue;
            const double* b = v.vector(j);
            bool checked = false;
            for (uint32_t r = 0; r < k; ++r) {
                const Entry& er = v.entry(rows[r]);
                if (er.dim != ej.dim || rows[r] == j) continue;
                // Checked as this pass first reads it, while its bytes are at
                // hand (a vector no row compares with is not read).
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
    return sims;
}

// A row's density as a batch build links the row: concepts shared with each
// other node counted through the postings, the other nodes ascending. Its
// scratch serves row after row.
class RowLinks {
public:
    RowLinks(const View& v, const Postings& post, const graph::Weights& gw)
        : v_(v), post_(post), gw_(gw), dense_(0.0 >= gw.similarity_threshold), stamp_(v.size(), 0),
          cnt_(v.size() * graph::kCategories, 0) {}

    double density(uint32_t i, const Cosines& sims) {
        count_shared(i);
        candidates(i, sims);
        const double thr = gw_.similarity_threshold;
        weights_.clear();
        size_t s = 0;  // walks sims along the ascending candidates
        for (uint32_t j : cand_) {
            while (s < sims.size() && sims[s].first < j) ++s;
            const double sim = s < sims.size() && sims[s].first == j ? sims[s].second : 0.0;
            int64_t st = 0, se = 0, sk = 0;
            if (stamp_[j] == mark_) {
                st = cnt_[j * 3];
                se = cnt_[j * 3 + 1];
                sk = cnt_[j * 3 + 2];
            }
            if (st > 0 || se > 0 || sk > 0 || sim >= thr) {
                const double weight = graph::edge_weight(gw_, st, se, sk, sim);
                if (weight > 0.0) weights_.push_back(weight);
            }
        }
        return graph::density_of(weights_.data(), weights_.size());
    }

private:
    // The concepts node i shares with each other node, per category; the
    // nodes it shares any with are stamped and listed in touched_.
    void count_shared(uint32_t i) {
        ++mark_;
        touched_.clear();
        const Entry& e = v_.entry(i);
        const uint32_t* ids = v_.concepts(i);
        for (int c = 0; c < graph::kCategories; ++c) {
            for (uint32_t x = 0; x < e.counts[c]; ++x) {
                const uint32_t id = ids[x];
                for (uint32_t q = post_.start[c][id]; q < post_.start[c][id + 1]; ++q) {
                    const uint32_t j = post_.nodes[c][q];
                    if (j == i) continue;
                    if (stamp_[j] != mark_) {
                        stamp_[j] = mark_;
                        cnt_[j * 3] = cnt_[j * 3 + 1] = cnt_[j * 3 + 2] = 0;
                        touched_.push_back(j);
                    }
                    ++cnt_[j * 3 + c];
                }
            }
            ids += e.counts[c];
        }
    }

    // The nodes node i may link with, ascending: every other node when
    // every pair links, else those sharing a concept or close enough.
    void candidates(uint32_t i, const Cosines& sims) {
        cand_.clear();
        if (dense_) {
            for (uint32_t j = 0; j < v_.size(); ++j) {
                if (j != i) cand_.push_back(j);
            }
            return;
        }
        for (auto& [j, sim] : sims) {
            if (sim >= gw_.similarity_threshold) cand_.push_back(j);
        }
        cand_.insert(cand_.end(), touched_.begin(), touched_.end());
        std::sort(cand_.begin(), cand_.end());
        cand_.erase(std::unique(cand_.begin(), cand_.end()), cand_.end());
    }

    const View& v_;
    const Postings& post_;
    const graph::Weights& gw_;
    const bool dense_;
    std::vector<uint32_t> stamp_, touched_, cand_;
    std::vector<int32_t> cnt_;
    std::vector<double> weights_;
    uint32_t mark_ = 0;
};

std::vector<double> row_densities(const View& v, const Postings& post, const std::vector<uint32_t>& rows,
                                  const graph::Weights& gw) {
    std::vector<double> out(rows.size(), 0.0);
    if (rows.empty()) return out;
    const bool dense = 0.0 >= gw.similarity_threshold;
    const std::vector<Cosines> sims = near_cosines(v, rows, gw.similarity_threshold, dense, embeddings::best_simd());
    RowLinks links(v, post, gw);
    for (size_t r = 0; r < rows.size(); ++r) out[r] = links.density(rows[r], sims[r]);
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
        if (qvec.size != 0 && v_.byte_screened() && byte_screened_score(qvec, out)) return;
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
    // The scores of a view with a screen: a node's point for the query's
    // vector (its cosine reaches 0.5) judged from the query's bytes and the
    // node's under the bound byte_screen_row takes, and exactly (its vector
    // read, an encrypted one decrypted) only where that cannot tell; added
    // to the concepts' scores in node order. False, with nothing done, when
    // the query has no screen.
    bool byte_screened_score(const embeddings::VecRef& qvec, std::vector<repository::NodeScore>& out) {
        std::vector<int8_t> query(qvec.size);
        const ScreenRow made = screen_of(qvec.data, qvec.size, query.data());
        if (!std::isfinite(made.scale)) return false;
        const double eq = static_cast<double>(made.error) / qvec.norm;
        const size_t n = v_.size();
        const uint8_t* mask = table_.mask.empty() ? nullptr : table_.mask.data();
        const bool wide = embeddings::best_simd() != Simd::Scalar && screen_dot_wide();
        std::vector<uint8_t> bonus(n, 0);
        const size_t threads = useful_threads(n, kBytesPerThread);
        run_parallel(threads, [&](size_t t) {
            for (size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) {
                const Entry& e = v_.entry(i);
                // Another width or none: a cosine of 0.0.
                if ((mask && !mask[i]) || e.dim == 0 || e.dim != qvec.size) continue;
                const int8_t* q = v_.byte_screen(i);
                double c = 0.0, bound = 0.0;
                if (!q || !screened_cosine(query.data(), made.scale, eq, qvec.norm, e, q, wide, c, bound) ||
                    std::fabs(c - 0.5) <= bound) {
                    // A vector that fails its check leaves the search's answer unbelieved.
                    if (!v_.check_vector(i)) continue;
                    c = repository::cosine(qvec, embeddings::VecRef{v_.vector(i), e.dim, e.norm});
                }
                bonus[i] = c >= 0.5;
            }
        });
        add_concepts(bonus, out);
        return true;
    }

    // The concepts' scores added to the query's points, in node order.
    void add_concepts(const std::vector<uint8_t>& bonus, std::vector<repository::NodeScore>& out) {
        const size_t n = v_.size();
        std::vector<repository::NodeScore> concepts;
        table_.score(embeddings::VecRef{}, concepts);
        out.clear();
        size_t k = 0;
        for (size_t i = 0; i < n; ++i) {
            int32_t score = bonus[i];
            if (k < concepts.size() && concepts[k].node == i) score += concepts[k++].score;
            if (score > 0) out.push_back(repository::NodeScore{static_cast<uint32_t>(i), score});
        }
    }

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
