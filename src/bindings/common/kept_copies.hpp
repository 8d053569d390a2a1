// The ledger of kept state: every copy of host-derived state that the
// bindings keep from one call to the next, in one table. The README quotes
// the table as it stands here, and tests/python/test_kept_copies.py holds the
// two to each other and to the code: every checking label the code passes to
// check_mirror (mirror.hpp) names a row, every row names a label that some
// check passes, and every name in the first column is a name in the code.
//
// A new cache, or a new way for an old one to stay valid, is a new row here
// (and in the README) with its check, so that checking mode
// (TOLVANE_CHECK_MIRRORS=1) compares it with a copy made afresh from the live
// objects wherever its rule says it still serves.
//
// The rules, by the names the table uses:
//   mirror rule     the copy serves while the object is the very one it was
//                   made from, holding the very same elements (mirror.hpp)
//   record changes  a consumer of the package's dict watcher (dict_watch.hpp)
//                   counts every change to the maps it watches; a kept entry
//                   made at another count is retired (record maps: the record
//                   registry, record_registry.hpp, counts per map and in all)
//   store version   the graph's edge store counts its own changes
//   own operations  the owner changes or drops the copy at each of its own
//                   writes; edits made around it are outside the rule
//
// | kept copy | what it keeps | key | rule | bound and eviction | checking label |
// |---|---|---|---|---|---|
// | flat store `slots` | id → position of the last stored record of each id | store | record changes (every record map), and the list the same object holding the same records; the store's own appends extend it; each hit's id compared and the map made anew on a miss | one per store | "a store's positions by id" |
// | flat store `index`, `id_map` | each indexed record's vector as a unit-length float32 row, and its id | row number | own operations: made at load, replace, delete and clear, one row appended by each add | one per store, made anew whole | "a store's vector index" |
// | flat store `ScopeCache` `entries` | the positions of a scope's records and of the records sharing their ids | user, session and tenant | record changes (records and their source maps), and the list the same object of the same length holding the same records | 16 scopes, oldest first | "a scope's records" |
// | flat store `ScopeCache` `positions`, `allowed` | id → positions over the store, and the positions of a set of allowed ids | the set's table | as `entries` | 8 sets, oldest first | "the positions of a store's ids" |
// | record registry `fields` | what the readers read of a record map, the map's own values (not held): its id, "tags", "entities", "key_points", tenant and user ids, its source's session id, its "embedding" and "embedding_identifier" values, whether it has a validity window; the flat store's scopes and positions by id, the repository's record sets, the records' tables and the stale graph's nodes read a record here | record map | record changes (the map's version, and its source map's for the session id) | one per watched record map, gone with the map | "a record's fields" |
// | record registry `RecordTable` | each record of a run of records with its "embedding" value (its fields), and from the first use of them its "embedding_identifier" value: the flat store's scan and the repository's hybrid search read the same records' table | the records' addresses | record changes (every record map), and the reader's own rule (the flat store's `ScopeCache`, a repository `RecordSet`) | held by its readers (one per `ScopeCache`, one per `RecordSet`); the registry finds the last 8 made again while a reader holds them | "a record table's rows" |
// | key registry `index`, `slots` | key digest → the first record that holds it | token map | record changes (the token map), and an epoch that every write of a digest moves on | one per registry, made anew whole | "a registry's digest index" |
// | graph node `features.concepts`, graph `interned` | a node's tags, entities and key points as concept ids | node | mirror rule, and the graph's generation (clear starts a new one) | one per node | "a graph node's concepts" |
// | graph node `features.vector` | a node's embedding: the vector mirror's buffer for its list, shared, with its norm | node | the vector mirror still serves that buffer for the list (anything but a list, or a list holding something not a number: the node's own snapshot, mirror rule) | one per node | "a graph node's embedding" |
// | graph node `cache.weights` | the "weight" of each entry of a node's neighbour map | node | record changes (neighbour maps and entries, the graph's own writes let through) | one per node | "a graph node's neighbour weights" |
// | graph `node_list` | the nodes by their number in the edge store | graph | own operations, and record changes (the graph's `nodes` map: every change takes a new `nodes_version`, and one from outside builds the host maps) | one per graph | "a graph's node list" |
// | graph `sums`, `degree` | every node's compensated weight sum and degree | graph | store version (edges only added since are added to them) | one per graph | "a graph's weight sums and degrees" |
// | graph `last_add` | the edge ids of the last single add's node | graph | store version | one per graph | "a graph's edges of its last added node" |
// | graph `postings` | each node's concept ids and the nodes by concept id, for the graph search | the graph's `nodes` map | the very map at the same `nodes_version` (every change to it takes a new one; the nodes the graph appends itself are posted at the next use), the graph's generation; sets handed out checked under the mirror rule | one per graph | "a graph node's concepts in the search index" |
// | graph edge store `VectorSnapshot` | the vectors a batch of adds linked with (the nodes' vector buffers, shared, with their norms), for the similarities it deferred to a read | node number | own operations: made by a batch from the nodes' features, its similarities settled before the next batch (a similarity is the one at linking, so later edits are outside the rule) | one per graph | "a graph's deferred similarities" |
// | `vector_mirror` (common) | a vector list as doubles, with its norm: the one buffer the flat store's scan, the repository's searches, graph nodes, the stale graph's nodes and the graph edge store's batch snapshot share | list | mirror rule (a list of exact floats held from its first use, a reference to each element and no tuple) | entries none of the last 4 readers touched go once there are more than 2 × the largest of those readers + 1024 (bounded.hpp); a record replaced or deleted through the flat store lets its list's entry go | "a searched record's vector" |
// | repository `RecordSet` | a record list's ids, whether one id per record, whether any has a validity window | the records' addresses | record changes (every record map) | 8 sets, oldest first; every set retired at a change | "a search's record set" |
// | repository `search_nodes`, `search_node_sources`, `search_features` | the stale graph's nodes without node objects: each record's concept ids and vector (the vector mirror's buffer) | record | mirror rule over the record's fields, the record map's change count (record_registry.hpp), and the vector mirror still serving the node's buffer | one table per repository | "a graph search node's features" |
// | repository `search_postings` | the table's nodes by concept id | concept id | with the table | one per repository | "a graph search's postings" |
// | repository `search_densities` | the density of a node of the table | node of the table | with the table, under the same weights | one per repository | "a node's density" |
// | repository `subgraph_stats` | the statistics of a cached subgraph | subgraph fingerprint | the graph is the one `_subgraph_cache` still holds (the repository never changes a cached graph) | entries of graphs that left the cache go at the next computation | "a cached subgraph's statistics" |
#pragma once
