"""Exchange framed messages with a peer device over a USB CDC-ACM serial port.

The native module ``_creader`` does the work; this package re-exports it.
"""

from kavro_schema._creader import Frame, deframe

__all__ = ["Frame", "deframe"]
