// Token: one API key's record, its fields the host's own objects; expiry and
// the rate limit read the clocks, which tests replace.
#include "common/declare.hpp"
#include "common/gc_slots.hpp"
#include "key_registry/key_registry.hpp"

namespace tolvane::key_registry::bind {

// Decodes strictly, so bytes that are not valid UTF-8 raise the host's UnicodeDecodeError through
// checked instead of being replaced or dropped.
nb::object new_str(std::string_view s) {
    return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

// ---------------------------------------------------------------- clocks

double monotonic_now() {
    // Tests may install g_monotonic_fn; only when it is unset is the native monotonic clock read.
    // The replacement's result may be any object that as_double accepts.
    if (!g_monotonic_fn) return tolvane::monotonic_seconds();
    return as_double(checked(PyObject_CallNoArgs(g_monotonic_fn)));
}

// Works on any object with these seven attributes, not only datetime; each must convert to int or
// nb::cast raises. A tzinfo the object carries is not read here, so an aware value becomes its
// wall-clock reading.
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

// Same override rule as monotonic_now: g_now_fn, when set, stands in for the local clock.
tolvane::LocalDateTime local_now() {
    if (!g_now_fn) return tolvane::local_now();
    return to_local(checked(PyObject_CallNoArgs(g_now_fn)));
}

// Builds a naive datetime; token_is_expired calls astimezone() on it to get the present instant in
// the system's local zone.
nb::object datetime_of(const tolvane::LocalDateTime& t) {
    return import("datetime").attr("datetime")(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond);
}

// ---------------------------------------------------------------- Token




Token* as_token(nb::handle o) {
    // The exact-type test is a fast path; subclasses pass through PyObject_TypeCheck. An instance
    // whose C++ part is not yet constructed (before __init__ ran) yields nullptr, so callers treat
    // it like a foreign object.
    if (Py_TYPE(o.ptr()) == g_token_type || PyObject_TypeCheck(o.ptr(), g_token_type)) {
        if (!nb::inst_ready(o)) return nullptr;
        return nb::inst_ptr<Token>(o);
    }
    return nullptr;
}

// A new list on each call, so no two records share a default permissions list.
nb::list default_permissions() {
    nb::list l;
    l.append("read");
    l.append("write");
    return l;
}

// Accepts any iterable of float-convertible items. Because -1.0 is also a real value, only a
// pending error marks a failed conversion; the check after the loop separates normal exhaustion
// from an error raised by the iterator itself.
std::vector<double> doubles_of(nb::handle seq) {
    std::vector<double> out;
    nb::object it = checked(PyObject_GetIter(seq.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        double v = PyFloat_AsDouble(item);
        Py_DECREF(item);
        if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
        out.push_back(v);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

namespace {

// g_unset marks an argument that was not given, so an explicit None or [] is kept as passed while
// omitted containers get fresh defaults in token_init.
std::vector<Param> token_params() {
    nb::handle unset(g_unset);
    return {
        req("token_id", Kind::Any).typed("str"),
        req("name", Kind::Any).typed("str"),
        req("hashed_key", Kind::Any).typed("str"),
        req("created_at", Kind::Any).typed("str"),
        opt("expires_at", Kind::Any).typed("str | None"),
        opt("last_used", Kind::Any).typed("str | None"),
        opt("permissions", Kind::Any, nb::borrow(unset)).typed("list[str]"),
        opt("rate_limit", Kind::Any, nb::int_(0)).typed("int"),
        opt("is_active", Kind::Any, nb::bool_(true)).typed("bool"),
        opt("metadata", Kind::Any, nb::borrow(unset)).typed("dict[str, typing.Any]"),
        opt("_request_timestamps", Kind::Any, nb::borrow(unset)).typed("list[float]"),
    };
}

// Values are not checked: the record holds what it is given.
void token_init(Token* self, nb::object token_id, nb::object name, nb::object hashed_key, nb::object created_at,
                nb::object expires_at, nb::object last_used, nb::object permissions, nb::object rate_limit,
                nb::object is_active, nb::object metadata, nb::object request_timestamps) {
    // Everything is built in a local Token first; if doubles_of throws, self is never constructed.
    // The given array must follow the Field order, since f[i] is read by that index everywhere.
    Token t;
    nb::object* given[NFIELDS] = {&token_id,  &name,        &hashed_key, &created_at, &expires_at,
                                  &last_used, &permissions, &rate_limit, &is_active,  &metadata};
    for (int i = 0; i < NFIELDS; ++i) t.f[i] = std::move(*given[i]);
    // Only the sentinel is replaced; permissions=None stays None.
    if (t.f[PERMISSIONS].ptr() == g_unset) t.f[PERMISSIONS] = default_permissions();
    if (t.f[METADATA].ptr() == g_unset) t.f[METADATA] = nb::dict();
    if (request_timestamps.ptr() != g_unset) t.window.assign(doubles_of(request_timestamps));
    new (self) Token(std::move(t));
}

}  // namespace

// The registry's own moment form is read natively; any other text goes to the
// host's datetime.fromisoformat, which also gives the host's errors for text
// that is no moment at all. A moment with a zone or offset names one instant,
// so it is compared with the present instant rather than refused.
bool token_is_expired(Token& t) {
    // compare_moments(now, m) > 0 means expired only when now is strictly later, so an expiry
    // equal to the present moment is still valid.
    nb::handle e = t.get(EXPIRES_AT);
    if (e.is_none()) return false;
    tolvane::LocalDateTime now = local_now();
    if (PyUnicode_CheckExact(e.ptr())) {
        Py_ssize_t n = 0;
        const char* p = checked_ptr(PyUnicode_AsUTF8AndSize(e.ptr(), &n));
        if (auto m = kr::parse_moment(std::string_view(p, static_cast<size_t>(n)))) {
            return kr::compare_moments(now, *m) > 0;
        }
    }
    // A non-str expires_at reaches fromisoformat, which raises TypeError; unparseable text raises
    // ValueError.
    nb::object parsed = import("datetime").attr("datetime").attr("fromisoformat")(e);
    // A naive parsed moment is compared as local wall time, the same way the native form is.
    if (parsed.attr("tzinfo").is_none()) return kr::compare_moments(now, to_local(parsed)) > 0;
    nb::object aware_now = datetime_of(now).attr("astimezone")();
    int gt = PyObject_RichCompareBool(aware_now.ptr(), parsed.ptr(), Py_GT);
    if (gt < 0) throw nb::python_error();
    return gt != 0;
}

// An exact int is clamped on overflow: a limit beyond long long becomes LLONG_MAX, a hugely
// negative one LLONG_MIN, so the window comparison never sees a wrapped value.
bool token_is_rate_limited(Token& t) {
    nb::handle rl = t.get(RATE_LIMIT);
    if (PyLong_CheckExact(rl.ptr())) {
        int overflow = 0;
        long long limit = PyLong_AsLongLongAndOverflow(rl.ptr(), &overflow);
        if (overflow) limit = overflow > 0 ? LLONG_MAX : LLONG_MIN;
        return t.window.limited(monotonic_now(), limit);
    }
    // A limit of another kind (a hand-written key file) is compared by the
    // host's own rules, errors included.
    nb::object zero = nb::int_(0);
    int le = PyObject_RichCompareBool(rl.ptr(), zero.ptr(), Py_LE);
    if (le < 0) throw nb::python_error();
    // Pruning happens before the unlimited case returns, so even a record with no limit drops
    // times older than the window; if the first comparison raised, nothing was pruned.
    t.window.prune(monotonic_now());
    if (le) return false;
    nb::object count = nb::int_(t.window.times().size());
    int ge = PyObject_RichCompareBool(count.ptr(), rl.ptr(), Py_GE);
    if (ge < 0) throw nb::python_error();
    return ge != 0;
}

void token_record_request(Token& t) { t.window.record(monotonic_now()); }

// Exact types only: these are immutable, so sharing them is the same as copying. A str or int
// subclass goes to copy.deepcopy.
bool is_plain_atom(PyObject* v) {
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyBool_Check(v);
}

// to_dict's copy: containers are copied deeply, so the map shares nothing with
// the record.
nb::object deep_copy(nb::handle v) {
    // A plain list of atoms is copied by slicing, which equals a deep copy here; list subclasses,
    // nested containers and dicts go to copy.deepcopy.
    if (is_plain_atom(v.ptr())) return nb::borrow(v);
    if (PyList_CheckExact(v.ptr())) {
        bool flat = true;
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(v.ptr()); i < n && flat; ++i) {
            flat = is_plain_atom(PyList_GET_ITEM(v.ptr(), i));
        }
        if (flat) return checked(PyList_GetSlice(v.ptr(), 0, PY_SSIZE_T_MAX));
    }
    return import("copy").attr("deepcopy")(v);
}

// Keys follow kFieldNames order; the request window is never part of the map.
nb::dict token_to_dict(Token& t) {
    nb::dict d;
    for (int i = 0; i < NFIELDS; ++i) d[kFieldNames[i]] = deep_copy(t.get(static_cast<Field>(i)));
    return d;
}

nb::list timestamps_list(const Token& t) {
    const auto& v = t.window.times();
    return doubles_to_list(v.data(), v.size());
}

// The token behind `self`, which a method read from the class may be handed
// as anything.
Token& token_of(nb::handle self) {
    // Reached when a method is taken from the class and called on another object, e.g.
    // Token.__repr__(5), which raises TypeError.
    if (Token* t = as_token(self)) return *t;
    PyErr_Format(PyExc_TypeError, "Token methods apply to Token objects, not to a '%.100s' object",
                 Py_TYPE(self.ptr())->tp_name);
    throw nb::python_error();
}

nb::object token_repr(nb::handle self) {
    Token& t = token_of(self);
    // The runtime type's __qualname__ is used, so a subclass instance shows its own class name.
    nb::object qual = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__qualname__");
    std::string s = str_utf8(qual) + "(";
    for (int i = 0; i < NFIELDS; ++i) {
        if (i) s += ", ";
        s += kFieldNames[i];
        s += '=';
        s += str_utf8(checked(PyObject_Repr(t.get(static_cast<Field>(i)).ptr())));
    }
    s += ')';
    return new_str(s);
}

nb::object token_eq(nb::handle self, nb::handle other) {
    Token& a = token_of(self);
    // Records of different exact types compare NotImplemented, so Python tries the reflected call
    // and then falls back to identity, giving False.
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return nb::borrow(Py_NotImplemented);
    Token& b = token_of(other);
    for (int i = 0; i < NFIELDS; ++i) {
        if (!equals(a.get(static_cast<Field>(i)), b.get(static_cast<Field>(i)))) return nb::bool_(false);
    }
    // Equal fields are not enough: two records with different recent request times compare
    // unequal.
    return nb::bool_(a.window == b.window);
}

// ---------------------------------------------------------------- generic record access
// The registry's map may hold objects other than `Token` when the host puts
// them there; those are used through their attributes, as any Python code would.
nb::object rec_get(nb::handle rec, Field i) {
    // For a foreign object the attribute lookup may run host code (properties, __getattr__).
    if (Token* t = as_token(rec)) return nb::borrow(t->get(i));
    return rec.attr(kFieldNames[i]);
}

void rec_set(nb::handle rec, Field i, nb::handle value) {
    if (Token* t = as_token(rec)) {
        // The old value goes once the digest index knows (its release may run host code).
        nb::object old = std::exchange(t->f[i], nb::borrow(value));
        // The epoch is bumped while `old` is still held; it is released at return, so host code
        // its release runs already sees the digest index as stale.
        if (i == HASHED_KEY) ++g_hash_epoch;
        return;
    }
    nb::setattr(rec, kFieldNames[i], value);
}


const char* kTokenDoc =
    "The record of one API key: who holds it, what it may do, until when and how often.\n\n"
    "Token(token_id, name, hashed_key, created_at, expires_at=None, last_used=None,\n"
    "      permissions=['read', 'write'], rate_limit=0, is_active=True, metadata={},\n"
    "      _request_timestamps=[])\n\n"
    "The key itself is never held, only its SHA-256 digest. Container defaults are fresh\n"
    "for each record; given containers are kept by reference. Values are not checked.";


void bind_token(nb::module_& m) {
    nb::class_<Token> token(m, "Token", gc_slots<Token>(), kTokenDoc);
    // Set before anything else runs, since as_token, from_dict and the native writer all compare
    // against g_token_type.
    g_token_type = reinterpret_cast<PyTypeObject*>(token.ptr());
    def(token, {.name = "__init__", .params = token_params(), .fname = "Token.__init__"}, &token_init,
        "A record of the given fields; see the class.");
    // One read-write property per persistent field; only the hashed_key setter invalidates the
    // digest index.
    for (int i = 0; i < NFIELDS; ++i) {
        token.def_prop_rw(
            kFieldNames[i], [i](Token& t) { return nb::borrow(t.get(static_cast<Field>(i))); },
            [i](Token& t, nb::handle v) {
                nb::object old = std::exchange(t.f[i], nb::borrow(v));  // goes last, as in rec_set
                if (i == HASHED_KEY) ++g_hash_epoch;
            },
            nb::for_getter(nb::sig(("def " + std::string(kFieldNames[i]) + "(self) -> typing.Any").c_str())),
            nb::for_setter(nb::sig(("def " + std::string(kFieldNames[i]) + "(self, value: typing.Any, /) -> None").c_str())));
    }
    token.def_prop_rw(
        "_request_timestamps", [](Token& t) { return timestamps_list(t); },
        [](Token& t, nb::handle v) { t.window.assign(doubles_of(v)); },
        nb::for_getter(nb::sig("def _request_timestamps(self) -> list[float]")),
        nb::for_setter(nb::sig("def _request_timestamps(self, value: collections.abc.Iterable[float], /) -> None")),
        "Monotonic-clock seconds of recent successful validations; never saved. Reading gives a copy.");
    def(token, {.name = "is_expired", .params = {}, .returns = "bool", .fname = "Token.is_expired"},
        +[](Token& t) { return token_is_expired(t); },
        "Whether the expiry moment has passed (strictly later local time).\n\n"
        "Returns: bool; False when expires_at is None.\n"
        "Raises: ValueError for an expires_at that is not ISO-8601 text.");
    def(token,
        {.name = "has_permission", .params = {req("permission", Kind::Str)}, .returns = "bool",
         .fname = "Token.has_permission"},
        +[](Token& t, nb::str permission) {
            // Exact membership is tested first and "admin" only when that answered 0; an error
            // (-1) skips the second test. A str permissions field is searched as text, so "rea"
            // matches "read".
            PyObject* admin = interned("admin");
            nb::handle perms = t.get(PERMISSIONS);
            int has = PySequence_Contains(perms.ptr(), permission.ptr());
            if (has == 0) has = PySequence_Contains(perms.ptr(), admin);
            if (has < 0) throw nb::python_error();
            return has == 1;
        },
        "Whether the record grants `permission`; \"admin\" grants every permission.\n\n"
        "Args: permission: str (exact, case-sensitive).\n"
        "Returns: bool.\n"
        "Raises: TypeError when permission is not a str.");
    def(token, {.name = "is_rate_limited", .params = {}, .returns = "bool", .fname = "Token.is_rate_limited"},
        +[](Token& t) { return token_is_rate_limited(t); },
        "Whether another validation would exceed rate_limit within 60 seconds.\n\n"
        "Drops request times that have left the window. A limit of 0 or less never limits.\n"
        "Returns: bool.");
    def(token, {.name = "record_request", .params = {}, .fname = "Token.record_request"},
        +[](Token& t) { token_record_request(t); },
        "Notes one successful validation now (dropping times older than 60 seconds).");
    def(token, {.name = "to_dict", .params = {}, .returns = "dict[str, typing.Any]", .fname = "Token.to_dict"},
        +[](Token& t) { return token_to_dict(t); },
        "The ten persistent fields as a new dict, in field order, containers copied deeply.");
    def_static(token,
               {.name = "from_dict", .params = {req("data", Kind::Dict).typed("dict[str, typing.Any]")},
                .returns = "Token", .fname = "Token.from_dict"},
               +[](nb::dict data) {
            // The caller's dict is copied, then _request_timestamps is dropped whether present or
            // not; calling the type with keywords lets __init__'s parameter checks raise TypeError
            // for missing or unknown keys.
            nb::object fields = checked(PyDict_Copy(data.ptr()));
            check(PyDict_PopString(fields.ptr(), "_request_timestamps", nullptr));
            nb::object empty = nb::steal(PyTuple_New(0));
            return checked(PyObject_Call(reinterpret_cast<PyObject*>(g_token_type), empty.ptr(), fields.ptr()));
        },
        "A new Token from a stored map; a _request_timestamps entry is ignored.\n\n"
        "Args: data: dict.\n"
        "Returns: Token, missing optional fields at their defaults.\n"
        "Raises: TypeError when data is not a dict, lacks a required field or has an unknown key.");
    token.def("__eq__", &token_eq, nb::sig("def __eq__(self, other: object, /) -> bool"));
    token.def("__repr__", &token_repr, nb::sig("def __repr__(self, /) -> str"));
    // Arguments are the ten fields plus the window, in __init__'s positional order, so pickling
    // keeps the request times that to_dict and from_dict discard.
    token.def("__reduce__", [](nb::handle self) {
        Token& t = token_of(self);
        nb::list fields;
        for (int i = 0; i < NFIELDS; ++i) fields.append(t.get(static_cast<Field>(i)));
        fields.append(timestamps_list(t));
        return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))),
                              checked(PyList_AsTuple(fields.ptr())));
    });
    // Unhashable, because __eq__ compares mutable fields and the window.
    token.attr("__hash__") = nb::none();
    {
        nb::list names;
        for (const char* n : kFieldNames) names.append(n);
        // Positional class patterns match the ten persistent fields in order; _request_timestamps
        // is not among them.
        token.attr("__match_args__") = nb::tuple(names);
    }
}

}  // namespace tolvane::key_registry::bind
