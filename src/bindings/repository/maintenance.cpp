// Keeping the store in shape: backfilling missing vectors in batches, and
// converting the store to another format or file.
#include <algorithm>
#include <climits>
#include <numeric>

#include "lifecycle.hpp"
#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/time.hpp"
#include "common/without_gil.hpp"

namespace tolvane::repository::bind {
namespace py = tolvane::py;

// ---------------------------------------------------------------- backfill
void check_batch_size(nb::handle batch_size) {
    // Fills in missing summary vectors and identifier vectors in batches, and converts or exports
    // the stored records. backfill gathers records that have a summary but no embedding, embeds
    // each batch through embed_batch, writes each record back with the backend's add, and then
    // runs backfill_identifiers over the whole record list. check_batch_size guards the batch size
    // and complete checks each provider answer. A failure part-way raises, and records written
    // before it remain written, with the query cache and graph refreshed so searches see them.
    // convert_storage_format and export_records first check the TOON flags, then convert through
    // the backend under the lock or write the selected records atomically.
    long long n = py::as_limit(batch_size);
    // Zero is refused with the wording Python's range() uses for a zero step. Negative values are
    // reported along with the value that was given.
    if (n == 0) py::raise(PyExc_ValueError, "range() arg 3 must not be zero");
    if (n < 0) {
        PyErr_Format(PyExc_ValueError, "batch_size must be a positive integer, got %S", batch_size.ptr());
        throw nb::python_error();
    }
}

// True when `vectors` is a list with one non-empty vector per text.
bool complete(nb::handle vectors, size_t n) {
    // A wrong count or any falsy vector makes the answer incomplete. Example: three texts answered
    // with [v, [], v] fail the check.
    if (!PyList_Check(vectors.ptr()) || static_cast<size_t>(PyList_GET_SIZE(vectors.ptr())) != n) return false;
    for (nb::handle v : nb::borrow<nb::list>(vectors)) {
        if (!truthy(v)) return false;
    }
    return true;
}

long long backfill_identifiers(Repository& self, nb::handle records, nb::handle batch_size) {
    // Returns 0 before batch_size is even checked when identifiers are not preserved.
    if (!self.preserve_identifiers) return 0;
    check_batch_size(batch_size);
    size_t step = static_cast<size_t>(std::min<long long>(py::as_limit(batch_size), LLONG_MAX));
    std::vector<nb::object> todo;
    for (nb::handle rec : snapshot(records)) {
        // The presence of the key decides, not its value, so a record already holding an empty
        // embedding_identifier is not redone.
        int has = PySequence_Contains(rec.ptr(), nb::str("embedding_identifier").ptr());
        if (has < 0) throw nb::python_error();
        if (!has) todo.push_back(nb::borrow(rec));
    }
    long long done = 0;
    // Each step advances by the batch size or by what remains. Example: 10 records with step 4
    // give batches 0..4, 4..8 and 8..10.
    for (size_t start = 0; start < todo.size(); start += std::min(step, todo.size() - start)) {
        size_t end = start + std::min(step, todo.size() - start);
        nb::list texts;
        std::vector<nb::object> chunk_texts;
        std::vector<size_t> positions;
        for (size_t i = start; i < end; ++i) {
            nb::handle rec = todo[i];
            nb::object ids = py::get_or(rec, "identifiers");
            if (ids.is_none()) {
                // Missing identifiers are extracted and stored on the record first, so the record
                // written back later carries them.
                ids = self.extract_identifiers(rec);
                set_item(rec, "identifiers", ids);
            }
            nb::object summary = summary_of(rec);
            py::check_arg(summary, "summary", Kind::Str, false);
            // Both type checks run before any provider request for this batch, so a bad record
            // stops the run before its batch is written.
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
                // done counts records written in earlier batches, which stay written. Nothing of
                // the failing batch has been written yet.
                py::raise(PyExc_RuntimeError, "identifier embedding generation failed after " +
                                                  std::to_string(done) +
                                                  " records (provider error \u2014 see logs); rerun to resume.");
            }
            for (size_t j = 0; j < positions.size(); ++j) {
                set_item(todo[positions[j]], "embedding_identifier", nb::borrow<nb::list>(vectors)[j]);
            }
        }
        for (size_t i = start; i < end; ++i) {
            // A record whose text came out empty gets an empty list, so the key is present and a
            // later pass skips it.
            if (!truthy(chunk_texts[i - start])) set_item(todo[i], "embedding_identifier", nb::list());
            // Every record of the batch is written back and counted, whether or not it received a
            // vector.
            self.backend.attr("add")(todo[i]);
            self.after_backend_write();
            ++done;
        }
    }
    return done;
}

nb::object backfill(Repository& self, nb::handle batch_size) {
    // This is refused before the lock is taken when embeddings are off or no generator is set.
    if (!self.enable_embeddings || !truthy(self.embedding_generator)) {
        py::raise(PyExc_ValueError,
                  "backfill_embeddings requires an embedding provider (enable_embeddings=False). Configure an "
                  "OpenAI/Azure/Google credential or TOLVANE_EMBEDDING_PROVIDER=local.");
    }
    py::LockGuard guard(self.lock);
    check_batch_size(batch_size);
    size_t step = static_cast<size_t>(py::as_limit(batch_size));
    // A list copy of memories is taken under the lock, so the adds made during the loop do not
    // change what is walked.
    nb::list records = py::checked<nb::list>(PySequence_List(self.memories().ptr()));
    std::vector<nb::object> todo;
    long long skipped = 0;
    for (nb::handle rec : records) {
        // Records with any truthy embedding are skipped without being counted. Those lacking a
        // summary count toward skipped_no_summary.
        if (truthy(py::get_or(rec, "embedding"))) continue;
        if (truthy(py::get_or(rec, "summary"))) {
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
                texts.append(py::checked(PyObject_GetItem(todo[i].ptr(), nb::str("summary").ptr())));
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
        // Runs over all records, not just the newly embedded ones, so identifier vectors are
        // filled in for records that already had summary vectors.
        identifiers = backfill_identifiers(self, records, batch_size);
    } catch (...) {
        // Records persisted before the failure must not linger in searches
        // with their old vectors.
        self.invalidate_query_cache();
        self.mark_graph_dirty();
        throw;
    }
    // The caches are refreshed only when at least one record was written by either pass.
    if (done || identifiers) {
        self.invalidate_query_cache();
        self.mark_graph_dirty();
    }
    nb::dict out;
    out["backfilled"] = done;
    out["skipped_no_summary"] = skipped;
    // total is the number of records in the list copy taken at the start.
    out["total"] = nb::len(records);
    out["backfilled_identifiers"] = identifiers;
    return out;
}

// ---------------------------------------------------------------- formats and export
bool convert_storage_format(Repository& self, nb::handle new_format, nb::handle new_file) {
    // TOON availability is checked before the lock is taken and before the backend is asked to
    // convert.
    if (py::equals(new_format, "toon")) {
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
    // memory_file is read back from the backend after conversion rather than taken from the
    // optional new_file.
    self.memory_file = self.backend.attr("memory_file");
    self.storage_format = nb::borrow(new_format);
    if (self.debug) logger().debug("Converted to %s: %s", new_format.attr("upper")(), self.memory_file);
    return true;
}

bool export_records(Repository& self, nb::handle filepath, nb::handle format, nb::handle user_id,
                    nb::handle session_id, nb::handle tenant_id) {
    // Without an explicit format, a path ending in .toon selects TOON and any other path selects
    // JSON. Example: out.toon gives toon, and out.txt gives json.
    nb::object fmt = format.is_none()
                         ? nb::object(nb::str(truthy(filepath.attr("endswith")(".toon")) ? "toon" : "json"))
                         : nb::borrow(format);
    bool toon = py::equals(fmt, "toon");
    if (toon) {
        if (!mod_flag("TOON_AVAILABLE")) py::raise(PyExc_ImportError, "TOON format requires toon_format package");
        if (!mod_flag("TOON_FUNCTIONAL")) {
            py::raise(PyExc_RuntimeError, "Cannot export as TOON: installed toon_format encoder is not functional.");
        }
    }
    // The path is validated before any data is gathered. Its errors are raised here, since this
    // line sits outside the try.
    nb::object path = mod_attr("validate_file_path")(filepath);
    nb::object records = self.memories();
    // An unscoped export takes every record. Scoped matching passes the values positionally.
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
            // The GIL is released only around the file write, after the data is already encoded
            // into a std::string.
            tolvane::py::WithoutGil unlocked;
            tolvane::atomic_write_file(target, data, opts);
        }
        if (self.debug) logger().debug("Exported to %s (%s)", path, fmt.attr("upper")());
        return true;
    } catch (const tolvane::OSError& e) {
        logger().error("Export failed: %s", e.what());
        return false;
    } catch (nb::python_error& e) {
        // Only OS, JSON decode and type errors become a logged False. Any other Python error
        // propagates to the caller.
        if (!(e.matches(PyExc_OSError) || e.matches(json_error) || e.matches(PyExc_TypeError))) throw;
        logger().error("Export failed: %s", nb::borrow(e.value()));
        return false;
    }
}

}  // namespace tolvane::repository::bind
