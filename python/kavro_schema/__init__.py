"""Exchange framed messages with a peer device over a USB CDC-ACM serial port.

``Reader`` owns a live link: a native I/O thread reads and decodes the
device's frames and Python takes them in batches with ``poll_batch``;
``send`` queues a message back to the device. ``deframe`` decodes the frames
in a captured byte stream. Both hand out read-only ``Frame`` objects.

For analysis of many messages, ``deframe_columns`` and ``Reader.poll_columns``
give a ``Columns`` batch instead: one array per field, read by numpy, pandas
or Arrow without copies.
"""

from kavro_schema._creader import Columns, Frame, Reader, deframe, deframe_columns

__all__ = ["Columns", "Frame", "Reader", "deframe", "deframe_columns"]
