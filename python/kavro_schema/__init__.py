"""Exchange framed messages with a peer device over a USB CDC-ACM serial port.

``Reader`` owns a live link: a native I/O thread reads and decodes the
device's frames and Python takes them in batches with ``poll_batch``;
``send`` queues a message back to the device. ``deframe`` decodes the frames
in a captured byte stream. Both hand out read-only ``Frame`` objects.
"""

import sys as _sys

# The extension is built for 3.13 and needs symbols that only 3.13 exports, so
# under another interpreter loading it fails with an undefined symbol before
# its own version check can run. Refuse here first, in the extension's words.
if _sys.version[:4] != "3.13" or "0" <= _sys.version[4:5] <= "9":
    raise ImportError(
        "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
        f"version is incompatible: {_sys.version}."
    )

from kavro_schema._creader import Frame, Reader, deframe

__all__ = ["Frame", "Reader", "deframe"]
