// The error classes of the module (Error, DatabaseError and its kinds by SQLSTATE
// class) and the translator that raises them for the core's DatabaseError.
#include "pg_store/pg_store.hpp"

namespace tolvane::pg_store::bind {
using namespace tolvane::py;
using tolvane::py::Param;

namespace {

// A connection failure counts as operational whatever its code. Otherwise the first two characters
// of SQLSTATE give its class: "23505" gives "23", an IntegrityError; "42P01" gives "42", a
// ProgrammingError; an empty code gives "" and falls through to DatabaseError.
PyObject* error_class_for(const pg::DatabaseError& e) {
    if (e.connection) return errors.operational;
    std::string cls = e.sqlstate.substr(0, 2);
    if (cls == "08" || cls == "40" || cls == "53" || cls == "55" || cls == "57" || cls == "58") return errors.operational;
    if (cls == "22") return errors.data;
    if (cls == "23") return errors.integrity;
    if (cls == "42") return errors.programming;
    if (cls == "0A") return errors.not_supported;
    if (cls == "XX") return errors.internal;
    return errors.database;
}

void set_database_error(const pg::DatabaseError& e) {
    PyObject* cls = error_class_for(e);
    std::string msg = e.what();
    // Decoded with "replace", so invalid UTF-8 in a server message cannot make decoding fail.
    PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
    // If decoding or constructing the exception fails, the Python error raised by that failure is
    // left set instead.
    if (!text) return;
    PyObject* exc = PyObject_CallOneArg(cls, text);
    Py_DECREF(text);
    if (!exc) return;
    PyObject* state = e.sqlstate.empty() ? Py_NewRef(Py_None) : PyUnicode_FromString(e.sqlstate.c_str());
    if (state) {
        // Set on the instance, this shadows the class's sqlstate of None; an empty code gives
        // None.
        PyObject_SetAttrString(exc, "sqlstate", state);
        Py_DECREF(state);
    }
    PyErr_SetObject(cls, exc);
    Py_DECREF(exc);
}

// Each class is named kModule plus "." plus its name and carries sqlstate None at class level, so
// the attribute can be read on any instance.
PyObject* new_error_class(nb::module_& m, const char* name, PyObject* base, const char* doc) {
    std::string full = std::string(kModule) + "." + name;
    PyObject* cls = checked_ptr(PyErr_NewExceptionWithDoc(full.c_str(), doc, base, nullptr));
    check(PyObject_SetAttrString(cls, "sqlstate", Py_None));
    m.attr(name) = nb::borrow(cls);
    return cls;  // one reference kept for the life of the process
}

}  // namespace

// Filled by bind_errors, which also registers the translator that reads it.
ErrorClasses errors;

void bind_errors(nb::module_& m) {
    errors.error = new_error_class(m, "Error", PyExc_Exception, "Base class of the errors of this module.");
    errors.database = new_error_class(m, "DatabaseError", errors.error,
                                      "An error reported by PostgreSQL or by its client library; `sqlstate` holds "
                                      "the server's code when the server sent one.");
    errors.operational = new_error_class(m, "OperationalError", errors.database,
                                         "The connection could not be opened or was lost, or the server refused "
                                         "the work for reasons outside the statement.");
    errors.data = new_error_class(m, "DataError", errors.database,
                                  "The server refused a value: a vector of another width, JSON it cannot hold.");
    errors.integrity = new_error_class(m, "IntegrityError", errors.database, "A constraint of the table failed.");
    errors.programming = new_error_class(m, "ProgrammingError", errors.database,
                                         "The statement does not fit the schema: a missing table or column.");
    errors.not_supported = new_error_class(m, "NotSupportedError", errors.database,
                                           "The server lacks a feature that the statement needs.");
    errors.internal = new_error_class(m, "InternalError", errors.database, "The server reported an internal error.");
    // Handles only pg::DatabaseError; any other exception escapes this translator and is left to
    // the others.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const pg::DatabaseError& e) {
            set_database_error(e);
        }
    });

}

}  // namespace tolvane::pg_store::bind
