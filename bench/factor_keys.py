"""The factor key of a regulon name, as the peers of the assembly and staging benchmarks
form it in plain Python."""

SUFFIXES = ("_regulon", "_extended", "_activator", "_repressor", "(+)", "(-)")


def tf_key(name, with_polarity):
    """The name with its suffixes stripped (white space trimmed around each), and with
    with_polarity "_activator" or "_repressor" appended when the trimmed name ends in one."""
    s = name.strip()
    polarity = ("repressor" if s.endswith(("_repressor", "(-)")) else
                "activator" if s.endswith(("_activator", "(+)")) else None)
    while True:
        before = len(s)
        for suffix in SUFFIXES:
            if s.endswith(suffix):
                s = s[: -len(suffix)].strip()
        if len(s) == before:
            break
    return f"{s}_{polarity}" if with_polarity and polarity else s
