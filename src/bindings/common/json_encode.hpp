// Walks host objects into a json::Document, exactly as the host's
// json.dumps(obj, indent=2, ensure_ascii=False) would lay them out: floats as
// repr() with NaN and Infinity, ints of any size, subclasses of the built-in
// types and the non-text keys the host coerces.
#pragma once
#include <nanobind/nanobind.h>

#include <cstddef>
#include <limits>
#include <vector>

#include "tolvane/common/json_writer.hpp"
#include "common/export.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {
namespace nb = nanobind;

class JsonEncoder {
public:
    // `max_depth` bounds the containers open at once; past it the encoder
    // raises RecursionError as for the host's recursion limit. A caller that
    // would rather hand deep values to the host's json sets it low and catches.
    explicit JsonEncoder(json::Document& doc, size_t max_depth = std::numeric_limits<size_t>::max())
        : doc_(doc), max_depth_(max_depth) {}

    // One value whose first character goes where the text ends now and whose
    // brackets, when it has any, sit at indent `level`. Raises what the host's
    // encoder raises: TypeError for a value or key it cannot write, ValueError
    // for a container that holds itself, RecursionError for deep nesting.
    void value(PyObject* o, int level);
    // `"key": ` for one map key, coerced as the host coerces non-text keys.
    void key(PyObject* k);

    // Containers being written, for the check on self-reference; a caller that
    // writes a container's frame itself pushes and pops it around the contents.
    void enter(PyObject* container);
    void leave() { markers_.pop_back(); }

    // One member of a map whose braces sit at `level`: the separator, a new
    // line, the key and the value.
    void member(PyObject* k, PyObject* v, int level, bool first);

private:
    void list(PyObject* o, int level);
    void dict(PyObject* o, int level);

    json::Document& doc_;
    size_t max_depth_;
    std::vector<PyObject*> markers_;
};

}  // namespace tolvane::py
TOLVANE_HOST_API_END
