#!/usr/bin/env python3
"""The layers of the house and which may include which: every `#include "folder/..."` of
a source folder must name a folder its layer may use. The build's libraries link the same
way (codecs links only the errors library), so a wrong include fails here first, with
the file and line named."""
import pathlib
import re
import sys

# Each layer and what it may include besides itself. The host reaches the component only
# through the library's exports and IDispatch, never through its headers.
ALLOWED = {
    "platform": set(),
    "codecs": {"platform/errors.h", "platform/bytes.h", "platform/deadline.h"},
    "imaging": {"codecs", "platform"},
    "component": {"imaging", "platform"},
    "host": {"imaging", "platform"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def allowed(layer, target):
    folder = target.split("/", 1)[0]
    if folder == layer:
        return True
    rules = ALLOWED[layer]
    return folder in rules or target in rules


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    wrong = []
    for layer in ALLOWED:
        for path in sorted((root / layer).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if match and "/" in match.group(1) and not allowed(layer, match.group(1)):
                    wrong.append(f"{path.relative_to(root)}:{number}: {layer}/ may not include {match.group(1)}")
    for line in wrong:
        print(line)
    print(f"{len(wrong)} include(s) against the layers")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
