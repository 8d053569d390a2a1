"""Long-term memory for AI agents and coding assistants."""
