// resolve_origin and apply_source_origin: the core's origin rules over the
// host's str and os.environ.
#include <string>
#include <string_view>
#include <vector>

#include "common/declare.hpp"
#include "origin/origin.hpp"
#include "tolvane/origin/origin.hpp"

namespace tolvane::origin::bind {
using namespace tolvane::py;
namespace org = tolvane::origin;

namespace {

// The origin form of a str: trimmed and lower-cased in the core, with the
// host's str.lower() for text beyond ASCII so that the mapping is the host's.
nb::object normalize(nb::handle text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) {
        // Lone surrogates (os.environ keeps undecodable bytes that way) have no
        // UTF-8 form; the host's own methods handle them.
        PyErr_Clear();
        nb::object lowered = nb::borrow(text).attr("strip")().attr("lower")();
        return nb::len(lowered) == 0 ? nb::none() : lowered;
    }
    auto unicode_lower = [](std::string_view s) {
        return str_utf8(nb::str(s.data(), s.size()).attr("lower")());
    };
    auto result = org::normalize_origin(std::string_view(utf8, static_cast<size_t>(size)), unicode_lower);
    if (!result) return nb::none();
    return nb::str(result->data(), result->size());
}

// Read afresh on every call, through os.environ, so a change made by Python
// code (or a test) is seen at once.
nb::object environment_origin() {
    nb::object value = module_attr("os", "environ").attr("get")(org::ORIGIN_ENV);
    if (value.is_none()) return nb::none();
    return normalize(value);
}

nb::object resolve(nb::handle explicit_value) {
    if (!explicit_value.is_none()) return normalize(explicit_value);
    return environment_origin();
}

nb::object resolve_origin(nb::handle explicit_value) { return resolve(explicit_value); }

nb::object apply_source_origin(nb::dict data, nb::handle origin) {

    nb::object source = nb::none();
    if (data.contains("source")) source = data["source"];
    bool source_is_map = false;
    if (!source.is_none()) {
        if (truthy(source)) {
            // A record's source is a map or nothing; anything else would be
            // replaced wholesale and lose what it held, so it is refused.
            if (!PyDict_Check(source.ptr())) {
                raise(PyExc_TypeError, std::string("The record's 'source' must be a map, got ") +
                                           py_type_name(source) + ".");
            }
            source_is_map = true;
        }
    }
    nb::object existing = nb::none();
    if (source_is_map) {
        nb::dict map = nb::borrow<nb::dict>(source);
        if (map.contains("origin")) existing = map["origin"];
    }

    nb::object resolved;
    switch (org::pick_candidate(!origin.is_none(), !existing.is_none())) {
        case org::Candidate::Explicit:
            resolved = normalize(origin);
            break;
        case org::Candidate::Record:
            // The stored value stands in for resolve_origin's argument, with its check.
            resolved = resolve(check_arg(existing, "explicit", Kind::Str, true));
            break;
        case org::Candidate::Environment:
            resolved = environment_origin();
            break;
    }
    if (resolved.is_none()) return data;

    // A new map, so a caller that still holds the old source does not see it change.
    nb::dict working = source_is_map ? checked<nb::dict>(PyDict_Copy(source.ptr())) : nb::dict();
    working["origin"] = resolved;
    data["source"] = working;
    return data;
}

}  // namespace

void bind_origin(nb::module_& m) {
    nb::list known;
    for (auto token : org::KNOWN_ORIGINS) known.append(nb::str(token.data(), token.size()));
    m.attr("KNOWN_ORIGINS") = nb::tuple(known);

    def(m, {.name = "resolve_origin", .params = {opt("explicit", Kind::Str)}, .returns = "str | None"},
        &resolve_origin,
          "The origin that a value gives, else the process default.\n\n"
          "Args: explicit: text or None (default). When it is None, TOLVANE_ORIGIN is read.\n"
          "Returns: the value trimmed and lower-cased, or None when it is blank or absent;\n"
          "an explicit blank text gives None without reading the environment.\n"
          "Raises: TypeError when explicit is neither text nor None.");
    def(m,
        {.name = "apply_source_origin",
         .params = {req("data", Kind::Dict), opt("origin", Kind::Str)},
         .returns = "dict"},
        &apply_source_origin,
          "Stamps a record's source.origin with the origin that wins.\n\n"
          "Args: data: the record (a dict); origin: text or None (default).\n"
          "The explicit origin wins, then the record's own source.origin, then TOLVANE_ORIGIN;\n"
          "the winner is trimmed and lower-cased. When it gives an origin, the record's source\n"
          "becomes a new dict (a copy of the old one) holding it; otherwise nothing changes.\n"
          "Returns: data itself.\n"
          "Raises: TypeError when data is not a dict, origin is neither text nor None, the\n"
          "stored origin that decides is not text, or source is a non-empty non-map.");
}

}  // namespace tolvane::origin::bind
