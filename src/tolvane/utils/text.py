"""Text helpers: file-path checks, concept extraction and term normalisation.

The graph search counts query concepts that equal a record's normalised tags,
entities or key points, and the tag search looks normalised query words up among
the normalised pieces of a tag. Both compare by plain equality, so every text
here goes through one word normaliser: the same word gets the same form whether
it comes from a query, a tag, a multi-word entity or a hyphenated compound.

Normalisation: Unicode NFKC, case folding, punctuation cut at the word edges
(a trailing "+" or "#" stays, for names such as c++ and c#), possessive "'s"
dropped, simple English plural folding (gateways -> gateway, policies -> policy,
classes -> class), and stop words dropped when they stand alone or at either end
of a multi-word text.
"""
import functools
import os
import re
import unicodedata

# Read by type checkers only: the hook command imports nothing it does not use.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable

__all__ = [
    "STOP_WORDS",
    "extract_concepts",
    "normalize_items",
    "normalize_term",
    "validate_file_path",
]

STOP_WORDS = frozenset(
    """
    a about above after again against all also am an and any are aren't as at be because been
    before being below between both but by can can't cannot could couldn't did didn't do does
    doesn't doing don't down during each either else etc ever every few for from further get gets
    got had hadn't has hasn't have haven't having he he'd he'll he's her here here's hers herself
    him himself his how how's however i i'd i'll i'm i've if in into is isn't it it's its itself
    just let's like may me might more most much must mustn't my myself neither no nor not now of
    off on once only or other ought our ours ourselves out over own per please same shall shan't
    she she'd she'll she's should shouldn't so some such than that that's the their theirs them
    themselves then there there's these they they'd they'll they're they've this those though
    through thus to too under until up upon us very via was wasn't we we'd we'll we're we've were
    weren't what what's when when's where where's whether which while who who's whom why why's
    will with within without won't would wouldn't yes yet you you'd you'll you're you've your
    yours yourself yourselves
    ao aos as às até com como da das de dela dele do dos e ela elas ele eles em entre essa
    esse esta este eu foi for isso isto já lhe mais mas me mesmo meu minha na nas no nos não
    nós o ou para pela pelas pelo pelos por qual quando que quem se sem ser seu sua são também
    te tem um uma umas uns você vocês à é
    """.split()
)

# Words whose final "s" is not a plural ending, and plurals the suffix rules get wrong.
_NOT_PLURAL = frozenset(
    """
    alias analysis atlas axis basis bias bonus canvas chaos corpus cosmos crisis ethos gas
    jenkins kudos kubernetes lens mathematics news perhaps physics postgres redis series species
    status thesis always various previous serious famous
    """.split()
)
_IRREGULAR = {
    "appendices": "appendix",
    "caches": "cache",
    "children": "child",
    "cpus": "cpu",
    "gpus": "gpu",
    "cookies": "cookie",
    "headaches": "headache",
    "indices": "index",
    "matrices": "matrix",
    "mice": "mouse",
    "movies": "movie",
    "niches": "niche",
    "people": "person",
    "tpus": "tpu",
    "vertices": "vertex",
    "zombies": "zombie",
}

# Characters that belong to a word: letters, digits and underscore (\w), plus the
# joiners that occur inside names and numbers (api-gateway, node.js, v1.2, c++,
# c#, user@host, key=value, o'brien). Anything else separates words.
_NON_WORD = re.compile(r"[^\w\-.+#@='’]+")
_EDGE_LEAD = re.compile(r"^[^\w]+")
_EDGE_TRAIL = re.compile(r"(?<=\w)([+#]*)[^\w]*$")
_JOINERS = re.compile(r"([-_]+)")
# Punctuation that ends a phrase; a full stop only where a space or the end
# follows, so node.js and 1.2.3 stay whole.
_SENTENCE_BREAK = re.compile(r"[,;:!?()\[\]{}\"“”<>|]+|\.+(?=\s|$)")


def _fold_plural(word: str) -> str:
    """Simple plural folding for one alphabetic word."""
    if word in _IRREGULAR:
        return _IRREGULAR[word]
    if len(word) <= 3 or not word.isalpha() or word in _NOT_PLURAL or not word.endswith("s"):
        return word
    if word.endswith(("ss", "us", "sis", "xis")):
        return word
    if word.endswith("ies") and len(word) > 4:
        return word[:-3] + "y"
    if word.endswith(("sses", "xes", "zzes", "shes", "ches")):
        return word[:-2]
    return word[:-1]


# Texts differ far more often than their words do (every key point is a new
# sentence of the same few thousand words), so words are cached one by one.
@functools.lru_cache(maxsize=1 << 16)
def _clean_word(word: str) -> str:
    """One whitespace-free word: edge punctuation cut, possessive dropped, each
    hyphen/underscore piece plural-folded. Stop words are not removed here."""
    word = word.replace("’", "'")
    word = _EDGE_LEAD.sub("", word)
    word = _EDGE_TRAIL.sub(r"\1", word)
    if word.endswith("'s"):
        word = word[:-2]
    word = word.strip("'")
    if not word:
        return ""
    parts = _JOINERS.split(word)
    # Even positions are pieces, odd ones the joiners between them.
    # A stop word keeps its form, so that it is recognised (and dropped) as one:
    # folded, "does" would become the concept "doe".
    return "".join(p if i % 2 or p in STOP_WORDS else _fold_plural(p) for i, p in enumerate(parts))


def _words(text: str) -> list[str]:
    """The cleaned words of a text, in order, with "" for each word that vanished."""
    text = unicodedata.normalize("NFKC", text).casefold()
    return [_clean_word(w) for w in _NON_WORD.sub(" ", text).split()]


def _as_text(value: object, what: str) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return str(value)
    raise TypeError(f"{what} must be text, got {type(value).__name__}")


def normalize_term(term: object) -> str:
    """Normalised form of one term (a word, a tag, an entity or a phrase).

    Returns "" for a term with nothing left (a stop word, punctuation, None): the
    caller then drops it. A number is taken as its text; any other non-text value
    is a TypeError.
    """
    if term is None:
        return ""
    return _normalize_text(_as_text(term, "term"))


# Graph builds normalise the same tags and entities over and over.
@functools.lru_cache(maxsize=1 << 16)
def _normalize_text(text: str) -> str:
    words = [w for w in _words(text) if w]
    while words and words[0] in STOP_WORDS:
        words.pop(0)
    while words and words[-1] in STOP_WORDS:
        words.pop()
    return " ".join(words)


def normalize_items(items: "Iterable[object] | str | None") -> set[str]:
    """The set of the normalised forms of a list of texts, empty forms left out.

    None counts as an empty list and a lone text as a list of one.
    """
    if items is None:
        return set()
    if isinstance(items, str):
        items = [items]
    try:
        iterator = iter(items)
    except TypeError:
        raise TypeError(f"items must be a list of texts, got {type(items).__name__}") from None
    result: set[str] = set()
    for item in iterator:
        form = normalize_term(item)
        if form:
            result.add(form)
    return result


def extract_concepts(text: object) -> list[str]:
    """The concepts of a text, in order of first appearance, without repeats.

    Single words come first (a hyphenated compound is followed by its pieces),
    then the pairs of adjacent content words, so that a query names the
    multi-word tags and entities it mentions. Each concept is exactly what
    `normalize_term` makes of the same word or pair.
    """
    if not isinstance(text, str):
        raise TypeError(f"text must be text, got {type(text).__name__}")
    text = unicodedata.normalize("NFKC", text)
    singles: list[str] = []
    pairs: list[str] = []
    previous = None
    # A sentence break ends a run of words, so no pair spans two phrases.
    for chunk in _SENTENCE_BREAK.split(text):
        previous = None
        for word in _words(chunk):
            if not word or word in STOP_WORDS:
                previous = None
                continue
            singles.append(word)
            if _JOINERS.search(word):
                for piece in _JOINERS.split(word)[::2]:
                    if piece and piece not in STOP_WORDS:
                        singles.append(piece)
            if previous is not None and previous != word:
                pairs.append(previous + " " + word)
            previous = word
    return list(dict.fromkeys(singles + pairs))


def validate_file_path(path: object) -> str:
    """Checks a file path and returns the text to use for every later access.

    "~" is expanded; a relative path stays relative to the working directory.
    Refused with a ValueError: an empty path, one with control characters (a NUL
    cannot reach the file system at all), one that ends in a separator and one
    that names an existing directory. A value that is not text (or a path object)
    is a TypeError.
    """
    if isinstance(path, os.PathLike):
        path = os.fspath(path)
    if not isinstance(path, str):
        raise TypeError(f"file path must be text, got {type(path).__name__}")
    if not path.strip():
        raise ValueError("file path is empty")
    if any(ord(c) < 32 or ord(c) == 127 for c in path):
        raise ValueError(f"file path contains a control character: {path!r}")
    path = os.path.expanduser(path)
    if path.endswith((os.sep, "/")) or (os.altsep and path.endswith(os.altsep)):
        raise ValueError(f"file path names a directory, not a file: {path!r}")
    if os.path.isdir(path):
        raise ValueError(f"file path is an existing directory: {path!r}")
    return path
