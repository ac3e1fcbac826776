#!/usr/bin/env python3
"""Copies documents into a release folder at new places, mending their links.

    place_docs.py ROOT STAGE FROM:TO [FROM:TO ...]

Each FROM (a file or a folder of the repository ROOT; of a folder, the files
git tracks when ROOT is a git work tree) is copied to STAGE/TO. In every
Markdown file copied, each relative link is resolved where the file lies in
the repository, looked up where it lands in STAGE, and written relative to
the copy; a link to something that is not copied stops the packing with the
file and the link named, so that no shipped document points at nothing.
"""

import os
import re
import shutil
import subprocess
import sys

# [text](target) and ![alt](target); the target ends at a blank or ")".
LINK = re.compile(r"(!?\[[^\]]*\]\()([^)\s]+)(\))")
FENCE = re.compile(r"^\s*```")


def tracked(root, folder):
    """The files under `folder` (relative to root) that git tracks, or all of them."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--", folder], check=True,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        files = [f for f in out.decode().split("\0") if f]
        if files:
            return files
    except (OSError, subprocess.CalledProcessError):
        pass
    found = []
    for base, _, names in os.walk(os.path.join(root, folder)):
        for name in names:
            found.append(os.path.relpath(os.path.join(base, name), root))
    return found


def placements(root, pairs):
    """{repository path: path in the release} for every file copied."""
    placed = {}
    for pair in pairs:
        source, _, target = pair.partition(":")
        if not target:
            sys.exit("place_docs.py: %r is not FROM:TO" % pair)
        source, target = os.path.normpath(source), os.path.normpath(target)
        if os.path.isdir(os.path.join(root, source)):
            for f in tracked(root, source):
                placed[os.path.normpath(f)] = os.path.normpath(os.path.join(target, os.path.relpath(f, source)))
        elif os.path.isfile(os.path.join(root, source)):
            placed[source] = target
        else:
            sys.exit("place_docs.py: %s does not exist" % source)
    return placed


def is_relative(target):
    return not (target.startswith("#") or re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:", target) or target.startswith("/"))


def mend(text, source, target, placed, folders):
    """The Markdown text of `source`, its relative links rewritten for `target`."""
    problems = []

    def replace(match):
        link = match.group(2)
        if not is_relative(link):
            return match.group(0)
        path, hash_, anchor = link.partition("#")
        wanted = os.path.normpath(os.path.join(os.path.dirname(source), path))
        if wanted in placed:
            landed = placed[wanted]
        elif wanted in folders:
            landed = folders[wanted]
        else:
            problems.append("%s links %s (%s), which the release does not hold" % (source, link, wanted))
            return match.group(0)
        new = os.path.relpath(landed, os.path.dirname(target) or ".")
        return match.group(1) + new + hash_ + anchor + match.group(3)

    lines, fenced = [], False
    for line in text.splitlines(keepends=True):
        if FENCE.match(line):
            fenced = not fenced
        lines.append(line if fenced else LINK.sub(replace, line))
    return "".join(lines), problems


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    root, stage, pairs = argv[1], argv[2], argv[3:]
    placed = placements(root, pairs)
    # A link may name a folder that is copied (whole or in part).
    folders = {}
    for source, target in placed.items():
        s, t = os.path.dirname(source), os.path.dirname(target)
        while s and t and s not in folders:
            folders[s] = t
            s, t = os.path.dirname(s), os.path.dirname(t)
    problems = []
    for source, target in sorted(placed.items()):
        destination = os.path.join(stage, target)
        os.makedirs(os.path.dirname(destination) or ".", exist_ok=True)
        if source.endswith(".md"):
            with open(os.path.join(root, source), encoding="utf-8") as f:
                text, found = mend(f.read(), source, target, placed, folders)
            problems += found
            with open(destination, "w", encoding="utf-8") as f:
                f.write(text)
            shutil.copymode(os.path.join(root, source), destination)
        else:
            shutil.copy2(os.path.join(root, source), destination)
    if problems:
        sys.exit("place_docs.py: " + "\nplace_docs.py: ".join(problems))


if __name__ == "__main__":
    main(sys.argv)
