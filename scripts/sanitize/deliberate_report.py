"""Makes UBSan report (an unreachable point reached) and end the process, as a
fault in a sanitized module would: scripts/test --sanitize checks with it that
such a report fails the run and is shown."""
import ctypes


class SourceLocation(ctypes.Structure):
    _fields_ = [("file", ctypes.c_char_p), ("line", ctypes.c_uint32), ("column", ctypes.c_uint32)]


where = SourceLocation(b"deliberate_report.py", 1, 1)
ctypes.CDLL("libubsan.so.1").__ubsan_handle_builtin_unreachable(ctypes.byref(where))
