// KeyRegistry: construction and the operations on keys, each a change of the
// key file under its lock against the file's newest content.
#include "common/declare.hpp"
#include "common/gc_slots.hpp"
#include "key_registry/key_registry.hpp"

namespace tolvane::key_registry::bind {

// ---------------------------------------------------------------- registry operations
// The registry behind `self`, which a method read from the class may be
// handed as anything.
Registry& registry_of(nb::handle self) {
    // Any object can arrive as `self` when a method is called through the class, for example
    // `KeyRegistry.create_token(other, ...)`. This check turns that into a TypeError instead of
    // reading a foreign object as a Registry. `%.100s` caps the type name in the message at 100
    // characters.
    if (!nb::isinstance<Registry>(self)) {
        PyErr_Format(PyExc_TypeError, "KeyRegistry methods apply to KeyRegistry objects, not to a '%.100s' object",
                     Py_TYPE(self.ptr())->tp_name);
        throw nb::python_error();
    }
    // The reference points into the instance's own storage, so it stays usable only while `self`
    // is alive.
    return *nb::inst_ptr<Registry>(self);
}

// This is the same digest that create_token stores in HASHED_KEY and validate_token looks up, so
// `_hash_key` reproduces a stored digest exactly.
nb::object hash_key_of(nb::handle api_key) { return new_str(kr::hash_api_key(str_utf8(api_key))); }

// Counts the days from the local clock, which `_set_clock` can replace in tests. create_token
// calls this only for a non-zero day count.
tolvane::LocalDateTime expiry_after(int64_t days) { return kr::add_days(local_now(), days); }

int64_t int64_or_overflow(nb::handle v) {
    int overflow = 0;
    // On a value outside the long long range, `overflow` becomes ±1 and nothing is raised, so the
    // overflow case is turned into OverflowError by hand. For example, 2**63 gives overflow = 1.
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow) throw tolvane::OverflowError("Python int too large to convert to C int");
    // -1 is also a legal result, so only a pending host error marks a real failure, such as a
    // non-int argument.
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return x;
}

// Every argument is resolved and checked before the lock is taken, so a bad argument fails without
// touching the key file. Only the key and the id are drawn under the lock, where the id's clash
// check sees other registries' newest records.
nb::object create_token(nb::handle self, nb::object name, nb::object permissions, nb::object expires_days,
                        nb::object rate_limit, nb::object metadata) {
    Registry& r = registry_of(self);
    nb::object expires_at = nb::none();
    if (!expires_days.is_none()) {
        int64_t days = int64_or_overflow(expires_days);
        // Both None and 0 leave `expires_at` as None, which means the key never expires. For
        // example, expires_days=30 stores the ISO text of the local time 30 days from now.
        if (days != 0) expires_at = new_str(tolvane::format_iso(expiry_after(days)));
    }
    // The creation time is read before waiting for the lock, so it can be slightly earlier than
    // the moment the record is stored.
    nb::object created_at = new_str(tolvane::format_iso(local_now()));
    // None or an empty list gets a fresh default list, so a caller's empty list is never stored. A
    // non-empty list is stored as the caller's own object, and so is a non-empty metadata dict.
    if (permissions.is_none() || PyList_GET_SIZE(permissions.ptr()) == 0) permissions = default_permissions();
    if (metadata.is_none() || PyDict_GET_SIZE(metadata.ptr()) == 0) metadata = nb::dict();
    for (nb::handle v : {name, permissions, metadata}) check_writable(v);
    // The lock is held until the function returns, which covers the save and any rollback. When
    // the file has changed since it was last read, its newest content is loaded here first.
    KeyFileChange change(r);
    std::string key = kr::generate_api_key();
    std::string id = kr::generate_token_id();
    // Two draws of 8 bytes can coincide; a clash would silently replace a record.
    while (PyDict_Contains(r.tokens.ptr(), new_str(id).ptr()) == 1) id = kr::generate_token_id();

    // The instance is allocated without being constructed. Placement new builds the Token, and
    // `inst_mark_ready` then marks it as constructed once all ten fields are set.
    nb::object tok = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(g_token_type)));
    Token* t = nb::inst_ptr<Token>(tok);
    new (t) Token();
    t->f[TOKEN_ID] = new_str(id);
    t->f[NAME] = name;
    // Only the digest is kept; the plain key leaves this function solely in the returned tuple.
    t->f[HASHED_KEY] = new_str(kr::hash_api_key(key));
    t->f[CREATED_AT] = created_at;
    t->f[EXPIRES_AT] = expires_at;
    t->f[LAST_USED] = nb::none();
    t->f[PERMISSIONS] = permissions;
    t->f[RATE_LIMIT] = rate_limit;
    t->f[IS_ACTIVE] = nb::bool_(true);
    t->f[METADATA] = metadata;
    nb::inst_mark_ready(tok);

    // This is taken before the insertion, because the insertion itself changes the watched dict.
    // `note_appended` is told whether the index was current just before it. With no watcher
    // (`g_watcher` < 0) it is always false.
    bool was_current = g_watcher >= 0 && index_is_current(r);
    check(PyDict_SetItem(r.tokens.ptr(), t->f[TOKEN_ID].ptr(), tok.ptr()));
    // The index is updated before the save, so that a save failure can still find and remove the
    // record.
    note_appended(r, tok.ptr(), was_current);
    // A key that is not in the file would stop working at the next start:
    // it is not handed out, and the record goes again.
    if (nb::object failure = try_save_tokens(r); failure.is_valid()) {
        // The entry is removed only if it is still this very record; if the save replaced the dict
        // entry in the meantime, that replacement stays.
        if (dict_item(r.tokens.ptr(), t->f[TOKEN_ID].ptr()) == tok.ptr()) {
            check(PyDict_DelItem(r.tokens.ptr(), t->f[TOKEN_ID].ptr()));
        }
        // Re-raises the failure that try_save_tokens returned instead of logging; the docs
        // describe it as OSError.
        raise_object(failure);
    }
    return nb::make_tuple(new_str(key), tok);
}

// Whether a found record is refused: revoked, expired or at its rate limit.
bool refused(nb::handle rec) {
    // The native Token is checked directly. Any other object in the map is asked through its
    // `is_active` attribute and its `is_expired()` and `is_rate_limited()` methods.
    if (Token* t = as_token(rec)) {
        return !truthy(t->get(IS_ACTIVE)) || token_is_expired(*t) || token_is_rate_limited(*t);
    }
    return !truthy(rec.attr("is_active")) || truthy(rec.attr("is_expired")()) || truthy(rec.attr("is_rate_limited")());
}

nb::object validate_token(nb::handle self, nb::object api_key) {
    Registry& r = registry_of(self);
    PyObject* key = api_key.ptr();
    PyObject* prefix = interned(kr::kTokenPrefix.data());  // a literal, so kept once
    // An empty key is refused before any hashing or look-up. The binding declares `api_key` as
    // Kind::Str, so reading its length as a str's holds.
    if (PyUnicode_GET_LENGTH(key) == 0) return nb::none();
    // A direction of -1 matches the prefix at the start, like `str.startswith`; -1 as the result
    // means an error is pending.
    Py_ssize_t starts = PyUnicode_Tailmatch(key, prefix, 0, PY_SSIZE_T_MAX, -1);
    if (starts < 0) throw nb::python_error();
    if (!starts) return nb::none();
    // The digest is computed once and reused for up to three look-ups.
    std::string digest = kr::hash_api_key(str_utf8(key));
    nb::object rec = find_by_digest(r, digest);
    // A key issued by another registry (an admin process, another worker) is
    // unknown here until the file is read again; a look at its stamp, at most a
    // few times a second, keeps refusing unknown keys as cheap as a look-up.
    if (rec.is_none() && reload_for_unknown_key(r)) rec = find_by_digest(r, digest);
    // A refusal of a known key needs no file: it writes nothing, and records
    // only ever lose their right to a key elsewhere.
    if (rec.is_none() || refused(rec)) return nb::none();
    // Accepting writes the file: under its lock, against what it holds now,
    // so that a revocation or deletion made elsewhere is never undone.
    KeyFileChange change(r);
    // Taking the lock may have reloaded the file and replaced every record, so the record found
    // before the lock can be stale. It is looked up again, and its refusal is checked again
    // against the newest state.
    rec = find_by_digest(r, digest);
    if (rec.is_none() || refused(rec)) return nb::none();
    if (Token* t = as_token(rec)) {
        // The request is noted in the rate-limit window before `last_used` changes, so the next
        // call's limit check counts this use.
        token_record_request(*t);
        t->f[LAST_USED] = new_str(tolvane::format_iso(local_now()));
    } else {
        rec.attr("record_request")();
        nb::setattr(rec, "last_used", new_str(tolvane::format_iso(local_now())));
    }
    // save_tokens logs a failure rather than raising it, so an accepted key is returned even when
    // its use could not be written.
    save_tokens(r);
    return rec;
}

nb::object lookup(Registry& r, nb::handle token_id) {
    // `dict_item` yields a borrowed pointer or null; `nb::borrow` takes a reference of its own
    // before the record is returned.
    PyObject* v = dict_item(r.tokens.ptr(), token_id.ptr());
    if (!v) {
        return nb::none();
    }
    return nb::borrow(v);
}

nb::object revoke_token(nb::handle self, nb::object token_id) {
    Registry& r = registry_of(self);
    // The lock and the fresh load come before the membership test, so an id created by another
    // registry is found and one deleted elsewhere is not revived.
    KeyFileChange change(r);
    int has = PyDict_Contains(r.tokens.ptr(), token_id.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::bool_(false);
    // `rec_set` handles native and foreign records alike. Revoking an already inactive record
    // still saves and returns True.
    rec_set(lookup(r, token_id), IS_ACTIVE, Py_False);
    save_tokens(r);
    return nb::bool_(true);
}

nb::object delete_token(nb::handle self, nb::object token_id) {
    Registry& r = registry_of(self);
    KeyFileChange change(r);
    int has = PyDict_Contains(r.tokens.ptr(), token_id.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::bool_(false);
    // When the save that follows fails, it is only logged. The record stays deleted in memory
    // while the file keeps it.
    check(PyDict_DelItem(r.tokens.ptr(), token_id.ptr()));
    save_tokens(r);
    return nb::bool_(true);
}

// This reads memory only: there is no lock and no reload, so records written by other registries
// since the last load do not appear.
nb::object list_tokens(nb::handle self, nb::object include_inactive) {
    Registry& r = registry_of(self);
    nb::object all = checked(PyDict_Values(r.tokens.ptr()));
    // `PyDict_Values` already returns a new list in the map's order, so it is handed back as is.
    if (truthy(include_inactive)) return all;
    nb::list active;
    for (nb::handle rec : all) {
        // `rec_get` reads `is_active` from native and foreign records alike; any truthy value
        // counts as active.
        if (truthy(rec_get(rec, IS_ACTIVE))) active.append(rec);
    }
    return active;
}

nb::object get_token(nb::handle self, nb::object token_id) {
    // Like list_tokens, this answers from memory without reloading; an unknown id gives None.
    return lookup(registry_of(self), token_id);
}

nb::object update_token(nb::handle self, nb::object token_id, nb::object name, nb::object permissions,
                        nb::object rate_limit, nb::object metadata) {
    Registry& r = registry_of(self);
    // All four values are checked before the lock, so a TypeError leaves both the record and the
    // file untouched. A None value leaves its field unchanged, while an empty permissions list
    // replaces the old one.
    for (nb::handle v : {name, permissions, rate_limit, metadata}) check_writable(v);
    KeyFileChange change(r);
    int has = PyDict_Contains(r.tokens.ptr(), token_id.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::none();
    nb::object rec = lookup(r, token_id);
    if (!name.is_none()) rec_set(rec, NAME, name);
    if (!permissions.is_none()) rec_set(rec, PERMISSIONS, permissions);
    if (!rate_limit.is_none()) rec_set(rec, RATE_LIMIT, rate_limit);
    // Metadata is merged into the record's own mapping in place, and no key is removed. For
    // example, {'a': 1} updated with {'b': 2, 'a': 3} becomes {'a': 3, 'b': 2}.
    if (!metadata.is_none()) {
        nb::object md = rec_get(rec, METADATA);
        // An exact dict is merged natively; any other mapping is merged through its own `update`
        // method.
        if (PyDict_CheckExact(md.ptr())) {
            check(PyDict_Update(md.ptr(), metadata.ptr()));
        } else {
            md.attr("update")(metadata);
        }
    }
    save_tokens(r);
    return rec;
}

nb::object regenerate_key(nb::handle self, nb::object token_id) {
    Registry& r = registry_of(self);
    KeyFileChange change(r);
    int has = PyDict_Contains(r.tokens.ptr(), token_id.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) return nb::none();
    nb::object rec = lookup(r, token_id);
    std::string key = kr::generate_api_key();
    // The old digest is kept so that a failed save can put it back.
    nb::object old_hash = rec_get(rec, HASHED_KEY);
    rec_set(rec, HASHED_KEY, new_str(kr::hash_api_key(key)));
    // The digest changed, so every registry's digest index must count as stale.
    ++g_hash_epoch;
    // A new key that is not in the file would stop working at the next start,
    // and the old one with it: the old one stays.
    if (nb::object failure = try_save_tokens(r); failure.is_valid()) {
        // The rollback is a second change of digest, so the epoch moves on once more.
        rec_set(rec, HASHED_KEY, old_hash);
        ++g_hash_epoch;
        raise_object(failure);
    }
    return new_str(key);
}

// Everything is built in a local Registry, which is moved into `self` only after the path check,
// the encryptor and the load have all succeeded. Any exception before that point leaves `self`
// unconstructed.
void registry_init(Registry* self, nb::object tokens_file, nb::object encryption_key) {
    Registry r;
    nb::object checked = module_attr(kModule, "validate_file_path")(tokens_file);
    r.tokens_file = module_attr("pathlib", "Path")(checked);
    r.tokens = nb::dict();
    r.encryptor = nb::none();
    // An empty encryption key counts the same as None: no encryptor is created.
    if (!encryption_key.is_none() && PyUnicode_GET_LENGTH(encryption_key.ptr()) > 0) {
        r.encryptor = module_attr(kModule, "FileEncryptor")(nb::arg("key") = encryption_key);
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
                                  "none of each other's changes. One registry serves one thread at a time.\n\n"
                                  "A key file that cannot be read (a permission), or that looks encrypted while no\n"
                                  "key is given, loads as empty and is never written over; one whose content is\n"
                                  "damaged is moved aside to \"<file>.unreadable-<time>\" before the first save.\n"
                                  "create_token and regenerate_key raise OSError when their save fails; the other\n"
                                  "changes log it.");
    // This is the same prefix that validate_token requires before it hashes a key.
    registry.attr("TOKEN_PREFIX") = new_str(kr::kTokenPrefix);
    def(registry,
        {.name = "__init__",
         .params = {opt("tokens_file", Kind::Str, nb::str("tolvane_tokens.json"), false),
                    opt("encryption_key", Kind::Str)}, .fname = "KeyRegistry.__init__"},
        &registry_init,
        "Opens (or starts) the key file.");
    registry.def_prop_rw(
        "tokens_file", [](Registry& r) { return r.tokens_file; },
        [](Registry& r, nb::handle v) { r.tokens_file = module_attr("pathlib", "Path")(v); },
        nb::for_getter(nb::sig("def tokens_file(self) -> pathlib.Path")),
        nb::for_setter(nb::sig("def tokens_file(self, value: str | os.PathLike[str], /) -> None")),
        "The key file's path (pathlib.Path).");
    registry.def_prop_rw(
        "tokens", [](Registry& r) { return r.tokens; },
        [](Registry& r, nb::handle v) { adopt_tokens(r, check_arg(v, "tokens", Kind::Dict, false)); },
        nb::for_getter(nb::sig("def tokens(self) -> dict[str, Token]")),
        nb::for_setter(nb::sig("def tokens(self, value: dict[str, Token], /) -> None")),
        "Token id -> Token, in the key file's order.");
    registry.def_prop_rw(
        "_encryptor", [](Registry& r) { return r.encryptor; },
        [](Registry& r, nb::handle v) { r.encryptor = nb::borrow(v); },
        nb::for_getter(nb::sig("def _encryptor(self) -> FileEncryptor | None")),
        nb::for_setter(nb::sig("def _encryptor(self, value: FileEncryptor | None, /) -> None")));
    def(registry, {.name = "create_token",
                   .params = {req("name", Kind::Str), opt("permissions", Kind::List).typed("list[str] | None"),
                              opt("expires_days", Kind::Int), opt("rate_limit", Kind::Int, nb::int_(0), false),
                              opt("metadata", Kind::Dict).typed("dict[str, typing.Any] | None")},
                   .returns = "tuple[str, Token]", .fname = "KeyRegistry.create_token"},
        &create_token,
        "Issues a new API key.\n\n"
        "Args: name: str; permissions: list or None (None or empty gives ['read', 'write']);\n"
        "expires_days: int or None (None or 0: never expires); rate_limit: int (0: unlimited);\n"
        "metadata: dict or None.\n"
        "Returns: (api_key, Token). The key is shown only here; only its digest is kept.\n"
        "Raises: TypeError for a wrongly typed argument; OverflowError when the expiry leaves\n"
        "the representable dates; OSError when the key file cannot be written (its folder is\n"
        "missing or not writable, or the file could not be read or looks encrypted while no key\n"
        "was given). Nothing is stored then.");
    def(registry, {.name = "validate_token", .params = {req("api_key", Kind::Str)}, .returns = "Token | None",
                   .fname = "KeyRegistry.validate_token"},
        &validate_token,
        "Checks a presented key against revocation, expiry and the per-minute rate limit.\n\n"
        "Args: api_key: str.\n"
        "Returns: the matching Token (its use noted and saved), or None when refused.\n"
        "Raises: TypeError when api_key is not a str.");
    def(registry, {.name = "revoke_token", .params = {req("token_id", Kind::Str)}, .returns = "bool",
                   .fname = "KeyRegistry.revoke_token"},
        &revoke_token,
        "Deactivates a key for good.\n\nArgs: token_id: str.\nReturns: True when the record exists.");
    def(registry, {.name = "delete_token", .params = {req("token_id", Kind::Str)}, .returns = "bool",
                   .fname = "KeyRegistry.delete_token"},
        &delete_token,
        "Removes a record.\n\nArgs: token_id: str.\nReturns: True when it existed.");
    def(registry, {.name = "list_tokens", .params = {opt("include_inactive", Kind::Flag, nb::bool_(false))},
                   .returns = "list[Token]", .fname = "KeyRegistry.list_tokens"},
        &list_tokens,
        "The records in order.\n\nArgs: include_inactive: truth value (default False).\n"
        "Returns: a new list of Token.");
    def(registry, {.name = "get_token", .params = {req("token_id", Kind::Str)}, .returns = "Token | None",
                   .fname = "KeyRegistry.get_token"},
        &get_token,
        "The record under an id.\n\nArgs: token_id: str.\nReturns: Token or None.");
    def(registry, {.name = "update_token",
                   .params = {req("token_id", Kind::Str), opt("name", Kind::Str),
                              opt("permissions", Kind::List).typed("list[str] | None"), opt("rate_limit", Kind::Int),
                              opt("metadata", Kind::Dict).typed("dict[str, typing.Any] | None")},
                   .returns = "Token | None", .fname = "KeyRegistry.update_token"},
        &update_token,
        "Changes a record's name, permissions or rate limit and merges into its metadata.\n\n"
        "Args: token_id: str; name: str or None; permissions: list or None (empty stays empty);\n"
        "rate_limit: int or None; metadata: dict or None (merged, no key removed).\n"
        "Returns: the Token, or None for an unknown id.");
    def(registry, {.name = "regenerate_key", .params = {req("token_id", Kind::Str)}, .returns = "str | None",
                   .fname = "KeyRegistry.regenerate_key"},
        &regenerate_key,
        "Replaces a record's key; the old key stops validating.\n\n"
        "Args: token_id: str.\nReturns: the new API key (shown only here), or None for an unknown id.\n"
        "Raises: OSError when the key file cannot be written; the old key then stays.");
    def(registry,
        {.name = "_hash_key", .params = {req("api_key", Kind::Str)}, .returns = "str",
         .fname = "KeyRegistry._hash_key"},
        +[](nb::handle, nb::str api_key) { return hash_key_of(api_key); },
        "SHA-256 of the key's UTF-8 bytes as 64 lowercase hex digits.");
    def(registry, {.name = "_generate_key", .params = {}, .returns = "str", .fname = "KeyRegistry._generate_key"},
        +[](nb::handle) { return new_str(kr::generate_api_key()); },
        "A new API key: \"qor_\" and 43 URL-safe base64 characters of 32 secure random bytes.");
    def(registry, {.name = "_generate_token_id", .params = {}, .returns = "str", .fname = "KeyRegistry._generate_token_id"},
        +[](nb::handle) { return new_str(kr::generate_token_id()); },
        "A new token id: \"tok_\" and 16 hex digits of 8 secure random bytes.");
    def(registry, {.name = "_load_tokens", .params = {}, .fname = "KeyRegistry._load_tokens"},
        +[](nb::handle self) { load_tokens(registry_of(self)); },
        "Fills tokens from the key file (the constructor does this once).");
    def(registry, {.name = "_save_tokens", .params = {}, .fname = "KeyRegistry._save_tokens"},
        +[](nb::handle self) {
            Registry& r = registry_of(self);
            // With `fresh` false, the lock is taken but the file is not reloaded, so what memory
            // holds is written as is, without the file's newer content. When the lock cannot be
            // taken, the save writes nothing.
            KeyFileChange change(r, false);
            save_tokens(r);
        },
        "Writes tokens to the key file; input/output and type errors are logged, not raised.");

    def(m,
        {.name = "_set_clock",
         .params = {opt("monotonic", Kind::Any).typed("collections.abc.Callable[[], float] | None"),
                    opt("now", Kind::Any).typed("collections.abc.Callable[[], datetime.datetime] | None")}},
        +[](nb::object monotonic, nb::object now) {
            // The old clocks go once the new ones are in place: letting go of
            // one may run host code that reads the clock.
            nb::object old_monotonic = nb::steal(g_monotonic_fn), old_now = nb::steal(g_now_fn);
            // None is stored as a null pointer, which selects the system clock again. `release`
            // hands the new reference over to the global.
            g_monotonic_fn = monotonic.is_none() ? nullptr : monotonic.release().ptr();
            g_now_fn = now.is_none() ? nullptr : now.release().ptr();
        },
        "Test hook: replaces the monotonic clock (seconds) and the local time (a naive datetime).\n\n"
        "Args: monotonic, now: zero-argument callables, or None for the system's clocks.");
}

}  // namespace tolvane::key_registry::bind
