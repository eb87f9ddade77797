#!/usr/bin/env python3
"""Generate src/hid/usage_names_tables.inc from the usage-name list.

Run by hand whenever the name list changes; the output is committed, so the
build never needs Python:

    tools/gen_usage_names.py ../shared/reference/hid-usage-names.tsv \
        src/hid/usage_names_tables.inc

The input has one row per named usage (columns page, id, name, source; page
and id in hexadecimal).  Before writing anything the script checks the rows
against what kelmo promises about its names: the exact set of named ids of
every page, the names of id 0, the fixed "Reserved" entries, the odd
spellings that configurations in the field rely on, and the shape of the
Consumer names with underscores.  Any mismatch ends the script with a
message and status 1, and the output file is left as it was.
"""

import os
import re
import sys

# Page -> (page name, named id ranges).  The ranges are the whole truth: an
# id outside them is "Unknown Usage", and every id inside must be named.
PAGES = {
    0x01: ("Generic Desktop", "0-9 30-3E 40-48 80-93 A0-A8 B0-B7"),
    0x02: ("Simulation Controls", "0-C 20-26 B0-D0"),
    0x03: ("VR Controls", "0-A 20-21"),
    0x04: ("Sports Controls", "0-4 30-39 50-63"),
    0x05: ("Game Controls", "0-3 20-37 39"),
    0x06: ("Generic Device Control", "0 20-26"),
    0x07: ("Keyboard", "0-A4 B0-DD E0-E7"),
    0x08: ("LEDs", "0-4D"),
    0x09: ("Button", "0-FF"),
    0x0A: ("Ordinal", "0-FF"),
    0x0B: ("Telephony", "0-7 20-31 50-53 70-74 90-9E B0-BF"),
    0x0C: ("Consumer", "0-6 20-22 30-36 40-48 60-66 80-9E A0-A4 B0-CE E0-EA "
                       "F0-F5 100-10D 150-155 160-16A 170-174 180-1BA "
                       "1BC-1C7 200-209 21A-29C"),
    0x0D: ("Digitizer", "0-D 20-22 30-46"),
    0x0F: ("Physical Interface Device",
           "0-1 20-28 30-34 40-43 50-89 8B-92 94-9C 9F-A0 A4-AC"),
    0x10: ("Unicode", "1-FF"),
    0x14: ("Alphnumeric Display", "0-2 20-4D 80-81 83-88 8A-95"),
    0x40: ("Medical Instrument", "0-1 20-27 40-44 60-61 70 80-89 A0-A1"),
    0x80: ("Monitor", "0-4"),
    0x81: ("Monitor Enumerated Values", "0-FF"),
    0x82: ("VESA Virtual Controls",
           "1 10 12 16 18 1A 1C 20 22 24 26 28 2A 2C 30 32 34 36 38 3A 3C "
           "40 42 44 46 48 4A 4C 56 58 5E 60 6C 6E 70 A2 A4 A6 A8 AA AC AE "
           "B0 CA D4"),
    0x84: ("Power Device", "0-5 10-25 30-38 40-47 50-5A 60-73 FD-FF"),
    0x85: ("Battery System",
           "0-9 10-1D 28-2F 40-4B 60-6B 80-8F C0-C2 D0-DC F0-F3"),
    0x8C: ("Bar Code Scanner",
           "0-5 10-1F 30-46 4D-52 55-66 6D-70 75-76 7A-80 82-8B 91-98 9A-A2 "
           "A9-B5 B7-C0 C3-C4 C7-CE D3-DF F0-F2 FB-104 106-10D 110-121"),
    0x8D: ("Weighing Device",
           "0-1 20-2A 30-35 40-41 50-5C 60-61 70-77 80-81"),
    0x8E: ("Magnetic Stripe Reader", "0-1 11-14 20-24"),
    0x90: ("Camera Control", ""),
    0x91: ("Arcade Device", ""),
    0xFF00: ("Microsoft", "E9-EA"),
}

# Named-id count of every page, kept separately from the ranges so that a
# mistyped range cannot go unnoticed.
COUNTS = {
    0x01: 71, 0x02: 53, 0x03: 13, 0x04: 35, 0x05: 29, 0x06: 8, 0x07: 219,
    0x08: 78, 0x09: 256, 0x0A: 256, 0x0B: 66, 0x0C: 365, 0x0D: 40,
    0x0F: 106, 0x10: 255, 0x14: 69, 0x40: 30, 0x80: 5, 0x81: 256, 0x82: 45,
    0x84: 79, 0x85: 92, 0x8C: 194, 0x8D: 46, 0x8E: 11, 0x90: 0, 0x91: 0,
    0xFF00: 2,
}

ID0 = {}
for p in (0x01, 0x02, 0x05, 0x08, 0x0D, 0x0F, 0x14, 0x40, 0x80, 0x84, 0x85,
          0x8C, 0x8D, 0x8E):
    ID0[p] = "Undefined"
for p in (0x03, 0x04, 0x06):
    ID0[p] = "Unidentified"
for p in (0x0B, 0x0C):
    ID0[p] = "Unassigned"
ID0[0x07] = "Reserved (no event indicated)"

FIXED = {
    (0x01, 0x03): "Reserved",
    (0x02, 0x26): "Reserved",
    (0x0A, 0x00): "Reserved",
    (0x84, 0x6A): "Reserved",
    (0x09, 0x00): "No Button Pressed",
    (0x81, 0x00): "unassigned",
    (0xFF00, 0xE9): "Base Up",
    (0xFF00, 0xEA): "Base Down",
    # Spellings kept as they are: configurations and key maps name them so.
    (0x0C, 0xBA): "Select DisC",
    (0x0C, 0x1A2): "AL Select Tast/Application",
    (0x0C, 0x1AB): "AC Spell Check",
    (0x0C, 0x256): "AC Justify Decrease",
    (0x0C, 0x257): "AC Justify Increase",
    (0x84, 0x25): "PowerSummeryID",
    (0x84, 0x72): "Awaiting Power",
    (0x85, 0x19): "Usenext",
    (0x85, 0x41): "TermminateDischarge",
    (0x85, 0x63): "Maxerror",
    (0x85, 0x89): "iDeviceChemistery",
    (0x8C, 0x70): "Set parapeter default values",
    (0x8C, 0x7E): "Good Read Tone Frequence",
    (0x8D, 0x21): "Scale Class I Metric",
    (0x8D, 0x22): "Scale Class I Metric",
}

# Pages whose ids 1..255 are numbered names.
NUMBERED = {0x09: "Button", 0x0A: "Ordinal", 0x10: "Unicode", 0x81: "Monitor"}

# Consumer names with underscores that are not simply the spaced name with
# its spaces replaced: id -> (spaced name, underscore name).
CC_EXCEPTIONS = {
    0x0BA: ("Select DisC", "Select_Disc"),
    0x1A2: ("AL Select Tast/Application", "AL_Select_Task/Application"),
    0x1A5: ("AL Preemptive Halt Task/Application", "AL_Preemptive_Halt"),
    0x1AB: ("AC Spell Check", "AL_Spell_Check"),
    0x1BD: ("AL OEM Feature/Tips/Tutorial Browser",
            "AL_OEM_Features/_Tips/Tutorial_Browser"),
    0x247: ("AC Flip Horizontal", "AC_Flip_horizontal"),
    0x256: ("AC Justify Decrease", "AC_Indent_Decrease"),
    0x257: ("AC Justify Increase", "AC_Indent_Increase"),
    0x28F: ("AC Download (Save Target As)", "AC_Download"),
    0x29B: ("AC Distribute Horizontally", "AC_Disribute_Horizontally"),
}
CC_COUNT = 669
CC_RESERVED = 304
# The only underscore names with characters other than letters, '_' and '/'.
CC_ODD = {0x020: "+10", 0x021: "+100", 0x170: "Sub-channel",
          0x171: "Sub-channel_Increment", 0x172: "Sub-channel_Decrement"}


def fail(msg):
    sys.stderr.write("gen_usage_names: %s\n" % msg)
    sys.exit(1)


def parse_ranges(text):
    ids = set()
    for part in text.split():
        lo, _, hi = part.partition("-")
        lo = int(lo, 16)
        hi = int(hi, 16) if hi else lo
        if hi < lo:
            fail("bad range %s" % part)
        ids.update(range(lo, hi + 1))
    return ids


def read_rows(path):
    names = {}
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        if header[:3] != ["page", "id", "name"]:
            fail("%s: unexpected header %r" % (path, header))
        for lineno, line in enumerate(f, 2):
            line = line.rstrip("\n")
            if not line:
                continue
            cols = line.split("\t")
            if len(cols) < 3:
                fail("%s:%d: too few columns" % (path, lineno))
            page, uid, name = int(cols[0], 16), int(cols[1], 16), cols[2]
            if not name or name != name.strip():
                fail("%s:%d: empty name or stray white space" % (path, lineno))
            if not all(0x20 <= ord(c) < 0x7F for c in name):
                fail("%s:%d: name is not printable ASCII" % (path, lineno))
            if name == "Unknown Usage" or name == "Unknown Page":
                fail("%s:%d: reserved lookup result used as a name" % (path, lineno))
            if (page, uid) in names:
                fail("%s:%d: page %#x id %#x listed twice" % (path, lineno, page, uid))
            names[(page, uid)] = name
    return names


def check(names):
    total = 0
    for page, (_, ranges) in PAGES.items():
        want = parse_ranges(ranges)
        have = {uid for (p, uid) in names if p == page}
        if len(want) != COUNTS[page]:
            fail("page %#x: ranges give %d ids, the count is %d"
                 % (page, len(want), COUNTS[page]))
        if have != want:
            missing = sorted(want - have)
            extra = sorted(have - want)
            fail("page %#x: %d named ids, expected %d; missing %s, unexpected %s"
                 % (page, len(have), COUNTS[page],
                    [hex(i) for i in missing[:10]], [hex(i) for i in extra[:10]]))
        total += len(have)
    stray = sorted({p for (p, _) in names if p not in PAGES})
    if stray:
        fail("names on pages that have no table: %s" % [hex(p) for p in stray])
    if total != len(names):
        fail("internal: %d rows, %d placed" % (len(names), total))

    def expect(page, uid, name):
        got = names.get((page, uid))
        if got != name:
            fail("page %#x id %#x is %r, must be %r" % (page, uid, got, name))

    for page, name in ID0.items():
        expect(page, 0, name)
    for (page, uid), name in FIXED.items():
        expect(page, uid, name)
    for page, word in NUMBERED.items():
        for uid in range(1, 256):
            expect(page, uid, "%s%d" % (word, uid))
    for page in (0x84, 0x85):
        for (p, uid), name in names.items():
            if p == page and " " in name and (p, uid) != (0x84, 0x72) \
                    and not (uid == 0 and name == "Undefined"):
                fail("page %#x id %#x: %r is not one word" % (p, uid, name))


def cc_table(names):
    table = []
    for uid in range(CC_COUNT):
        spaced = names.get((0x0C, uid))
        if spaced is None:
            table.append("Reserved")
        elif uid in CC_EXCEPTIONS:
            want, under = CC_EXCEPTIONS[uid]
            if spaced != want:
                fail("Consumer id %#x is %r, the exception expects %r"
                     % (uid, spaced, want))
            table.append(under)
        else:
            table.append(spaced.replace(" ", "_"))
    if table[0] != "Unassigned":
        fail("Consumer entry 0 is %r" % table[0])
    reserved = sum(1 for uid in range(CC_COUNT) if (0x0C, uid) not in names)
    if reserved != CC_RESERVED:
        fail("%d reserved Consumer entries, expected %d" % (reserved, CC_RESERVED))
    if any(uid >= CC_COUNT for (p, uid) in names if p == 0x0C):
        fail("Consumer names beyond the underscore table")
    for uid, name in enumerate(table):
        if uid in CC_ODD:
            if name != CC_ODD[uid]:
                fail("Consumer underscore entry %#x is %r, expected %r"
                     % (uid, name, CC_ODD[uid]))
        elif not re.fullmatch(r"[A-Za-z_/]+", name):
            fail("Consumer underscore entry %#x %r has unexpected characters"
                 % (uid, name))
    if len(set(table) - {"Reserved"}) != CC_COUNT - CC_RESERVED:
        fail("Consumer underscore names are not unique")
    return table


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def emit(names, cc):
    out = []
    w = out.append
    w("// Generated by tools/gen_usage_names.py from hid-usage-names.tsv;")
    w("// do not edit.  Included by usage_names.cpp.")
    w("")
    for page in sorted(PAGES):
        ids = sorted(uid for (p, uid) in names if p == page)
        if not ids:
            continue
        w("// %s, ids %#x to %#x" % (PAGES[page][0], ids[0], ids[-1]))
        w("static const char *const usage_names_%04x[%d] = {" % (page, ids[-1] - ids[0] + 1))
        for uid in range(ids[0], ids[-1] + 1):
            name = names.get((page, uid))
            w("    %s,  // %#x" % (c_string(name) if name else "unknown_usage", uid))
        w("};")
        w("")
    w("// Page number -> page name and its usage names, indexed by id - first.")
    w("static const usage_page *find_usage_page(unsigned page)")
    w("{")
    for page in sorted(PAGES):
        pname = PAGES[page][0]
        ids = [uid for (p, uid) in names if p == page]
        if ids:
            w("    static const usage_page page_%04x = {%s, usage_names_%04x, %#x, %d};"
              % (page, c_string(pname), page, min(ids), max(ids) - min(ids) + 1))
        else:
            w("    static const usage_page page_%04x = {%s, nullptr, 0, 0};"
              % (page, c_string(pname)))
    w("")
    w("    switch (page) {")
    for page in sorted(PAGES):
        w("    case %#x: return &page_%04x;" % (page, page))
    w("    default: return nullptr;")
    w("    }")
    w("}")
    w("")
    w("const char *const cc_usage_names[%d] = {" % len(cc))
    for uid, name in enumerate(cc):
        w("    %s,  // %#x" % (c_string(name), uid))
    w("};")
    w("const int cc_usage_names_count = %d;" % len(cc))
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: gen_usage_names.py hid-usage-names.tsv usage_names_tables.inc\n")
        sys.exit(2)
    names = read_rows(sys.argv[1])
    check(names)
    cc = cc_table(names)
    text = emit(names, cc)
    tmp = sys.argv[2] + ".tmp"
    with open(tmp, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    os.replace(tmp, sys.argv[2])


if __name__ == "__main__":
    main()
