// tolvane.core.tolvane: the Tolvane facade. It owns a configuration, one
// repository and one knowledge agent, all Python objects; every operation
// checks its arguments, fills what the caller left open from the configuration
// (read at the moment of use) and hands on to the repository or the agent.
//
// Files of this module:
//   facade.hpp      this file: the facade's state and what the files share
//   module.cpp      the module definition
//   facade.cpp      the class, its components, construction and its attributes
//   operations.cpp  search, chat, saving, lifecycle, statistics, top memories,
//                   and the steps the coroutine forms share with them
//   coroutines.cpp  the four coroutine methods (their bodies: tolvane/core/_coroutines.py)
#pragma once
#include <nanobind/nanobind.h>

#include <array>
#include <vector>

#include "common/runtime.hpp"

namespace tolvane::facade::bind {
namespace nb = nanobind;
using tolvane::py::Kind;
using tolvane::py::Param;

inline constexpr const char* kModule = "tolvane.core.tolvane";

struct Facade {
    nb::object config;      // public, writable
    nb::object repository;  // _repository
    nb::object agent;       // _agent

    auto gc_refs() { return std::array{&config, &repository, &agent}; }
};

void bind_facade(nb::module_& m);

// The module's attribute `name`, read at each use so that tests and hosts can
// replace the components it names.
nb::object mod_attr(const char* name);
tolvane::py::Logger& logger();
inline Facade& facade_of(nb::handle self) { return nb::cast<Facade&>(self); }
using tolvane::py::snapshot;
using tolvane::py::truthy;

// ---- steps shared by the plain operations and their coroutine forms
// The configured tenant when `tenant_id` is None ("Expected str, got ..."
// for a configured value that is neither text nor None).
nb::object fill_tenant(Facade& f, nb::handle tenant_id);
// `method` when it tests true, else the configured default, checked as text.
nb::object fill_method(Facade& f, nb::handle method);
// The formatted context of a search's hits, or None when there are none.
nb::object context_of(Facade& f, nb::handle hits);
// The content of the last user message, or None when there is none.
nb::object history_query(nb::handle messages);
// Copies of the messages, the last user copy ending with the context.
nb::object with_context(nb::handle messages, nb::handle context);
// The precomputed road's record.
nb::object precomputed_record(Facade& f, nb::handle messages, nb::handle summary, nb::handle user_id,
                              nb::handle session_id, nb::handle tenant_id, nb::handle tags, nb::handle entities,
                              nb::handle key_points);
// False (with the debug-gated warning) when the agent gave no record; else
// stamps the origin and gives true.
bool stamp_record(Facade& f, nb::handle record, nb::handle origin);

// The parameters of search, chat or chat_with_history, and save_conversation,
// shared with their coroutine forms.
std::vector<Param> search_params();
std::vector<Param> chat_params(bool history);
std::vector<Param> save_conversation_params();

// The search operation itself (what Tolvane.search runs).
nb::object search(nb::handle self, nb::str query, nb::handle method, nb::handle limit, nb::handle user_id,
                  nb::handle session_id, nb::handle tenant_id, nb::handle as_of);

void bind_operations(nb::class_<Facade>& cls);
void bind_coroutines(nb::module_& m, nb::class_<Facade>& cls);

}  // namespace tolvane::facade::bind
