// tolvane.assistant_hooks: memory recall on every prompt and one memory per
// session for coding assistants, behind the `tolvane-mcp hook <event>` command.
#include "hooks.hpp"

namespace nb = nanobind;
using namespace tolvane::py;
using namespace tolvane::hooks::bind;

namespace {

// The host's regular expressions for the module's patterns. The hooks match with
// their own engines; these are compiled on first access, once, so a hook that
// never looks at them does not pay for the regex module.
std::string pattern_source(const std::string& name, int* flags) {
    *flags = 0;
    if (name == "_USER_QUERY") {
        *flags = 16;  // re.DOTALL
        return R"(<user_query>\s*(.*?)\s*</user_query>)";
    }
    if (name == "_COMMAND_INVOCATION") return R"(<command-name>\s*(?P<name>[^<]+?)\s*</command-name>)";
    if (name == "_SECRET_PATTERNS") {
        return R"(\b[0-9a-f]{32,}\b)"
               R"(|eyJ[A-Za-z0-9_.-]{30,})"
               R"(|(?:sk_live_|sk_test_)\S+)"
               R"(|sb_secret_[A-Za-z0-9_-]{20,})"
               R"(|(?i:api[_-]?key|token|secret|password)\s*[:=]\s*\S+)"
               // The common credential shapes beyond those five, in the native order.
               R"(|(?i:api[_-]?key|token|secret|password)["']\s*(?::=|=>|[:=])\s*(?:"[^"\n]*"|'[^'\n]*'|\S+))"
               R"(|\b(?i:bearer)\s+[A-Za-z0-9._~+/-]{16,}=*)"
               R"(|\bsk-(?=[A-Za-z_-]*[0-9])[A-Za-z0-9_-]{20,})"
               R"(|\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"
               R"(|-----BEGIN[A-Z0-9 ]*PRIVATE KEY[A-Z0-9 ]*-----)"
               R"((?:[\s\S]*?-----END[A-Z0-9 ]*PRIVATE KEY[A-Z0-9 ]*-----|[\s\S]*))"
               R"(|(?<=://)[^\s:/@]*:[^\s/@]+(?=@))"
               R"(|(?i:private[_-]?key|secret[_-]?access[_-]?key|secret[_-]?key|account[_-]?key|passwd))"
               R"(["']?\s*(?::=|=>|[:=])\s*(?:"[^"\n]*"|'[^'\n]*'|\S+))"
               R"(|(?i:authorization)["']?\s*[:=]\s*["']?(?i:basic)\s+[A-Za-z0-9+/]{8,}=*)"
               R"(|"auth"\s*:\s*"[A-Za-z0-9+/]{8,}=*")"
               R"(|(?<=hooks\.slack\.com/services/)[A-Za-z0-9/]{20,})" +
               tolvane::hooks::secret_rules_pattern();
    }
    return {};
}

nb::object module_getattr(nb::str name) {
    int flags = 0;
    const std::string source = pattern_source(str_utf8(name), &flags);
    if (source.empty()) {
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", kModule, name.ptr());
        throw nb::python_error();
    }
    nb::object pattern = module_attr("re", "compile")(source.c_str(), flags);
    set_module_attr(kModule, str_utf8(name).c_str(), pattern);
    return pattern;
}

}  // namespace

NB_MODULE(assistant_hooks, m) {
    init_host();
    // The one name bound at load; without it the module does not load.
    m.attr("resolve_origin") = import("tolvane.memory.origin").attr("resolve_origin");
    bind_payload(m);
    bind_recall(m);
    bind_stop(m);
    bind_command(m);
    m.def("__getattr__", &module_getattr, "The module's compiled patterns, made on first access.");
}
