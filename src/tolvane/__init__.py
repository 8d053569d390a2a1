"""Long-term memory for AI agents and coding assistants."""

# Kept equal to the version in pyproject.toml (a test holds them together).
__version__ = "0.1.0"
