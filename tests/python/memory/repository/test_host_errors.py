"""An error raised by host code that a native walk copies (a list subclass's
__iter__, a graph's nodes) reaches the caller as that exception; the process
goes on."""
import pytest

from reference.search_store import make_repository, random_records
from tolvane.memory.repository import MemoryRepository


class Refusing(list):
    def __iter__(self):
        raise RuntimeError("refused to be walked")


class RefusingNodes(dict):
    def values(self):
        return Refusing()


class OddGraph:
    nodes = RefusingNodes()


class WithOddGraph(MemoryRepository):
    @property
    def concept_graph(self):
        return OddGraph()


def identifiers_of_a_refusing_conversation(tmp_path):
    repo = make_repository(tmp_path, [], enable_embeddings=False)
    repo._extract_identifiers({"conversation": Refusing([{"role": "assistant", "content": "1.2.3"}])})


def graph_search_over_refusing_nodes(tmp_path):
    repo = WithOddGraph(memory_file=str(tmp_path / "store.json"), enable_embeddings=False)
    repo._backend.add_batch(random_records(1, 5, with_vectors=False))
    repo._graph_search("kafka redis", 0.0, 5)


@pytest.mark.parametrize("act", [identifiers_of_a_refusing_conversation, graph_search_over_refusing_nodes])
def test_the_host_error_surfaces(tmp_path, act):
    with pytest.raises(RuntimeError, match="refused to be walked"):
        act(tmp_path)
