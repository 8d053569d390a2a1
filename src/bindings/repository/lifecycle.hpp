// What the files that look after stored memories share (lifecycle.cpp,
// stats.cpp, maintenance.cpp): the scope helpers and one entry per operation,
// bound by bind_lifecycle.
#pragma once
#include <vector>

#include "repository.hpp"

namespace tolvane::repository::bind {

// Declares the scope and record helpers and one function per repository operation that the
// lifecycle, statistics and maintenance code share, so bind_lifecycle can bind operations
// implemented outside lifecycle.cpp. Every operation takes the Repository by reference except
// list_page, which takes the Python handle of self so it can call list_memories through attribute
// lookup. Scope values are passed as handles, and is_scoped treats None as unconstrained.
bool is_scoped(nb::handle user_id, nb::handle session_id, nb::handle tenant_id);
nb::object self_object(Repository& self);
nb::object build_subgraph(Repository& self, nb::handle memories);
// key_out defaults to null, so callers that need no cache key, such as export_graph and the
// _cached_subgraph binding, pass only the records.
nb::object cached_subgraph(Repository& self, nb::handle memories, nb::object* key_out = nullptr);
nb::list scope_records(nb::handle records, nb::handle user_id, nb::handle session_id, nb::handle tenant_id, bool by_keyword);
nb::list live_records(nb::handle records);
nb::object subgraph_stats(Repository& self, nb::handle records);
nb::object get_stats(Repository& self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id, bool include_superseded);
void check_batch_size(nb::handle batch_size);
bool complete(nb::handle vectors, size_t n);
long long backfill_identifiers(Repository& self, nb::handle records, nb::handle batch_size);
nb::object backfill(Repository& self, nb::handle batch_size);
nb::object copy_record(nb::handle rec, bool full);
nb::object list_memories(Repository& self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id, nb::handle limit, bool include_embeddings);
nb::object list_page(nb::handle self, nb::handle tenant_id, nb::handle limit, nb::handle offset, bool include_superseded);
nb::object export_graph(Repository& self, nb::handle tenant_id, nb::handle max_nodes, bool include_superseded, nb::handle max_edges);
nb::object delete_memories(Repository& self, nb::handle predicate, nb::handle user_id, nb::handle session_id, nb::handle tenant_id, bool dry_run);
void clear(Repository& self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id);
bool convert_storage_format(Repository& self, nb::handle new_format, nb::handle new_file);
bool export_records(Repository& self, nb::handle filepath, nb::handle format, nb::handle user_id, nb::handle session_id, nb::handle tenant_id);
nb::object supersede(Repository& self, nb::handle old_id, nb::handle new_id, nb::handle valid_until);
nb::object memory_detail(Repository& self, nb::handle memory_id);
nb::object search_paginated(Repository& self, nb::object query, nb::object page, nb::object page_size,
                            nb::object method, nb::object threshold, nb::object user_id, nb::object session_id,
                            nb::object tenant_id, nb::object as_of);
std::vector<Param> scope_params(std::initializer_list<Param> more = {});

}  // namespace tolvane::repository::bind
