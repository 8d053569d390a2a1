"""Read at start-up by every Python process of the sanitized test run (the
sanitized stage is on its path, and the processes the tests start inherit it).

With AddressSanitizer loaded first, UBSan's own call that opens its report
file (named by log_path in UBSAN_OPTIONS) reaches AddressSanitizer's copy of
the function instead, so UBSan would go on writing to standard error, which a
test holds and a report's abort throws away. UBSan's own copy is called here.
"""
import ctypes
import os


def _ubsan_reports_to_files():
    options = dict(o.split("=", 1) for o in os.environ.get("UBSAN_OPTIONS", "").split(":") if "=" in o)
    path = options.get("log_path")
    if path and "libasan" in os.environ.get("LD_PRELOAD", ""):
        ctypes.CDLL("libubsan.so.1").__sanitizer_set_report_path(path.encode())


_ubsan_reports_to_files()
