"""Writes core/data/wordnet/lexicon.bin, the lexical database the upkeep asks
whether two words mean the same, the opposite or neither (read by
core/src/knowledge/lexicon.cc), with its PROVENANCE.md and LICENSE beside it.

The source is WordNet 3.0 as Debian's wordnet-base ships it:

    apt-get install wordnet-base
    python3 tools/build_lexicon.py

The library's build does not need the package: the table is committed. A
rerun over the same package writes the same bytes.

What is kept (everything else WordNet holds, glosses, examples, meronyms,
verb frames, domains, is left out):
  - every lemma of the four index files, lower case, "_" written as " ";
  - each lemma's senses in WordNet's order (most frequent first), with its
    place in the synset's word list;
  - per synset: hypernyms (with instance hypernyms), the head of an
    adjective satellite, antonyms and also-see (both as links between
    synsets), and derivationally related forms and pertainyms (links from
    one word of the synset to a word);
  - the exception lists of irregular forms whose base form is in the index;
  - the ids of the noun synsets too general to count as anyone's hypernym.

Layout (all integers little-endian; every section starts 8-aligned):
  header, HEADER_BYTES:
    magic "VXLEXWN\\0", u32 version, u32 header size,
    u32 counts: words, synsets, senses, links, general synsets, exception
      forms, exception bases,
    u32 first synset id of each part of speech (noun, verb, adjective,
      adverb) and the synset count,
    per section in SECTIONS order: u32 offset, u32 byte size,
    u64 checksum: FNV-1a over the 64-bit words of everything after the
      header (zero-padded to 8 bytes).
  word_text / word_offsets: the lemmas sorted bytewise, concatenated;
    word i is word_text[word_offsets[i], word_offsets[i + 1]).
  sense_offsets / senses: word i's senses are senses[sense_offsets[i],
    sense_offsets[i + 1]), by part of speech then WordNet's sense order;
    each is a synset id | the word's place in the synset << 20.
  link_offsets / links: synset s's links are links[link_offsets[s],
    link_offsets[s + 1]), each a target | source place << 20 | kind << 28,
    in increasing order (so by kind, then source place, then target). The
    target is a synset id, or a word id for derived links; the source place
    is the linking word's place in the synset, or WHOLE_SYNSET.
  general_synsets: the ids of the synsets too general to count as a
    hypernym, sorted.
  exception_text / exception_offsets: the irregular forms sorted bytewise;
    exception_base_offsets / exception_bases: form i's base forms, each a
    word id | part of speech << 28.
Synset ids run noun, verb, adjective (heads and satellites), adverb, in the
order of the data files.

The nouns too general to count as a hypernym ("entity", "object", "act",
"group", "measure", ...) are those within four links of "entity" on every
hypernym path and with at least 2.5% of all noun synsets below them. A verb
is never cut: the verb hierarchies are shallow and their tops are everyday
verbs ("make", "give", "move") whose hyponyms are true refinements of them.

WordNet 3.0 is copyright 2006 by Princeton University; its licence permits
use, copying, modification and distribution for any purpose provided its
notice appears on all copies, so the notice is copied beside the table as
core/data/wordnet/LICENSE.
"""

from __future__ import annotations

import pathlib
import re
import struct
import subprocess
import sys
import textwrap
from collections import defaultdict

WORDNET = pathlib.Path("/usr/share/wordnet")
COPYRIGHT = pathlib.Path("/usr/share/doc/wordnet-base/copyright")
OUT_DIR = pathlib.Path(__file__).resolve().parent.parent / "core" / "data" / "wordnet"

MAGIC = b"VXLEXWN\0"
VERSION = 1
POS_FILES = ("noun", "verb", "adj", "adv")  # part of speech 0..3
POS_OF_MARK = {"n": 0, "v": 1, "a": 2, "s": 2, "r": 3}
SECTIONS = (
    "word_text", "word_offsets", "sense_offsets", "senses", "link_offsets", "links",
    "general_synsets", "exception_text", "exception_offsets", "exception_base_offsets",
    "exception_bases",
)
HEADER_BYTES = 8 + 4 * 2 + 4 * 7 + 4 * 5 + 8 * len(SECTIONS) + 8

# Link kinds, in the order a synset's links are sorted.
KIND_HYPERNYM, KIND_HEAD, KIND_ANTONYM, KIND_ALSO_SEE, KIND_DERIVED = range(5)
WHOLE_SYNSET = 31
# WordNet's pointer symbols kept, by kind.
POINTER_KIND = {"@": KIND_HYPERNYM, "@i": KIND_HYPERNYM, "!": KIND_ANTONYM,
                "^": KIND_ALSO_SEE, "+": KIND_DERIVED, "\\": KIND_DERIVED}

GENERAL_MAX_DEPTH = 4
GENERAL_MIN_SHARE = 0.025


def lemma_text(raw: str) -> str:
    """A data or index file lemma as the table keeps it: lower case, spaces,
    no adjective position marker ("(a)", "(p)", "(ip)")."""
    return re.sub(r"\((a|p|ip)\)$", "", raw).lower().replace("_", " ")


def licensed_lines(path: pathlib.Path):
    """The lines of a WordNet file after its licence (lines opening with two
    spaces)."""
    with path.open(encoding="ascii") as f:
        for line in f:
            if not line.startswith("  "):
                yield line


class WordNet:
    """The parts of WordNet the table keeps, with the ids it gives them."""

    def __init__(self, root: pathlib.Path) -> None:
        # synsets[(pos, offset)] = (lemma texts, pointers); pointers are
        # (symbol, target key, source word number, target word number), the
        # word numbers 1-based and 0 for the whole synset.
        self.synsets: dict[tuple[int, int], tuple[list[str], list]] = {}
        self.satellites: set[tuple[int, int]] = set()  # adjective satellites
        for pos, name in enumerate(POS_FILES):
            for line in licensed_lines(root / f"data.{name}"):
                fields = line.partition(" | ")[0].split()
                word_count = int(fields[3], 16)
                lemmas = [lemma_text(fields[4 + 2 * i]) for i in range(word_count)]
                at = 4 + 2 * word_count
                pointers = []
                for _ in range(int(fields[at])):
                    symbol, offset, mark, numbers = fields[at + 1:at + 5]
                    pointers.append((symbol, (POS_OF_MARK[mark], int(offset)),
                                     int(numbers[:2], 16), int(numbers[2:], 16)))
                    at += 4
                self.synsets[(pos, int(fields[0]))] = (lemmas, pointers)
                if fields[2] == "s":
                    self.satellites.add((pos, int(fields[0])))
        self.keys = sorted(self.synsets)  # (pos, offset): the order of the ids
        self.synset_id = {key: i for i, key in enumerate(self.keys)}
        self.pos_begin = [sum(1 for k in self.keys if k[0] < pos) for pos in range(5)]

        # index[word] = [(pos, [synset offsets in sense order])]
        index: dict[str, list] = defaultdict(list)
        for pos, name in enumerate(POS_FILES):
            for line in licensed_lines(root / f"index.{name}"):
                fields = line.split()
                pointer_count = int(fields[3])
                sense_count = int(fields[2])
                offsets = fields[6 + pointer_count:6 + pointer_count + sense_count]
                index[lemma_text(fields[0])].append((pos, [int(o) for o in offsets]))
        self.words = sorted(index, key=lambda w: w.encode())
        self.word_id = {w: i for i, w in enumerate(self.words)}
        self.index = index

        # exceptions[form] = sorted {(pos, base word id)}
        exceptions: dict[str, set] = defaultdict(set)
        for pos, name in enumerate(POS_FILES):
            for line in (root / f"{name}.exc").read_text(encoding="ascii").splitlines():
                form, *bases = [lemma_text(t) for t in line.split()]
                for base in bases:
                    if base != form and any(p == pos for p, _ in index.get(base, ())):
                        exceptions[form].add((pos, self.word_id[base]))
        self.exceptions = {f: sorted(b) for f, b in exceptions.items()}

    def place(self, key, word: str) -> int:
        """A word's place in a synset's list: its first place, so that a
        lemma listed twice ("A", "a") has one."""
        place = self.synsets[key][0].index(word)
        assert place < WHOLE_SYNSET
        return place

    def senses(self, word: str) -> list[int]:
        out = []
        for pos, offsets in self.index[word]:
            for offset in offsets:
                out.append(self.synset_id[(pos, offset)] | self.place((pos, offset), word) << 20)
        return out

    def links(self, key) -> list[int]:
        lemmas, pointers = self.synsets[key]
        out = set()
        for symbol, target, source_number, target_number in pointers:
            kind = POINTER_KIND.get(symbol)
            if symbol == "&" and key in self.satellites:
                kind = KIND_HEAD  # a satellite's one similar-to pointer
            if kind is None:
                continue
            if kind == KIND_DERIVED:
                word = self.synsets[target][0][target_number - 1]
                source = self.place(key, lemmas[source_number - 1])
                out.add(self.word_id[word] | source << 20 | kind << 28)
            else:
                out.add(self.synset_id[target] | WHOLE_SYNSET << 20 | kind << 28)
        assert all(link & 0xFFFFF < 1 << 20 for link in out)
        return sorted(out)  # by kind, then source place, then target

    def too_general(self) -> set:
        """The noun synsets within GENERAL_MAX_DEPTH links of the top on
        every hypernym path with GENERAL_MIN_SHARE of the nouns below."""
        nouns = [k for k in self.keys if k[0] == 0]
        parents = {k: [t for s, t, _, _ in self.synsets[k][1] if s in ("@", "@i")] for k in nouns}
        children = defaultdict(list)
        for k in nouns:
            for p in parents[k]:
                children[p].append(k)
        depth: dict = {}
        below: dict = {}

        def longest_depth(k):
            if k not in depth:
                depth[k] = 1 + max(map(longest_depth, parents[k])) if parents[k] else 0
            return depth[k]

        def descendants(k):
            if k not in below:
                out = set()
                for c in children[k]:
                    out.add(c)
                    out |= descendants(c)
                below[k] = frozenset(out)
            return below[k]

        sys.setrecursionlimit(10000)
        return {k for k in nouns if longest_depth(k) <= GENERAL_MAX_DEPTH
                and len(descendants(k)) >= GENERAL_MIN_SHARE * len(nouns)}


def u32s(values) -> bytes:
    return struct.pack(f"<{len(values)}I", *values)


def offsets_of(lengths) -> list[int]:
    out = [0]
    for n in lengths:
        out.append(out[-1] + n)
    return out


def checksum(body: bytes) -> int:
    """FNV-1a over the little-endian 64-bit words of body (a multiple of 8
    bytes long)."""
    h = 0xCBF29CE484222325
    for (word,) in struct.iter_unpack("<Q", body):
        h = ((h ^ word) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def encode(wn: WordNet, general: set) -> tuple[bytes, dict]:
    assert len(wn.words) < 1 << 20 and len(wn.keys) < 1 << 20
    words = [w.encode() for w in wn.words]
    senses = [wn.senses(w) for w in wn.words]
    links = [wn.links(k) for k in wn.keys]
    forms = sorted(wn.exceptions, key=lambda f: f.encode())
    bases = [[word | pos << 28 for pos, word in wn.exceptions[f]] for f in forms]
    sections = {
        "word_text": b"".join(words),
        "word_offsets": u32s(offsets_of(map(len, words))),
        "sense_offsets": u32s(offsets_of(map(len, senses))),
        "senses": u32s([s for group in senses for s in group]),
        "link_offsets": u32s(offsets_of(map(len, links))),
        "links": u32s([link for group in links for link in group]),
        "general_synsets": u32s(sorted(wn.synset_id[k] for k in general)),
        "exception_text": b"".join(f.encode() for f in forms),
        "exception_offsets": u32s(offsets_of(len(f.encode()) for f in forms)),
        "exception_base_offsets": u32s(offsets_of(map(len, bases))),
        "exception_bases": u32s([b for group in bases for b in group]),
    }
    counts = {
        "words": len(words), "synsets": len(wn.keys), "senses": sum(map(len, senses)),
        "links": sum(map(len, links)), "exception forms": len(forms),
        "exception bases": sum(map(len, bases)), "too general": len(general),
    }
    body = bytearray()
    table = []
    for name in SECTIONS:
        table += [HEADER_BYTES + len(body), len(sections[name])]
        body += sections[name] + bytes(-len(sections[name]) % 8)
    header = MAGIC + u32s([VERSION, HEADER_BYTES])
    header += u32s([counts[k] for k in ("words", "synsets", "senses", "links", "too general",
                                        "exception forms", "exception bases")])
    header += u32s(wn.pos_begin) + u32s(table) + struct.pack("<Q", checksum(bytes(body)))
    assert len(header) == HEADER_BYTES
    return header + bytes(body), counts


def package_version() -> str:
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", "wordnet-base"],
                          capture_output=True, text=True, check=True).stdout


def provenance(counts: dict, size: int, general: list[str]) -> str:
    listed = textwrap.fill(", ".join(general) + ".", width=76, initial_indent="  ",
                           subsequent_indent="  ")
    return f"""# WordNet 3.0 lexicon

`lexicon.bin` is a compact table compiled from WordNet 3.0, read in place by
`core/src/knowledge/lexicon.cc` (compiled into the library as a resource).

- Source: the Debian package `wordnet-base` {package_version()} (WordNet 3.0,
  Princeton University), files `/usr/share/wordnet/index.*`, `data.*` and
  `*.exc`.
- Licence: WordNet 3.0's notice, copied verbatim in `LICENSE`; it must go
  with every copy of the table.
- Rebuild: `apt-get install wordnet-base`, then `python3 tools/build_lexicon.py`.
  Reruns over the same package write byte-identical output.

## What is kept

{size} bytes: {counts["words"]} lemmas, {counts["synsets"]} synsets,
{counts["senses"]} senses, {counts["links"]} links, {counts["exception forms"]} irregular
forms with {counts["exception bases"]} base forms.

- Every lemma of the index files, lower case, with `_` written as a space,
  and its senses in WordNet's order (most frequent first).
- Per synset: hypernyms and instance hypernyms; for an adjective satellite,
  the head of its cluster; antonyms and also-see, as links between synsets;
  derivationally related forms and pertainyms, as links from one word of the
  synset to a word.
- The exception lists (noun.exc, verb.exc, adj.exc, adv.exc), for the base
  forms the index holds.
- The noun synsets too general to count as a hypernym: those within four
  links of "entity" on every hypernym path and with at least 2.5% of all
  noun synsets below them ({len(general)}):
{listed}
  No verb is cut: the verb hierarchies are shallow and their tops are
  everyday verbs ("make", "give", "move", "go") whose hyponyms refine them.

Glosses, examples, meronyms, verb frames, domains and sense keys are left
out.

## Encoding

Little-endian; a header (magic `VXLEXWN\\0`, version {VERSION}, the counts,
the first synset id of each part of speech, each section's offset and size,
and an FNV-1a checksum over the 64-bit words of everything after the header)
then 8-aligned sections: the lemmas sorted bytewise with their offsets; each
lemma's senses (synset id and the lemma's place in the synset); each synset's
links (target, source place, kind); the ids of the too general synsets; the
irregular forms sorted bytewise with their base forms. The docstring of
`tools/build_lexicon.py` gives the layout field by field.
"""


def main() -> None:
    wn = WordNet(WORDNET)
    general = wn.too_general()
    data, counts = encode(wn, general)
    names = sorted("/".join(wn.synsets[k][0]) for k in general)
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    (OUT_DIR / "lexicon.bin").write_bytes(data)
    (OUT_DIR / "PROVENANCE.md").write_text(provenance(counts, len(data), names), encoding="utf-8")
    notice = COPYRIGHT.read_text(encoding="utf-8")
    (OUT_DIR / "LICENSE").write_text(license_text(notice), encoding="utf-8")
    print(f"{len(data)} bytes, {counts} -> {OUT_DIR / 'lexicon.bin'}")


def license_text(copyright_file: str) -> str:
    """The WordNet 3.0 licence paragraph of the Debian copyright file,
    unindented, its "." blank lines made blank."""
    block = copyright_file.split("License: WordNet3.0\n", 1)[1].split("\n\n", 1)[0]
    return "".join("\n" if line.strip() == "." else line[1:] + "\n" for line in block.splitlines())


if __name__ == "__main__":
    main()
