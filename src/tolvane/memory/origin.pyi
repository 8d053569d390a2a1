KNOWN_ORIGINS: tuple[str, ...]

def resolve_origin(explicit: str | None = None) -> str | None:
    """
    The origin that a value gives, else the process default.

    Args: explicit: text or None (default). When it is None, TOLVANE_ORIGIN is read.
    Returns: the value trimmed and lower-cased, or None when it is blank or absent;
    an explicit blank text gives None without reading the environment.
    Raises: TypeError when explicit is neither text nor None.
    """

def apply_source_origin(data: dict, origin: str | None = None) -> dict:
    """
    Stamps a record's source.origin with the origin that wins.

    Args: data: the record (a dict); origin: text or None (default).
    The explicit origin wins, then the record's own source.origin, then TOLVANE_ORIGIN;
    the winner is trimmed and lower-cased. When it gives an origin, the record's source
    becomes a new dict (a copy of the old one) holding it; otherwise nothing changes.
    Returns: data itself.
    Raises: TypeError when data is not a dict, origin is neither text nor None, the
    stored origin that decides is not text, or source is a non-empty non-map.
    """
