"""Memory files like the ones the assistant hooks leave behind, for the read-path
benchmarks: one session memory per record (summary, tags, one project entity, the
task as key point, source, tenant, creation and update times), spread over ten
project tenants, with summary vectors of the chosen width.

    .venv/bin/python bench/hook_fixture.py OUT.json COUNT [DIM] [SEED]

Words follow a Zipf law over a coding vocabulary, so common words ("test",
"config") join many sessions, as real session tags do. Vectors sit around one
topic direction per project and a few shared themes, so similar sessions of a
project reach the graph's similarity threshold and most pairs do not. Floats are
written with the nine significant digits an embedding service sends.
"""
import datetime
import json
import math
import pathlib
import random
import sys

PROJECTS = ["api", "web-console", "billing", "infra", "mobile-app", "data-pipeline", "auth-service",
            "search", "notifications", "docs-site"]

_STEMS = """
add fix test config deploy build cache query index schema migration endpoint handler router
request response token session login logout user account payment invoice refund webhook queue
worker retry timeout error exception stack trace log metric alert dashboard chart table column
row field form input button modal page layout style theme color font icon image upload download
file folder path stream buffer socket connection pool thread lock mutex async await promise future
callback event listener emitter signal channel message broker topic partition offset consumer
producer kafka redis postgres sqlite mysql mongo elastic vector embedding model prompt completion
chat agent tool plugin hook script command flag option argument parser lexer compiler linker
bundle webpack vite babel typescript python rust golang java kotlin swift docker kubernetes helm
terraform ansible nginx proxy gateway balancer certificate tls ssl dns domain cookie header cors
csrf jwt oauth scope role permission policy audit backup restore snapshot replica shard cluster
node pod container image registry pipeline workflow action job step stage release version tag
branch merge rebase commit diff patch review comment issue ticket sprint backlog estimate refactor
cleanup rename extract inline module package dependency upgrade downgrade pin lockfile vendor
benchmark profile latency throughput memory leak allocation garbage collector heap pointer
struct class interface trait generic template macro closure lambda iterator generator decorator
fixture mock stub spy assertion coverage snapshot flaky ci lint format prettier eslint mypy ruff
pytest jest vitest cypress playwright selenium browser mobile android ios tablet responsive
accessibility translation locale timezone calendar date cron scheduler batch export import csv
json yaml toml xml protobuf grpc graphql rest pagination cursor filter sort search ranking
relevance score threshold weight density graph edge vertex path cycle tree heap map set list
""".split()

_WORDS = [w for i, w in enumerate(_STEMS) if w not in _STEMS[:i]]
# Code names (userToken, cacheWorker) widen the vocabulary to a few thousand
# words, as the identifiers of real projects do.
_pairs = random.Random(5)
VOCABULARY = _WORDS + sorted({f"{_pairs.choice(_WORDS)}{_pairs.choice(_WORDS).capitalize()}" for _ in range(3000)})
_pairs.shuffle(VOCABULARY)
_VERBS = ["Fix", "Add", "Refactor", "Investigate", "Speed up", "Document", "Test", "Remove", "Migrate",
          "Debug", "Rename", "Split", "Merge", "Review", "Profile", "Trace", "Port", "Wire", "Harden",
          "Simplify", "Validate", "Rewrite", "Bump", "Pin", "Drop", "Revert", "Tune", "Clean up", "Move",
          "Explain"]


class _Zipf:
    def __init__(self, n, s=0.3):
        acc, self.cum = 0.0, []
        for k in range(1, n + 1):
            acc += 1.0 / k ** s
            self.cum.append(acc)

    def draw(self, rng):
        x = rng.random() * self.cum[-1]
        lo, hi = 0, len(self.cum) - 1
        while lo < hi:
            mid = (lo + hi) // 2
            if self.cum[mid] < x:
                lo = mid + 1
            else:
                hi = mid
        return lo


def _slug(name):
    out, dash = [], False
    for ch in name.lower():
        if "a" <= ch <= "z" or "0" <= ch <= "9":
            out.append(ch)
            dash = False
        elif not dash:
            out.append("-")
            dash = True
    return "".join(out).strip("-")


def _unit(rng, dim):
    v = [rng.gauss(0.0, 1.0) for _ in range(dim)]
    n = math.sqrt(sum(x * x for x in v))
    return [x / n for x in v]


def records(count, dim=384, seed=17):
    """`count` session memories, oldest first; `dim` 0 leaves out the vectors."""
    from tolvane.utils.text import extract_concepts

    rng = random.Random(seed)
    zipf = _Zipf(len(VOCABULARY))
    topics = {p: _unit(rng, dim) for p in PROJECTS} if dim else {}
    themes = [_unit(rng, dim) for _ in range(24)] if dim else []
    start = datetime.datetime(2025, 1, 6, 9, 0, 0)
    span = datetime.timedelta(days=540).total_seconds()
    out = []
    for i in range(count):
        project = PROJECTS[rng.randrange(len(PROJECTS))] if i >= len(PROJECTS) else PROJECTS[i]
        words = [VOCABULARY[zipf.draw(rng)] for _ in range(rng.randint(4, 9))]
        task = f"{rng.choice(_VERBS)} the {' '.join(words[:3])}, then {' '.join(words[3:])}"
        more = [VOCABULARY[zipf.draw(rng)] for _ in range(rng.randint(3, 8))]
        outcome = f"{' '.join(more).capitalize()}."
        concepts = extract_concepts(f"{task} {outcome}")[:12]
        created = start + datetime.timedelta(seconds=span * i / max(count, 1) + rng.randrange(3600))
        updated = created + datetime.timedelta(seconds=rng.randrange(1, 7200), microseconds=rng.randrange(1000000))
        session = f"{rng.getrandbits(128):032x}"
        rec = {
            "id": f"claude-session-{session[:8]}-{session[8:12]}-{session[12:16]}-{session[16:20]}-{session[20:]}",
            "summary": f"Claude Code session in {project}: {task} | Outcome: {outcome}",
            "tags": sorted(set(concepts)),
            "entities": [project],
            "key_points": [task],
            "source": {"session_id": session, "origin": "claude-code"},
            "updated_at": updated.isoformat(),
            "tenant_id": f"claude-project-{_slug(project)}",
            "created_at": created.isoformat(),
        }
        if dim:
            theme = themes[rng.randrange(len(themes))]
            a, b = rng.uniform(0.5, 0.8), rng.uniform(0.2, 0.5)
            noise = rng.uniform(0.35, 0.7)
            v = [a * t + b * h + noise * rng.gauss(0.0, 1.0) / math.sqrt(dim)
                 for t, h in zip(topics[project], theme)]
            n = math.sqrt(sum(x * x for x in v))
            rec["embedding"] = [float(f"{x / n:.9g}") for x in v]
        out.append(rec)
    return out


def write(path, count, dim=384, seed=17):
    """Writes the memory file as the flat-file store does (indented JSON) and
    returns the records."""
    recs = records(count, dim, seed)
    pathlib.Path(path).write_text(json.dumps(recs, indent=2, ensure_ascii=False), encoding="utf-8")
    return recs


def prompt(dim=384, seed=17):
    """A prompt as a user of the first project types it: the task of that
    project's first stored session, asked again (it shares words with many
    stored tasks, so recall finds memories above the search threshold)."""
    first = records(1, dim, seed)[0]
    return "why " + first["key_points"][0].lower()


if __name__ == "__main__":
    out, n = sys.argv[1], int(sys.argv[2])
    d = int(sys.argv[3]) if len(sys.argv) > 3 else 384
    s = int(sys.argv[4]) if len(sys.argv) > 4 else 17
    write(out, n, d, s)
