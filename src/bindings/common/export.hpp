// The host library is one shared library that every module loads (see the
// top CMakeLists.txt). Its headers wrap their declarations in these marks:
// built as the library, what they declare is exported even where a signature
// names nanobind's types (whose namespace is hidden, which would otherwise
// hide the function too); seen from a module they change nothing.
#pragma once

#if defined(TOLVANE_HOST_BUILD)
#define TOLVANE_HOST_API_BEGIN _Pragma("GCC visibility push(default)")
#define TOLVANE_HOST_API_END _Pragma("GCC visibility pop")
#else
#define TOLVANE_HOST_API_BEGIN
#define TOLVANE_HOST_API_END
#endif
