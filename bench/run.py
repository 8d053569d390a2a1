"""Runs every benchmark under bench/ and prints our time, the baseline's and the ratio.

    .venv/bin/python bench/run.py [name-filter]

Each bench_*.py module defines `cases()`, yielding (name, ours, baseline) where
`ours` and `baseline` are zero-argument callables doing the same work; or
`run()`, returning rows of (name, our_seconds, baseline_seconds, note) for
benchmarks that need their own set-up and timing.
"""
import os

# numpy baselines run on one BLAS thread, as ours run on one core.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import importlib.util  # noqa: E402
import pathlib  # noqa: E402
import sys
import time


def best_of(fn, repeat=5, min_time=0.2):
    """Best time per call: calls are batched until one batch lasts min_time."""
    n = 1
    while True:
        t = time.perf_counter()
        for _ in range(n):
            fn()
        dt = time.perf_counter() - t
        if dt >= min_time or n >= 1 << 20:
            break
        n *= 2
    best = dt / n
    for _ in range(repeat - 1):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t) / n)
    return best


def fmt(sec):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if sec >= scale:
            return f"{sec / scale:8.2f} {unit}"
    return f"{sec / 1e-9:8.2f} ns"


def main(argv):
    pattern = argv[1] if len(argv) > 1 else ""
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    print(f"{'benchmark':58} {'ours':>11} {'baseline':>11} {'baseline/ours':>14}")
    for path in sorted(here.glob("bench_*.py")):
        if pattern and pattern not in path.stem:
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        rows = []
        if hasattr(mod, "run"):
            rows = list(mod.run())
        else:
            for name, ours, base in mod.cases():
                rows.append((name, best_of(ours), best_of(base), ""))
        for name, ours, base, note in rows:
            ratio = base / ours if ours else float("inf")
            print(f"{path.stem[6:] + ': ' + name:58} {fmt(ours)} {fmt(base)} {ratio:13.2f}x {note}", flush=True)


if __name__ == "__main__":
    main(sys.argv)
