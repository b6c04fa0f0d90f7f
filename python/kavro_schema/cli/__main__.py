"""`python -m kavro_schema.cli`: the same command line as `kavro-schema`."""

import sys

from kavro_schema.cli import main

sys.exit(main())
