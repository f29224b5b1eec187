"""vexlordb: an in-process memory database for AI agents."""

from vexlordb._vexlordb_native import *  # noqa: F401,F403
from vexlordb._vexlordb_native import __version__  # noqa: F401

# The consolidation helpers are named with a leading underscore, which the
# star import skips; they belong to the package all the same.
from vexlordb._vexlordb_native import (  # noqa: F401
    _cosine_similarity,
    _extractive_summary,
    _find_clusters,
)
