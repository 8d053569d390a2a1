// The one builder of a graph node's features from what the host holds: the
// graph's own nodes, the stale graph's nodes that a search makes without node
// objects, and the recall index's description of a record all read a
// record's concepts and vector here, so that each gives the others' values
// bit for bit.
//
//     nb::object items = node_concepts(normalize, dict_item(rec, tags_key));
//     concept_ids(interned, items.ptr(), f.concepts[graph::kTags]);
//     vector_features(dict_item(rec, embedding_key), f);
#pragma once
#include <nanobind/nanobind.h>

#include <vector>

#include "common/export.hpp"
#include "tolvane/graph/features.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {
namespace nb = nanobind;

// The items of one concept field of a record as a node holds them: the text
// utilities' normalize_items (`normalize`) of the value, a missing value
// (null) taken as an empty list.
nb::object node_concepts(nb::handle normalize, PyObject* value);

// The id of `item` in `interned` (item -> id, by the host's equality): the one
// it has, else the next one (the number of ids so far), recorded.
graph::ConceptId intern_concept(PyObject* interned, nb::handle item);

// The sorted, distinct ids in `interned` of the items of a concept container
// (None: no items). An item's __hash__ and __eq__ are host code: the
// container is walked by its own iterator, each item held while it is read.
// With `odd`, set when an item is not an exact str (a lookup in `interned`
// may then run host code).
void concept_ids(PyObject* interned, PyObject* items, std::vector<graph::ConceptId>& ids, bool* odd = nullptr);

// The distinct ids of a node's three concept sets, ascending.
void concept_union(const graph::NodeFeatures& f, std::vector<graph::ConceptId>& out);

// The vector fields of `f` from a node's embedding value: a list of numbers
// (the package's one copy of them, vector_mirror.hpp; with `anew`, read anew
// from the list, as checking mode compares), a list holding something that is
// not a number (VectorKind::Bad), anything else (no vector). A missing value
// (null) is the empty list a node is given in its place.
void vector_features(PyObject* emb, graph::NodeFeatures& f, bool anew = false);

}  // namespace tolvane::py
TOLVANE_HOST_API_END
