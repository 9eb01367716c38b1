# What the rules evaluate: a pandas or a Dask data frame. Both are described by what the base class and the
# library use of them, so that neither pandas' stubs nor Dask's are needed to name them.
from typing import Any, Protocol, TypeVar

class Frame(Protocol):
    @property
    def loc(self) -> Any: ...
    @property
    def columns(self) -> Any: ...
    @property
    def dtypes(self) -> Any: ...

FrameT = TypeVar("FrameT", bound=Frame)
# Any frame the library's rules take, Polars' included (which has no loc).
AnyFrameT = TypeVar("AnyFrameT")
