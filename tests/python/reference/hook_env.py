"""The environment the hook tests run the hooks in, in this process."""
import os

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
