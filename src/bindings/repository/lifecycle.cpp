// Looking after stored memories: supersession, detail and paging, per-scope
// subgraphs, statistics, backfill, listing, graph export, deletion, clearing,
// format conversion and file export.
#include <algorithm>
#include <climits>
#include <numeric>

#include "repository.hpp"
#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/time.hpp"

namespace tolvane::repository {
namespace py = tolvane::py;

namespace {

bool is_scoped(nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    return !user_id.is_none() || !session_id.is_none() || !tenant_id.is_none();
}

// A snapshot of a record list: callbacks (predicates, scope tests) may change
// the store's live list while we walk it.
nb::tuple snapshot(nb::handle records) {
    PyObject* t = PySequence_Tuple(records.ptr());
    if (!t) throw nb::python_error();
    return nb::steal<nb::tuple>(t);
}

// A Python int as a long long, saturated at the ends.
long long clamp_int(nb::handle v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return x;
}

nb::object self_object(Repository& self) { return nb::find(&self); }

// ---------------------------------------------------------------- subgraphs
nb::object build_subgraph(Repository& self, nb::handle memories) {
    nb::handle gw = self.graph_weights;
    nb::object g = mod_attr("ConceptGraph")(
        nb::arg("similarity_threshold") = gw.attr("similarity_threshold"),
        nb::arg("tag_weight") = gw.attr("tag_weight"), nb::arg("entity_weight") = gw.attr("entity_weight"),
        nb::arg("key_point_weight") = gw.attr("key_point_weight"),
        nb::arg("embedding_weight") = gw.attr("embedding_weight"));
    g.attr("add_conversations")(memories);
    return g;
}

nb::object cached_subgraph(Repository& self, nb::handle memories, nb::object* key_out = nullptr) {
    nb::object key = graph_fingerprint(memories);
    if (key_out) *key_out = key;
    py::LockGuard guard(self.subgraph_build_lock);
    nb::object cache = self.subgraph_cache;
    PyObject* hit = nullptr;
    if (PyDict_GetItemRef(cache.ptr(), key.ptr(), &hit) < 0) throw nb::python_error();
    if (hit) {
        nb::object graph = nb::steal(hit);
        // Most recent at the end.
        if (PyDict_DelItem(cache.ptr(), key.ptr()) < 0) throw nb::python_error();
        if (PyDict_SetItem(cache.ptr(), key.ptr(), graph.ptr()) < 0) throw nb::python_error();
        return graph;
    }
    nb::object graph = build_subgraph(self, memories);
    graph.attr("calculate_densities")();
    graph.attr("calculate_centralities")();
    // Cached graphs answer statistics and display exports only: keep what
    // those read and drop every reference to the store's records.
    nb::object empty = nb::dict();
    for (nb::handle node : graph.attr("nodes").attr("values")()) {
        nb::object memoria = node.attr("memoria");
        nb::object source = get_item(memoria, "source");
        if (!truthy(source)) source = empty;
        nb::dict src;
        src["author"] = get_item(source, "author");
        src["origin"] = get_item(source, "origin");
        nb::dict slim;
        slim["superseded_by"] = get_item(memoria, "superseded_by");
        slim["valid_until"] = get_item(memoria, "valid_until");
        slim["source"] = src;
        node.attr("memoria") = slim;
        node.attr("embedding") = nb::list();
    }
    if (PyDict_SetItem(cache.ptr(), key.ptr(), graph.ptr()) < 0) throw nb::python_error();
    long long capacity = clamp_int(py::check_result(self_object(self).attr("_SUBGRAPH_CACHE_SIZE"), Kind::Int));
    while (PyDict_GET_SIZE(cache.ptr()) > capacity) {
        Py_ssize_t pos = 0;
        PyObject *oldest, *value;
        if (!PyDict_Next(cache.ptr(), &pos, &oldest, &value)) break;
        nb::object k = nb::borrow(oldest);
        if (PyDict_DelItem(cache.ptr(), k.ptr()) < 0) throw nb::python_error();
    }
    return graph;
}

// ---------------------------------------------------------------- records of a scope
// The records of `memories` for which _match_tenant holds, passing the scope
// by keyword (or positionally, in the user, session, tenant order).
nb::list scope_records(nb::handle records, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                       bool by_keyword) {
    nb::object match = mod_attr("_match_tenant");
    nb::list kept;
    for (nb::handle rec : snapshot(records)) {
        nb::object ok = by_keyword ? match(rec, nb::arg("user_id") = user_id, nb::arg("session_id") = session_id,
                                           nb::arg("tenant_id") = tenant_id)
                                   : match(rec, user_id, session_id, tenant_id);
        if (truthy(ok)) kept.append(rec);
    }
    return kept;
}

nb::list live_records(nb::handle records) {
    nb::object valid = mod_attr("_is_valid_at");
    nb::list live;
    for (nb::handle rec : snapshot(records)) {
        if (truthy(valid(rec))) live.append(rec);
    }
    return live;
}

// ---------------------------------------------------------------- statistics
// get_stats of the cached subgraph over `records`. Its statistics are computed
// once per cached graph and handed out as fresh copies.
nb::object subgraph_stats(Repository& self, nb::handle records) {
    nb::object key;
    nb::object graph = cached_subgraph(self, records, &key);
    nb::object memo = self.subgraph_stats;
    PyObject* entry = nullptr;
    if (PyDict_GetItemRef(memo.ptr(), key.ptr(), &entry) < 0) throw nb::python_error();
    nb::object stats;
    if (entry) {
        nb::object e = nb::steal(entry);
        if (PyTuple_GET_ITEM(e.ptr(), 0) == graph.ptr()) stats = nb::borrow(PyTuple_GET_ITEM(e.ptr(), 1));
    }
    if (!stats.is_valid()) {
        stats = graph.attr("get_stats")();
        // Forget the statistics of graphs that left the cache.
        nb::list gone;
        for (auto [k, v] : nb::borrow<nb::dict>(memo)) {
            if (!nb::borrow<nb::dict>(self.subgraph_cache).contains(k)) gone.append(k);
        }
        for (nb::handle k : gone) PyDict_DelItem(memo.ptr(), k.ptr());
        if (PyDict_SetItem(memo.ptr(), key.ptr(), nb::make_tuple(graph, stats).ptr()) < 0) throw nb::python_error();
    }
    // A new map with new lists each time, as the graph itself would give.
    nb::dict out;
    for (auto [k, v] : nb::borrow<nb::dict>(stats)) {
        out[k] = PyList_Check(v.ptr()) ? nb::steal(PySequence_List(v.ptr())) : nb::borrow(v);
    }
    return out;
}

nb::object get_stats(Repository& self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                     bool include_superseded) {
    nb::object memories = self.memories();
    bool scoped = is_scoped(user_id, session_id, tenant_id);
    nb::object records = scoped ? nb::object(scope_records(memories, user_id, session_id, tenant_id, false))
                                : nb::object(nb::list(memories));
    nb::list live = live_records(records);
    nb::object graph_records = include_superseded ? records : nb::object(live);
    nb::object graph_stats;
    if (!scoped && nb::len(graph_records) == nb::len(self.memories())) {
        // The global graph's statistics rewrite its nodes' measures; hold the
        // lock so a concurrent save cannot change the graph underneath.
        py::LockGuard guard(self.lock);
        self.ensure_graph();
        graph_stats = self.concept_graph.attr("get_stats")();
    } else {
        graph_stats = subgraph_stats(self, graph_records);
    }
    long long superseded = 0, with_from = 0, with_until = 0;
    for (nb::handle rec : snapshot(records)) {
        superseded += truthy(get_item(rec, "superseded_by"));
        with_from += truthy(get_item(rec, "valid_from"));
        with_until += truthy(get_item(rec, "valid_until"));
    }
    nb::dict out;
    out["total_memories"] = nb::len(records);
    out["live_memories"] = nb::len(live);
    out["superseded"] = superseded;
    out["with_valid_from"] = with_from;
    out["with_valid_until"] = with_until;
    out["graph_stats"] = graph_stats;
    out["memory_file"] = self.memory_file;
    out["storage_format"] = self.storage_format;
    out["output_format"] = self.output_format;
    out["toon_available"] = mod_attr("TOON_AVAILABLE");
    return out;
}

// ---------------------------------------------------------------- backfill
void check_batch_size(nb::handle batch_size) {
    long long n = clamp_int(batch_size);
    if (n == 0) py::raise(PyExc_ValueError, "range() arg 3 must not be zero");
    if (n < 0) {
        PyErr_Format(PyExc_ValueError, "batch_size must be a positive integer, got %S", batch_size.ptr());
        throw nb::python_error();
    }
}

// True when `vectors` is a list with one non-empty vector per text.
bool complete(nb::handle vectors, size_t n) {
    if (!PyList_Check(vectors.ptr()) || static_cast<size_t>(PyList_GET_SIZE(vectors.ptr())) != n) return false;
    for (nb::handle v : nb::borrow<nb::list>(vectors)) {
        if (!truthy(v)) return false;
    }
    return true;
}

long long backfill_identifiers(Repository& self, nb::handle records, nb::handle batch_size) {
    if (!self.preserve_identifiers) return 0;
    check_batch_size(batch_size);
    size_t step = static_cast<size_t>(std::min<long long>(clamp_int(batch_size), LLONG_MAX));
    std::vector<nb::object> todo;
    for (nb::handle rec : snapshot(records)) {
        int has = PySequence_Contains(rec.ptr(), nb::str("embedding_identifier").ptr());
        if (has < 0) throw nb::python_error();
        if (!has) todo.push_back(nb::borrow(rec));
    }
    long long done = 0;
    for (size_t start = 0; start < todo.size(); start += std::min(step, todo.size() - start)) {
        size_t end = start + std::min(step, todo.size() - start);
        nb::list texts;
        std::vector<nb::object> chunk_texts;
        std::vector<size_t> positions;
        for (size_t i = start; i < end; ++i) {
            nb::handle rec = todo[i];
            nb::object ids = get_item(rec, "identifiers");
            if (ids.is_none()) {
                ids = self.extract_identifiers(rec);
                set_item(rec, "identifiers", ids);
            }
            nb::object summary = summary_of(rec);
            py::check_arg(summary, "summary", Kind::Str, false);
            py::check_arg(ids, "identifiers", Kind::List, false);
            nb::object t = self.identifier_embedding_text(summary, ids);
            chunk_texts.push_back(t);
            if (truthy(t)) {
                texts.append(t);
                positions.push_back(i);
            }
        }
        if (nb::len(texts)) {
            nb::object vectors = self.embed_batch(texts, true);
            if (!complete(vectors, positions.size())) {
                py::raise(PyExc_RuntimeError, "identifier embedding generation failed after " +
                                                  std::to_string(done) +
                                                  " records (provider error \u2014 see logs); rerun to resume.");
            }
            for (size_t j = 0; j < positions.size(); ++j) {
                set_item(todo[positions[j]], "embedding_identifier", nb::borrow<nb::list>(vectors)[j]);
            }
        }
        for (size_t i = start; i < end; ++i) {
            if (!truthy(chunk_texts[i - start])) set_item(todo[i], "embedding_identifier", nb::list());
            self.backend.attr("add")(todo[i]);
            self.after_backend_write();
            ++done;
        }
    }
    return done;
}

nb::object backfill(Repository& self, nb::handle batch_size) {
    if (!self.enable_embeddings || !truthy(self.embedding_generator)) {
        py::raise(PyExc_ValueError,
                  "backfill_embeddings requires an embedding provider (enable_embeddings=False). Configure an "
                  "OpenAI/Azure/Google credential or TOLVANE_EMBEDDING_PROVIDER=local.");
    }
    py::LockGuard guard(self.lock);
    check_batch_size(batch_size);
    size_t step = static_cast<size_t>(clamp_int(batch_size));
    nb::list records = nb::steal<nb::list>(PySequence_List(self.memories().ptr()));
    if (!records.is_valid()) throw nb::python_error();
    std::vector<nb::object> todo;
    long long skipped = 0;
    for (nb::handle rec : records) {
        if (truthy(get_item(rec, "embedding"))) continue;
        if (truthy(get_item(rec, "summary"))) {
            todo.push_back(nb::borrow(rec));
        } else {
            ++skipped;
        }
    }
    long long done = 0, identifiers = 0;
    try {
        for (size_t start = 0; start < todo.size(); start += std::min(step, todo.size() - start)) {
            size_t end = start + std::min(step, todo.size() - start);
            nb::list texts;
            for (size_t i = start; i < end; ++i) {
                PyObject* s = PyObject_GetItem(todo[i].ptr(), nb::str("summary").ptr());
                if (!s) throw nb::python_error();
                texts.append(nb::steal(s));
            }
            nb::object vectors = self.embed_batch(texts, true);
            if (!complete(vectors, end - start)) {
                py::raise(PyExc_RuntimeError, "embedding generation failed after " + std::to_string(done) +
                                                  " records (provider error \u2014 see logs); rerun to resume.");
            }
            for (size_t i = start; i < end; ++i) {
                set_item(todo[i], "embedding", nb::borrow<nb::list>(vectors)[i - start]);
                self.backend.attr("add")(todo[i]);
                self.after_backend_write();
                ++done;
            }
        }
        identifiers = backfill_identifiers(self, records, batch_size);
    } catch (...) {
        // Records persisted before the failure must not linger in searches
        // with their old vectors.
        self.invalidate_query_cache();
        self.mark_graph_dirty();
        throw;
    }
    if (done || identifiers) {
        self.invalidate_query_cache();
        self.mark_graph_dirty();
    }
    nb::dict out;
    out["backfilled"] = done;
    out["skipped_no_summary"] = skipped;
    out["total"] = nb::len(records);
    out["backfilled_identifiers"] = identifiers;
    return out;
}

// ---------------------------------------------------------------- listing
nb::object copy_record(nb::handle rec, bool full) {
    nb::object d = PyDict_CheckExact(rec.ptr()) ? nb::borrow(rec) : py::module_attr("builtins", "dict")(rec);
    if (full) {
        PyObject* c = PyDict_Copy(d.ptr());
        if (!c) throw nb::python_error();
        return nb::steal(c);
    }
    return public_record(d);
}

nb::object list_memories(Repository& self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id,
                         nb::handle limit, bool include_embeddings) {
    nb::list kept;
    {
        py::LockGuard guard(self.lock);
        kept = scope_records(self.memories(), user_id, session_id, tenant_id, true);
    }
    size_t n = nb::len(kept);
    std::vector<nb::object> keys(n);
    bool all_text = true;
    for (size_t i = 0; i < n; ++i) {
        nb::object k = get_item(kept[i], "created_at");
        keys[i] = truthy(k) ? k : nb::str("");
        all_text = all_text && PyUnicode_CheckExact(keys[i].ptr());
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    if (all_text) {
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return PyUnicode_Compare(keys[a].ptr(), keys[b].ptr()) > 0;
        });
    } else {
        // Mixed key kinds compare as the host compares them (and fail as it does).
        nb::list decorated;
        for (size_t i = 0; i < n; ++i) decorated.append(nb::make_tuple(keys[i], -static_cast<long long>(i)));
        if (PyList_Sort(decorated.ptr()) < 0 || PyList_Reverse(decorated.ptr()) < 0) throw nb::python_error();
        for (size_t i = 0; i < n; ++i) order[i] = static_cast<size_t>(-nb::cast<long long>(decorated[i][1]));
    }
    long long cap = clamp_int(limit);
    if (cap > 0 && static_cast<unsigned long long>(cap) < n) order.resize(static_cast<size_t>(cap));
    nb::list out;
    for (size_t i : order) out.append(copy_record(kept[i], include_embeddings));
    return out;
}

nb::object list_page(nb::handle self, nb::handle tenant_id, nb::handle limit, nb::handle offset,
                     bool include_superseded) {
    nb::object items = self.attr("list_memories")(nb::arg("tenant_id") = tenant_id, nb::arg("limit") = 0);
    if (!include_superseded) items = live_records(items);
    long long lim = std::max<long long>(std::min<long long>(clamp_int(limit), 200), 1);
    long long off = std::max<long long>(clamp_int(offset), 0);
    Py_ssize_t total = PyObject_Length(items.ptr());
    if (total < 0) throw nb::python_error();
    Py_ssize_t from = static_cast<Py_ssize_t>(std::min<long long>(off, total));
    Py_ssize_t to = static_cast<Py_ssize_t>(std::min<long long>(off + lim, total));
    PyObject* page = PySequence_GetSlice(items.ptr(), from, to);
    if (!page) throw nb::python_error();
    nb::dict out;
    out["items"] = nb::steal(page);
    out["total"] = total;
    out["limit"] = lim;
    out["offset"] = off;
    return out;
}

nb::object export_graph(Repository& self, nb::handle tenant_id, nb::handle max_nodes, bool include_superseded,
                        nb::handle max_edges) {
    nb::list kept;
    {
        py::LockGuard guard(self.lock);
        kept = scope_records(self.memories(), nb::none(), nb::none(), tenant_id, false);
    }
    nb::object records = include_superseded ? nb::object(kept) : nb::object(live_records(kept));
    nb::object graph = cached_subgraph(self, records);
    long long nodes = std::max<long long>(std::min<long long>(clamp_int(max_nodes), 1000), 1);
    long long edges = std::max<long long>(clamp_int(max_edges), 0);
    nb::object out = graph.attr("to_dict")(nb::arg("max_nodes") = nodes, nb::arg("max_edges_per_node") = edges);
    return py::check_result(out, Kind::Dict);
}

// ---------------------------------------------------------------- deletion and clearing
nb::object delete_memories(Repository& self, nb::handle predicate, nb::handle user_id, nb::handle session_id,
                           nb::handle tenant_id, bool dry_run) {
    if (predicate.is_none() && !is_scoped(user_id, session_id, tenant_id)) {
        py::raise(PyExc_ValueError,
                  "delete_memories requires a scope (tenant_id/user_id/session_id) or a predicate. Refusing to "
                  "delete every record on an empty filter \u2014 use clear() when that is the intent.");
    }
    py::LockGuard guard(self.lock);
    nb::list matched;
    for (nb::handle rec : scope_records(self.memories(), user_id, session_id, tenant_id, true)) {
        if (predicate.is_none() || truthy(nb::borrow(predicate)(rec))) matched.append(rec);
    }
    nb::list ids;
    for (nb::handle rec : matched) {
        nb::object id = get_item(rec, "id");
        if (truthy(id)) ids.append(id);
    }
    long long deleted = 0;
    if (!dry_run) {
        try {
            for (nb::handle id : ids) {
                deleted += truthy(self.backend.attr("delete")(id));
                self.after_backend_write();
            }
        } catch (...) {
            // Records deleted before the failure are gone: searches must not see them.
            self.invalidate_query_cache();
            self.mark_graph_dirty();
            throw;
        }
        if (deleted > 0) {
            self.invalidate_query_cache();
            self.mark_graph_dirty();
        }
    }
    nb::dict out;
    out["matched"] = nb::len(matched);
    out["deleted"] = deleted;
    out["dry_run"] = dry_run;
    out["ids"] = ids;
    return out;
}

void clear(Repository& self, nb::handle user_id, nb::handle session_id, nb::handle tenant_id) {
    py::LockGuard guard(self.lock);
    self.backend.attr("clear")(nb::arg("user_id") = user_id, nb::arg("session_id") = session_id,
                               nb::arg("tenant_id") = tenant_id);
    self.after_backend_write();
    if (is_scoped(user_id, session_id, tenant_id)) {
        self.mark_graph_dirty();
    } else {
        self.concept_graph.attr("clear")();
        self.graph_dirty = false;
    }
}

// ---------------------------------------------------------------- formats and export
bool convert_storage_format(Repository& self, nb::handle new_format, nb::handle new_file) {
    if (equals_text(new_format, "toon")) {
        if (!mod_flag("TOON_AVAILABLE")) {
            py::raise(PyExc_ImportError, "TOON format requires toon_format package. Install: pip install toon_format");
        }
        if (!mod_flag("TOON_FUNCTIONAL")) {
            py::raise(PyExc_RuntimeError,
                      "Cannot convert storage to TOON: installed toon_format encoder is not functional. Use a "
                      "working toon_format release or keep storage_format='json'.");
        }
    }
    // Under the lock, so no save lands in the old file after the copy is taken.
    py::LockGuard guard(self.lock);
    self.backend.attr("convert_storage_format")(new_format, new_file);
    self.after_backend_write();
    self.memory_file = self.backend.attr("memory_file");
    self.storage_format = nb::borrow(new_format);
    if (self.debug) logger().debug("Converted to %s: %s", new_format.attr("upper")(), self.memory_file);
    return true;
}

bool export_records(Repository& self, nb::handle filepath, nb::handle format, nb::handle user_id,
                    nb::handle session_id, nb::handle tenant_id) {
    nb::object fmt = format.is_none()
                         ? nb::object(nb::str(truthy(filepath.attr("endswith")(".toon")) ? "toon" : "json"))
                         : nb::borrow(format);
    bool toon = equals_text(fmt, "toon");
    if (toon) {
        if (!mod_flag("TOON_AVAILABLE")) py::raise(PyExc_ImportError, "TOON format requires toon_format package");
        if (!mod_flag("TOON_FUNCTIONAL")) {
            py::raise(PyExc_RuntimeError, "Cannot export as TOON: installed toon_format encoder is not functional.");
        }
    }
    nb::object path = mod_attr("validate_file_path")(filepath);
    nb::object records = self.memories();
    nb::list selected = is_scoped(user_id, session_id, tenant_id)
                            ? scope_records(records, user_id, session_id, tenant_id, false)
                            : nb::list(records);
    nb::object json_error = py::module_attr("json", "JSONDecodeError");
    try {
        std::string data = toon ? py::str_utf8(mod_attr("toon_encode")(selected)) : json_text(selected);
        std::string target = py::str_utf8(path);
        // The export is plaintext by purpose: owner-only from birth, and
        // replaced whole so a failure never leaves a half-written file.
        tolvane::AtomicWriteOptions opts;
        opts.create_mode = 0600;
        opts.force_mode = true;
        {
            nb::gil_scoped_release unlocked;
            tolvane::atomic_write_file(target, data, opts);
        }
        if (self.debug) logger().debug("Exported to %s (%s)", path, fmt.attr("upper")());
        return true;
    } catch (const tolvane::OSError& e) {
        logger().error("Export failed: %s", e.what());
        return false;
    } catch (nb::python_error& e) {
        if (!(e.matches(PyExc_OSError) || e.matches(json_error) || e.matches(PyExc_TypeError))) throw;
        logger().error("Export failed: %s", nb::borrow(e.value()));
        return false;
    }
}

// ---------------------------------------------------------------- supersession, detail, paging
nb::object supersede(Repository& self, nb::handle old_id, nb::handle new_id, nb::handle valid_until) {
    int same = PyObject_RichCompareBool(old_id.ptr(), new_id.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (same) {
        py::raise(PyExc_ValueError, "A memory cannot supersede itself");
    }
    py::LockGuard guard(self.lock);
    nb::object replacement = self.backend.attr("get")(new_id);
    if (replacement.is_none()) return nb::bool_(false);
    nb::object end = nb::borrow(valid_until);
    if (!truthy(end)) end = get_item(replacement, "valid_from");
    if (!truthy(end)) end = get_item(replacement, "created_at");
    if (!truthy(end)) end = text_of_utf8(tolvane::local_iso_now());
    nb::dict patch;
    patch["valid_until"] = end;
    patch["superseded_by"] = new_id;
    nb::object ok = self.backend.attr("update")(old_id, patch);
    self.after_backend_write();
    if (truthy(ok)) self.invalidate_query_cache();
    return ok;
}

nb::object memory_detail(Repository& self, nb::handle memory_id) {
    int has = PyObject_HasAttrStringWithError(self.backend.ptr(), "get_memory_detail");
    if (has < 0) throw nb::python_error();
    nb::object rec = has ? self.backend.attr("get_memory_detail")(memory_id) : self.backend.attr("get")(memory_id);
    return py::check_result(rec, Kind::Dict);
}

nb::object search_paginated(Repository& self, const std::vector<nb::object>& a) {
    nb::handle query = a[0], page = a[1], page_size = a[2], method = a[3], threshold = a[4];
    nb::handle user_id = a[5], session_id = a[6], tenant_id = a[7], as_of = a[8];
    long long ps = clamp_int(page_size);
    // Refused before the search runs rather than after it.
    if (ps == 0) py::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    if (ps < 0) py::raise(PyExc_ValueError, "page_size must be at least 1");
    nb::object self_py = self_object(self);
    nb::object hits;
    long long count;
    {
        // Count and search under one hold of the lock, so a write between them
        // cannot make the limit smaller than the records the search sees.
        py::LockGuard guard(self.lock);
        count = clamp_int(self.count_memories(user_id, session_id, tenant_id));
        if (count == 0) count = 1;
        hits = self_py.attr("search")(query, nb::arg("method") = method, nb::arg("limit") = count,
                                      nb::arg("threshold") = threshold, nb::arg("user_id") = user_id,
                                      nb::arg("session_id") = session_id, nb::arg("tenant_id") = tenant_id,
                                      nb::arg("as_of") = as_of);
    }
    Py_ssize_t total = PyObject_Length(hits.ptr());
    if (total < 0) throw nb::python_error();
    long long pages = std::max<long long>(1, (static_cast<long long>(total) + ps - 1) / ps);
    long long p = std::max<long long>(1, std::min<long long>(clamp_int(page), pages));
    long long from = (p - 1) * ps;
    PyObject* results = PySequence_GetSlice(hits.ptr(), static_cast<Py_ssize_t>(std::min<long long>(from, total)),
                                            static_cast<Py_ssize_t>(std::min<long long>(from + ps, total)));
    if (!results) throw nb::python_error();
    nb::dict out;
    out["results"] = nb::steal(results);
    out["page"] = p;
    out["page_size"] = nb::borrow(page_size);
    out["total"] = total;
    out["total_pages"] = pages;
    return out;
}

std::vector<Param> scope_params() {
    return {py::opt("user_id", Kind::Str), py::opt("session_id", Kind::Str), py::opt("tenant_id", Kind::Str)};
}

}  // namespace

void register_lifecycle(nb::class_<Repository>& cls) {
    cls.def(
        "supersede",
        [](Repository& self, nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {py::req("old_id", Kind::Str), py::req("new_id", Kind::Str),
                                                      py::opt("valid_until", Kind::Str)};
            auto a = py::parse_args("supersede", args, kwargs, params);
            return supersede(self, a[0], a[1], a[2]);
        },
        "Closes an old record's validity and names the record that replaces it.\n\n"
        "Args: old_id, new_id: str; valid_until: str or None (else the new record's valid_from, its "
        "created_at, or now).\n"
        "Returns: the store's answer: True when the old record was patched, False when either is unknown.\n"
        "Raises: ValueError when the ids are equal.");
    cls.def(
        "get_memory_detail",
        [](Repository& self, nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {py::req("memory_id", Kind::Str)};
            auto a = py::parse_args("get_memory_detail", args, kwargs, params);
            return memory_detail(self, a[0]);
        },
        "The whole stored record of an id, or None.\n\n"
        "Uses the backend's get_memory_detail when it has one, else its get.\n"
        "Raises: TypeError for a result that is neither a dict nor None.");
    cls.def(
        "search_paginated",
        [](Repository& self, nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {
                py::req("query", Kind::Str),         py::opt("page", Kind::Int, nb::int_(1), false),
                py::opt("page_size", Kind::Int, nb::int_(10), false),
                py::opt("method", Kind::Str, nb::str("graph"), false),
                py::opt("threshold", Kind::Float),   py::opt("user_id", Kind::Str),
                py::opt("session_id", Kind::Str),    py::opt("tenant_id", Kind::Str),
                py::opt("as_of", Kind::Any)};
            auto a = py::parse_args("search_paginated", args, kwargs, params);
            return search_paginated(self, a);
        },
        "One page of a whole search's hits, with the totals.\n\n"
        "Args: query; page (1-based, clamped); page_size (at least 1); method; threshold; user_id, session_id, "
        "tenant_id; as_of.\n"
        "Returns: {results, page, page_size, total, total_pages}.\n"
        "Raises: ZeroDivisionError for page_size 0 and ValueError for a negative one, before searching; the "
        "search's errors.");

    cls.def(
        "_cached_subgraph",
        [](Repository& self, nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {py::req("memories", Kind::List)};
            auto a = py::parse_args("_cached_subgraph", args, kwargs, params);
            return cached_subgraph(self, a[0]);
        },
        "The measured, slimmed ConceptGraph of exactly these records, from a cache of the last 8.");
    cls.def(
        "_build_subgraph",
        [](Repository& self, nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {py::req("memories", Kind::List)};
            auto a = py::parse_args("_build_subgraph", args, kwargs, params);
            return build_subgraph(self, a[0]);
        },
        "A new ConceptGraph with the repository's weights over these records (measures not computed).");
    cls.def(
        "get_stats",
        [](Repository& self, nb::args args, nb::kwargs kwargs) {
            static std::vector<Param> params = [] {
                auto p = scope_params();
                p.push_back(py::opt("include_superseded", Kind::Flag, nb::bool_(false)));
                return p;
            }();
            auto a = py::parse_args("get_stats", args, kwargs, params);
            return get_stats(self, a[0], a[1], a[2], truthy(a[3]));
        },
        "Counts and graph statistics of the store or of one scope.\n\n"
        "Args: user_id, session_id, tenant_id: str or None; include_superseded: graph over every record "
        "instead of the live ones.\n"
        "Returns: {total_memories, live_memories, superseded, with_valid_from, with_valid_until, graph_stats, "
        "memory_file, storage_format, output_format, toon_available}.");
    cls.def(
        "backfill_embeddings",
        [](Repository& self, nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {py::opt("batch_size", Kind::Int, nb::int_(64), false)};
            auto a = py::parse_args("backfill_embeddings", args, kwargs, params);
            return backfill(self, a[0]);
        },
        "Gives stored records missing vectors their summary (and identifier) vectors, asked strictly.\n\n"
        "Args: batch_size: texts per provider request, at least 1.\n"
        "Returns: {backfilled, skipped_no_summary, total, backfilled_identifiers}.\n"
        "Raises: ValueError without a provider or for a batch_size below 1; EmbeddingProviderError; "
        "RuntimeError when the provider gives incomplete vectors (rerun to resume).");
    cls.def(
        "_backfill_identifier_embeddings",
        [](Repository& self, nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {py::req("records", Kind::List),
                                                      py::req("batch_size", Kind::Int)};
            auto a = py::parse_args("_backfill_identifier_embeddings", args, kwargs, params);
            return backfill_identifiers(self, a[0], a[1]);
        },
        "The identifier pass of the backfill over these records; returns how many it persisted.");
    cls.def(
        "list_memories",
        [](Repository& self, nb::args args, nb::kwargs kwargs) {
            static std::vector<Param> params = [] {
                auto p = scope_params();
                p.push_back(py::opt("limit", Kind::Int, nb::int_(50), false));
                p.push_back(py::opt("include_embeddings", Kind::Flag, nb::bool_(false)));
                return p;
            }();
            auto a = py::parse_args("list_memories", args, kwargs, params);
            return list_memories(self, a[0], a[1], a[2], a[3], truthy(a[4]));
        },
        "Copies of a scope's records, newest first.\n\n"
        "Args: user_id, session_id, tenant_id; limit (0 or less: all); include_embeddings: keep the vectors.\n"
        "Returns: a list of new dicts (without vectors unless asked).");
    cls.def(
        "list_page",
        [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {
                py::req("tenant_id", Kind::Str, true), py::opt("limit", Kind::Int, nb::int_(50), false),
                py::opt("offset", Kind::Int, nb::int_(0), false),
                py::opt("include_superseded", Kind::Flag, nb::bool_(false))};
            auto a = py::parse_args("list_page", args, kwargs, params);
            return list_page(self, a[0], a[1], a[2], truthy(a[3]));
        },
        "One page of a tenant's records (None: the whole store), newest first, live ones unless asked.\n\n"
        "Returns: {items, total, limit, offset} with limit clamped to 1..200 and offset to 0 or more.");
    cls.def(
        "export_graph",
        [](Repository& self, nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {
                py::req("tenant_id", Kind::Str, true), py::opt("max_nodes", Kind::Int, nb::int_(300), false),
                py::opt("include_superseded", Kind::Flag, nb::bool_(false)),
                py::opt("max_edges_per_node", Kind::Int, nb::int_(8), false)};
            auto a = py::parse_args("export_graph", args, kwargs, params);
            return export_graph(self, a[0], a[1], truthy(a[2]), a[3]);
        },
        "A tenant's memory graph for display: nodes, edges, total_nodes, truncated.");
    cls.def(
        "delete_memories",
        [](Repository& self, nb::args args, nb::kwargs kwargs) {
            static std::vector<Param> params = [] {
                std::vector<Param> p = {py::opt("predicate", Kind::Any)};
                for (const Param& s : scope_params()) p.push_back(s);
                p.push_back(py::opt("dry_run", Kind::Flag, nb::bool_(true)));
                return p;
            }();
            auto a = py::parse_args("delete_memories", args, kwargs, params);
            return delete_memories(self, a[0], a[1], a[2], a[3], truthy(a[4]));
        },
        "Deletes (or, by default, only reports) the records of a scope and/or a predicate.\n\n"
        "Returns: {matched, deleted, dry_run, ids}.\n"
        "Raises: ValueError when neither a scope value nor a predicate is given.");
    cls.def(
        "clear",
        [](Repository& self, nb::args args, nb::kwargs kwargs) {
            auto a = py::parse_args("clear", args, kwargs, scope_params());
            clear(self, a[0], a[1], a[2]);
        },
        "Removes every record, or a scope's, through the backend and brings the global graph in line.");
    cls.def(
        "convert_storage_format",
        [](Repository& self, nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {py::req("new_format", Kind::Any),
                                                      py::opt("new_file", Kind::Str)};
            auto a = py::parse_args("convert_storage_format", args, kwargs, params);
            return convert_storage_format(self, a[0], a[1]);
        },
        "Rewrites the flat-file store in another format and points the repository at the new file.\n\n"
        "Raises: ImportError or RuntimeError for TOON without a working encoder; the backend's errors "
        "(NotImplementedError for PostgreSQL).");
    cls.def(
        "export",
        [](Repository& self, nb::args args, nb::kwargs kwargs) {
            static std::vector<Param> params = [] {
                std::vector<Param> p = {py::req("filepath", Kind::Str), py::opt("format", Kind::Any)};
                for (const Param& s : scope_params()) p.push_back(s);
                return p;
            }();
            auto a = py::parse_args("export", args, kwargs, params);
            return export_records(self, a[0], a[1], a[2], a[3], a[4]);
        },
        "Writes the stored records (of a scope) to a plaintext JSON or TOON file, mode 0600, replaced "
        "atomically.\n\n"
        "Returns: True when written; False after an input/output, JSON or type error, which is logged.\n"
        "Raises: ImportError or RuntimeError for TOON without a working encoder; the path check's errors.");
    cls.def_static(
        "is_toon_available",
        [](nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> none;
            py::parse_args("is_toon_available", args, kwargs, none);
            return mod_attr("TOON_AVAILABLE");
        },
        "Whether a TOON encoder could be imported (not whether it works).");
}

}  // namespace tolvane::repository
