import importlib


def test_module_imports_by_name():
    mod = importlib.import_module("brevanto_solvane")
    assert mod.__name__ == "brevanto_solvane"
