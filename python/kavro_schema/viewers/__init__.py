"""What robotics viewers (Foxglove, Lichtblick, PlotJuggler, Rerun) are
given: the channels of a device's streams (`channels`), MCAP recordings
(`mcap`). Needs the ``viewers`` extra for files."""
