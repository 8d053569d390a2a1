// The recall index of a table, kept in this user's cache folder: the rows
// file (the horizon of the snapshot it was read in, and each row's stamp),
// the index and its vectors, brought up to date from the rows stamped and
// the keys deleted from that horizon on, in one snapshot of the table. A
// cache that cannot be trusted, or a table that keeps no stamps, is read
// whole again or not at all (the caller then loads the store).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <tuple>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/declare.hpp"
#include "common/json_decode.hpp"
#include "common/record_features.hpp"
#include "pg_store/pg_store.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/sha.hpp"
#include "tolvane/pg_store/generations.hpp"
#include "tolvane/recall_index/recall_index.hpp"
#include "tolvane/recall_index/table_rows.hpp"
#include "common/without_gil.hpp"

namespace tolvane::pg_store::bind {
using namespace tolvane::py;
namespace ri = tolvane::recall_index;

namespace {

// Rows read per round trip while the cache is brought up to date: what one
// batch of records holds at once, vectors included.
constexpr int kBatch = 500;

struct TableCache {
    std::string dsn, table, folder;
    std::string rows_path;  // once sync() has learnt what the connection reaches
    std::shared_ptr<pg::Connection> conn;
};

std::string cache_folder() {
    nb::object environ = module_attr("os", "environ");
    nb::object xdg = environ.attr("get")("XDG_CACHE_HOME");
    std::string base;
    if (PyUnicode_CheckExact(xdg.ptr()) && nb::len(xdg) && str_utf8(xdg)[0] == '/') {
        base = str_utf8(xdg);
    } else {
        base = str_utf8(module_attr("os.path", "expanduser")("~/.cache"));
    }
    return base + "/tolvane/tables";
}

// Makes the folders of `path` that are missing, each 0700; false when one
// cannot be made or is not a folder.
bool private_folders(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

void table_cache_init(TableCache* self, nb::str dsn, nb::str table) {
    TableCache c;
    c.dsn = str_utf8(dsn);
    c.table = str_utf8(table);
    if (c.dsn.find('\0') != std::string::npos) raise_nul("Argument 'dsn'");
    c.folder = cache_folder();
    new (self) TableCache(std::move(c));
}

// What the cache holds now: its state and rows, with the trusted view of
// its index (opened without vectors: an update only appends to them).
struct Kept {
    ri::TableState state;
    std::vector<ri::TableRow> rows;
    std::unique_ptr<ri::View> view;
};

std::optional<Kept> kept_cache(const std::string& rows_path) {
    Kept k;
    k.view = std::make_unique<ri::View>();
    if (ri::View::open(rows_path, *k.view, true, false) != ri::Verdict::Trusted) return std::nullopt;
    ri::WholeFile f;
    if (!ri::read_whole_file(rows_path, true, f)) return std::nullopt;
    const ri::Header& h = k.view->header();
    // The bytes read are the ones the index was checked against.
    if (!(f.identity == h.file())) return std::nullopt;
    auto state = ri::parse_table_rows(f.bytes(), k.rows);
    if (!state || state->gen < 0 || k.rows.size() != k.view->size()) return std::nullopt;
    k.state = std::move(*state);
    return k;
}

// The cache's state as the first line of its rows file gives it, when the
// index beside names that very file: all a prompt needs to ask the table
// what changed since. Nothing of the index's tables or of the rows is
// checked here: the prompt's view checks them whole as it opens the cache,
// and a cache that must be brought up to date is read whole first.
std::optional<ri::TableState> kept_state(const std::string& rows_path) {
    const std::optional<ri::Header> h = ri::index_header(rows_path);
    if (!h) return std::nullopt;
    const int fd = ::open(rows_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string head(4096, '\0');
    const std::optional<ri::FileIdentity> id = ri::identity_of(fd);
    const ssize_t got = id && *id == h->file() ? ::pread(fd, head.data(), head.size(), 0) : -1;
    ::close(fd);
    if (got <= 0) return std::nullopt;
    head.resize(static_cast<size_t>(got));
    // The line ends where its epoch's length says: the first newline that
    // makes a whole first line.
    std::vector<ri::TableRow> none;
    for (size_t end = head.find('\n'); end != std::string::npos; end = head.find('\n', end + 1)) {
        std::optional<ri::TableState> state = ri::parse_table_rows(std::string_view(head).substr(0, end + 1), none);
        if (state) return state->gen < 0 ? std::nullopt : state;
    }
    return std::nullopt;
}

std::optional<std::pair<uint32_t, uint32_t>> place_of(std::string_view ctid) {
    // "(page,item)"
    if (ctid.size() < 5 || ctid.front() != '(' || ctid.back() != ')') return std::nullopt;
    const size_t comma = ctid.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    uint32_t page = 0, item = 0;
    auto a = std::from_chars(ctid.data() + 1, ctid.data() + comma, page);
    auto b = std::from_chars(ctid.data() + comma + 1, ctid.data() + ctid.size() - 1, item);
    if (a.ec != std::errc() || a.ptr != ctid.data() + comma || b.ec != std::errc() ||
        b.ptr != ctid.data() + ctid.size() - 1) {
        return std::nullopt;
    }
    return std::make_pair(page, item);
}

int64_t gen_of(const pg::Result& r, int row, int col) {
    if (r.is_null(row, col)) return 0;
    int64_t g = 0;
    const std::string_view v = r.value(row, col);
    std::from_chars(v.data(), v.data() + v.size(), g);
    return g;
}

// One fetched row as the index describes it; false when it cannot be
// described exactly.
bool describe_row(const pg::Result& r, int i, nb::handle normalize, ri::RecordFeatures& f) {
    const std::string_view rest = r.value(i, 4);
    nb::object text = checked(PyUnicode_DecodeUTF8(rest.data(), static_cast<Py_ssize_t>(rest.size()), "strict"));
    nb::object rec = tolvane::py::json_loads(text);
    if (!PyDict_CheckExact(rec.ptr())) return false;
    std::optional<std::vector<double>> vec;
    if (!r.is_null(i, 5)) {
        const std::string_view emb = r.value(i, 5);
        vec = ri::number_array(emb);
        // Anything but plain numbers is read as the host reads it.
        if (!vec) {
            nb::object t = checked(PyUnicode_DecodeUTF8(emb.data(), static_cast<Py_ssize_t>(emb.size()), "strict"));
            check(PyDict_SetItem(rec.ptr(), interned("embedding"), tolvane::py::json_loads(t).ptr()));
        }
    }
    if (!record_features(rec.ptr(), normalize, f)) return false;
    if (vec) f.vector = std::move(*vec);
    // The store scopes by the tenant column, not by the record's key.
    f.tenant.reset();
    if (!r.is_null(i, 3)) f.tenant = std::string(r.value(i, 3));
    return true;
}

struct Placed {
    ri::TableRow row;
    int64_t kept = -1;      // its entry in the old view
    size_t fresh = 0;       // else its features in the batch
};

// Writes the rows file and its index: the old view's rows that stay, and
// the batch's rows, in the table's order.
bool write_cache(const std::string& rows_path, const ri::TableState& state, std::vector<Placed>& placed,
                 std::vector<ri::RecordFeatures>& fresh, const ri::View* old) {
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        return std::tie(a.row.page, a.row.item) < std::tie(b.row.page, b.row.item);
    });
    std::vector<ri::TableRow> rows;
    rows.reserve(placed.size());
    for (const Placed& p : placed) rows.push_back(p.row);
    const ri::TableRowsFile file = ri::table_rows_file(state, rows);
    ri::Writer writer;
    for (size_t i = 0; i < placed.size(); ++i) {
        ri::RecordFeatures f;
        if (placed[i].kept >= 0) {
            f.kept = placed[i].kept;
        } else {
            f = std::move(fresh[placed[i].fresh]);
        }
        f.start = file.ranges[i].first;
        f.length = file.ranges[i].second;
        f.text_hash = file.line_hashes[i];
        writer.add(std::move(f));
    }
    AtomicWriteOptions options;
    options.create_mode = 0600;
    options.force_mode = true;
    options.apply_umask = false;
    FileStamp written;
    atomic_write_file(
        rows_path, [&](const PieceSink& sink) { sink({std::string_view(file.bytes)}); }, options, &written);
    return writer.write(rows_path, file.hash, old, &written);
}

// Brings the cache up to date in the read's snapshot: `since` the
// generation it describes (none: read every row). False when a row cannot
// be described or the files cannot be written.
bool update_cache(TableCache& c, pg::Connection& conn, const pg::Generations& g, const ri::TableState& now,
                  std::optional<Kept> kept, pg::Result first, const pg::Result* deleted) {
    nb::object normalize = module_attr("tolvane.utils.text", "normalize_items");
    std::unordered_set<std::string> gone;
    if (kept && deleted) {
        for (int i = 0; i < deleted->rows(); ++i) gone.emplace(deleted->value(i, 0));
    }
    std::unique_ptr<ri::View> view = kept ? std::move(kept->view) : nullptr;
    std::vector<ri::TableRow> old_rows = kept ? std::move(kept->rows) : std::vector<ri::TableRow>{};
    pg::Result batch = std::move(first);
    ri::TableState state = now;
    for (;;) {
        const bool last = batch.rows() < kBatch;
        std::vector<Placed> placed;
        std::vector<ri::RecordFeatures> fresh;
        std::unordered_set<std::string> changed;
        for (int i = 0; i < batch.rows(); ++i) {
            auto place = place_of(batch.value(i, 2));
            if (!place) return false;
            ri::RecordFeatures f;
            if (!describe_row(batch, i, normalize, f)) return false;
            Placed p;
            p.row.key = std::string(batch.value(i, 0));
            p.row.gen = gen_of(batch, i, 1);
            p.row.page = place->first;
            p.row.item = place->second;
            p.fresh = fresh.size();
            changed.insert(p.row.key);
            fresh.push_back(std::move(f));
            placed.push_back(std::move(p));
        }
        for (size_t j = 0; j < old_rows.size(); ++j) {
            if (gone.count(old_rows[j].key) || changed.count(old_rows[j].key)) continue;
            placed.push_back({old_rows[j], static_cast<int64_t>(j), 0});
        }
        // A cache left between two batches describes no generation.
        state.gen = last ? now.gen : -1;
        bool wrote = false;
        {
            tolvane::py::WithoutGil release;
            wrote = write_cache(c.rows_path, state, placed, fresh, view.get());
        }
        if (!wrote) return false;
        if (last) return true;
        gone.clear();
        old_rows.clear();
        for (const Placed& p : placed) old_rows.push_back(p.row);
        std::sort(old_rows.begin(), old_rows.end(),
                  [](const ri::TableRow& a, const ri::TableRow& b) {
                      return std::tie(a.page, a.item) < std::tie(b.page, b.item);
                  });
        view = std::make_unique<ri::View>();
        {
            tolvane::py::WithoutGil release;
            if (ri::View::open(c.rows_path, *view, true, false) != ri::Verdict::Trusted) return false;
            batch = conn.exec(pg::Generations::fetch(kBatch).c_str());
        }
        if (view->size() != old_rows.size()) return false;
    }
}

// Ends the read's snapshot: an open one would hold off a TRUNCATE or a
// schema change of the table for as long as the caller lives.
void end_read(TableCache& c) {
    tolvane::py::WithoutGil release;
    c.conn->exec(pg::Generations::close_read());
}

// The rows file of the table the connection reaches: named by the cluster,
// the database and the table it reaches, however the connection string
// names them (or leaves them to the environment); empty when there is no
// such table.
std::string rows_file(TableCache& c, const pg::Generations& g, uint32_t& oid) {
    std::vector<pg::Result> id =
        c.conn->exec_script(std::string("SET client_encoding = 'UTF8';\nSET lock_timeout = '") + pg::kLockTimeout +
                            "';\n" + g.identity());
    const pg::Result& r = id.back();
    if (r.rows() != 1 || r.is_null(0, 0) || r.is_null(0, 1) || r.is_null(0, 2)) return {};
    const std::string_view o = r.value(0, 2);
    if (std::from_chars(o.data(), o.data() + o.size(), oid).ec != std::errc()) return {};
    std::string key(r.value(0, 0));
    key += '\0';
    key += r.value(0, 1);
    key += '\0';
    key += o;
    return c.folder + "/" + sha256_hex(key).substr(0, 32) + ".rows";
}

// True when the rows read since the kept stamp are the kept rows as they
// were (they are read again while a transaction older than the kept
// snapshot is still open somewhere) and nothing was deleted: the cache
// describes the table as it is now.
bool unchanged(const Kept& kept, const pg::Result& batch, const pg::Result& deleted) {
    if (deleted.rows() != 0 || batch.rows() >= kBatch) return false;
    if (batch.rows() == 0) return true;
    std::unordered_map<std::string_view, const ri::TableRow*> by_key;
    for (const ri::TableRow& row : kept.rows) by_key.emplace(row.key, &row);
    for (int i = 0; i < batch.rows(); ++i) {
        auto it = by_key.find(batch.value(i, 0));
        auto place = place_of(batch.value(i, 2));
        if (it == by_key.end() || !place || it->second->gen != gen_of(batch, i, 1) ||
            it->second->page != place->first || it->second->item != place->second) {
            return false;
        }
    }
    return true;
}

// The rows file of a cache brought up to date with the table; None when
// the table keeps no stamps or the cache cannot be made. Without `whole`,
// a table the cache must read whole (none kept, or none that can be brought
// up to date) and that holds more than one batch of rows is not read: False.
nb::object sync(TableCache& c, bool whole) {
    const pg::Generations g(c.table);
    std::optional<Kept> kept;
    std::optional<ri::TableState> state;  // read alone, for a prompt
    std::vector<pg::Result> results;
    uint32_t oid = 0;
    // Held to the end: one process at a time reads and updates the cache, and
    // each reads in a snapshot taken after the last one's.
    std::optional<FileLock> lock;
    try {
        tolvane::py::WithoutGil release;
        if (!private_folders(c.folder)) return nb::none();
        if (!c.conn) c.conn = pg::Connection::open(c.dsn);
        c.rows_path = rows_file(c, g, oid);
        if (c.rows_path.empty()) return nb::none();
        lock.emplace(c.rows_path);
        // A prompt asks the table first whether anything changed since.
        if (!whole) state = kept_state(c.rows_path);
        if (!state) kept = kept_cache(c.rows_path);
        std::optional<int64_t> since;
        if (kept) since = kept->state.gen;
        if (state) since = state->gen;
        results = c.conn->exec_script(g.open_read(oid, since) + ";\n" + pg::Generations::fetch(kBatch));
    } catch (const pg::DatabaseError&) {
        return nb::none();
    } catch (const OSError&) {
        return nb::none();
    }
    try {
        // BEGIN, the state, the deletions, DECLARE, FETCH.
        if (results.size() != 5 || results[1].rows() != 1 || results[1].is_null(0, 0)) {
            end_read(c);
            return nb::none();
        }
        ri::TableState now;
        now.table_oid = oid;
        now.epoch = std::string(results[1].value(0, 0));
        now.gen = gen_of(results[1], 0, 1);
        const pg::Result& deleted = results[2];
        bool truncated = false;
        for (int i = 0; i < deleted.rows(); ++i) truncated = truncated || deleted.is_null(i, 0);
        pg::Result first = std::move(results[4]);
        if (state) {
            // Nothing new: the prompt's view checks the cache whole.
            if (state->table_oid == now.table_oid && state->epoch == now.epoch && state->gen <= now.gen &&
                !truncated && deleted.rows() == 0 && first.rows() == 0) {
                end_read(c);
                return nb::bytes(c.rows_path.data(), c.rows_path.size());
            }
            // Else the cache is read whole, as any update reads it.
            tolvane::py::WithoutGil release;
            kept = kept_cache(c.rows_path);
        }
        // `first` holds the rows since the state read alone: a cache read
        // whole that is not at that state cannot be brought up to date by them.
        const bool elsewhere = state && (!kept || kept->state.gen != state->gen);
        if (elsewhere || (kept && (kept->state.table_oid != now.table_oid || kept->state.epoch != now.epoch ||
                                   kept->state.gen > now.gen || truncated))) {
            // Other triggers, another run of the server, or a table emptied
            // since: nothing kept can be brought up to date.
            kept.reset();
            tolvane::py::WithoutGil release;
            std::vector<pg::Result> again = c.conn->exec_script(
                "CLOSE tolvane_rows;\n" + g.declare_rows(std::nullopt) + ";\n" + pg::Generations::fetch(kBatch));
            first = std::move(again.back());
        }
        // A table read whole beyond one batch is left to the builder.
        if (!kept && !whole && first.rows() >= kBatch) {
            end_read(c);
            return nb::bool_(false);
        }
        // Nothing new: the file stays as it is, with the older horizon (from
        // which on the next read looks again).
        const bool same = kept && unchanged(*kept, first, deleted);
        if (!same && !update_cache(c, *c.conn, g, now, std::move(kept), std::move(first), &deleted)) {
            end_read(c);
            return nb::none();
        }
        end_read(c);
    } catch (const pg::DatabaseError&) {
        return nb::none();
    } catch (const OSError&) {
        return nb::none();
    }
    return nb::bytes(c.rows_path.data(), c.rows_path.size());
}

// Named by the connection string and the table, so that it is known before
// the server is reached.
nb::object lock_file(TableCache& c) {
    const std::string path = c.folder + "/" + sha256_hex(c.dsn + '\0' + c.table).substr(0, 32) + ".build.lock";
    return nb::bytes(path.data(), path.size());
}

// The records of these rows as the table holds them now; None when one of
// them is gone, was written after the stamp given, or is another tenant's now.
nb::object records(TableCache& c, nb::list keys_given, nb::list gens_given, nb::list tenants_given) {
    // Private copies: an item's __index__ may change the lists.
    const nb::tuple keys = snapshot(keys_given), gens = snapshot(gens_given), tenants = snapshot(tenants_given);
    const size_t n = keys.size();
    if (gens.size() != n || tenants.size() != n || !c.conn) return nb::none();
    std::vector<std::string> wanted;
    std::vector<int64_t> wanted_gen;
    std::vector<std::optional<std::string>> wanted_tenant;
    for (size_t i = 0; i < n; ++i) {
        wanted.push_back(str_utf8(keys[i]));
        wanted_gen.push_back(nb::cast<int64_t>(gens[i]));
        nb::object t = tenants[i];
        wanted_tenant.push_back(t.is_none() ? std::nullopt : std::optional<std::string>(str_utf8(t)));
    }
    const pg::Generations g(c.table);
    pg::Result r;
    try {
        tolvane::py::WithoutGil release;
        r = c.conn->exec(g.rows_by_key(), {pg::Param(pg::text_array_literal(wanted))});
    } catch (const pg::DatabaseError&) {
        return nb::none();
    }
    std::unordered_map<std::string_view, int> at;
    for (int i = 0; i < r.rows(); ++i) at.emplace(r.value(i, 0), i);
    nb::list out;
    for (size_t i = 0; i < wanted.size(); ++i) {
        auto it = at.find(wanted[i]);
        if (it == at.end() || gen_of(r, it->second, 1) != wanted_gen[i]) return nb::none();
        const bool no_tenant = r.is_null(it->second, 2);
        if (no_tenant != !wanted_tenant[i] || (!no_tenant && r.value(it->second, 2) != *wanted_tenant[i])) {
            return nb::none();
        }
        const std::string_view text = r.value(it->second, 3);
        out.append(tolvane::py::json_loads(
            checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"))));
    }
    return out;
}

// The store's own vector search, on the cache's connection; None when the
// server fails it (the caller then loads the store, whose search reports it).
nb::object table_vector_search(TableCache& c, nb::list query, nb::int_ top_k, double threshold, nb::handle allowed) {
    if (!c.conn) return nb::none();
    const pg::Statements statements(c.table, "0");
    try {
        return vector_hits(
            statements,
            [&](const std::string& sql, const std::vector<pg::Param>& values) {
                tolvane::py::WithoutGil release;
                return c.conn->exec(sql, values);
            },
            query, top_k, threshold, nb::none(), nb::none(), nb::none(), allowed);
    } catch (const pg::DatabaseError&) {
        return nb::none();
    }
}

}  // namespace

void bind_table_cache(nb::module_& m) {
    nb::class_<TableCache> cls(m, "_TableCache",
                               "The recall index of a table, kept in this user's cache folder for the hooks.");
    def(cls, {.name = "__init__", .params = {req("dsn", Kind::Str), req("table", Kind::Str)}}, &table_cache_init,
        "A cache of the table `table` on the server of `dsn` (nothing is read yet).");
    def(cls, {.name = "sync", .params = {opt("whole", Kind::Flag, nb::bool_(true), false)}, .returns = "bytes | bool | None"}, &sync,
        "Brings the cache up to date with the table, in one snapshot of it.\n\n"
        "Args: whole: whether a table the cache must read whole is read here at any size.\n"
        "Returns: the path of the rows file the index describes; False, without `whole`, when the cache\n"
        "would read more than one batch of rows of a table whole; None when the table keeps no stamps\n"
        "(or its triggers are not all enabled always), the server cannot be reached or a row cannot be described.");
    def(cls, {.name = "lock_file", .params = {}, .returns = "bytes"}, &lock_file,
        "The lock file of the cache's builder, as the file system's bytes.");
    def(cls,
        {.name = "records",
         .params = {req("keys", Kind::List).typed("list[str]"), req("gens", Kind::List).typed("list[int]"),
                    req("tenants", Kind::List).typed("list[str | None]")},
         .returns = "list[dict[str, typing.Any]] | None"},
        &records,
        "The records of these rows as the table holds them now.\n\n"
        "Args: keys: the rows' keys; gens: the stamp each row must have; tenants: the tenant column each\n"
        "row must have (None: NULL).\n"
        "Returns: the records in that order, or None when one is gone, changed or another tenant's.");
    def(cls,
        {.name = "vector_search",
         .params = {req("query_embedding", Kind::List).typed("list[float]"), req("top_k", Kind::Int),
                    req("threshold", Kind::Float), req("allowed_ids", Kind::Set, true).typed("set[str] | None")},
         .returns = "list[dict[str, typing.Any]] | None"},
        &table_vector_search,
        "PostgresVectorBackend.vector_search on the cache's connection (no scope values).\n\n"
        "Returns: its hits, or None when the server fails the search.");
}

}  // namespace tolvane::pg_store::bind
