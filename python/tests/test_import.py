import vexlordb


def test_package_exposes_native_version():
    assert vexlordb.__version__ == "0.1.0"
    assert vexlordb._vexlordb_native.__name__ == "vexlordb._vexlordb_native"
