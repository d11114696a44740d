"""Checks that every snippet the README (and any other page given) quotes is,
line for line, the region of the file it names, and that the README and the
pages have one for each way in between them (the README the short ones,
docs/examples.md the whole).

In the README:   <!-- snippet: examples/c/host.c c -->   then a fenced block.
In the file:     a line ending in "snippet: c", the lines, a line ending in
                 "end snippet" (comment markers of any language).
"""
import os
import re
import sys
import textwrap

WAYS = {"c", "cpp", "cmake", "pkg-config", "python", "cli"}


def region(path, name):
    lines, inside = [], False
    with open(path, encoding="utf-8") as f:
        for line in f:
            marker = re.sub(r"\s*\*/\s*$", "", line.rstrip())
            if inside and marker.endswith("end snippet"):
                return textwrap.dedent("".join(lines)).rstrip("\n")
            if inside:
                lines.append(line)
            elif re.search(r"snippet: %s$" % re.escape(name), marker):
                inside = True
    raise SystemExit("%s: no snippet %r" % (path, name))


def check(page, root):
    with open(page, encoding="utf-8") as f:
        text = f.read()
    found = re.findall(r"<!-- snippet: (\S+) (\S+) -->\n```\w*\n(.*?)\n```", text, re.S)
    bad = [(p, n) for p, n, body in found if body != region(os.path.join(root, p), n)]
    for p, n in bad:
        print("%s: snippet %s differs from %s; copy it again" % (page, n, p), file=sys.stderr)
    return found, bad


def main(readme, *pages):
    root = os.path.dirname(os.path.abspath(readme))
    found, bad = check(readme, root)
    for page in pages:
        more, wrong = check(page, root)
        found += more
        bad += wrong
    missing = WAYS - {n for _, n, _ in found}
    if missing:
        print("no page has a snippet for: " + ", ".join(sorted(missing)), file=sys.stderr)
    return 1 if bad or missing else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
