// tolvane.memory.repository: the bound MemoryRepository and what its source
// files share. The class keeps its state as Python objects (records, locks,
// the backend, the graph and the generator are all Python-side objects that
// other code reads and swaps), so every file reaches them the same way.
//
// Files of this module:
//   module.cpp      the module definition
//   repository.cpp  module set-up, the class and its fields
//   construct.cpp   constructor, graph upkeep, count_memories
//   embed.cpp       generator calls, identifier extraction
//   save.cpp        save and save_batch
//   records.cpp     public_record and the graph fingerprint
//   search.cpp      (and search_*.cpp) the search methods
//   context.cpp     hits formatted as language-model context
//   lifecycle.cpp   supersession, paging, listing, deletion, export (lifecycle.hpp)
//   stats.cpp       per-scope subgraphs and their statistics
//   maintenance.cpp backfill and format conversion
#pragma once
#include <nanobind/nanobind.h>

#include <array>
#include <memory>
#include <vector>

#include "common/declare.hpp"
#include "common/mirror.hpp"
#include "common/runtime.hpp"
#include "tolvane/graph/features.hpp"
#include "tolvane/graph/linker.hpp"

namespace tolvane::repository::bind {
namespace nb = nanobind;
using tolvane::py::Decl;
using tolvane::py::def;
using tolvane::py::def_static;
using tolvane::py::Kind;
using tolvane::py::Param;

inline constexpr const char* kModule = "tolvane.memory.repository";

// The module object, set once while loading. Module attributes (flags, the
// imported helpers, warn-once flags) are read through it at each use so that
// tests and hosts can replace them.
nb::handle module();
nb::object mod_attr(const char* name);
bool mod_flag(const char* name);
void set_mod_attr(const char* name, nb::handle value);

using tolvane::py::interned;

using tolvane::py::snapshot;
using tolvane::py::truthy;
// `key in d` for an exact dict.
bool has_key(nb::handle d, const char* key);
// record[key] = value, through the mapping's own item assignment.
void set_item(nb::handle record, const char* key, nb::handle value);
// A record's summary as saves and the backfill read it: record.get("summary", "").
nb::object summary_of(nb::handle record);
// A str of UTF-8 text made by the core.
inline nb::object text_of_utf8(const std::string& s) { return nb::str(s.data(), s.size()); }

// The module's logger, "tolvane.memory.repository".
tolvane::py::Logger& logger();

// Once-per-process warnings; each keeps its module flag (_TOON_FALLBACK_WARNED,
// _MMR_NO_EMBED_WARNED), set before it logs.
void warn_toon_fallback_once();
void warn_mmr_no_embeddings_once();

struct Repository {
    // Fields, in the order the constructor sets them. Python names in comments
    // where they differ.
    nb::object memory_file;
    nb::object lock;                 // _lock: threading.RLock
    nb::object subgraph_cache;       // _subgraph_cache: dict, fingerprint -> ConceptGraph
    nb::object subgraph_build_lock;  // _subgraph_build_lock: threading.Lock
    bool enable_embeddings = true;
    bool strict_embeddings = false;
    bool debug = false;
    nb::object memory_limit;         // int
    nb::object threshold;            // float
    nb::object storage_format;
    nb::object output_format;
    bool lazy_load = false;
    bool preserve_identifiers = false;
    nb::object identifier_regex;
    nb::object identifier_pattern;   // _identifier_pattern: re.Pattern or None
    nb::object graph_weights;        // _graph_weights
    nb::object concept_graph;        // _concept_graph: the global ConceptGraph
    nb::object query_cache;          // _query_cache: dict, query -> (monotonic time, profile)
    nb::object query_cache_ttl;      // _query_cache_ttl: float seconds
    nb::object encryptor;            // _encryptor
    nb::object embedding_generator;
    nb::object backend;              // _backend
    bool graph_dirty = true;         // _graph_dirty
    // Statistics of cached subgraphs, fingerprint -> (graph, GraphStats). A
    // cached graph never changes, so neither do its statistics; an entry
    // serves only while its graph is still the cached one.
    nb::object subgraph_stats;
    // The backend's `_reloads` as last seen (None for a backend without it).
    nb::object backend_reloads;
    // The graph search's nodes while the global graph is stale
    // (search_graph.cpp): a graph of nodes only, and what each record it was
    // built from held, so that the next search over the same records reuses it.
    nb::object search_nodes;
    struct NodeSource {
        nb::object record;
        tolvane::py::Snapshot fields[4];  // id, tags, entities, key_points as they were read
        bool present[4] = {false, false, false, false};
        uint64_t version = 0;                // the record map's version when they were
        nb::object embedding;                // the vector value itself (null: absent)
        // The numbers its node got from the package's vector mirror (null:
        // none): the node still stands while the mirror serves these.
        tolvane::SharedDoubles::Buffer vector;
    };
    std::vector<NodeSource> search_node_sources;
    std::vector<graph::NodeFeatures> search_features;  // one per node of search_nodes
    // The nodes of each concept id among the first search_posted features.
    std::vector<std::vector<uint32_t>> search_postings;
    size_t search_posted = 0;
    // The densities of those nodes computed so far, with the weights they were
    // computed under: valid while every node is what it was.
    struct Densities {
        std::vector<double> value;
        std::vector<uint8_t> known;
        graph::Weights weights;
    } search_densities;

    Repository();
    // Every Python object the instance holds, for the collector and set-up.
    std::array<nb::object*, 20> objects() {
        return {&memory_file,     &lock,          &subgraph_cache,  &subgraph_build_lock, &memory_limit,
                &threshold,       &storage_format, &output_format,  &identifier_regex,    &identifier_pattern,
                &graph_weights,   &concept_graph, &query_cache,     &query_cache_ttl,     &encryptor,
                &embedding_generator, &backend,   &subgraph_stats,  &backend_reloads,     &search_nodes};
    }

    // ---- shared operations (construct.cpp, embed.cpp); callers hold `lock`
    // where the operation needs it.
    nb::object memories();           // backend.all_records(), checked as a list
    void ensure_graph();             // under lock: rebuild when dirty
    void rebuild_graph();
    nb::object count_memories(nb::handle user_id, nb::handle session_id, nb::handle tenant_id);

    bool can_embed() const;          // enable_embeddings and a generator is set
    nb::object embed(nb::handle text, bool strict);
    nb::object embed_batch(nb::handle texts, bool strict);
    void invalidate_query_cache();
    // The query-profile cache: `_query_cache` maps a query text to a
    // (time.monotonic(), profile) tuple, fresh while younger than
    // `_query_cache_ttl`. get() gives the profile or a null object; put() first
    // drops every stale entry, so the cache cannot grow without bound.
    nb::object query_cache_get(nb::handle query);
    void query_cache_put(nb::handle query, nb::handle profile);
    nb::object extract_identifiers(nb::handle data);
    nb::object identifier_embedding_text(nb::handle summary, nb::handle identifiers);

    // Marks the global graph stale; the next reader rebuilds it.
    void mark_graph_dirty() { graph_dirty = true; }
    // After each write through the backend: a store whose file other
    // processes write may have read it again, and then holds new record maps
    // that the graph and the caches do not know. They are dropped, and the
    // next reader builds them from the store.
    void after_backend_write();
    nb::object backend_reload_count();
};

// Calls fn(arg), or fn(arg, strict=True) with the one retry without the
// keyword for a generator that refuses it.
nb::object call_generator(nb::handle fn, nb::handle arg, bool strict);

// `value` as json.dumps(value, indent=2, ensure_ascii=False) writes it, by
// the memory file's own writer (records.cpp).
std::string json_text(nb::handle value);

// Records and fingerprints (records.cpp).
nb::object public_record(nb::handle record);
nb::object graph_fingerprint(nb::handle memories);

// The module's names and the class (repository.cpp), then the registration
// of each file, called from there in this order.
void bind_repository(nb::module_& m);
// The hops from one search to another (common/declare.hpp): the target's
// worker runs directly while the class's own method is the one in use. Each
// is bound where its operation is registered.
extern tolvane::py::Hop embedding_search_hop, hybrid_search_hop, graph_search_hop, field_search_hop, tag_search_hop,
    entity_search_hop, embed_hop, search_hop;

void bind_construct(nb::class_<Repository>& cls);
void bind_embed(nb::class_<Repository>& cls);
void bind_save(nb::class_<Repository>& cls);
void bind_records(nb::module_& m);
void bind_context(nb::class_<Repository>& cls);
void bind_lifecycle(nb::class_<Repository>& cls);
// The search methods and their module helpers (search.cpp and search_*.cpp).
void bind_search(nb::module_& m, nb::class_<Repository>& cls);

// The instance behind a bound `self`.
inline Repository& self_of(nb::handle self) { return nb::cast<Repository&>(self); }

}  // namespace tolvane::repository::bind
