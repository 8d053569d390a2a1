"""Tolvane on the flat-file store: save conversations, search them, hand them to
a language model as context.

Runs offline: without OPENAI_API_KEY the knowledge agent distils each
conversation itself (summary, tags, entities, key points), and embeddings are
switched off, so the graph and tag searches work from shared concepts alone.
With OPENAI_API_KEY set, the agent distils (and `chat` answers) through the
configured chat model instead.
"""
import atexit
import os
import shutil
import tempfile

from tolvane.core.config import MemoryConfig
from tolvane.core.tolvane import Tolvane

folder = tempfile.mkdtemp(prefix="tolvane-quickstart-")
atexit.register(shutil.rmtree, folder, ignore_errors=True)  # the example leaves nothing behind
memory = Tolvane(MemoryConfig(memory_file=os.path.join(folder, "memoria.json"), enable_embeddings=False,
                              tenant_id="demo", output_format="text"))

conversations = [
    [{"role": "user", "content": "Which port should the API gateway use? Port 80 clashes with nginx on the build host."},
     {"role": "assistant", "content": "Move the gateway to port 8080 and keep nginx on port 80. "
                                      "Update config/gateway.yaml and restart the gateway service."}],
    [{"role": "user", "content": "How long does the nightly backup job keep its archives?"},
     {"role": "assistant", "content": "The nightly backup job writes to /srv/backups and keeps fourteen days. "
                                      "Older archives are pruned after each run."}],
    [{"role": "user", "content": "Why does the nginx reload fail on the gateway host?"},
     {"role": "assistant", "content": "The gateway certificate has expired. "
                                      "Renew the certificate before reloading nginx."}],
]
for number, messages in enumerate(conversations, 1):
    memory.save_conversation(messages, user_id="ana", session_id=f"session-{number}", origin="quickstart")
print(f"saved {memory.memory_count} memories to {memory.repository.memory_file}")

question = "Which port does the gateway use next to nginx?"
for method in ("graph", "tags"):
    hits = memory.search(question, method=method)
    print(f"\n{method} search: {len(hits)} hit(s)")
    for hit in hits:
        print(f"  {hit['similaridade']:.3f}  {hit['memoria']['summary']}")

print("\ncontext for a language model:\n" + memory.format_memory_context(memory.search(question)))

print("top memories by centrality:")
for summary, score in memory.get_top_memories(limit=3, by="centrality"):
    print(f"  {score:.3f}  {summary}")
stats = memory.get_graph_stats()
print(f"graph: {stats['total_nodes']} nodes, {stats['total_edges']} edges, "
      f"average density {stats['avg_density']:.3f}")
