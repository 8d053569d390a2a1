// save and save_batch: complete records in place, store them, and keep a
// built global graph current.
#include "graph/graph_view.hpp"
#include "repository.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/common/time.hpp"

namespace tolvane::repository::bind {
namespace py = tolvane::py;

namespace {

// Only missing keys are filled. An existing id, even None, counts as present and is kept.
void fill_id_and_time(nb::handle rec) {
    if (!has_key(rec, "id")) set_item(rec, "id", text_of_utf8(tolvane::uuid4()));
    if (!has_key(rec, "created_at")) set_item(rec, "created_at", text_of_utf8(tolvane::local_iso_now()));
}

// The errors a save turns into a failed result: input/output errors, JSON
// decoding errors (no other value error), key errors and type errors.
bool caught_by_save(nb::python_error& e) {
    if (e.matches(PyExc_OSError) || e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError)) return true;
    // JSONDecodeError is looked up on the json module at each call. It is a ValueError subclass,
    // so other ValueErrors still propagate.
    return e.matches(py::module_attr("json", "JSONDecodeError"));
}

// The identifiers of a record for its identifier text: its own, else
// extracted and stored on it.
nb::object identifiers_for(Repository& self, nb::handle rec) {
    nb::object ids = py::get_or(rec, "identifiers");
    // When the look-up gives None, identifiers are extracted and written back to the record, so a
    // later save reuses them.
    if (ids.is_none()) {
        ids = self.extract_identifiers(rec);
        set_item(rec, "identifiers", ids);
    }
    return ids;
}

nb::object identifier_text(Repository& self, nb::handle summary, nb::handle ids) {
    // The summary and the identifiers are checked as a str and a list before the identifier text
    // is built from them.
    py::check_arg(summary, "summary", Kind::Str, false);
    py::check_arg(ids, "identifiers", Kind::List, false);
    return self.identifier_embedding_text(summary, ids);
}

// Adds saved records to a built global graph and refreshes density and
// centrality of the new nodes and their neighbours. A record whose id is
// already a node (or repeats within the batch) would keep the old node's map
// and vector, so the graph is marked stale instead and rebuilt on next use.
void update_graph(Repository& self, const std::vector<nb::object>& records) {
    nb::object graph = self.concept_graph;
    try {
        nb::object nodes = graph.attr("nodes");
        nb::set seen;
        for (const nb::object& rec : records) {
            nb::object id = py::get_or(rec, "id");
            // nodes is tested with the sequence protocol; -1 signals a failed containment test.
            int in_graph = PySequence_Contains(nodes.ptr(), id.ptr());
            if (in_graph < 0) throw nb::python_error();
            // The check finishes for the whole batch before any node is added. A duplicate
            // therefore leaves the graph untouched and only marks it stale. In a batch with ids
            // "a", "a", the second is caught by seen.
            if (in_graph || seen.contains(id)) {
                self.mark_graph_dirty();
                return;
            }
            seen.add(id);
        }
        // Each new node's session_id and its neighbours are collected. Densities and centralities
        // are then recomputed for those nodes only, not the whole graph.
        nb::set affected;
        for (const nb::object& rec : records) {
            nb::object node = graph.attr("add_conversation")(rec);
            affected.add(node.attr("session_id"));
            for (const nb::object& k : graph::bind::neighbor_ids(graph, node)) affected.add(k);
        }
        graph.attr("calculate_densities_for")(affected);
        graph.attr("calculate_centralities_for")(affected);
    } catch (...) {
        // Part of the records may be linked already: rebuild on next use.
        self.mark_graph_dirty();
        throw;
    }
}

// Order: fill id and time, set the origin, add vectors, store, then refresh caches and the graph.
// The graph step sees the record exactly as stored.
bool save_locked(Repository& self, nb::handle data) {
    fill_id_and_time(data);
    mod_attr("apply_source_origin")(data);

    if (self.can_embed()) {
        nb::object summary = summary_of(data);
        // An existing non-empty vector is kept. An empty summary stores an empty list, so the key
        // is always present afterwards.
        if (!truthy(py::get_or(data, "embedding"))) {
            if (truthy(summary)) {
                if (self.debug) logger().debug("Generating summary embedding...");
                py::check_arg(summary, "text", Kind::Str, false);
                set_item(data, "embedding", self.embed(summary, self.strict_embeddings));
            } else {
                set_item(data, "embedding", nb::list());
            }
        }
        // The presence test uses has_key rather than truthiness, so an existing empty identifier
        // vector is also kept.
        if (self.preserve_identifiers && !has_key(data, "embedding_identifier")) {
            nb::object ids = identifiers_for(self, data);
            nb::object id_text = identifier_text(self, summary, ids);
            if (truthy(id_text)) {
                if (self.debug) logger().debug("Generating identifier embedding (%d tokens)...", nb::len(ids));
                // Never strict: a provider failure gives an empty identifier vector.
                set_item(data, "embedding_identifier", self.embedding_generator.attr("generate")(id_text));
            } else {
                set_item(data, "embedding_identifier", nb::list());
            }
        }
    }

    self.backend.attr("add")(data);
    // This runs before the graph_dirty test, so a graph it has marked stale is not patched below.
    self.after_backend_write();
    self.invalidate_query_cache();
    if (!self.graph_dirty) update_graph(self, {nb::borrow(data)});

    if (self.debug) {
        nb::object summary = has_key(data, "summary") ? py::get_or(data, "summary") : nb::str("No summary");
        logger().debug("Saved: %s", summary);
        // The count covers every scope, since all three filters are None.
        logger().debug("File: %s (%s, %d sessions)", self.memory_file, self.storage_format.attr("upper")(),
                       self.count_memories(nb::none(), nb::none(), nb::none()));
    }
    // Failures arrive only as exceptions; the caller decides which of them become False.
    return true;
}

size_t save_batch_locked(Repository& self, nb::handle data_list) {
    // The caller's list, snapshotted: a callback cannot change what is saved.
    nb::object snapshot = py::snapshot(data_list);
    std::vector<nb::object> records;
    nb::list summary_texts, id_texts;
    std::vector<nb::object> summary_recs, id_recs;
    for (nb::handle rec : nb::borrow<nb::tuple>(snapshot)) {
        // PyDict_Check accepts dict subclasses too. The TypeError is one save_batch catches. Items
        // earlier in the list already have id and created_at filled, yet nothing is stored.
        if (!PyDict_Check(rec.ptr())) {
            PyErr_Format(PyExc_TypeError, "save_batch items must be dicts, got %.200s", Py_TYPE(rec.ptr())->tp_name);
            throw nb::python_error();
        }
        records.push_back(nb::borrow(rec));
        fill_id_and_time(rec);
        nb::object summary = summary_of(rec);
        // Unlike save, this tests only enable_embeddings; the generator's presence is checked once
        // before the batch call.
        if (self.enable_embeddings && truthy(summary) && !truthy(py::get_or(rec, "embedding"))) {
            summary_texts.append(summary);
            summary_recs.push_back(nb::borrow(rec));
        } else if (!has_key(rec, "embedding")) {
            set_item(rec, "embedding", nb::list());
        }
        if (self.preserve_identifiers && !has_key(rec, "embedding_identifier")) {
            if (self.enable_embeddings) {
                nb::object ids = identifiers_for(self, rec);
                nb::object id_text = identifier_text(self, summary, ids);
                if (truthy(id_text)) {
                    id_texts.append(id_text);
                    id_recs.push_back(nb::borrow(rec));
                } else {
                    set_item(rec, "embedding_identifier", nb::list());
                }
            } else {
                set_item(rec, "embedding_identifier", nb::list());
            }
        }
    }

    // Vectors pair with their records in order; pairing stops at the shorter.
    auto assign = [](nb::handle vectors, const std::vector<nb::object>& recs, const char* key) {
        nb::object it = py::checked(PyObject_GetIter(vectors.ptr()));
        for (const nb::object& rec : recs) {
            PyObject* v = PyIter_Next(it.ptr());
            if (!v) {
                // A null result is either exhaustion or an error; only a pending error is raised.
                if (PyErr_Occurred()) throw nb::python_error();
                break;
            }
            // Records left over after the vectors run out keep whatever their key held before.
            // With three records and two vectors, the third is unchanged.
            nb::object vec = nb::steal(v);
            set_item(rec, key, vec);
        }
    };
    if (nb::len(summary_texts) && !self.embedding_generator.is_none()) {
        if (self.debug) logger().debug("Generating %d summary embeddings in batch...", nb::len(summary_texts));
        assign(self.embed_batch(summary_texts, self.strict_embeddings), summary_recs, "embedding");
    }
    if (nb::len(id_texts) && !self.embedding_generator.is_none()) {
        if (self.debug) logger().debug("Generating %d identifier embeddings in batch...", nb::len(id_texts));
        // Identifier vectors go straight to generate_batch, without the strict flag the summary
        // batch passes.
        assign(self.embedding_generator.attr("generate_batch")(id_texts), id_recs, "embedding_identifier");
    }

    self.backend.attr("add_batch")(data_list);
    self.after_backend_write();
    self.invalidate_query_cache();
    // The graph update uses the snapshot's records in their given order.
    if (!self.graph_dirty) update_graph(self, records);
    if (self.debug) logger().debug("Batch saved %d memories", records.size());
    return records.size();
}

}  // namespace

void bind_save(nb::class_<Repository>& cls) {
    def(
        cls,
        {.name = "save", .params = {py::req("data", Kind::Dict).typed("dict[str, typing.Any]")}, .returns = "bool"},
        +[](Repository& self, nb::object data) -> bool {
            // The lock is held for the whole save, including the embedding calls, and released on
            // return or on a thrown error.
            py::LockGuard guard(self.lock);
            try {
                return save_locked(self, data);
            } catch (nb::python_error& e) {
                // Errors outside the save's list, such as strict-mode provider errors, propagate
                // unchanged.
                if (!caught_by_save(e)) throw;
                logger().error("Error saving memory: %s", nb::borrow(e.value()));
                return false;
            }
        },
        "Completes one record in place and stores it.\n\n"
        "Args: data: dict, the record; id, created_at, the origin and (when the repository embeds) its "
        "vectors are filled in.\n"
        "Returns: True when stored; False after an input/output, JSON decoding, key or type error, which is "
        "logged.\n"
        "Raises: TypeError when data is not a dict; EmbeddingProviderError in strict mode; every other error "
        "of the generator or the store.");
    def(
        cls,
        {.name = "save_batch",
         .params = {py::req("data_list", Kind::List).typed("list[dict[str, typing.Any]]")},
         .returns = "int"},
        +[](Repository& self, nb::object data_list) -> size_t {
            // An empty list returns 0 without taking the lock. The parameter is declared as a
            // list, so the unchecked size macro applies.
            if (PyList_GET_SIZE(data_list.ptr()) == 0) return 0;
            py::LockGuard guard(self.lock);
            try {
                return save_batch_locked(self, data_list);
            } catch (nb::python_error& e) {
                if (!caught_by_save(e)) throw;
                logger().error("Error in batch save: %s", nb::borrow(e.value()));
                return 0;
            }
        },
        "Completes a list of records in place and stores them with one call per vector kind.\n\n"
        "Args: data_list: list of record dicts.\n"
        "Returns: the number of records given; 0 for an empty list or after an input/output, JSON decoding, "
        "key or type error, which is logged.\n"
        "Raises: TypeError when data_list is not a list; EmbeddingProviderError in strict mode; every other "
        "error of the generator or the store.");
}

}  // namespace tolvane::repository::bind
