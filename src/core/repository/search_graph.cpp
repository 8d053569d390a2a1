/*
 * Scores graph nodes against a query's concept terms and an optional query vector, then turns
 * those scores into ranked hits weighted by density and recency. score_nodes gives each allowed
 * node one point per distinct query term found in its concept spans, plus one if its vector cosine
 * reaches 0.5. rank_scored builds a GraphHitInput for each scored node and fills in densities from
 * the source. It fetches all of them at once, or lets keep_needed fetch in batches only the
 * densities that can still affect the top results. graph_hits then scores, filters by threshold,
 * ranks and trims to the limit.
 */
#include "tolvane/repository/search_graph.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tolvane::repository {

void vector_bonus(const VecRef& qvec, const VecRef* vecs, size_t n, const uint8_t* allowed,
                  std::vector<uint8_t>& bonus) {
    // The bonus asks only whether a cosine reaches 0.5: a screen settles it
    // for every node whose cosine is clearly on one side, and the exact
    // cosine decides the rest.
    bonus.assign(n, 0);
    // picked holds the vectors of allowed nodes only, and at maps each back to its node index for
    // writing the bonus.
    std::vector<VecRef> picked;
    std::vector<uint32_t> at;
    for (size_t i = 0; i < n; ++i) {
        if (!allowed || allowed[i]) {
            picked.push_back(vecs[i]);
            at.push_back(static_cast<uint32_t>(i));
        }
    }
    std::vector<double> rough(picked.size());
    cosine_many_rough(qvec, picked.data(), picked.size(), rough.data());
    const double margin = cosine_margin(qvec.size);
    for (size_t k = 0; k < at.size(); ++k) {
        const double r = rough[k];
        // Only rough cosines within the margin of 0.5, or NaN, pay for an exact cosine: with a
        // margin of 0.01, a rough 0.505 is recomputed, while 0.7 is taken as it stands.
        const double c = (std::isnan(r) || std::fabs(r - 0.5) <= margin) ? cosine(qvec, picked[k]) : r;
        bonus[at[k]] = c >= 0.5;
    }
}

void score_nodes(const std::vector<uint32_t>& terms, const VecRef& qvec, const ConceptSpan* spans,
                 size_t spans_per_node, const VecRef* vecs, size_t n, const uint8_t* allowed,
                 std::vector<NodeScore>& out) {
    // Queries hold a handful of terms: a tiny open-addressing table maps a
    // concept id to its term slot, and a per-slot stamp counts each term once
    // per node however many of the node's sets hold it.
    size_t cap = 8;
    while (cap < terms.size() * 2) cap <<= 1;
    std::vector<uint32_t> key(cap, UINT32_MAX);
    std::vector<int32_t> slot(cap, -1);
    for (size_t t = 0; t < terms.size(); ++t) {
        size_t h = (terms[t] * 2654435761u) & (cap - 1);
        while (key[h] != UINT32_MAX && key[h] != terms[t]) h = (h + 1) & (cap - 1);
        // A repeated query term keeps the slot of its first occurrence, so it counts once.
        if (key[h] == UINT32_MAX) {
            key[h] = terms[t];
            slot[h] = static_cast<int32_t>(t);
        }
    }
    // UINT32_MAX as the initial stamp lets node 0 count its terms, since no real node index equals
    // it.
    std::vector<uint32_t> stamp(terms.size(), UINT32_MAX);

    std::vector<uint8_t> bonus;
    const bool with_vector = qvec.size != 0;
    if (with_vector) vector_bonus(qvec, vecs, n, allowed, bonus);

    for (size_t i = 0; i < n; ++i) {
        if (allowed && !allowed[i]) continue;
        int32_t score = 0;
        if (!terms.empty()) {
            for (size_t s = 0; s < spans_per_node; ++s) {
                const ConceptSpan& sp = spans[i * spans_per_node + s];
                for (size_t k = 0; k < sp.size; ++k) {
                    size_t h = (sp.ids[k] * 2654435761u) & (cap - 1);
                    while (key[h] != UINT32_MAX && key[h] != sp.ids[k]) h = (h + 1) & (cap - 1);
                    // An empty slot ends the probe: the concept is not among the query terms.
                    if (key[h] == UINT32_MAX) continue;
                    const int32_t t = slot[h];
                    // A term already stamped with this node was found in an earlier span or
                    // position, so it adds nothing again.
                    if (stamp[t] != i) {
                        stamp[t] = static_cast<uint32_t>(i);
                        ++score;
                    }
                }
            }
        }
        if (with_vector && bonus[i]) ++score;
        // Nodes with zero score are left out; out is appended to, not cleared.
        if (score > 0) out.push_back(NodeScore{static_cast<uint32_t>(i), score});
    }
}

// Floor division: -1 microsecond gives day -1 where plain division would give 0.
int64_t floor_days(int64_t micros) {
    constexpr int64_t day = 86'400'000'000LL;
    int64_t q = micros / day;
    if (micros % day != 0 && micros < 0) --q;
    return q;
}

Now now_clock() { return Now{wall_clock_us(local_now()), utc_now_us()}; }

double recency_factor(const Moment& created, const Now& now) {
    if (!created) return 1.0;
    // A time with an offset is compared with now in its own zone, which is the
    // UTC difference; one without is compared with the local wall clock.
    const int64_t delta = created->has_offset ? now.utc_us - utc_us(*created)
                                              : now.local_wall_us - wall_clock_us(*created);
    // Recency falls linearly with whole days of age: 0 days gives 1.0 and 182 days about 0.50. It
    // reaches the 0.1 floor at 329 days. A creation time in the future gives a negative age and a
    // factor above 1.
    const double age = static_cast<double>(floor_days(delta));
    const double f = 1.0 - age / 365.0;
    return f > 0.1 ? f : 0.1;
}

std::vector<GraphHit> graph_hits(const std::vector<GraphHitInput>& in, size_t n_terms, const GraphScoreWeights& w,
                                 double threshold, int64_t limit, const Now& now) {
    std::vector<GraphHit> kept;
    std::vector<Ranked> ranked;
    for (const GraphHitInput& h : in) {
        // Only the reported density is capped at 1; the score below is computed from the density
        // as given.
        const double density = 1.0 < h.density ? 1.0 : h.density;
        const double recency = recency_factor(h.created, now);
        const double sim = graph_hit_score(h.score, n_terms, h.density, recency, w);
        if (sim >= threshold) {
            // index points into kept, so after ranking each hit is looked up there; the stable
            // sort keeps equal scores in input order.
            ranked.push_back(Ranked{sim, static_cast<uint32_t>(kept.size())});
            kept.push_back(GraphHit{h.node, h.score, sim, density, recency});
        }
    }
    rank_hits(ranked, limit);
    std::vector<GraphHit> out;
    out.reserve(ranked.size());
    for (const Ranked& r : ranked) out.push_back(kept[r.index]);
    return out;
}

void keep_needed(std::vector<GraphHitInput>& in, size_t n_terms, const GraphScoreWeights& w, double threshold,
                 int64_t limit, const Now& now, size_t batch,
                 const std::function<void(const std::vector<uint32_t>& positions)>& densities) {
    const size_t n = in.size();
    // Pruning is skipped when every hit could be returned, meaning the limit is zero or negative
    // or covers all inputs. It is also skipped when the density weight is negative or NaN, since
    // the density-1.0 bound below is not used then. In those cases every density is fetched.
    if (limit <= 0 || static_cast<uint64_t>(limit) >= n || !(w.density >= 0.0)) {
        std::vector<uint32_t> all(n);
        for (size_t k = 0; k < n; ++k) all[k] = static_cast<uint32_t>(k);
        densities(all);
        return;
    }
    std::vector<uint8_t> need(n, 0), known(n, 0);
    std::vector<double> bound(n), recency(n);
    for (size_t k = 0; k < n; ++k) {
        recency[k] = recency_factor(in[k].created, now);
        // The score with density 1.0 serves as each hit's bound before its real density is known.
        bound[k] = graph_hit_score(in[k].score, n_terms, 1.0, recency[k], w);
    }
    std::vector<uint32_t> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = static_cast<uint32_t>(k);
    // Highest bound first, node order among equals; a NaN bound goes first
    // (nothing can be said about it).
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        if (std::isnan(bound[a])) return !std::isnan(bound[b]);
        if (std::isnan(bound[b])) return false;
        return bound[a] > bound[b];
    });
    struct Found {
        double score;
        uint32_t at;  // position in `in`, which is node order
    };
    std::vector<Found> best;  // the best hits so far, ranked
    const size_t k_max = static_cast<size_t>(limit);
    std::vector<uint32_t> ask;
    for (size_t o = 0; o < n; ++o) {
        const uint32_t at = order[o];
        const double b = bound[at];
        if (best.size() == k_max) {
            const Found& last = best.back();
            // Bounds only fall along order, so once the list is full and this bound cannot beat
            // the last kept hit, nothing later can. On an equal score, the lower position wins,
            // matching how the final stable ranking breaks ties.
            if (b < last.score || (b == last.score && at > last.at)) break;
        }
        // A NaN bound compares false here, so it never stops the loop; those entries sit first in
        // order.
        if (b < threshold) break;
        need[at] = 1;
        if (!known[at]) {
            ask.clear();
            // One request covers the current entry and the next unfetched ones whose bound is not
            // below the threshold, at least one entry even when batch is 0.
            for (size_t p = o; p < n && ask.size() < std::max<size_t>(batch, 1); ++p) {
                if (!known[order[p]] && !(bound[order[p]] < threshold)) ask.push_back(order[p]);
            }
            densities(ask);
            for (uint32_t a : ask) known[a] = 1;
        }
        const double score = graph_hit_score(in[at].score, n_terms, in[at].density, recency[at], w);
        // A NaN score is never kept.
        if (!(score >= threshold)) continue;
        Found f{score, at};
        auto pos = std::find_if(best.begin(), best.end(), [&](const Found& x) {
            // Inserting before the first worse entry keeps best sorted by score descending, then
            // by position.
            return f.score > x.score || (f.score == x.score && f.at < x.at);
        });
        best.insert(pos, f);
        if (best.size() > k_max) best.pop_back();
    }
    size_t out = 0;
    for (size_t k = 0; k < n; ++k) {
        // Compaction keeps node order and drops every entry that was never needed, including ones
        // whose density was fetched.
        if (need[k]) in[out++] = in[k];
    }
    in.resize(out);
}

void ScoreTable::score(const VecRef& qvec, std::vector<NodeScore>& out) const {
    // An empty mask means every node is allowed.
    score_nodes(terms, qvec, spans.data(), spans_per_node, vecs.data(), size(), mask.empty() ? nullptr : mask.data(),
                out);
}

std::vector<GraphHit> rank_scored(NodeTableSource& source, const std::vector<NodeScore>& scored, size_t n_terms,
                                  const GraphScoreWeights& w, double threshold, int64_t limit, const Now& now) {
    std::vector<GraphHitInput> in;
    in.reserve(scored.size());
    // Density starts at 0.0 and is filled in by fill before any scoring uses it.
    for (const NodeScore& s : scored) in.push_back(GraphHitInput{s.node, s.score, 0.0, source.created(s.node)});
    std::vector<uint32_t> rows;
    std::vector<double> d;
    auto fill = [&](const std::vector<uint32_t>& at) {
        rows.clear();
        // Positions in in are mapped to node rows, because the source looks densities up by node.
        for (uint32_t a : at) rows.push_back(in[a].node);
        d.resize(rows.size());
        source.densities(rows, d.data());
        for (size_t k = 0; k < at.size(); ++k) in[at[k]].density = d[k];
    };
    // A batch size of 0 from the source means densities are fetched in one call with no pruning.
    if (const size_t batch = source.density_batch()) {
        keep_needed(in, n_terms, w, threshold, limit, now, batch, fill);
    } else {
        std::vector<uint32_t> all(in.size());
        for (size_t k = 0; k < all.size(); ++k) all[k] = static_cast<uint32_t>(k);
        fill(all);
    }
    return graph_hits(in, n_terms, w, threshold, limit, now);
}

}  // namespace tolvane::repository
