/*
 * Decides whether a record lies in a user, session and tenant scope natively, provided the scope
 * function is still the package's own match_tenant with its original code and every scope value is
 * text or None. init_scope_test must run first: it notes that function, its code and the interned
 * keys. Until it finds a plain function, no ScopeTest goes native. decide reads tenant_id, user_id
 * and source's session_id from an exact dict in the function's order, returning -1 wherever host
 * code could run, and operator() then calls the function itself.
 */
#include "scope.hpp"

#include "runtime.hpp"

namespace tolvane::py {

namespace {
// Held for the life of the process (never released after the interpreter).
PyObject* g_own = nullptr;       // the function as the package defined it
// Compared at each construction, so a function whose code was reassigned is no longer decided
// here.
PyObject* g_own_code = nullptr;  // and its code, which a patch could swap
PyObject* g_tenant_key = nullptr;
PyObject* g_user_key = nullptr;
PyObject* g_source_key = nullptr;
PyObject* g_session_key = nullptr;

bool plain_text_or_none(PyObject* v) { return v == Py_None || PyUnicode_CheckExact(v); }

// -1 when `v` is something whose comparison could run host code.
int value_differs(PyObject* v, PyObject* wanted) {
    if (!v || v == Py_None) return 1;  // absent or None never equals given text
    // A str subclass may define its own comparison, so only exact str values are compared here.
    if (!PyUnicode_CheckExact(v)) return -1;
    if (v == wanted) return 0;
    return PyUnicode_Compare(v, wanted) != 0 ? 1 : 0;
}

}  // namespace

void init_scope_test() {
    if (g_own) return;
    nb::object f = module_attr("tolvane.memory.backends.base", "match_tenant");
    // Anything but a plain function leaves g_own null, so every ScopeTest calls the function.
    if (!PyFunction_Check(f.ptr())) return;
    g_own_code = nb::borrow(PyFunction_GET_CODE(f.ptr())).release().ptr();
    g_own = f.release().ptr();
    g_tenant_key = interned("tenant_id");
    g_user_key = interned("user_id");
    g_source_key = interned("source");
    g_session_key = interned("session_id");
}

ScopeTest::ScopeTest(nb::handle match, nb::handle user_id, nb::handle session_id, nb::handle tenant_id)
    : match_(nb::borrow(match)), user_(nb::borrow(user_id)), session_(nb::borrow(session_id)),
      tenant_(nb::borrow(tenant_id)) {
    native_ = g_own && match.ptr() == g_own && PyFunction_GET_CODE(g_own) == g_own_code &&
              plain_text_or_none(user_id.ptr()) && plain_text_or_none(session_id.ptr()) &&
              plain_text_or_none(tenant_id.ptr());
}

int ScopeTest::decide(PyObject* rec) const {
    if (!PyDict_CheckExact(rec)) return -1;
    RecordFields f;
    f.tenant = dict_item(rec, g_tenant_key);
    f.user = dict_item(rec, g_user_key);
    f.source = dict_item(rec, g_source_key);
    if (f.source && PyDict_CheckExact(f.source)) f.session = dict_item(f.source, g_session_key);
    return decide(f);
}

int ScopeTest::decide(const RecordFields& f) const {
    // The function's order: tenant, user, session.
    if (!tenant_.is_none()) {
        const int d = value_differs(f.tenant, tenant_.ptr());
        // Tenant "a" against scope "b" gives 1, so this returns 0 without looking at the user.
        if (d != 0) return d < 0 ? -1 : 0;
    }
    if (!user_.is_none()) {
        const int d = value_differs(f.user, user_.ptr());
        if (d != 0) return d < 0 ? -1 : 0;
    }
    if (!session_.is_none()) {
        // A source that is not a dict leaves f.session unread, so the function must judge it.
        if (f.source && f.source != Py_None && !PyDict_CheckExact(f.source)) return -1;
        const int d = value_differs(f.session, session_.ptr());
        if (d != 0) return d < 0 ? -1 : 0;
    }
    return 1;
}

bool ScopeTest::operator()(nb::handle record) const {
    if (native_) {
        const int d = decide(record.ptr());
        // An undecided -1 falls through to calling the function.
        if (d >= 0) return d == 1;
    }
    return truthy(match_(record, user_, session_, tenant_));
}

}  // namespace tolvane::py
