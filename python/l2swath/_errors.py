"""The exception a refused granule raises."""

from __future__ import annotations


class GranuleError(OSError):
    """A granule the reader refuses (at the open or at a line read).

    ``message`` is the reader's own text, ``path`` (also ``filename``) the
    granule's path. The process and later granules are unaffected.
    """

    def __init__(self, message: str, path: str) -> None:
        super().__init__(f"{path}: {message}")
        self.message = message
        self.path = path
        self.filename = path

    def __str__(self) -> str:
        return f"{self.path}: {self.message}"

    def __reduce__(self):  # the two-argument form survives pickling (Dask workers)
        return (type(self), (self.message, self.path))


def short_message(message: str) -> str:
    """The reader's message as one line, as the ``l2swath`` command reports it:
    the source positions of our own messages left out, lines joined by "; "."""
    out = []
    for line in message.splitlines():
        if line.startswith("-E- "):
            dash = line.find(" - ", 4)
            if dash != -1:
                line = line[dash + 3:]
        if line:
            out.append(line)
    return "; ".join(out) if out else "the reader refused it"
