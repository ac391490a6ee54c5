#!/usr/bin/env python3
"""Generates the two invented name lists and the checksum record of the compiled-in word lists.

The names are pronounceable syllable combinations drawn with a counter-mode SHA-256 generator from a
fixed seed, so every run writes the same bytes. The lists are part of every identity derivation: once
published they must never change. Run it only to re-create the files, and check that git sees no change:

    python3 tools/wordlists/generate.py [--out src/identity/wordlists]

The fingerprint list (the English BIP-39 list) is not generated; it must already be in the output folder.
"""

import argparse
import hashlib
import json
import os
import sys

SEED = b"nurv-wordlists-v1"

# Words per length, chosen so that the texts have the fixed sizes below (each word plus a line feed).
FIRST_LENGTHS = {5: 3141, 6: 4359, 7: 1500}  # 9000 words, 61359 bytes
LAST_LENGTHS = {6: 2497, 7: 3003, 8: 2500, 9: 1000}  # 9000 words, 74003 bytes
FIRST_BYTES = 61359
LAST_BYTES = 74003

ONSETS = ["b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w", "z",
          "br", "ch", "cl", "dr", "fl", "gr", "kr", "pl", "sh", "st", "th", "tr", "vr"]
VOWELS = ["a", "e", "i", "o", "u", "a", "e", "i", "o", "ai", "ea", "ie", "ou", "y"]
CODAS = ["", "", "", "l", "n", "r", "s", "m", "th", "nd", "rk", "st"]
GIVEN_ENDINGS = ["a", "o", "e", "en", "ia", "in", "on", "el", "is", "ar", "ie", "an", "ey", "yn"]
FAMILY_ENDINGS = ["ard", "ell", "ick", "ors", "and", "ett", "ine", "ow", "ley", "mar", "ner", "vik", "dal",
                  "ton", "win", "berg", "holt", "mere", "wald", "ridge", "croft", "stad", "lund", "ven"]
# Letter sequences a name must not contain.
BLOCKED = ["fuck", "shit", "cunt", "nigg", "rape", "slut", "whor", "nazi", "dick", "cock", "piss", "fag",
           "kill", "porn", "anal", "anus", "tits", "cum", "sex", "jew", "gay", "hoe", "isis", "kkk", "wtf"]


class Stream:
    """Deterministic uniform choices from SHA-256(seed || label || counter)."""

    def __init__(self, label):
        self.label = label.encode()
        self.counter = 0
        self.pool = b""

    def below(self, n):
        # Rejection sampling on 32-bit values keeps every choice exactly uniform.
        limit = (1 << 32) - ((1 << 32) % n)
        while True:
            if len(self.pool) < 4:
                block = SEED + b"|" + self.label + b"|" + self.counter.to_bytes(8, "big")
                self.pool += hashlib.sha256(block).digest()
                self.counter += 1
            v = int.from_bytes(self.pool[:4], "big")
            self.pool = self.pool[4:]
            if v < limit:
                return v % n

    def pick(self, items):
        return items[self.below(len(items))]


def syllable(s):
    return s.pick(ONSETS) + s.pick(VOWELS) + s.pick(CODAS)


def candidate(s, endings):
    parts = [syllable(s) for _ in range(1 + s.below(2))]
    parts.append(s.pick(endings))
    return "".join(parts)


def acceptable(word):
    if not word.isascii() or not word.isalpha():
        return False
    # No letter three times in a row, and no more than three consonants or vowels in a row.
    run_kind, run = None, 0
    for i, c in enumerate(word):
        if i >= 2 and word[i - 2] == word[i - 1] == c:
            return False
        kind = c in "aeiouy"
        run = run + 1 if kind == run_kind else 1
        run_kind = kind
        if run > 3:
            return False
    return not any(b in word for b in BLOCKED)


def make_list(label, endings, lengths):
    s = Stream(label)
    chosen = {n: [] for n in lengths}
    seen = set()
    while any(len(chosen[n]) < want for n, want in lengths.items()):
        word = candidate(s, endings)
        if word in seen or len(word) not in lengths or len(chosen[len(word)]) >= lengths[len(word)]:
            continue
        if not acceptable(word):
            continue
        seen.add(word)
        chosen[len(word)].append(word)
    words = sorted(w.capitalize() for n in lengths for w in chosen[n])
    assert len({w.lower() for w in words}) == len(words)
    return words


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def sha3_512(data):
    return hashlib.sha3_512(data).hexdigest()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_out = os.path.normpath(os.path.join(here, "..", "..", "src", "identity", "wordlists"))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=default_out)
    args = parser.parse_args()

    first = ("".join(w + "\n" for w in make_list("firstname", GIVEN_ENDINGS, FIRST_LENGTHS))).encode()
    last = ("".join(w + "\n" for w in make_list("lastname", FAMILY_ENDINGS, LAST_LENGTHS))).encode()
    assert len(first) == FIRST_BYTES, len(first)
    assert len(last) == LAST_BYTES, len(last)

    with open(os.path.join(args.out, "fingerprint.txt"), "rb") as f:
        fingerprint = f.read()
    fp_words = fingerprint.split(b"\n")
    if len(fingerprint) != 13115 or len(fp_words) != 2048 or fp_words[0] != b"abandon" or fp_words[-1] != b"zoo":
        sys.exit("fingerprint.txt is not the 2048-word list without a final line feed")

    record = {}
    for name, text, count in (("firstname", first, 9000), ("lastname", last, 9000),
                              ("fingerprint", fingerprint, 2048)):
        record[name] = {
            "file": "pkg/shared/wordlists/%s.txt" % name,
            "algorithm": "SHA3-512",
            "checksum": sha3_512(text),
            "count": count,
        }
    checksums = json.dumps(record, indent=2).encode()
    assert len(checksums) == 805, len(checksums)

    write(os.path.join(args.out, "firstname.txt"), first)
    write(os.path.join(args.out, "lastname.txt"), last)
    write(os.path.join(args.out, "checksums.json"), checksums)


if __name__ == "__main__":
    main()
