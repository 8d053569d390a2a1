// Graph-search scoring: node scores from shared concepts and the vector bonus,
// the recency factor, and the weighted hit score with its ranking; the one
// interface through which every kind of node table feeds them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tolvane/common/time.hpp"

#include "tolvane/repository/search_kernels.hpp"

namespace tolvane::repository {

// The interned concept ids of one node (tags, entities and key points may
// each contribute a span; an id present in several spans counts once).
struct ConceptSpan {
    const uint32_t* ids = nullptr;
    size_t size = 0;
};

struct NodeScore {
    uint32_t node;  // position in node order
    int32_t score;  // distinct shared concepts, plus 1 for a vector match
};

// Whether each allowed node's vector earns the vector bonus (its cosine with
// qvec at least 0.5, as cosine() computes it): bonus[i] is 1 or 0, 0 for a
// node not allowed. allowed: null for every node, else one flag per node.
void vector_bonus(const VecRef& qvec, const VecRef* vecs, size_t n, const uint8_t* allowed,
                  std::vector<uint8_t>& bonus);

// One pass over n nodes. terms: the query's distinct concept ids (ids the
// vocabulary does not know cannot match and may be left out). spans: n *
// spans_per_node spans, node by node. vecs: one vector per node. allowed: null
// for every node, else one flag per node. qvec.size == 0 means no query vector.
// Appends, in node order, every node whose score is above 0.
void score_nodes(const std::vector<uint32_t>& terms, const VecRef& qvec, const ConceptSpan* spans,
                 size_t spans_per_node, const VecRef* vecs, size_t n, const uint8_t* allowed,
                 std::vector<NodeScore>& out);

// A parsed creation time (wall-clock fields and, when the text gave one, the
// UTC offset), or none when the record's age is unknown.
using Moment = std::optional<IsoDateTime>;

// The current time, read once per search: the local wall clock (what a
// zone-less time is compared with) and UTC, both in microseconds since
// 0001-01-01T00:00.
struct Now {
    int64_t local_wall_us = 0;
    int64_t utc_us = 0;
};
Now now_clock();

// Whole days of a time difference, rounded down as a time delta's days are.
int64_t floor_days(int64_t micros);
// max(0.1, 1 - age/365) with age in whole days; 1.0 when the time is unknown.
double recency_factor(const Moment& created, const Now& now);

struct GraphScoreWeights {
    double concepts = 0.0;
    double density = 0.0;
    double temporal = 0.0;
};

struct GraphHitInput {
    uint32_t node;
    int32_t score;
    double density;  // the node's density as stored
    Moment created;
};

struct GraphHit {
    uint32_t node;
    int32_t score;
    double similarity;
    double density;  // capped at 1.0
    double recency;
};

// The hit score: concept share, density capped at 1.0 and recency, weighed and
// added left to right.
inline double graph_hit_score(int32_t score, size_t n_terms, double density, double recency,
                              const GraphScoreWeights& w) {
    const double divisor = static_cast<double>(n_terms > 1 ? n_terms : 1);
    const double capped = 1.0 < density ? 1.0 : density;
    return w.concepts * (static_cast<double>(score) / divisor) + w.density * capped + w.temporal * recency;
}

// Scores each input (in node order), keeps those at or above the threshold,
// ranks them and cuts them to the limit.
std::vector<GraphHit> graph_hits(const std::vector<GraphHitInput>& in, size_t n_terms, const GraphScoreWeights& w,
                                 double threshold, int64_t limit, const Now& now);

// Which scored nodes need their density: those that can still reach the first
// `limit` hits. Hits rank by score, highest first, ties in node order; a
// density counts only up to 1.0, so a node's score with density 1.0 bounds
// its real score. Nodes are taken by that bound, best first, until the
// limit-th hit found beats every bound left. `densities` fills the density of
// the inputs at the positions it is given (the next node wanted first, then
// up to `batch - 1` of those after it that may be wanted, so that a caller
// that computes rows together can); the inputs that are not needed are
// dropped (the others keep their node order).
void keep_needed(std::vector<GraphHitInput>& in, size_t n_terms, const GraphScoreWeights& w, double threshold,
                 int64_t limit, const Now& now, size_t batch,
                 const std::function<void(const std::vector<uint32_t>& positions)>& densities);

// ---------------------------------------------------------------- sources and the kernel
// A node table in the form the one pass over every node reads: the query's
// concept ids that can match, each node's concept spans and vector, and
// which nodes are allowed.
struct ScoreTable {
    std::vector<uint32_t> terms;
    std::vector<ConceptSpan> spans;  // spans_per_node per node, node by node
    size_t spans_per_node = 1;
    std::vector<VecRef> vecs;       // one per node
    std::vector<uint8_t> mask;      // empty: every node allowed
    size_t size() const { return spans.size() / spans_per_node; }
    // score_nodes over every node.
    void score(const VecRef& qvec, std::vector<NodeScore>& out) const;
};

// What the graph search reads of a graph's nodes, wherever they are kept (a
// graph's node objects, features made from a store's records, a recall
// index). Node positions are the source's node order; a source is given the
// query's concepts when it is made and takes them in its own vocabulary.
class NodeTableSource {
public:
    virtual ~NodeTableSource() = default;
    // Appends every allowed node that scores above 0, in node order.
    virtual void score(const VecRef& qvec, std::vector<NodeScore>& out) = 0;
    // The recency input of a scored node.
    virtual Moment created(uint32_t node) = 0;
    // The densities of `nodes`, in their order.
    virtual void densities(const std::vector<uint32_t>& nodes, double* out) = 0;
    // How many rows one densities() call computes together; 0 when every
    // density is kept at hand, so each scored node's is read and none skipped.
    virtual size_t density_batch() const = 0;
};

// The kernel's second half, after `scored` came from source.score(): each
// scored node's recency, the densities of those that can still reach the
// first `limit` hits, then the weighted, ranked hits.
std::vector<GraphHit> rank_scored(NodeTableSource& source, const std::vector<NodeScore>& scored, size_t n_terms,
                                  const GraphScoreWeights& w, double threshold, int64_t limit, const Now& now);

}  // namespace tolvane::repository
