"""Exchange framed messages with a peer device over a USB CDC-ACM serial port.

``Reader`` owns a live link: a native I/O thread reads and decodes the
device's frames and Python takes them in batches with ``poll_batch``;
``send`` queues a message back to the device. ``deframe`` decodes the frames
in a captured byte stream. Both hand out read-only ``Frame`` objects.
"""

from kavro_schema._creader import Frame, Reader, deframe

__all__ = ["Frame", "Reader", "deframe"]
