"""Quickstart: open a vexlordb database."""

import vexlordb

print(f"vexlordb {vexlordb.__version__} imported")
