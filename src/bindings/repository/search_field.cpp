// Tag and entity search: exact-token overlap of the query's words with one
// list field of each record.
#include "search.hpp"

#include "tolvane/repository/search_methods.hpp"

namespace tolvane::repository::bind {
namespace py = tolvane::py;

namespace {

// Splits an item on runs of hyphens, underscores and white space and calls
// `fn` with each non-empty normalised piece, after the item itself.
template <class Fn>
void each_item_token(nb::handle item, nb::handle normalize_term, Fn&& fn) {
    // A non-text item goes to the argument check (a TypeError per the docstring) before `fn` sees
    // anything. The item itself then reaches `fn` as it is, not normalised; only the split pieces
    // pass through `normalize_term`.
    if (!PyUnicode_CheckExact(item.ptr())) py::check_arg(item, "item", Kind::Str, false);
    fn(item);
    // The separator pattern is the module's `_FIELD_TOKEN_SPLIT`. Empty pieces are skipped before
    // normalising, and pieces that normalise to something falsy are dropped.
    nb::object pieces = mod_attr("_FIELD_TOKEN_SPLIT").attr("split")(item);
    for (nb::handle piece : pieces) {
        if (!truthy(piece)) continue;
        nb::object t = nb::borrow(normalize_term)(piece);
        if (truthy(t)) fn(t);
    }
}

// Because the tokens go into one set, duplicates collapse. The item and a piece that normalises to
// the same text give a single token.
nb::object field_item_tokens(nb::handle item) {
    nb::set tokens;
    each_item_token(item, mod_attr("normalize_term"), [&](nb::handle t) { tokens.add(t); });
    return tokens;
}

// One search's view of the text utilities. normalize_term is a pure function
// of its text, so each distinct item text is normalised and split once per
// search instead of once per record that carries it.
class TokenTable {
public:
    // `normalize_term` is looked up once per table, so every normalisation in one search uses the
    // same function object.
    TokenTable() : normalize_term_(mod_attr("normalize_term")) {}

    // Only exact `str` items are memoised; anything else is passed to `normalize_term` on every
    // call.
    nb::object normalize(nb::handle item) {
        if (!PyUnicode_CheckExact(item.ptr())) return normalize_term_(item);
        if (nb::object hit = py::dict_get(normalized_, item); hit.is_valid()) return hit;
        nb::object n = normalize_term_(item);
        normalized_[item] = n;
        return n;
    }

    // Interns a query term; returns its id.
    uint32_t add_term(nb::handle term) {
        // Ids are dense and follow first-seen order. A repeated query term gets its existing id,
        // so the query "cat cat" yields terms [0, 0].
        if (nb::object hit = py::dict_get(term_ids_, term); hit.is_valid()) {
            return static_cast<uint32_t>(PyLong_AsUnsignedLong(hit.ptr()));
        }
        // The new id is the dict's size before the insert, so the ids run 0, 1, 2 and so on.
        const uint32_t id = static_cast<uint32_t>(nb::len(term_ids_));
        term_ids_[term] = nb::int_(id);
        return id;
    }

    // Appends the ids of the query terms among a normalised item's tokens.
    void append_tokens(nb::handle item, std::vector<uint32_t>& out) {
        // A cached text item appends its stored id list without splitting or normalising again.
        if (PyUnicode_CheckExact(item.ptr())) {
            if (nb::object hit = py::dict_get(token_slots_, item); hit.is_valid()) {
                const auto& ids = token_lists_[PyLong_AsSize_t(hit.ptr())];
                out.insert(out.end(), ids.begin(), ids.end());
                return;
            }
        }
        // Only tokens that are interned query terms keep an id. The raw item and an equal
        // normalised piece each push it, so one id can appear twice for a single item.
        std::vector<uint32_t> ids;
        each_item_token(item, normalize_term_, [&](nb::handle t) {
            nb::object hit = py::dict_get(term_ids_, t);
            if (hit.is_valid()) ids.push_back(static_cast<uint32_t>(PyLong_AsUnsignedLong(hit.ptr())));
        });
        out.insert(out.end(), ids.begin(), ids.end());
        // The slot is the index the list is about to take, so `token_slots_` and `token_lists_`
        // stay aligned.
        token_slots_[item] = nb::int_(token_lists_.size());
        token_lists_.push_back(std::move(ids));
    }

    // Query words are normalised with this same function, so query terms and item tokens compare
    // like with like.
    nb::handle normalize_term() const { return normalize_term_; }

private:
    nb::object normalize_term_;
    nb::dict normalized_;   // item text -> normalize_term(item)
    nb::dict term_ids_;     // query term -> id
    nb::dict token_slots_;  // normalised item text -> index into token_lists_
    std::vector<std::vector<uint32_t>> token_lists_;
};

// record.get(field, [])
nb::object field_items(nb::handle record, nb::handle field) { return py::get_or(record, field.ptr(), nb::list()); }

// The query is lowercased and split on white space, and each word is normalised and interned. With
// no non-empty term, the function returns an empty list before any record is read.
nb::object field_search(nb::handle self_obj, nb::object query, nb::object threshold, nb::object limit, nb::object field,
                        nb::object method_name, nb::object allowed_ids, nb::object memories) {
    Repository& self = self_of(self_obj);
    TokenTable table;

    std::vector<uint32_t> terms;
    nb::object words = query.attr("lower")().attr("split")();
    for (nb::handle w : words) {
        nb::object t = table.normalize_term()(w);
        if (truthy(t)) terms.push_back(table.add_term(t));
    }
    if (terms.empty()) return nb::list();

    // `tokens` is one flat array; record i's matching ids are `tokens[offsets[i] ..
    // offsets[i+1])`. For example, records with 2 and 0 matching tokens give offsets [0, 2, 2].
    nb::list records = search_records(self, memories, allowed_ids);
    std::vector<uint32_t> tokens;
    std::vector<size_t> offsets{0};
    std::vector<nb::object> normalized;
    for (nb::handle r : records) {
        // Every item is normalised before any is split, as one list
        // comprehension followed by a loop would do.
        normalized.clear();
        // A record without the field reads as an empty list.
        nb::object items = field_items(r, field);
        for (nb::handle item : items) normalized.push_back(table.normalize(item));
        for (const nb::object& n : normalized) {
            // A falsy normalised item, such as empty text, adds no tokens, but the record still
            // gets its (possibly empty) slice.
            if (truthy(n)) table.append_tokens(n, tokens);
        }
        offsets.push_back(tokens.size());
    }

    // The threshold is read directly as a native double, which relies on the binding's float
    // check. `field_hits` returns indexes into `records`, best first.
    auto ranked = field_hits(terms, tokens, offsets, PyFloat_AS_DOUBLE(threshold.ptr()), py::as_limit(limit));
    nb::list hits;
    for (const Ranked& h : ranked) {
        nb::dict hit;
        // The index is valid because `offsets` holds exactly one slice per record of this same
        // list.
        hit["memoria"] = nb::handle(PyList_GET_ITEM(records.ptr(), h.index));
        hit["similaridade"] = nb::float_(h.score);
        hit["method"] = method_name;
        hits.append(hit);
    }
    return hits;
}

// The template parameter is a char array, so each field gets its own function. The field name
// serves as both the record key and the hits' method, so tag hits carry method "tags".
template <const char* Field>
nb::object named_field_search(nb::handle self_obj, nb::object query, nb::object threshold, nb::object limit,
                              nb::object allowed_ids, nb::object memories) {
    nb::str field(Field);
    return field_search_hop(self_obj, 7,
                            {{"query", query},
                             {"threshold", threshold},
                             {"limit", limit},
                             {"field", field},
                             {"method_name", field},
                             {"allowed_ids", allowed_ids},
                             {"memories", memories}});
}

// These are the parameters of `_field_search` without `field` and `method_name`, which the named
// searches supply themselves.
Decl named_field_decl(const char* name) {
    return {.name = name,
            .params = {py::req("query", Kind::Str), py::req("threshold", Kind::Float), py::req("limit", Kind::Int),
                       py::opt("allowed_ids", Kind::Set).typed("set[str] | None"),
                       py::opt("memories", Kind::List).typed("list[dict[str, typing.Any]] | None")},
            .returns = "list[dict[str, typing.Any]]"};
}

// Named arrays with static storage, so they can serve as template arguments.
constexpr char kTags[] = "tags";
constexpr char kEntities[] = "entities";

}  // namespace

// Each method is bound to the hop that the driver's `method_hits` calls for its method name.
void bind_search_field(nb::module_& m, nb::class_<Repository>& cls) {
    def(
        m, {.name = "_field_item_tokens", .params = {py::req("item", Kind::Str)}, .returns = "set[str]"},
        +[](nb::object item) { return field_item_tokens(item); },
        "The tokens a query word may equal to match an item.\n\n"
        "Args: item (text).\n"
        "Returns: a set of the item itself and the normalised pieces between its hyphens, underscores and "
        "white space.\n"
        "Raises: TypeError when item is not text.");
    field_search_hop.bind(
        cls,
        def(cls,
            {.name = "_field_search",
             .params = {py::req("query", Kind::Str), py::req("threshold", Kind::Float), py::req("limit", Kind::Int),
                        py::req("field", Kind::Str), py::req("method_name", Kind::Str),
                        py::opt("allowed_ids", Kind::Set).typed("set[str] | None"),
                        py::opt("memories", Kind::List).typed("list[dict[str, typing.Any]] | None")},
             .returns = "list[dict[str, typing.Any]]"},
            &field_search,
            "Scores records by the share of query words found among the tokens of one list field.\n\n"
            "Args: query, threshold, limit, field (the record key), method_name (the hits' method), "
            "allowed_ids (a set or None), memories (the records to search, or None for the stored records "
            "whose id is allowed).\n"
            "Returns: hits (memoria, similaridade, method), best first, ties in record order.\n"
            "Raises: TypeError for wrongly typed arguments or a field that holds no list."),
        &field_search);
    tag_search_hop.bind(cls,
                        def(cls, named_field_decl("_tag_search"), &named_field_search<kTags>,
                            "The field search over tags, with method \"tags\".\n\n"
                            "Args: query, threshold, limit, allowed_ids, memories.\nReturns: the field search's hits."),
                        &named_field_search<kTags>);
    entity_search_hop.bind(
        cls,
        def(cls, named_field_decl("_entity_search"), &named_field_search<kEntities>,
            "The field search over entities, with method \"entities\".\n\n"
            "Args: query, threshold, limit, allowed_ids, memories.\nReturns: the field search's hits."),
        &named_field_search<kEntities>);
}

}  // namespace tolvane::repository::bind
