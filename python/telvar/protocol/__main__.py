"""python -m telvar.protocol: see telvar.protocol.cli."""

import sys

from .cli import main

sys.exit(main())
