"""vexlordb: an in-process memory database for AI agents."""

from vexlordb._vexlordb_native import *  # noqa: F401,F403
from vexlordb._vexlordb_native import __version__  # noqa: F401
