"""python -m telvar.station: the same as the telvar-station command."""

import sys

from .cli import main

sys.exit(main())
