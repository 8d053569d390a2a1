// The scope test of the storage backends (match_tenant of
// tolvane.memory.backends.base), decided natively while the function in use is
// still the package's own, for the records it can judge without host code.
//
// A caller who replaces the function gets theirs, called for every record, as
// before. The package's own function compares the record's tenant_id, user_id
// and source's session_id with the scope; for a plain dict holding text, None
// or nothing under those keys (and a plain dict or nothing under `source`)
// that comparison runs no host code, so it is made here; any other record is
// handed to the function itself.
#pragma once
#include <nanobind/nanobind.h>

#include "common/export.hpp"
#include "common/record_registry.hpp"

TOLVANE_HOST_API_BEGIN
namespace tolvane::py {
namespace nb = nanobind;

// Notes the package's own match_tenant; called once when a module that scopes
// records loads (before any caller could replace the function).
void init_scope_test();

class ScopeTest {
public:
    // `match`: the function the caller's module would call now.
    ScopeTest(nb::handle match, nb::handle user_id, nb::handle session_id, nb::handle tenant_id);
    // What match(record, user_id, session_id, tenant_id) returns, as truth.
    bool operator()(nb::handle record) const;
    // Whether records are decided here (the function is the package's own and
    // the scope is plain text or None).
    bool native() const { return native_; }
    // 1 match, 0 no match, -1 undecided (left to the function); only while
    // native(). Runs no host code.
    int decide(PyObject* record) const;
    // The same for a record map's fields as the record registry read them.
    int decide(const RecordFields& record) const;

private:
    nb::object match_, user_, session_, tenant_;
    bool native_ = false;
};

}  // namespace tolvane::py
TOLVANE_HOST_API_END
