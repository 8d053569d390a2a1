// Walks host objects into a json::Document, exactly as the host's
// json.dumps(obj, indent=2, ensure_ascii=False) would lay them out.
#pragma once
#include <nanobind/nanobind.h>

#include <vector>

#include "tolvane/common/json_writer.hpp"

namespace tolvane::py {
namespace nb = nanobind;

class JsonEncoder {
public:
    explicit JsonEncoder(json::Document& doc) : doc_(doc) {}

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
    std::vector<PyObject*> markers_;
};

}  // namespace tolvane::py
