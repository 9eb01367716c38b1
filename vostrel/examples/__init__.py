"""Example files that come with the package: a day's weather and rules about it.

    vostrel-rules check "$(python -c 'import vostrel.examples as e; print(e.path("weather.rules.json"))')" \
        "$(python -c 'import vostrel.examples as e; print(e.path("weather.csv"))')"
"""
import os

FILES = ("weather.csv", "weather.rules.json", "weather.rules.yaml")


def path(name: str) -> str:
    """The path of the example file `name` (one of FILES)."""
    if name not in FILES:
        raise ValueError("no example {!r}: the examples are {}".format(name, ", ".join(FILES)))
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
