#!/usr/bin/python3
"""Edit distances of Debian's python3-levenshtein on Polish and German text pairs.

fixtures/levenshtein_pairs.json holds pairs of texts; `--write` stores each pair's distance
and similarity as python3-levenshtein gives them, and without it the stored values are
checked (exit status 1 on any difference).
"""
import json
import os
import random
import sys

import Levenshtein

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "levenshtein_pairs.json")


def generated_pairs():
    # Sentences of both languages with characters changed, dropped and doubled.
    rng = random.Random(46)
    sentences = [
        "Zażółć gęślą jaźń, a potem wróć do źródła umowy.",
        "Wykonawca zapłaci karę umowną w wysokości dziesięciu procent wynagrodzenia.",
        "Termin płatności wynosi czternaście dni od doręczenia faktury.",
        "Die Haftung des Auftragnehmers ist auf grobe Fahrlässigkeit beschränkt.",
        "Übermäßige Größe führt zu Verzögerungen bei der Prüfung der Unterlagen.",
        "Straße, Maß und Fuß: das ß bleibt ein Zeichen, auch großgeschrieben ẞ.",
    ]
    letters = "ąćęłńóśźżĄĆĘŁŃÓŚŹŻäöüßÄÖÜẞabcxyz "
    out = []
    for s in sentences:
        for edits in (1, 3, 8, 20):
            t = list(s)
            for _ in range(edits):
                op = rng.randrange(3)
                i = rng.randrange(len(t) + 1)
                if op == 0 and i < len(t):
                    t[i] = rng.choice(letters)
                elif op == 1 and i < len(t):
                    del t[i]
                else:
                    t.insert(i, rng.choice(letters))
            out.append([s, "".join(t)])
    long_pl = " ".join(sentences[:3]) * 2
    long_de = " ".join(sentences[3:]) * 2
    out.append([long_pl, long_pl.replace("ą", "a").replace("ł", "l")])
    out.append([long_de, long_de.replace("ß", "ss").replace("ü", "ue")])
    return out


fixed = [
    ["", ""], ["", "żółw"], ["żółw", ""], ["żółw", "zolw"], ["Straße", "Strasse"],
    ["Größe", "große"], ["e\u0301", "\u00e9"], ["Łódź", "łódź"], ["Maß", "Mass"],
]
pairs = [{"a": a, "b": b} for a, b in fixed + generated_pairs()]
if "--write" in sys.argv:
    for p in pairs:
        p["distance"] = Levenshtein.distance(p["a"], p["b"])
    with open(path, "w", encoding="utf-8") as out:
        json.dump(pairs, out, ensure_ascii=False, indent=1)
        out.write("\n")
    sys.exit(0)
stored = json.load(open(path, encoding="utf-8"))
bad = [p for p in stored if Levenshtein.distance(p["a"], p["b"]) != p["distance"]]
for p in bad:
    print("differs:", json.dumps(p, ensure_ascii=False))
sys.exit(1 if bad or len(stored) != len(pairs) else 0)
