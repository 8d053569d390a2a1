// tolvane.auth.key_registry: API keys for the outside server. `Token` records
// keep their fields as the host's own objects; the registry finds a presented
// key through a native digest index and writes the key file natively.
#include <nanobind/nanobind.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "../common/json_encode.hpp"
#include "../common/runtime.hpp"
#include "tolvane/common/errors.hpp"
#include "tolvane/common/files.hpp"
#include "tolvane/common/json_writer.hpp"
#include "tolvane/common/sha.hpp"
#include "tolvane/common/time.hpp"
#include "tolvane/key_registry/digest_index.hpp"
#include "tolvane/key_registry/keys.hpp"
#include "tolvane/key_registry/moments.hpp"
#include "tolvane/key_registry/request_window.hpp"

namespace nb = nanobind;
using namespace tolvane::py;
namespace kr = tolvane::key_registry;

namespace {

constexpr const char* kModule = "tolvane.auth.key_registry";
Logger logger(kModule);

// Marks "argument not given" where the default is a fresh container.
PyObject* g_unset = nullptr;

// Turns a raw C-API result into an owned reference. A null result means the call failed and set a
// Python error, so it is rethrown as nb::python_error and keeps the host's own exception type and
// message.
nb::object call_checked(PyObject* r) {
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Truth by the host's rules (PyObject_IsTrue), so __bool__ and __len__ of any object count. A
// result of -1 means one of them raised, and that error is rethrown instead of being read as true.
bool truth(nb::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

// Decodes strictly: invalid UTF-8 raises UnicodeDecodeError and is never replaced. It is used for
// the digests, ids, keys and formatted moments produced here, which are all text.
nb::object new_str(std::string_view s) {
    return call_checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

// ---------------------------------------------------------------- clocks
// Tests replace both clocks through _set_clock; otherwise the system's are read.
PyObject* g_monotonic_fn = nullptr;
// Both stay null until _set_clock installs a callable. Each one then holds a strong reference that
// is released when it is replaced.
PyObject* g_now_fn = nullptr;

// The time that rate-limit windows are measured against. A replaced clock may return anything
// PyFloat_AsDouble accepts; an int gives its float value. A result of -1.0 counts as a failure
// only when an error is set, so a clock that really reads -1.0 still works.
double monotonic_now() {
    if (!g_monotonic_fn) return tolvane::monotonic_seconds();
    nb::object r = call_checked(PyObject_CallNoArgs(g_monotonic_fn));
    double v = PyFloat_AsDouble(r.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Reads the seven fields through attributes and nb::cast<int>, so any object with these attributes
// is accepted, and a field that is not an int raises a cast error. A tzinfo is not read: the
// result is the wall-clock reading only.
tolvane::LocalDateTime to_local(nb::handle dt) {
    auto field = [&](const char* name) { return nb::cast<int>(dt.attr(name)); };
    tolvane::LocalDateTime t;
    t.year = field("year");
    t.month = field("month");
    t.day = field("day");
    t.hour = field("hour");
    t.minute = field("minute");
    t.second = field("second");
    t.microsecond = field("microsecond");
    return t;
}

// A replaced clock's result goes through to_local, so an aware datetime contributes only its
// wall-clock fields and not its offset.
tolvane::LocalDateTime local_now() {
    if (!g_now_fn) return tolvane::local_now();
    return to_local(call_checked(PyObject_CallNoArgs(g_now_fn)));
}

// A naive datetime.datetime. The host's constructor validates the fields, so a day of 32, for
// example, raises ValueError.
nb::object datetime_of(const tolvane::LocalDateTime& t) {
    return import("datetime").attr("datetime")(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond);
}

// ---------------------------------------------------------------- Token
enum Field { TOKEN_ID, NAME, HASHED_KEY, CREATED_AT, EXPIRES_AT, LAST_USED, PERMISSIONS, RATE_LIMIT, IS_ACTIVE,
             // NFIELDS is 10 and counts the persistent fields. kFieldNames holds one more name,
             // "_request_timestamps", at index NFIELDS. That name labels the constructor argument
             // and the window's property, never a slot of f.
             METADATA, NFIELDS };
// Indexed by Field, so kFieldNames[HASHED_KEY] is "hashed_key". to_dict, __repr__, __reduce__ and
// the key file's per-record members walk the first ten names in this order; __match_args__ takes
// all eleven.
constexpr const char* kFieldNames[] = {"token_id",    "name",      "hashed_key", "created_at",
                                       "expires_at",  "last_used", "permissions", "rate_limit",
                                       "is_active",   "metadata",  "_request_timestamps"};

// One record: the ten fields are held as the host's own objects, and the rate-limit window is kept
// natively. The window is compared by __eq__ and pickled by __reduce__, but it is never written to
// the key file.
struct Token {
    nb::object f[NFIELDS];
    kr::RequestWindow window;

    // An empty slot reads as None. The handle is borrowed and stays valid only while the slot
    // keeps its object, so a caller that may run host code first takes its own reference, as
    // write_tokens_json does.
    nb::handle get(Field i) const { return f[i].is_valid() ? nb::handle(f[i]) : nb::handle(Py_None); }
};

// Set once at import. Comparing Py_TYPE with it is an exact-type test that leaves subclasses out;
// as_token also admits subclasses.
PyTypeObject* g_token_type = nullptr;

// Any change of a record's digest moves this on, so every registry knows its
// digest index may be stale.
uint64_t g_hash_epoch = 0;

// Admits subclasses too, but only instances whose C++ part has been constructed. A subclass
// instance whose __init__ never ran gives null, so it is then used through its attributes like any
// foreign object.
Token* as_token(nb::handle o) {
    if (Py_TYPE(o.ptr()) == g_token_type || PyObject_TypeCheck(o.ptr(), g_token_type)) {
        if (!nb::inst_ready(o)) return nullptr;
        return nb::inst_ptr<Token>(o);
    }
    return nullptr;
}

// A new list on each call, so no two records share a default that one of them could change.
nb::list default_permissions() {
    nb::list l;
    l.append("read");
    l.append("write");
    return l;
}

// Takes any iterable of numbers, with ints turned into floats. The first item PyFloat_AsDouble
// rejects raises at once. PyIter_Next returns null both at the end and on failure, so the error
// check after the loop catches an iterator that raised.
std::vector<double> doubles_of(nb::handle seq) {
    std::vector<double> out;
    nb::object it = call_checked(PyObject_GetIter(seq.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        double v = PyFloat_AsDouble(item);
        Py_DECREF(item);
        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
        out.push_back(v);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// Built on first use, after import has created g_unset. That sentinel stands for the
// fresh-container defaults and is recognised by identity in token_init; rate_limit and is_active
// get immutable defaults that can be shared.
const std::vector<Param>& token_params() {
    static const std::vector<Param> params = [] {
        nb::handle unset(g_unset);
        return std::vector<Param>{
            req("token_id", Kind::Any),
            req("name", Kind::Any),
            req("hashed_key", Kind::Any),
            req("created_at", Kind::Any),
            opt("expires_at", Kind::Any),
            opt("last_used", Kind::Any),
            opt("permissions", Kind::Any, nb::borrow(unset)),
            opt("rate_limit", Kind::Any, nb::int_(0)),
            opt("is_active", Kind::Any, nb::bool_(true)),
            opt("metadata", Kind::Any, nb::borrow(unset)),
            opt("_request_timestamps", Kind::Any, nb::borrow(unset)),
        };
    }();
    return params;
}

// The fields fill a local Token that is placement-constructed into self only at the end. A failure
// in parse_args or doubles_of therefore leaves self unconstructed rather than half built. Given
// containers are kept by reference. Example: Token("tok_1", "n", "h", "t") gets permissions
// ['read', 'write'], metadata {}, rate_limit 0 and is_active True.
void token_init(Token* self, nb::args args, nb::kwargs kwargs) {
    auto a = parse_args("Token.__init__", args, kwargs, token_params());
    Token t;
    for (int i = 0; i < NFIELDS; ++i) t.f[i] = std::move(a[i]);
    if (t.f[PERMISSIONS].ptr() == g_unset) t.f[PERMISSIONS] = default_permissions();
    if (t.f[METADATA].ptr() == g_unset) t.f[METADATA] = nb::dict();
    if (a[NFIELDS].ptr() != g_unset) t.window.assign(doubles_of(a[NFIELDS]));
    new (self) Token(std::move(t));
}

// The registry's own moment form is read natively; any other text goes to the
// host's datetime.fromisoformat, which also gives the host's errors for text
// that is no moment at all. A moment with a zone or offset names one instant,
// so it is compared with the present instant rather than refused.
bool token_is_expired(Token& t) {
    // No expiry, None, means never expired. An exact str is tried natively first. A non-str value,
    // or a str the native parser rejects, goes to fromisoformat, which raises TypeError or
    // ValueError in the host's words.
    nb::handle e = t.get(EXPIRES_AT);
    if (e.is_none()) return false;
    tolvane::LocalDateTime now = local_now();
    if (PyUnicode_CheckExact(e.ptr())) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(e.ptr(), &n);
        if (!p) throw nb::python_error();
        if (auto m = kr::parse_moment(std::string_view(p, static_cast<size_t>(n)))) {
            // compare_moments greater than 0 means now is strictly later. A record that expires
            // exactly at the present moment is still valid.
            return kr::compare_moments(now, *m) > 0;
        }
    }
    nb::object parsed = import("datetime").attr("datetime").attr("fromisoformat")(e);
    // A naive parse is compared field by field as a local time, like the native path. An aware one
    // is compared as an instant with now, which astimezone() makes aware in the system's local
    // zone.
    if (parsed.attr("tzinfo").is_none()) return kr::compare_moments(now, to_local(parsed)) > 0;
    nb::object aware_now = datetime_of(now).attr("astimezone")();
    int gt = PyObject_RichCompareBool(aware_now.ptr(), parsed.ptr(), Py_GT);
    if (gt < 0) throw nb::python_error();
    return gt != 0;
}

bool token_is_rate_limited(Token& t) {
    nb::handle rl = t.get(RATE_LIMIT);
    // An exact int limit is clamped into long long on overflow, keeping its sign, and is then
    // handed to the native window along with the current monotonic time.
    if (PyLong_CheckExact(rl.ptr())) {
        int overflow = 0;
        long long limit = PyLong_AsLongLongAndOverflow(rl.ptr(), &overflow);
        if (overflow) limit = overflow > 0 ? LLONG_MAX : LLONG_MIN;
        return t.window.limited(monotonic_now(), limit);
    }
    // A limit of another kind (a hand-written key file) is compared by the
    // host's own rules, errors included.
    nb::object zero = nb::int_(0);
    // The comparison with 0 comes before the prune, so a limit that cannot be compared raises and
    // leaves the window untouched. The prune runs even for an unlimited record. Example: a limit
    // of 3 with 3 times left in the window gives count >= limit, so the record is limited.
    int le = PyObject_RichCompareBool(rl.ptr(), zero.ptr(), Py_LE);
    if (le < 0) throw nb::python_error();
    t.window.prune(monotonic_now());
    if (le) return false;
    nb::object count = nb::int_(t.window.times().size());
    int ge = PyObject_RichCompareBool(count.ptr(), rl.ptr(), Py_GE);
    if (ge < 0) throw nb::python_error();
    return ge != 0;
}

// Notes one request at the current monotonic time. validate_token calls it only after the record
// has passed every check, so refused attempts never fill the window.
void token_record_request(Token& t) { t.window.record(monotonic_now()); }

// Immutable kinds, so a copy may share them unchanged.
bool is_plain_atom(PyObject* v) {
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyBool_Check(v);
}

// to_dict's copy: containers are copied deeply, so the map shares nothing with
// the record.
nb::object deep_copy(nb::handle v) {
    // An atom is returned as it is. A list of atoms only is sliced, because a shallow copy already
    // shares nothing that could change. Dicts, nested lists and any other object go to
    // copy.deepcopy, with its rules, __deepcopy__ included.
    if (is_plain_atom(v.ptr())) return nb::borrow(v);
    if (PyList_CheckExact(v.ptr())) {
        bool flat = true;
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(v.ptr()); i < n && flat; ++i) {
            flat = is_plain_atom(PyList_GET_ITEM(v.ptr(), i));
        }
        if (flat) return call_checked(PyList_GetSlice(v.ptr(), 0, PY_SSIZE_T_MAX));
    }
    return import("copy").attr("deepcopy")(v);
}

// Only the ten persistent fields, keyed in field order; the window is left out.
// Token.from_dict(t.to_dict()) therefore gives an equal-looking record with an empty window, and
// that record does not compare equal when t's window holds times.
nb::dict token_to_dict(Token& t) {
    nb::dict d;
    for (int i = 0; i < NFIELDS; ++i) d[kFieldNames[i]] = deep_copy(t.get(static_cast<Field>(i)));
    return d;
}

// A new list on each read: changing it does not change the window.
nb::list timestamps_list(const Token& t) {
    const auto& v = t.window.times();
    return doubles_to_list(v.data(), v.size());
}

// Takes the concrete type's __qualname__, so a subclass is shown under its own name, then the host
// repr of each of the ten fields. The window is not shown.
nb::object token_repr(nb::handle self) {
    Token& t = *nb::inst_ptr<Token>(self);
    nb::object qual = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__qualname__");
    std::string s = str_utf8(qual) + "(";
    for (int i = 0; i < NFIELDS; ++i) {
        if (i) s += ", ";
        s += kFieldNames[i];
        s += '=';
        s += str_utf8(call_checked(PyObject_Repr(t.get(static_cast<Field>(i)).ptr())));
    }
    s += ')';
    return new_str(s);
}

nb::object token_eq(nb::handle self, nb::handle other) {
    // Requires the exact same type, so a Token never equals an instance of a subclass.
    // NotImplemented lets Python try the other side before it falls back to identity.
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return nb::borrow(Py_NotImplemented);
    Token& a = *nb::inst_ptr<Token>(self);
    Token& b = *nb::inst_ptr<Token>(other);
    // Compares the fields in order with the host's ==, stopping at the first unequal one; a
    // raising __eq__ propagates. The windows must match as well.
    for (int i = 0; i < NFIELDS; ++i) {
        int eq = PyObject_RichCompareBool(a.get(static_cast<Field>(i)).ptr(), b.get(static_cast<Field>(i)).ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (!eq) return nb::bool_(false);
    }
    return nb::bool_(a.window == b.window);
}

// Visits the heap type and each field. An instance that is not yet constructed has no C++ fields
// to visit. The window holds only doubles and no references.
int token_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Token* t = nb::inst_ptr<Token>(self);
    for (auto& o : t->f) Py_VISIT(o.ptr());
    return 0;
}

// Breaking a cycle empties every field, the digest included. The epoch is moved on so that no
// registry keeps trusting an index entry built over this record.
int token_clear(PyObject* self) {
    Token* t = nb::inst_ptr<Token>(self);
    for (auto& o : t->f) o.reset();
    ++g_hash_epoch;
    return 0;
}

// nb::type_slots adds these to the heap type, which takes part in garbage collection through them.
PyType_Slot token_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(token_traverse)},
                             {Py_tp_clear, reinterpret_cast<void*>(token_clear)},
                             {0, nullptr}};

// ---------------------------------------------------------------- generic record access
// The registry's map may hold objects other than `Token` when the host puts
// them there; those are used through their attributes, as any Python code would.
nb::object rec_get(nb::handle rec, Field i) {
    // A Token's slot is read directly, with an empty slot read as None. Anything else, including a
    // subclass instance that is not ready, is read by attribute, which may run host code or raise
    // AttributeError.
    if (Token* t = as_token(rec)) return nb::borrow(t->get(i));
    return rec.attr(kFieldNames[i]);
}

// Setting a Token's digest moves the epoch on, so every registry's digest index stops trusting its
// entries at the next lookup.
void rec_set(nb::handle rec, Field i, nb::handle value) {
    if (Token* t = as_token(rec)) {
        t->f[i] = nb::borrow(value);
        if (i == HASHED_KEY) ++g_hash_epoch;
        return;
    }
    nb::setattr(rec, kFieldNames[i], value);
}

// ---------------------------------------------------------------- dict watching
// The digest index stays valid while neither the token map nor any record's
// digest changes. A dict watcher counts the changes of each watched map.
int g_watcher = -1;
// Keyed by the dict's address. The entry is erased when that dict is deallocated, so the address
// starts again at 0.
std::unordered_map<PyObject*, uint64_t> g_dict_changes;

// Every event other than deallocation counts as one change: added, modified or deleted items,
// clears and clones. Returning 0 tells the host the callback succeeded. A count only has to differ
// from its snapshot; its exact size does not matter.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    if (event == PyDict_EVENT_DEALLOCATED) {
        g_dict_changes.erase(dict);
    } else {
        ++g_dict_changes[dict];
    }
    return 0;
}

// Zero for a dict that has had no event since it was watched, or that was never watched.
uint64_t dict_changes(PyObject* dict) {
    auto it = g_dict_changes.find(dict);
    return it == g_dict_changes.end() ? 0 : it->second;
}

// ---------------------------------------------------------------- KeyRegistry
struct Registry {
    // Set by the constructor and the tokens_file setter, both through pathlib.Path; fs_path turns
    // it into the native path string.
    nb::object tokens_file;  // pathlib.Path
    nb::object tokens;       // dict: token id -> Token
    nb::object encryptor;    // FileEncryptor or None
    // The key file existed but could not be read: it is moved aside before the
    // first save, so the keys it held are never written over.
    bool unreadable_file = false;
    // The key file as this registry last read or wrote it; a change finds it
    // otherwise when another registry, here or in another process, wrote it.
    tolvane::FileStamp stamp;

    // Maps each digest to a position in slots.
    kr::DigestIndex index;
    // Slot i holds the first record, in the map's order, that carries its digest, which is the
    // record a scan would return.
    std::vector<PyObject*> slots;  // borrowed: the map holds them while the index is current
    // The map the index was built over. It is compared by address with tokens, so a replaced map
    // is noticed.
    PyObject* indexed_dict = nullptr;
    // Snapshots of the watcher's count and of g_hash_epoch taken when the index was built or last
    // extended. Either one moving on means a record may have been added, removed or given a new
    // digest since.
    uint64_t indexed_changes = 0;
    uint64_t indexed_epoch = 0;
    // False forces a rebuild at the next lookup. It is never set true without a watcher.
    bool index_current = false;
    // Set by rebuild_index when it meets a value that is not an exact Token, or a digest of a kind
    // it cannot vouch for. find_by_digest then scans the whole map instead of using the index.
    bool foreign = false;  // the map holds something the index cannot vouch for: scan instead
};

// The old map is released by the assignment. Watching the new map makes its change count move on
// every insert, change or delete. Without a watcher the index is never used, so nothing is
// watched.
void adopt_tokens(Registry& r, nb::object dict) {
    r.tokens = std::move(dict);
    r.index_current = false;
    if (g_watcher >= 0 && PyDict_Watch(g_watcher, r.tokens.ptr()) < 0) throw nb::python_error();
}

// Three conditions must all hold: the index was built over this very map, no record's digest has
// changed since (the epoch), and the map has had no event since (its count). Example: a
// delete_token moves the count from 5 to 6, so the next lookup rebuilds.
bool index_is_current(const Registry& r) {
    return r.index_current && r.indexed_dict == r.tokens.ptr() && r.indexed_epoch == g_hash_epoch &&
           r.indexed_changes == dict_changes(r.indexed_dict);
}

// Digests of kinds that can never equal a text (as read from a JSON file) are
// left out; anything whose equality the host might define otherwise makes the
// registry scan like the plain algorithm.
bool never_equals_text(PyObject* v) {
    // Only exact built-in kinds whose equality with a str is known to be false. A str subclass, or
    // any object with its own __eq__, might compare equal and so is not vouched for.
    return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
           PyList_CheckExact(v) || PyDict_CheckExact(v);
}

// Starts over from an empty index. PyDict_Next runs no host code, so the map cannot change during
// the walk. The first record holding a digest keeps the slot, which matches the first-in-order
// rule of scan_for_digest.
void rebuild_index(Registry& r) {
    r.index.clear();
    r.slots.clear();
    r.foreign = false;
    PyObject* d = r.tokens.ptr();
    r.index.reserve(static_cast<size_t>(PyDict_GET_SIZE(d)));
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &k, &v)) {
        Token* t = Py_TYPE(v) == g_token_type ? nb::inst_ptr<Token>(v) : nullptr;
        // Only exact Tokens are indexed, since a subclass could override how its digest is read.
        // One other value stops the walk and sends every lookup to the scan until the next
        // rebuild.
        if (!t) {
            r.foreign = true;
            break;
        }
        PyObject* hk = t->get(HASHED_KEY).ptr();
        if (PyUnicode_CheckExact(hk)) {
            Py_ssize_t n = 0;
            const char* p = PyUnicode_AsUTF8AndSize(hk, &n);
            if (!p) {
                PyErr_Clear();
                continue;  // lone surrogates: equal to no digest
            }
            // insert_if_absent refuses a second record with the same digest, which gets no slot
            // because the earlier one already answers for that digest.
            if (r.index.insert_if_absent(std::string_view(p, static_cast<size_t>(n)),
                                         static_cast<uint32_t>(r.slots.size()))) {
                r.slots.push_back(v);
            }
        } else if (!never_equals_text(hk)) {
            r.foreign = true;
            break;
        }
    }
    r.indexed_dict = d;
    r.indexed_changes = dict_changes(d);
    r.indexed_epoch = g_hash_epoch;
    // Without a watcher the change counts never move, so the index is never reported current and
    // find_by_digest does not consult it.
    r.index_current = g_watcher >= 0;
}

// Only an exact str can match. The constant-time comparison over the UTF-8 bytes keeps the time
// taken independent of how many leading characters match. A digest with lone surrogates has no
// UTF-8 form, so it matches nothing.
bool digest_matches(PyObject* hk, const std::string& digest) {
    if (!PyUnicode_CheckExact(hk)) return false;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(hk, &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    return tolvane::constant_time_equal(std::string(p, static_cast<size_t>(n)), digest);
}

// The plain search: the first record, in the map's order, whose digest equals.
nb::object scan_for_digest(Registry& r, const std::string& digest) {
    // PyDict_Values takes a snapshot list, so host code that changes the map during the loop does
    // not disturb it. Exact-kind digests are compared natively. Any other digest, and any record
    // that is not a Token, is compared by the host's ==, with the record's value on the left.
    nb::object hashed = new_str(digest);
    nb::object records = call_checked(PyDict_Values(r.tokens.ptr()));
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(records.ptr()); i < n; ++i) {
        nb::handle rec = PyList_GET_ITEM(records.ptr(), i);
        if (Token* t = as_token(rec)) {
            PyObject* hk = t->get(HASHED_KEY).ptr();
            if (PyUnicode_CheckExact(hk) || never_equals_text(hk)) {
                if (digest_matches(hk, digest)) return nb::borrow(rec);
                continue;
            }
        }
        nb::object hk = rec_get(rec, HASHED_KEY);
        int eq = PyObject_RichCompareBool(hk.ptr(), hashed.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return nb::borrow(rec);
    }
    return nb::none();
}

// With a watcher, a stale index is rebuilt and then used unless the map is foreign. A miss in a
// complete index is a definite None, found without a scan. A hit is checked again against the
// record's current digest and, should that fail, the scan decides. Without a watcher every lookup
// scans.
nb::object find_by_digest(Registry& r, const std::string& digest) {
    if (g_watcher >= 0) {
        if (!index_is_current(r)) rebuild_index(r);
        if (!r.foreign) {
            auto slot = r.index.find(digest);
            if (!slot) return nb::none();
            PyObject* rec = r.slots[*slot];
            if (digest_matches(nb::inst_ptr<Token>(rec)->get(HASHED_KEY).ptr(), digest)) return nb::borrow(rec);
        }
    }
    return scan_for_digest(r, digest);
}

// A record appended by the registry itself keeps a current index current.
void note_appended(Registry& r, PyObject* rec, bool was_current) {
    // Extends the index only when it was current just before the insert, so the insert is its only
    // change. A record that is not an exact Token, or whose digest is not text with a UTF-8 form,
    // returns early with the count left unsynced, and the next lookup rebuilds.
    if (!was_current || r.foreign) return;
    Token* t = Py_TYPE(rec) == g_token_type ? nb::inst_ptr<Token>(rec) : nullptr;
    if (!t) return;
    PyObject* hk = t->get(HASHED_KEY).ptr();
    Py_ssize_t n = 0;
    const char* p = PyUnicode_CheckExact(hk) ? PyUnicode_AsUTF8AndSize(hk, &n) : nullptr;
    if (!p) return;
    if (r.index.insert_if_absent(std::string_view(p, static_cast<size_t>(n)), static_cast<uint32_t>(r.slots.size()))) {
        r.slots.push_back(rec);
    }
    // Re-snapshots the count, taking in the event this insert fired.
    r.indexed_changes = dict_changes(r.indexed_dict);
}

std::string fs_path(const Registry& r) {
    // os.fsencode gives the bytes the host itself would use for the path, so names it holds with
    // surrogate escapes reach the native file calls unchanged.
    nb::object b = import("os").attr("fsencode")(r.tokens_file);
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// Whether the error is of any of these kinds; matches follows the host's exception matching, so
// subclasses count.
bool is_caught(nb::python_error& e, std::initializer_list<PyObject*> kinds) {
    for (PyObject* k : kinds) {
        if (e.matches(k)) return true;
    }
    return false;
}

// ---------------------------------------------------------------- load
// Puts the map read from the file in place of the one in memory. Read again
// for a change, the map object and the records of ids it had stay the same
// objects (with the file's fields), so that a holder of a record sees what
// the file says and a rate-limit window carries over.
void take_loaded(Registry& r, nb::dict loaded, bool again) {
    // A first load, or a current map that is not an exact dict, simply adopts the loaded map.
    // Otherwise the loaded records are merged into the existing map object.
    if (!again || !r.tokens.is_valid() || !PyDict_CheckExact(r.tokens.ptr())) {
        adopt_tokens(r, std::move(loaded));
        return;
    }
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    // For an id in both maps, the kept Token takes the file's field objects and stands in for the
    // fresh one in loaded. A holder of the record therefore sees the file's values and its window
    // carries over. The digest may have changed, so the epoch moves on.
    while (PyDict_Next(loaded.ptr(), &pos, &k, &v)) {
        PyObject* old = PyDict_GetItemWithError(r.tokens.ptr(), k);
        if (!old && PyErr_Occurred()) throw nb::python_error();
        Token* kept = old ? as_token(old) : nullptr;
        Token* fresh = as_token(v);
        if (!kept || !fresh || old == v) continue;
        for (int i = 0; i < NFIELDS; ++i) kept->f[i] = fresh->f[i];
        ++g_hash_epoch;
        if (PyDict_SetItem(loaded.ptr(), k, old) < 0) throw nb::python_error();  // same key: no resize
    }
    // Clearing and then updating keeps the map's identity and gives it the file's order. Example:
    // memory {a, b} and file {b, c} give {b, c}, where b is the kept object and a is dropped.
    PyDict_Clear(r.tokens.ptr());
    if (PyDict_Update(r.tokens.ptr(), loaded.ptr()) < 0) throw nb::python_error();
    r.index_current = false;
}

void load_tokens(Registry& r, bool again = false) {
    std::string path = fs_path(r);
    // The stamp is cleared first, so a read that fails leaves no stamp from an earlier read in
    // place.
    r.stamp = {};
    if (!tolvane::file_exists(path)) {
        // A missing file counts as an empty registry, not as unreadable.
        take_loaded(r, nb::dict(), again);
        return;
    }
    // Looked up before the try, so a failure of the lookup itself is not taken for a load error.
    nb::object json_error = module_attr("json", "JSONDecodeError");
    try {
        std::string raw;
        {
            nb::gil_scoped_release nogil;
            // read_file also records the stamp of the content it read, which file_changed later
            // compares against.
            raw = tolvane::read_file(path, &r.stamp);
        }
        nb::object text;
        if (!r.encryptor.is_none()) {
            nb::object data = nb::bytes(raw.data(), raw.size());
            nb::object cls = module_attr(kModule, "FileEncryptor");
            // With an encryptor, a file that is not encrypted is still read, with a warning; the
            // next save writes it encrypted. Decryption errors propagate unless they are of the
            // kinds caught below.
            if (truth(cls.attr("is_encrypted")(data))) {
                text = r.encryptor.attr("decrypt_text")(data);
            } else {
                logger.warning("The key file %s is not encrypted; it will be encrypted at the next save.",
                               r.tokens_file);
                text = call_checked(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
            }
        } else {
            text = call_checked(PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
        }
        nb::object parsed = module_attr("json", "loads")(text);
        // A top level that is no object has no members: the host's AttributeError.
        if (!PyDict_Check(parsed.ptr())) nb::getattr(parsed, "items");
        // Read through the type's attribute. Each member goes through from_dict, so a value that
        // is not a dict, or that has a missing or unknown field, raises TypeError, and the whole
        // file then counts as unreadable.
        nb::object from_dict = nb::handle(reinterpret_cast<PyObject*>(g_token_type)).attr("from_dict");
        nb::dict loaded;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(parsed.ptr(), &pos, &k, &v)) {
            nb::object rec = from_dict(nb::handle(v));
            if (PyDict_SetItem(loaded.ptr(), k, rec.ptr()) < 0) throw nb::python_error();
        }
        // Each catch logs the error, marks the file unreadable so the next save moves it aside,
        // and installs an empty map. On a re-read, take_loaded also empties the map already in
        // memory.
        take_loaded(r, std::move(loaded), again);
    } catch (const tolvane::OSError& e) {
        logger.warning("Error loading tokens: %s", e.what());
        r.unreadable_file = true;
        take_loaded(r, nb::dict(), again);
    } catch (nb::python_error& e) {
        if (!is_caught(e, {json_error.ptr(), PyExc_OSError, PyExc_KeyError, PyExc_TypeError})) throw;
        logger.warning("Error loading tokens: %s", e.value());
        r.unreadable_file = true;
        take_loaded(r, nb::dict(), again);
    }
}

// ---------------------------------------------------------------- changes by several processes
bool file_changed(Registry& r, const std::string& path) {
    // Any difference counts, including a file that appeared or vanished since the last read or
    // write.
    tolvane::FileStamp now;
    {
        nb::gil_scoped_release nogil;
        now = tolvane::stamp_of(path);
    }
    return !(now == r.stamp);
}

// One change of the key file: the exclusive lock beside it for the scope and,
// when `fresh`, the file's newest content in memory, so that the change
// applies to what other registries committed and drops none of it.
struct KeyFileChange {
    // Held for the whole change: the lock is released only when the object goes out of scope,
    // after the caller's save.
    std::optional<tolvane::FileLock> lock;
    explicit KeyFileChange(Registry& r, bool fresh = true) {
        std::string path = fs_path(r);
        {
            nb::gil_scoped_release nogil;
            lock.emplace(path);
        }
        // Reloads only when the stamp differs, so a registry that wrote the file last skips the
        // parse. The reload is a merge (again), so the records in memory keep their identity.
        if (fresh && file_changed(r, path)) load_tokens(r, true);
    }
};

// ---------------------------------------------------------------- save
// Containers nested deeper than this are left to the host's json, which then
// writes them or stops at its own recursion limit.
constexpr size_t kNativeDepth = 256;

// The key file's JSON written natively; false when a value needs the host's
// json, which then writes it or refuses it in its own words.
bool write_tokens_json(const Registry& r, std::string& out) {
    // The native path needs an exact dict with exact str keys and exact Token values; anything
    // else returns false and the host path is used. An empty map is written as "{}".
    PyObject* d = r.tokens.ptr();
    if (!PyDict_CheckExact(d)) return false;
    if (PyDict_GET_SIZE(d) == 0) {
        out = "{}";
        return true;
    }
    tolvane::json::Document doc;
    std::string& text = doc.text();
    // A reservation of 400 bytes per record; the text grows beyond it as needed.
    text.reserve(static_cast<size_t>(PyDict_GET_SIZE(d)) * 400);
    JsonEncoder enc(doc, kNativeDepth);
    text += '{';
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    bool first = true;
    try {
        while (PyDict_Next(d, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k) || Py_TYPE(v) != g_token_type) return false;
            Token& t = *nb::inst_ptr<Token>(v);
            // Each record is an object of its ten fields in field order, the records at indent
            // level 1 and their fields at level 2.
            if (!first) text += ',';
            first = false;
            tolvane::append_json_newline(text, 1);
            enc.value(k, 1);
            text += ": {";
            for (int i = 0; i < NFIELDS; ++i) {
                if (i) text += ',';
                tolvane::append_json_newline(text, 2);
                text += '"';
                text += kFieldNames[i];
                text += "\": ";
                nb::object field = nb::borrow(t.get(static_cast<Field>(i)));  // held: items() of a map subclass runs host code
                enc.value(field.ptr(), 2);
            }
            tolvane::append_json_newline(text, 1);
            text += '}';
        }
    } catch (nb::python_error&) {
        // The encoder raises for a value it will not write natively, including containers nested
        // deeper than kNativeDepth. The whole map then goes to host_tokens_json.
        return false;
    }
    text += "\n}";
    out = doc.deferred() ? doc.render_string() : std::move(text);
    return true;
}

// Each value's own to_dict is called, so subclasses and foreign records decide their members.
// json.dumps keeps non-ASCII text; surrogatepass lets lone surrogates through the encoding, and
// they are then escaped. Errors from to_dict or dumps propagate to save_tokens.
std::string host_tokens_json(const Registry& r) {
    nb::dict doc;
    nb::object items = call_checked(PyDict_Items(r.tokens.ptr()));
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
        nb::object d = nb::handle(PyTuple_GET_ITEM(pair, 1)).attr("to_dict")();
        if (PyDict_SetItem(doc.ptr(), PyTuple_GET_ITEM(pair, 0), d.ptr()) < 0) throw nb::python_error();
    }
    nb::object text = module_attr("json", "dumps")(doc, nb::arg("indent") = 2, nb::arg("ensure_ascii") = false);
    nb::object raw = call_checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    std::string out(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    tolvane::escape_lone_surrogates(out);
    return out;
}

// Refuses a value that the key file could not hold, before it reaches a
// record: one such value would make every later save fail, and with it every
// revocation and deletion that follows.
void check_writable(nb::handle value) {
    // Encodes into a scratch document only so that an unwritable value raises. create_token and
    // update_token call this before taking the lock, so a refused value changes nothing.
    tolvane::json::Document doc;
    JsonEncoder(doc).value(value.ptr(), 0);
}

std::string bytes_of(nb::handle data) {
    Py_buffer view;
    // Accepts any object with a buffer, such as bytes, bytearray or memoryview. Anything else gets
    // a TypeError in the host's wording, which save_tokens logs.
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.200s'", Py_TYPE(data.ptr())->tp_name);
        throw nb::python_error();
    }
    std::string out(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return out;
}

// Writes the whole map, replacing the file atomically, born with mode 0600.
// Input/output and type errors are logged, never raised: the change stays in
// memory until the next successful save.
void save_tokens(Registry& r) {
    // The steps run in order: serialize, encrypt, move an unreadable file aside, then write. The
    // unreadable flag is cleared right after the move, or when no file remains to move.
    try {
        std::string data;
        // The native writer is tried first; when it declines, the host's json writes the map or
        // raises.
        if (!write_tokens_json(r, data)) data = host_tokens_json(r);
        if (!r.encryptor.is_none()) data = bytes_of(r.encryptor.attr("encrypt_text")(new_str(data)));
        std::string path = fs_path(r);
        if (r.unreadable_file) {
            if (tolvane::file_exists(path)) {
                std::string aside = tolvane::move_aside_unreadable(path);
                logger.warning("Moved the unreadable key file aside to %s before writing a new one.",
                               import("os").attr("fsdecode")(nb::bytes(aside.data(), aside.size())));
            }
            r.unreadable_file = false;
        }
        tolvane::AtomicWriteOptions opts;
        opts.create_mode = 0600;
        opts.force_mode = true;
        tolvane::FileStamp written;
        {
            nb::gil_scoped_release nogil;
            // Under the file's lock: temporary files of this path are leftovers of killed writes.
            tolvane::remove_stale_temporaries(path);
            tolvane::atomic_write_file(path, data, opts);
            // The stamp is taken right after this registry's own write, so the next KeyFileChange
            // does not take that write for another registry's change and reload.
            written = tolvane::stamp_of(path);
        }
        r.stamp = written;
    } catch (const tolvane::OSError& e) {
        logger.error("Error saving tokens: %s", e.what());
    } catch (nb::python_error& e) {
        if (!is_caught(e, {PyExc_OSError, PyExc_TypeError})) throw;
        logger.error("Error saving tokens: %s", e.value());
    }
}

// ---------------------------------------------------------------- registry operations
Registry& reg(nb::handle self) { return *nb::inst_ptr<Registry>(self); }

// The digest of the key, as a str; validate_token and create_token use the same hash, so stored
// and presented keys meet.
nb::object hash_key_of(nb::handle api_key) { return new_str(kr::hash_api_key(str_utf8(api_key))); }

// The current local time plus the given number of days; a negative count gives a moment already
// past.
tolvane::LocalDateTime expiry_after(int64_t days) { return kr::add_days(local_now(), days); }

// An int beyond int64 raises OverflowError in the host's wording. create_token converts before the
// lock and before any write, so nothing is stored then.
int64_t int64_or_overflow(nb::handle v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow) throw tolvane::OverflowError("Python int too large to convert to C int");
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return x;
}

nb::object create_token(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("name", Kind::Str), opt("permissions", Kind::List),
                                              opt("expires_days", Kind::Int), opt("rate_limit", Kind::Int, nb::int_(0), false),
                                              opt("metadata", Kind::Dict)};
    auto a = parse_args("KeyRegistry.create_token", args, kwargs, params);
    Registry& r = reg(self);
    nb::object expires_at = nb::none();
    // expires_days of None or 0 leaves expires_at None, so the key never expires.
    if (!a[2].is_none()) {
        int64_t days = int64_or_overflow(a[2]);
        if (days != 0) expires_at = new_str(tolvane::format_iso(expiry_after(days)));
    }
    nb::object created_at = new_str(tolvane::format_iso(local_now()));
    nb::object permissions = a[1];
    // An empty list, like None, gives the defaults. An empty metadata dict is replaced by a fresh
    // one, so the caller's empty dict is not shared with the record.
    if (permissions.is_none() || PyList_GET_SIZE(permissions.ptr()) == 0) permissions = default_permissions();
    nb::object metadata = a[4];
    if (metadata.is_none() || PyDict_GET_SIZE(metadata.ptr()) == 0) metadata = nb::dict();
    // Checked before the lock and before any key or id is drawn.
    for (nb::handle v : {a[0], permissions, metadata}) check_writable(v);
    // The lock is taken and the newest content loaded first, so the id clash check below also sees
    // records created by other processes.
    KeyFileChange change(r);
    std::string key = kr::generate_api_key();
    std::string id = kr::generate_token_id();
    // Two draws of 8 bytes can coincide; a clash would silently replace a record.
    while (PyDict_Contains(r.tokens.ptr(), new_str(id).ptr()) == 1) id = kr::generate_token_id();

    // Allocated and filled in place without running __init__. It is marked ready only once every
    // field is set; the window starts empty.
    nb::object tok = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(g_token_type)));
    Token* t = nb::inst_ptr<Token>(tok);
    new (t) Token();
    t->f[TOKEN_ID] = new_str(id);
    t->f[NAME] = a[0];
    t->f[HASHED_KEY] = new_str(kr::hash_api_key(key));
    t->f[CREATED_AT] = created_at;
    t->f[EXPIRES_AT] = expires_at;
    t->f[LAST_USED] = nb::none();
    t->f[PERMISSIONS] = permissions;
    t->f[RATE_LIMIT] = a[3];
    t->f[IS_ACTIVE] = nb::bool_(true);
    t->f[METADATA] = metadata;
    nb::inst_mark_ready(tok);

    // Read before the insert, whose watcher event would make the index look stale.
    bool was_current = g_watcher >= 0 && index_is_current(r);
    if (PyDict_SetItem(r.tokens.ptr(), t->f[TOKEN_ID].ptr(), tok.ptr()) < 0) throw nb::python_error();
    note_appended(r, tok.ptr(), was_current);
    // A failed save is only logged. The key is still returned and the record stays in memory until
    // a later save succeeds.
    save_tokens(r);
    return nb::make_tuple(new_str(key), tok);
}

// Whether a found record is refused: revoked, expired or at its rate limit.
bool refused(nb::handle rec) {
    // Tokens, subclasses included, are checked natively, so a subclass's own methods are not
    // called here. Other records answer through their own methods. Evaluation stops at the first
    // refusal, and the rate limit is tested last because testing it prunes the window.
    if (Token* t = as_token(rec)) {
        return !truth(t->get(IS_ACTIVE)) || token_is_expired(*t) || token_is_rate_limited(*t);
    }
    return !truth(rec.attr("is_active")) || truth(rec.attr("is_expired")()) || truth(rec.attr("is_rate_limited")());
}

nb::object validate_token(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("api_key", Kind::Str)};
    auto a = parse_args("KeyRegistry.validate_token", args, kwargs, params);
    Registry& r = reg(self);
    PyObject* key = a[0].ptr();
    static PyObject* prefix = PyUnicode_InternFromString(std::string(kr::kTokenPrefix).c_str());
    // Empty text, and text without the key prefix, are refused before hashing; they never touch
    // the index, the lock or the file. Tailmatch with direction -1 tests the start of the text.
    if (PyUnicode_GET_LENGTH(key) == 0) return nb::none();
    Py_ssize_t starts = PyUnicode_Tailmatch(key, prefix, 0, PY_SSIZE_T_MAX, -1);
    if (starts < 0) throw nb::python_error();
    if (!starts) return nb::none();
    // Computed once and used for both lookups.
    std::string digest = kr::hash_api_key(str_utf8(key));
    nb::object rec = find_by_digest(r, digest);
    // A refusal needs no file: it writes nothing, and the records only ever
    // lose their right to a key elsewhere (a key issued by another registry
    // is known here from this registry's next change on).
    if (rec.is_none() || refused(rec)) return nb::none();
    // Accepting writes the file: under its lock, against what it holds now,
    // so that a revocation or deletion made elsewhere is never undone.
    KeyFileChange change(r);
    // Looked up again under the lock. The reload may have removed the record or replaced its
    // fields, for example with a revocation, so the earlier answer may be stale.
    rec = find_by_digest(r, digest);
    if (rec.is_none() || refused(rec)) return nb::none();
    if (Token* t = as_token(rec)) {
        // The request is counted only after every check has passed, and last_used gets the local
        // time in ISO form.
        token_record_request(*t);
        t->f[LAST_USED] = new_str(tolvane::format_iso(local_now()));
    } else {
        rec.attr("record_request")();
        nb::setattr(rec, "last_used", new_str(tolvane::format_iso(local_now())));
    }
    save_tokens(r);
    // The record in the map itself, so the caller sees its updated last_used.
    return rec;
}

nb::object lookup(Registry& r, nb::handle token_id) {
    // None for an id that is not there; an error raised while hashing or comparing keys
    // propagates.
    PyObject* v = PyDict_GetItemWithError(r.tokens.ptr(), token_id.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::borrow(v);
}

nb::object revoke_token(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("token_id", Kind::Str)};
    auto a = parse_args("KeyRegistry.revoke_token", args, kwargs, params);
    Registry& r = reg(self);
    // The lock and reload come before the membership test, so an id created elsewhere can be
    // revoked. Revoking only sets is_active to False; the record stays in the file.
    KeyFileChange change(r);
    int has = PyDict_Contains(r.tokens.ptr(), a[0].ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::bool_(false);
    rec_set(lookup(r, a[0]), IS_ACTIVE, Py_False);
    save_tokens(r);
    return nb::bool_(true);
}

nb::object delete_token(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("token_id", Kind::Str)};
    auto a = parse_args("KeyRegistry.delete_token", args, kwargs, params);
    Registry& r = reg(self);
    KeyFileChange change(r);
    int has = PyDict_Contains(r.tokens.ptr(), a[0].ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::bool_(false);
    // The deletion fires a watcher event, so the next lookup rebuilds the index without this
    // record.
    if (PyDict_DelItem(r.tokens.ptr(), a[0].ptr()) < 0) throw nb::python_error();
    save_tokens(r);
    return nb::bool_(true);
}

nb::object list_tokens(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {opt("include_inactive", Kind::Flag, nb::bool_(false))};
    auto a = parse_args("KeyRegistry.list_tokens", args, kwargs, params);
    Registry& r = reg(self);
    // No lock and no reload: the list reflects memory as of this registry's last read or write.
    // is_active is judged by the host's truth rules.
    nb::object all = call_checked(PyDict_Values(r.tokens.ptr()));
    if (truth(a[0])) return all;
    nb::list active;
    for (nb::handle rec : all) {
        if (truth(rec_get(rec, IS_ACTIVE))) active.append(rec);
    }
    return active;
}

nb::object get_token(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("token_id", Kind::Str)};
    auto a = parse_args("KeyRegistry.get_token", args, kwargs, params);
    return lookup(reg(self), a[0]);
}

nb::object update_token(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("token_id", Kind::Str), opt("name", Kind::Str),
                                              opt("permissions", Kind::List), opt("rate_limit", Kind::Int),
                                              opt("metadata", Kind::Dict)};
    auto a = parse_args("KeyRegistry.update_token", args, kwargs, params);
    Registry& r = reg(self);
    // All four optional values are checked, None ones included, before the lock, so a refused
    // value leaves memory and file untouched.
    for (size_t i = 1; i <= 4; ++i) check_writable(a[i]);
    KeyFileChange change(r);
    int has = PyDict_Contains(r.tokens.ptr(), a[0].ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::none();
    nb::object rec = lookup(r, a[0]);
    if (!a[1].is_none()) rec_set(rec, NAME, a[1]);
    if (!a[2].is_none()) rec_set(rec, PERMISSIONS, a[2]);
    if (!a[3].is_none()) rec_set(rec, RATE_LIMIT, a[3]);
    if (!a[4].is_none()) {
        nb::object md = rec_get(rec, METADATA);
        // Merged in place into the record's own metadata, so a holder of that dict sees the merge;
        // no key is removed. Metadata that is not an exact dict is merged through its own update
        // method.
        if (PyDict_CheckExact(md.ptr())) {
            if (PyDict_Update(md.ptr(), a[4].ptr()) < 0) throw nb::python_error();
        } else {
            md.attr("update")(a[4]);
        }
    }
    save_tokens(r);
    return rec;
}

nb::object regenerate_key(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("token_id", Kind::Str)};
    auto a = parse_args("KeyRegistry.regenerate_key", args, kwargs, params);
    Registry& r = reg(self);
    KeyFileChange change(r);
    int has = PyDict_Contains(r.tokens.ptr(), a[0].ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::none();
    nb::object rec = lookup(r, a[0]);
    std::string key = kr::generate_api_key();
    // For a Token, rec_set already moves the epoch; the increment below moves it for whatever kind
    // of record was given a new key.
    rec_set(rec, HASHED_KEY, new_str(kr::hash_api_key(key)));
    ++g_hash_epoch;
    save_tokens(r);
    return new_str(key);
}

void no_args(const char* fname, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> none;
    parse_args(fname, args, kwargs, none);
}

// Visits the three host objects. The index and slots hold only borrowed pointers, so they are not
// visited.
int registry_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Registry* r = nb::inst_ptr<Registry>(self);
    Py_VISIT(r->tokens_file.ptr());
    Py_VISIT(r->tokens.ptr());
    Py_VISIT(r->encryptor.ptr());
    return 0;
}

int registry_clear(PyObject* self) {
    Registry* r = nb::inst_ptr<Registry>(self);
    r->tokens_file.reset();
    r->tokens.reset();
    r->encryptor.reset();
    // Once the map is gone the borrowed slots point at nothing, so they are dropped and the index
    // is marked stale.
    r->index_current = false;
    r->slots.clear();
    return 0;
}

PyType_Slot registry_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(registry_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(registry_clear)},
                                {0, nullptr}};

// Built in a local Registry and placement-constructed only after the load. A failure of the path
// check, the encryptor or an unexpected load error therefore leaves the instance unconstructed.
void registry_init(Registry* self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {opt("tokens_file", Kind::Str, nb::str("tolvane_tokens.json"), false),
                                              opt("encryption_key", Kind::Str)};
    auto a = parse_args("KeyRegistry.__init__", args, kwargs, params);
    Registry r;
    nb::object checked = module_attr(kModule, "validate_file_path")(a[0]);
    r.tokens_file = module_attr("pathlib", "Path")(checked);
    r.tokens = nb::dict();
    r.encryptor = nb::none();
    // An empty key string, like None, means the file is neither encrypted nor decrypted.
    if (!a[1].is_none() && PyUnicode_GET_LENGTH(a[1].ptr()) > 0) {
        r.encryptor = module_attr(kModule, "FileEncryptor")(nb::arg("key") = a[1]);
    }
    load_tokens(r);
    new (self) Registry(std::move(r));
}

const char* kTokenDoc =
    "The record of one API key: who holds it, what it may do, until when and how often.\n\n"
    "Token(token_id, name, hashed_key, created_at, expires_at=None, last_used=None,\n"
    "      permissions=['read', 'write'], rate_limit=0, is_active=True, metadata={},\n"
    "      _request_timestamps=[])\n\n"
    "The key itself is never held, only its SHA-256 digest. Container defaults are fresh\n"
    "for each record; given containers are kept by reference. Values are not checked.";

}  // namespace

NB_MODULE(key_registry, m) {
    init_host();

    // Bound at load, as the module's names; a missing one fails the import.
    m.attr("validate_file_path") = module_attr("tolvane.utils.text", "validate_file_path");
    m.attr("FileEncryptor") = module_attr("tolvane.utils.encryption", "FileEncryptor");
    m.attr("logger") = logger.get();

    // A new object with no other use, kept for the module's life and recognised only by identity.
    g_unset = nb::object(nb::module_::import_("builtins").attr("object")()).release().ptr();
    // One watcher serves the whole module. When every watcher id is taken, the error is cleared
    // and the import goes on, with every validation scanning.
    g_watcher = PyDict_AddWatcher(on_dict_event);
    if (g_watcher < 0) PyErr_Clear();  // no watcher left: validation scans instead

    nb::class_<Token> token(m, "Token", nb::type_slots(token_slots), kTokenDoc);
    g_token_type = reinterpret_cast<PyTypeObject*>(token.ptr());
    token.def("__init__", &token_init);
    for (int i = 0; i < NFIELDS; ++i) {
        token.def_prop_rw(
            kFieldNames[i], [i](Token& t) { return nb::borrow(t.get(static_cast<Field>(i))); },
            [i](Token& t, nb::handle v) {
                // Stores by reference. Setting hashed_key moves the epoch on, so indexes built
                // over the old digest go stale.
                t.f[i] = nb::borrow(v);
                if (i == HASHED_KEY) ++g_hash_epoch;
            });
    }
    token.def_prop_rw(
        "_request_timestamps", [](Token& t) { return timestamps_list(t); },
        [](Token& t, nb::handle v) { t.window.assign(doubles_of(v)); },
        "Monotonic-clock seconds of recent successful validations; never saved. Reading gives a copy.");
    token.def(
        "is_expired",
        [](Token& t, nb::args args, nb::kwargs kwargs) {
            no_args("Token.is_expired", args, kwargs);
            return token_is_expired(t);
        },
        "Whether the expiry moment has passed (strictly later local time).\n\n"
        "Returns: bool; False when expires_at is None.\n"
        "Raises: ValueError for an expires_at that is not ISO-8601 text.");
    token.def(
        "has_permission",
        [](Token& t, nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {req("permission", Kind::Str)};
            auto a = parse_args("Token.has_permission", args, kwargs, params);
            static PyObject* admin = PyUnicode_InternFromString("admin");
            nb::handle perms = t.get(PERMISSIONS);
            // Membership by the host's == on the stored permissions. "admin" is consulted only
            // when the permission itself is absent, so ['admin'] grants 'write'. A -1 from either
            // test propagates.
            int has = PySequence_Contains(perms.ptr(), a[0].ptr());
            if (has == 0) has = PySequence_Contains(perms.ptr(), admin);
            if (has < 0) throw nb::python_error();
            return has == 1;
        },
        "Whether the record grants `permission`; \"admin\" grants every permission.\n\n"
        "Args: permission: str (exact, case-sensitive).\n"
        "Returns: bool.\n"
        "Raises: TypeError when permission is not a str.");
    token.def(
        "is_rate_limited",
        [](Token& t, nb::args args, nb::kwargs kwargs) {
            no_args("Token.is_rate_limited", args, kwargs);
            return token_is_rate_limited(t);
        },
        "Whether another validation would exceed rate_limit within 60 seconds.\n\n"
        "Drops request times that have left the window. A limit of 0 or less never limits.\n"
        "Returns: bool.");
    token.def(
        "record_request",
        [](Token& t, nb::args args, nb::kwargs kwargs) {
            no_args("Token.record_request", args, kwargs);
            token_record_request(t);
        },
        "Notes one successful validation now (dropping times older than 60 seconds).");
    token.def(
        "to_dict",
        [](Token& t, nb::args args, nb::kwargs kwargs) {
            no_args("Token.to_dict", args, kwargs);
            return token_to_dict(t);
        },
        "The ten persistent fields as a new dict, in field order, containers copied deeply.");
    token.def_static(
        "from_dict",
        [](nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {req("data", Kind::Dict)};
            auto a = parse_args("Token.from_dict", args, kwargs, params);
            // The copy leaves the caller's dict intact. The type is called with every remaining
            // key as a keyword argument, so an unknown key raises TypeError from Token.__init__,
            // even when from_dict is called on a subclass.
            nb::object fields = call_checked(PyDict_Copy(a[0].ptr()));
            if (PyDict_PopString(fields.ptr(), "_request_timestamps", nullptr) < 0) throw nb::python_error();
            nb::object empty = nb::steal(PyTuple_New(0));
            return call_checked(PyObject_Call(reinterpret_cast<PyObject*>(g_token_type), empty.ptr(), fields.ptr()));
        },
        "A new Token from a stored map; a _request_timestamps entry is ignored.\n\n"
        "Args: data: dict.\n"
        "Returns: Token, missing optional fields at their defaults.\n"
        "Raises: TypeError when data is not a dict, lacks a required field or has an unknown key.");
    token.def("__eq__", &token_eq);
    token.def("__repr__", &token_repr);
    // Pickles the concrete type with all eleven values as positional arguments, the request times
    // included, so unpickling restores the window, which to_dict does not.
    token.def("__reduce__", [](nb::handle self) {
        Token& t = *nb::inst_ptr<Token>(self);
        nb::list fields;
        for (int i = 0; i < NFIELDS; ++i) fields.append(t.get(static_cast<Field>(i)));
        fields.append(timestamps_list(t));
        return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))),
                              call_checked(PyList_AsTuple(fields.ptr())));
    });
    // Records compare by value and can change, so they are made unhashable.
    token.attr("__hash__") = nb::none();
    {
        nb::list names;
        for (const char* n : kFieldNames) names.append(n);
        token.attr("__match_args__") = nb::tuple(names);
    }

    nb::class_<Registry> registry(m, "KeyRegistry", nb::type_slots(registry_slots),
                                  "API keys for the outside server, kept as SHA-256 digests in one JSON key file.\n\n"
                                  "KeyRegistry(tokens_file='tolvane_tokens.json', encryption_key=None)\n\n"
                                  "Every change rewrites the file whole, atomically and with mode 0600, encrypted\n"
                                  "when a key is given, under an exclusive lock on \"<file>.lock\" and against the\n"
                                  "file's newest content: registries in several processes share one file and lose\n"
                                  "none of each other's changes. One registry serves one thread at a time.");
    registry.attr("TOKEN_PREFIX") = new_str(kr::kTokenPrefix);
    registry.def("__init__", &registry_init);
    registry.def_prop_rw(
        "tokens_file", [](Registry& r) { return r.tokens_file; },
        [](Registry& r, nb::handle v) { r.tokens_file = module_attr("pathlib", "Path")(v); },
        "The key file's path (pathlib.Path).");
    registry.def_prop_rw(
        "tokens", [](Registry& r) { return r.tokens; },
        [](Registry& r, nb::handle v) { adopt_tokens(r, check_arg(v, "tokens", Kind::Dict, false)); },
        "Token id -> Token, in the key file's order.");
    registry.def_prop_rw(
        "_encryptor", [](Registry& r) { return r.encryptor; },
        [](Registry& r, nb::handle v) { r.encryptor = nb::borrow(v); });
    registry.def("create_token", [](nb::handle self, nb::args a, nb::kwargs k) { return create_token(self, a, k); },
                 "Issues a new API key.\n\n"
                 "Args: name: str; permissions: list or None (None or empty gives ['read', 'write']);\n"
                 "expires_days: int or None (None or 0: never expires); rate_limit: int (0: unlimited);\n"
                 "metadata: dict or None.\n"
                 "Returns: (api_key, Token). The key is shown only here; only its digest is kept.\n"
                 "Raises: TypeError for a wrongly typed argument; OverflowError when the expiry leaves\n"
                 "the representable dates (nothing is stored then).");
    registry.def("validate_token",
                 [](nb::handle self, nb::args a, nb::kwargs k) { return validate_token(self, a, k); },
                 "Checks a presented key against revocation, expiry and the per-minute rate limit.\n\n"
                 "Args: api_key: str.\n"
                 "Returns: the matching Token (its use noted and saved), or None when refused.\n"
                 "Raises: TypeError when api_key is not a str.");
    registry.def("revoke_token", [](nb::handle self, nb::args a, nb::kwargs k) { return revoke_token(self, a, k); },
                 "Deactivates a key for good.\n\nArgs: token_id: str.\nReturns: True when the record exists.");
    registry.def("delete_token", [](nb::handle self, nb::args a, nb::kwargs k) { return delete_token(self, a, k); },
                 "Removes a record.\n\nArgs: token_id: str.\nReturns: True when it existed.");
    registry.def("list_tokens", [](nb::handle self, nb::args a, nb::kwargs k) { return list_tokens(self, a, k); },
                 "The records in order.\n\nArgs: include_inactive: truth value (default False).\n"
                 "Returns: a new list of Token.");
    registry.def("get_token", [](nb::handle self, nb::args a, nb::kwargs k) { return get_token(self, a, k); },
                 "The record under an id.\n\nArgs: token_id: str.\nReturns: Token or None.");
    registry.def("update_token", [](nb::handle self, nb::args a, nb::kwargs k) { return update_token(self, a, k); },
                 "Changes a record's name, permissions or rate limit and merges into its metadata.\n\n"
                 "Args: token_id: str; name: str or None; permissions: list or None (empty stays empty);\n"
                 "rate_limit: int or None; metadata: dict or None (merged, no key removed).\n"
                 "Returns: the Token, or None for an unknown id.");
    registry.def("regenerate_key",
                 [](nb::handle self, nb::args a, nb::kwargs k) { return regenerate_key(self, a, k); },
                 "Replaces a record's key; the old key stops validating.\n\n"
                 "Args: token_id: str.\nReturns: the new API key (shown only here), or None for an unknown id.");
    registry.def(
        "_hash_key",
        [](nb::handle, nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {req("api_key", Kind::Str)};
            auto a = parse_args("KeyRegistry._hash_key", args, kwargs, params);
            return hash_key_of(a[0]);
        },
        "SHA-256 of the key's UTF-8 bytes as 64 lowercase hex digits.");
    registry.def(
        "_generate_key",
        [](nb::handle, nb::args args, nb::kwargs kwargs) {
            no_args("KeyRegistry._generate_key", args, kwargs);
            return new_str(kr::generate_api_key());
        },
        "A new API key: \"qor_\" and 43 URL-safe base64 characters of 32 secure random bytes.");
    registry.def(
        "_generate_token_id",
        [](nb::handle, nb::args args, nb::kwargs kwargs) {
            no_args("KeyRegistry._generate_token_id", args, kwargs);
            return new_str(kr::generate_token_id());
        },
        "A new token id: \"tok_\" and 16 hex digits of 8 secure random bytes.");
    registry.def(
        "_load_tokens",
        [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            no_args("KeyRegistry._load_tokens", args, kwargs);
            load_tokens(reg(self));
        },
        "Fills tokens from the key file (the constructor does this once).");
    registry.def(
        "_save_tokens",
        [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            no_args("KeyRegistry._save_tokens", args, kwargs);
            Registry& r = reg(self);
            // No reload (fresh is false): memory is written as it is, under the lock, in place of
            // whatever the file holds.
            KeyFileChange change(r, false);
            save_tokens(r);
        },
        "Writes tokens to the key file; input/output and type errors are logged, not raised.");

    m.def(
        "_set_clock",
        [](nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {opt("monotonic", Kind::Any), opt("now", Kind::Any)};
            auto a = parse_args("_set_clock", args, kwargs, params);
            // The old callables are released first. release() hands the new references to the
            // globals, and None restores the system's clocks.
            Py_XDECREF(g_monotonic_fn);
            Py_XDECREF(g_now_fn);
            g_monotonic_fn = a[0].is_none() ? nullptr : a[0].release().ptr();
            g_now_fn = a[1].is_none() ? nullptr : a[1].release().ptr();
        },
        "Test hook: replaces the monotonic clock (seconds) and the local time (a naive datetime).\n\n"
        "Args: monotonic, now: zero-argument callables, or None for the system's clocks.");
}
