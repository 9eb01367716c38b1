"""The walk of a rule tree, which the report and the column checks share."""
from typing import Iterator, List, Tuple

from vostrel.common.rules.base import GenericRule


def walk(rule: GenericRule, depth: int = 0) -> Iterator[Tuple[int, GenericRule]]:
    """(depth, rule) of `rule` and every rule below it, depth first, parents before their children. A rule
    that is among its own descendants is refused (ValueError)."""
    path: List[int] = []

    def visit(node: GenericRule, level: int) -> Iterator[Tuple[int, GenericRule]]:
        if id(node) in path:
            raise ValueError("{!r} is among its own descendants".format(node))
        yield level, node
        children = node.get_children() or ()
        path.append(id(node))
        for child in children:
            yield from visit(child, level + 1)
        path.pop()

    return visit(rule, depth)


__all__ = ["walk"]
