import _tessivar
import tessivar


def test_module_imports():
    assert _tessivar.__name__ == "_tessivar"
    assert tessivar.__name__ == "tessivar"
