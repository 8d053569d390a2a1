// What the recall index keeps of one record, read from the record's map: the
// store's save and the stop hook's one-record write describe records alike.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "tolvane/recall_index/recall_index.hpp"
#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {
namespace nb = nanobind;

// UTF-8 of an exact str; false for text the codec refuses (lone surrogates).
bool utf8_of(PyObject* s, std::string& out);

// One record as the index describes it; false for a record whose features a
// reload of the file might not give back exactly (the index is then left
// out). `normalize` is the text utilities' normalize_items.
bool record_features(PyObject* rec, nb::handle normalize, recall_index::RecordFeatures& f);

// Whether `bytes` are what the store's save writes for the record as an item
// of its list: a file written otherwise (by hand, by another tool) is written
// anew by a save, never copied.
bool written_as_saved(PyObject* rec, std::string_view bytes);

}  // namespace tolvane::py
TOLVANE_HOST_API_END
