"""Writes the manual page of the sorvel tool from its own --help texts, so the
two cannot drift apart:  make_manpage.py TOOL VERSION OUT"""
import re
import subprocess
import sys


def help_of(tool, *args):
    text = subprocess.run([tool, *args, "--help"], check=True, capture_output=True, text=True).stdout
    return re.sub(r"^Usage: \S*sorvel", "Usage: sorvel", text, flags=re.M).rstrip("\n")


def roff(text):
    lines = []
    for line in text.replace("\\", "\\e").splitlines():
        lines.append("\\&" + line if line.startswith((".", "'")) else line)
    return "\n".join(lines)


def block(text):
    return ".nf\n" + roff(text) + "\n.fi\n"


def main(tool, version, out):
    top = help_of(tool)
    summary = top.splitlines()[0].split(": ", 1)[-1]
    commands = re.findall(r"^  (\w+) {2,}", top.split("Subcommands:", 1)[1], flags=re.M) if "Subcommands:" in top else []
    page = ['.TH SORVEL 1 "" "sorvel %s" "User Commands"' % version,
            ".SH NAME", "sorvel \\- " + roff(summary),
            ".SH SYNOPSIS", ".B sorvel", "[OPTIONS] SUBCOMMAND ...",
            ".SH DESCRIPTION", block(top)]
    if commands:
        page.append(".SH COMMANDS")
        for name in commands:
            page += [".SS " + name, block(help_of(tool, name))]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(page))


if __name__ == "__main__":
    main(*sys.argv[1:])
