"""Writes core/data/common_words.txt, the common English words the entity
extractor keeps out of entity names when they only open a sentence
("Last week ...", "Pets are ...").

A word is common when it is listed in lower case in the small American
English word list (SCOWL size 35, Debian package wamerican-small), except
the first names and brand names below that are also words ("Mark",
"Grace", "Apple"), which stay names. A few chat words the list lacks
("yeah", "congrats", "lol") are added.

    apt-get install wamerican-small
    python3 tools/build_common_words.py

SCOWL is copyright Kevin Atkinson and others; its licence permits use,
copying, modification and distribution of the lists and their output for
any purpose with the copyright notice kept, so the package's copyright file
is copied beside the list as core/data/common_words.COPYRIGHT.
"""

from __future__ import annotations

import pathlib
import re

SMALL = pathlib.Path("/usr/share/dict/american-english-small")
COPYRIGHT = pathlib.Path("/usr/share/doc/wamerican-small/copyright")
DATA = pathlib.Path(__file__).resolve().parent.parent / "core" / "data"
OUT = DATA / "common_words.txt"
NOTICE = DATA / "common_words.COPYRIGHT"

# Chat and informal words that the dictionaries do not list.
CHAT_WORDS = """
aw aww btw cmon congrats congratulations fyi gotta haha hahaha hehe hmm imo lol nah
nope ok omg ooh oops phew tbh thx ugh wanna whoa woah woohoo yay yeah yep yikes yup
""".split()

# First names and brands that are also words: a sentence that opens with
# one more likely names someone or something.
NAME_WORDS = """
amber angel apple amazon android bill bob buddy candy carol chance charity cherry chuck
crystal daisy dawn dean delta drew earl eve faith frank gene ginger glen grace guy hazel
heather holly hope iris ivy jack jaguar jay jewel joy ken kit kitty lance laurel lily mark
matt melody mercury mike misty nick olive opal oracle pat patty pearl peg penny peter pierce
python ray rich rob robin rocky rose rosemary ruby rusty sally sandy sherry sue swift target
twitter victor viola violet visa wade will windows
""".split()

HEADER = """\
# Common English words, lower case, one per line, sorted; written by
# tools/build_common_words.py from the SCOWL word list wamerican-small, less
# a few first names and brands, with a few chat words.
# SCOWL: copyright Kevin Atkinson and others; see common_words.COPYRIGHT.
"""


def main() -> None:
    lower = {w for w in SMALL.read_text(encoding="utf-8").split() if re.fullmatch(r"[a-z]+", w)}
    words = sorted((lower - set(NAME_WORDS)) | set(CHAT_WORDS))
    OUT.write_text(HEADER + "\n".join(words) + "\n", encoding="utf-8")
    NOTICE.write_text(COPYRIGHT.read_text(encoding="utf-8"), encoding="utf-8")
    print(f"{len(words)} words -> {OUT}")


if __name__ == "__main__":
    main()
