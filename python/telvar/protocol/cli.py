"""python -m telvar.protocol FILE [--csv OUT.csv] [--plot OUT.png] [--samples FILE]:
a summary of the protocol, its steps as CSV, its figure."""

from __future__ import annotations

import argparse
import io
import os
import sys
from typing import List, Optional

from .parsing import read_protocol
from .plots import PlotError, plot
from .records import End, Protocol, ProtocolError, samples_path
from .samples import read_samples
from .steps_csv import write_steps_csv


def _summary(protocol: Protocol) -> str:
    out = io.StringIO()
    print("Protocol: %s" % protocol.path, file=out)
    print("Created: %s" % protocol.created_text, file=out)
    if protocol.product_id is not None:
        print("Device: %s, product number %s, firmware %s (%s)"
              % (protocol.product_id, protocol.product_number, protocol.firmware_version,
                 protocol.firmware_date), file=out)
    if protocol.interlock_closed is not None:
        print("Interlock: %s" % ("closed" if protocol.interlock_closed else "open"), file=out)
    print("Steps: %d" % len(protocol.steps), file=out)
    e = protocol.ending
    detail = ""
    if e.kind is End.STOPPED:
        detail = ": error at %s: %s, I/O: %s" % (e.label, e.status_text, e.io_text)
    elif e.kind is End.INTERRUPTED:
        detail = ": %s" % e.signal
    print("Ended: %s%s" % (e.kind.value, detail), file=out)
    return out.getvalue()


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m telvar.protocol",
        description="Reads an Ombrel test protocol; writes its steps as CSV and plots it.")
    parser.add_argument("file", help="the protocol file")
    parser.add_argument("--csv", metavar="OUT.csv", help="write the steps as a tidy CSV")
    parser.add_argument("--plot", metavar="OUT.png", help="draw the protocol into a PNG")
    parser.add_argument("--samples", metavar="FILE.samples.csv",
                        help="samples for the temperature plot (default: FILE.samples.csv "
                             "when it exists)")
    options = parser.parse_args(argv)
    try:
        protocol = read_protocol(options.file)
        if options.csv:
            write_steps_csv(protocol, options.csv)
        if options.plot:
            samples_file = options.samples or samples_path(options.file)
            samples = None
            if options.samples or os.path.exists(samples_file):
                samples = read_samples(samples_file)
            plot(protocol, options.plot, samples)
        sys.stdout.write(_summary(protocol))
    except (ProtocolError, PlotError, OSError) as error:
        print("telvar.protocol: %s" % error, file=sys.stderr)
        return 1
    return 0
