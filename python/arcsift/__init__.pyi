# The types of the package arcsift (see docs/python.md), checked with mypy by its tests.
import os
from collections.abc import Iterator, Mapping
from typing import IO, Any, Optional, Protocol, Union, overload

__version__: str

Source = Union[str, os.PathLike[str], os.PathLike[bytes], bytes, bytearray, memoryview, IO[bytes]]

# What load answers and holds: Python's own types and the package's classes.
Value = Any
Path = tuple[Union[str, int], ...]

class ArchiveError(ValueError):
    status: int
    message: str
    def __init__(self, status: int, message: str) -> None: ...

class Archive(dict[str, Value]): ...

class Object(Mapping[str, Value]):
    @property
    def class_name(self) -> str: ...
    @property
    def class_chain(self) -> tuple[str, ...]: ...
    @property
    def uid(self) -> int: ...
    def __getitem__(self, key: str) -> Value: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...

class Pairs(list[tuple[Value, Value]]): ...
class Set(list[Value]): ...
class OrderedSet(tuple[Value, ...]): ...

class Date:
    seconds: float
    def __init__(self, seconds: float) -> None: ...

class Data(bytes):
    plist: Value

class URL:
    relative: Optional[str]
    base: Optional[URL]
    def __init__(self, relative: Optional[str], base: Optional[URL] = ...) -> None: ...

class UID:
    value: int
    def __init__(self, value: int) -> None: ...

class ClassObject:
    name: str
    def __init__(self, name: str) -> None: ...

class Other:
    class_name: str
    def __init__(self, class_name: str) -> None: ...

def load(source: Source, *, nested: bool = ...) -> Value: ...
class _Writable(Protocol):
    def write(self, text: str, /) -> object: ...

@overload
def to_json(source: Source, indent: Optional[int] = ..., *, nested: bool = ...,
            class_chains: bool = ..., max_output: Optional[int] = ...,
            file: None = ...) -> str: ...
@overload
def to_json(source: Source, indent: Optional[int] = ..., *, nested: bool = ...,
            class_chains: bool = ..., max_output: Optional[int] = ...,
            file: _Writable) -> None: ...
@overload
def tree(source: Source, *, max_output: Optional[int] = ..., file: None = ...) -> str: ...
@overload
def tree(source: Source, *, max_output: Optional[int] = ..., file: _Writable) -> None: ...
def to_plain(value: Value, *, archive: Optional[Archive] = ...) -> Any: ...
def walk(value: Value, *, archive: Optional[Archive] = ...) -> Iterator[tuple[Path, Value]]: ...
def find(value: Value, class_name: Optional[str] = ..., key: Optional[str] = ..., *,
         archive: Optional[Archive] = ...) -> Iterator[tuple[Path, Value]]: ...

__all__ = [
    "load", "to_json", "tree", "to_plain", "walk", "find", "ArchiveError", "Archive", "Object",
    "Pairs", "Set", "OrderedSet", "Date", "Data", "URL", "UID", "ClassObject", "Other",
]
