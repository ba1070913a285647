#!/usr/bin/env python3
"""Writes the version history that the about page shows as a Debian changelog.

    debian_changelog.py <changelog.ts> <version> <maintainer> <output>

The newest entry must be the version being packaged: a package whose changelog stops at
an older release would tell its users nothing about what they installed.
"""
import datetime
import email.utils
import re
import sys

ENTRY = re.compile(
    r"version:\s*'v?([^']+)',\s*date:\s*'(\d{4}-\d{2}-\d{2})',\s*changes:\s*\[(.*?)\]", re.DOTALL)
STRING = re.compile(r"'((?:[^'\\\n]|\\.)*)'")


def main(source, version, maintainer, output):
    with open(source, encoding="utf-8") as f:
        entries = ENTRY.findall(f.read())
    if not entries:
        sys.exit(f"{source}: no version history found")
    if entries[0][0] != version:
        sys.exit(f"{source}: the newest entry is {entries[0][0]}, the project is {version}")
    blocks = []
    for number, date, changes in entries:
        items = [re.sub(r"\\(.)", r"\1", s) for s in STRING.findall(changes)]
        if not items:
            sys.exit(f"{source}: version {number} lists no change")
        day = datetime.datetime.strptime(date, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
        blocks.append(f"quorin ({number}) unstable; urgency=medium\n\n"
                      + "".join(f"  * {item}\n" for item in items)
                      + f"\n -- {maintainer}  {email.utils.format_datetime(day)}\n")
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(blocks))


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
