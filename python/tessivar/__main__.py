"""Entry point of ``python -m tessivar`` and of the ``tessivar`` console script."""

import sys

from tessivar.cli import main

if __name__ == "__main__":
    sys.exit(main())
