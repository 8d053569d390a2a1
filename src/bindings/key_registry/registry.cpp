// KeyRegistry: construction and the operations on keys, each a change of the
// key file under its lock against the file's newest content.
#include "common/gc_slots.hpp"
#include "key_registry/key_registry.hpp"

namespace tolvane::key_registry::bind {

// ---------------------------------------------------------------- registry operations
Registry& registry_of(nb::handle self) { return *nb::inst_ptr<Registry>(self); }

nb::object hash_key_of(nb::handle api_key) { return new_str(kr::hash_api_key(str_utf8(api_key))); }

tolvane::LocalDateTime expiry_after(int64_t days) { return kr::add_days(local_now(), days); }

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
    Registry& r = registry_of(self);
    nb::object expires_at = nb::none();
    if (!a[2].is_none()) {
        int64_t days = int64_or_overflow(a[2]);
        if (days != 0) expires_at = new_str(tolvane::format_iso(expiry_after(days)));
    }
    nb::object created_at = new_str(tolvane::format_iso(local_now()));
    nb::object permissions = a[1];
    if (permissions.is_none() || PyList_GET_SIZE(permissions.ptr()) == 0) permissions = default_permissions();
    nb::object metadata = a[4];
    if (metadata.is_none() || PyDict_GET_SIZE(metadata.ptr()) == 0) metadata = nb::dict();
    for (nb::handle v : {a[0], permissions, metadata}) check_writable(v);
    KeyFileChange change(r);
    std::string key = kr::generate_api_key();
    std::string id = kr::generate_token_id();
    // Two draws of 8 bytes can coincide; a clash would silently replace a record.
    while (PyDict_Contains(r.tokens.ptr(), new_str(id).ptr()) == 1) id = kr::generate_token_id();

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

    bool was_current = g_watcher >= 0 && index_is_current(r);
    if (PyDict_SetItem(r.tokens.ptr(), t->f[TOKEN_ID].ptr(), tok.ptr()) < 0) throw nb::python_error();
    note_appended(r, tok.ptr(), was_current);
    save_tokens(r);
    return nb::make_tuple(new_str(key), tok);
}

// Whether a found record is refused: revoked, expired or at its rate limit.
bool refused(nb::handle rec) {
    if (Token* t = as_token(rec)) {
        return !truthy(t->get(IS_ACTIVE)) || token_is_expired(*t) || token_is_rate_limited(*t);
    }
    return !truthy(rec.attr("is_active")) || truthy(rec.attr("is_expired")()) || truthy(rec.attr("is_rate_limited")());
}

nb::object validate_token(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("api_key", Kind::Str)};
    auto a = parse_args("KeyRegistry.validate_token", args, kwargs, params);
    Registry& r = registry_of(self);
    PyObject* key = a[0].ptr();
    static PyObject* prefix = PyUnicode_InternFromString(std::string(kr::kTokenPrefix).c_str());
    if (PyUnicode_GET_LENGTH(key) == 0) return nb::none();
    Py_ssize_t starts = PyUnicode_Tailmatch(key, prefix, 0, PY_SSIZE_T_MAX, -1);
    if (starts < 0) throw nb::python_error();
    if (!starts) return nb::none();
    std::string digest = kr::hash_api_key(str_utf8(key));
    nb::object rec = find_by_digest(r, digest);
    // A refusal needs no file: it writes nothing, and the records only ever
    // lose their right to a key elsewhere (a key issued by another registry
    // is known here from this registry's next change on).
    if (rec.is_none() || refused(rec)) return nb::none();
    // Accepting writes the file: under its lock, against what it holds now,
    // so that a revocation or deletion made elsewhere is never undone.
    KeyFileChange change(r);
    rec = find_by_digest(r, digest);
    if (rec.is_none() || refused(rec)) return nb::none();
    if (Token* t = as_token(rec)) {
        token_record_request(*t);
        t->f[LAST_USED] = new_str(tolvane::format_iso(local_now()));
    } else {
        rec.attr("record_request")();
        nb::setattr(rec, "last_used", new_str(tolvane::format_iso(local_now())));
    }
    save_tokens(r);
    return rec;
}

nb::object lookup(Registry& r, nb::handle token_id) {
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
    Registry& r = registry_of(self);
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
    Registry& r = registry_of(self);
    KeyFileChange change(r);
    int has = PyDict_Contains(r.tokens.ptr(), a[0].ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::bool_(false);
    if (PyDict_DelItem(r.tokens.ptr(), a[0].ptr()) < 0) throw nb::python_error();
    save_tokens(r);
    return nb::bool_(true);
}

nb::object list_tokens(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {opt("include_inactive", Kind::Flag, nb::bool_(false))};
    auto a = parse_args("KeyRegistry.list_tokens", args, kwargs, params);
    Registry& r = registry_of(self);
    nb::object all = checked(PyDict_Values(r.tokens.ptr()));
    if (truthy(a[0])) return all;
    nb::list active;
    for (nb::handle rec : all) {
        if (truthy(rec_get(rec, IS_ACTIVE))) active.append(rec);
    }
    return active;
}

nb::object get_token(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("token_id", Kind::Str)};
    auto a = parse_args("KeyRegistry.get_token", args, kwargs, params);
    return lookup(registry_of(self), a[0]);
}

nb::object update_token(nb::handle self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {req("token_id", Kind::Str), opt("name", Kind::Str),
                                              opt("permissions", Kind::List), opt("rate_limit", Kind::Int),
                                              opt("metadata", Kind::Dict)};
    auto a = parse_args("KeyRegistry.update_token", args, kwargs, params);
    Registry& r = registry_of(self);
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
    Registry& r = registry_of(self);
    KeyFileChange change(r);
    int has = PyDict_Contains(r.tokens.ptr(), a[0].ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::none();
    nb::object rec = lookup(r, a[0]);
    std::string key = kr::generate_api_key();
    rec_set(rec, HASHED_KEY, new_str(kr::hash_api_key(key)));
    ++g_hash_epoch;
    save_tokens(r);
    return new_str(key);
}

void no_args(const char* fname, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> none;
    parse_args(fname, args, kwargs, none);
}

void registry_init(Registry* self, nb::args args, nb::kwargs kwargs) {
    static const std::vector<Param> params = {opt("tokens_file", Kind::Str, nb::str("tolvane_tokens.json"), false),
                                              opt("encryption_key", Kind::Str)};
    auto a = parse_args("KeyRegistry.__init__", args, kwargs, params);
    Registry r;
    nb::object checked = module_attr(kModule, "validate_file_path")(a[0]);
    r.tokens_file = module_attr("pathlib", "Path")(checked);
    r.tokens = nb::dict();
    r.encryptor = nb::none();
    if (!a[1].is_none() && PyUnicode_GET_LENGTH(a[1].ptr()) > 0) {
        r.encryptor = module_attr(kModule, "FileEncryptor")(nb::arg("key") = a[1]);
    }
    load_tokens(r);
    new (self) Registry(std::move(r));
}


void bind_registry(nb::module_& m) {
    nb::class_<Registry> registry(m, "KeyRegistry", gc_slots<Registry>(),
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
            load_tokens(registry_of(self));
        },
        "Fills tokens from the key file (the constructor does this once).");
    registry.def(
        "_save_tokens",
        [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            no_args("KeyRegistry._save_tokens", args, kwargs);
            Registry& r = registry_of(self);
            KeyFileChange change(r, false);
            save_tokens(r);
        },
        "Writes tokens to the key file; input/output and type errors are logged, not raised.");

    m.def(
        "_set_clock",
        [](nb::args args, nb::kwargs kwargs) {
            static const std::vector<Param> params = {opt("monotonic", Kind::Any), opt("now", Kind::Any)};
            auto a = parse_args("_set_clock", args, kwargs, params);
            Py_XDECREF(g_monotonic_fn);
            Py_XDECREF(g_now_fn);
            g_monotonic_fn = a[0].is_none() ? nullptr : a[0].release().ptr();
            g_now_fn = a[1].is_none() ? nullptr : a[1].release().ptr();
        },
        "Test hook: replaces the monotonic clock (seconds) and the local time (a naive datetime).\n\n"
        "Args: monotonic, now: zero-argument callables, or None for the system's clocks.");
}

}  // namespace tolvane::key_registry::bind
