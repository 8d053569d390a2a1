"""The environment the hook tests run the hooks in, in this process."""
import os

from tolvane import assistant_hooks as hooks
from tolvane import mcp_server


def clear_settings(monkeypatch, home):
    """None of the developer's settings reach the hooks (checking mode stays);
    the home folder is `home`."""
    for name in list(os.environ):
        if name.startswith(("TOLVANE_", "OPENAI_", "AZURE_", "GOOGLE_", "GEMINI_")) and \
                name != "TOLVANE_CHECK_MIRRORS":
            monkeypatch.delenv(name)
    monkeypatch.setenv("HOME", str(home))


class CountedBuilds:
    """Counts the builds of the hooks' repository (`builds`). The counting
    server function stays the package's own pair (`plain`), so the hooks may
    answer from the recall index; `_PLAIN` set to () sends them to the
    repository."""

    def __init__(self, monkeypatch):
        self.builds = 0
        original = mcp_server.build_repository

        def counting():
            self.builds += 1
            return original()

        monkeypatch.setattr(mcp_server, "build_repository", counting)
        self.plain = (counting, mcp_server.search_memory)
        monkeypatch.setattr(mcp_server, "_PLAIN", self.plain)
        self.mp = monkeypatch

    def both(self, prompt, cwd, session="now"):
        """The prompt's recall answered from the index and by the full load,
        and whether the first built no repository."""
        env = hooks.normalize_payload({"prompt": prompt, "cwd": cwd, "session_id": session}, "user-prompt-submit")
        before = self.builds
        fast = hooks.handle_user_prompt_submit(env)
        from_index = self.builds == before
        # Without the package's own pair of server functions the recall loads the store.
        self.mp.setattr(mcp_server, "_PLAIN", ())
        full = hooks.handle_user_prompt_submit(env)
        self.mp.setattr(mcp_server, "_PLAIN", self.plain)
        return fast, full, from_index
