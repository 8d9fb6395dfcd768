"""brenlow: a fast, dependable engine for IFC building models.

The work is done by the compiled module ``brenlow._core``; this package re-exports it.
"""
from . import _core
from ._core import *  # noqa: F401,F403

__all__ = list(_core.__all__)
__version__ = _core.__version__
