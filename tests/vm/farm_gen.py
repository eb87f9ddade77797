#!/usr/bin/env python3
"""The device farm's input (docs/vm-testing.md, "The device farm"): for every
device of a list, the gadget's interfaces (report descriptors) and the input
reports to replay into them, written as a directory tree for the guest.

usage: farm_gen.py --shared DIR --list FILE|corpus --out DIR [--max-reports N]

Each device becomes OUT/NNN/ with
  info         NAME KIND NIF VID PID, shell-readable (one "key=value" a line)
  rdescI.bin   interface I's report descriptor
  replenI      the gadget's report_length for interface I
  reports      "IFACE DELAY_US HEX" per input report, in order
  meta.json    the same for the host's comparison, with the source of each report

Reports are either generated from the descriptor (every key pressed and
released, every button, every axis moved once and back to rest) or the E:
lines of a recording, with gaps longer than 30 ms shortened to 30 ms.
"""
import argparse
import json
import os
import sys

GAP_US = 2000           # between generated reports
REC_GAP_MAX_US = 30000  # longest gap kept from a recording
MAX_ARRAY_USAGES = 120  # usages tried per array field (keyboard page: all keys)


def read_hex(path):
    with open(path) as f:
        return bytes(int(t, 16) for t in f.read().split())


def sval(data):
    n = len(data)
    v = int.from_bytes(data, "little") if n else 0
    if n and v & (1 << (8 * n - 1)):
        v -= 1 << (8 * n)
    return v


def uval(data):
    return int.from_bytes(data, "little") if data else 0


def parse(rd):
    """Reports of a descriptor: {(kind, id): {"bits": n, "fields": [...]}},
    kind 8 Input, 9 Output, 11 Feature (the main item tags)."""
    glob = {"page": 0, "lmin": 0, "lmax": 0, "size": 0, "count": 0, "id": 0}
    stack = []
    usages, umin = [], None
    reports = {}
    depth, app = 0, 0
    i = 0
    while i < len(rd):
        b = rd[i]
        if b == 0xFE:  # long item
            i += 3 + (rd[i + 1] if i + 1 < len(rd) else 0)
            continue
        n = (0, 1, 2, 4)[b & 3]
        data = rd[i + 1:i + 1 + n]
        i += 1 + n
        typ, tag = (b >> 2) & 3, b >> 4
        if typ == 0:  # main
            if tag in (8, 9, 11):
                flags = uval(data)
                lmin, lmax = glob["lmin"], glob["lmax"]
                if lmin >= 0 and lmax < 0:
                    lmax &= (1 << 32) - 1
                key = (tag, glob["id"])
                r = reports.setdefault(key, {"bits": 0, "fields": [], "app": app})
                count, size = glob["count"], glob["size"]
                if count > 0 and size > 0:
                    ul = usages[:]
                    if not ul:
                        ul = [0]
                    r["fields"].append({"pos": r["bits"], "size": size, "count": count, "flags": flags,
                                        "lmin": lmin, "lmax": lmax, "usages": ul})
                r["bits"] += count * size
            elif tag == 10:
                if depth == 0:
                    app = usages[0] if usages else 0
                depth += 1
            elif tag == 12:
                depth = max(0, depth - 1)
            usages, umin = [], None
        elif typ == 1:  # global
            if tag == 0:
                glob["page"] = uval(data)
            elif tag == 1:
                glob["lmin"] = sval(data)
            elif tag == 2:
                glob["lmax"] = sval(data)
            elif tag == 7:
                glob["size"] = uval(data)
            elif tag == 8:
                glob["id"] = uval(data)
            elif tag == 9:
                glob["count"] = uval(data)
            elif tag == 10:
                stack.append(dict(glob))
            elif tag == 11 and stack:
                glob = stack.pop()
        elif typ == 2:  # local
            v = uval(data)
            full = v if n == 4 else (glob["page"] << 16) | v
            if tag == 0:
                usages.append(full)
            elif tag == 1:
                umin = full
            elif tag == 2 and umin is not None:
                usages.extend(range(umin, min(full, umin + 4095) + 1))
                umin = None
    return reports


def appcols(rd):
    """Usages of the top-level application collections."""
    page, depth, usages, out = 0, 0, [], []
    i = 0
    while i < len(rd):
        b = rd[i]
        if b == 0xFE:
            i += 3 + (rd[i + 1] if i + 1 < len(rd) else 0)
            continue
        n = (0, 1, 2, 4)[b & 3]
        v = uval(rd[i + 1:i + 1 + n])
        i += 1 + n
        typ, tag = (b >> 2) & 3, b >> 4
        if typ == 1 and tag == 0:
            page = v
        elif typ == 2 and tag == 0 and not usages:
            usages.append(v if n == 4 else page << 16 | v)
        elif typ == 0:
            if tag == 10:
                if depth == 0 and v == 1:
                    out.append(usages[0] if usages else 0)
                depth += 1
            elif tag == 12:
                depth = max(0, depth - 1)
            usages = []
    return out


def report_len(key, r):
    return (r["bits"] + 7) // 8 + (1 if key[1] else 0)


def put(buf, pos, size, v):
    v &= (1 << size) - 1
    for k in range(size):
        if v >> k & 1:
            buf[(pos + k) // 8] |= 1 << ((pos + k) % 8)
        else:
            buf[(pos + k) // 8] &= ~(1 << ((pos + k) % 8)) & 0xFF


def rest_value(f, usage):
    lo, hi = f["lmin"], f["lmax"]
    if usage == 0x10039 and hi + 1 < (1 << f["size"]):  # hat switch: null state
        return hi + 1
    if f["flags"] & 2 and lo > 0:
        return lo
    return 0


def slot_usage(f, i):
    ul = f["usages"]
    return ul[min(i, len(ul) - 1)]


NAMES = set()


def array_choices(f):
    out = []
    for d, u in enumerate(f["usages"]):
        page, uid = u >> 16, u & 0xFFFF
        if page == 7:
            ok = 4 <= uid <= 0xE7
        elif page >= 0xFF00:
            ok = uid != 0
        else:
            ok = uid != 0 and u in NAMES
        if ok and f["lmin"] + d <= f["lmax"]:
            out.append(d)
    if len(out) > MAX_ARRAY_USAGES:
        step = len(out) / MAX_ARRAY_USAGES
        out = [out[int(k * step)] for k in range(MAX_ARRAY_USAGES)]
    return out


def generate(reports):
    """(id, bytes) for one interface: each control once, then back to rest."""
    out = []
    for key in sorted(k for k in reports if k[0] == 8):
        r = reports[key]
        rid = key[1]
        off = 8 if rid else 0
        base = bytearray(report_len(key, r))
        if rid:
            base[0] = rid
        for f in r["fields"]:
            for i in range(f["count"]):
                put(base, off + f["pos"] + i * f["size"], f["size"], rest_value(f, slot_usage(f, i)))
        rest = bytes(base)
        out.append(rest)

        def emit(pos, size, v):
            b = bytearray(rest)
            put(b, off + pos, size, v)
            out.append(bytes(b))
            out.append(rest)

        for f in r["fields"]:
            if f["flags"] & 1:  # constant
                continue
            size, lo, hi = f["size"], f["lmin"], f["lmax"]
            if f["flags"] & 2:  # variable
                for i in range(min(f["count"], 256)):
                    pos = f["pos"] + i * size
                    if size == 1:
                        emit(pos, 1, 1)
                    elif f["flags"] & 4:  # relative
                        emit(pos, size, min(hi, 5))
                        if lo < 0:
                            emit(pos, size, max(lo, -3))
                    elif hi > lo:
                        emit(pos, size, lo + (hi - lo) // 3 or hi)
            else:
                for d in array_choices(f):
                    emit(f["pos"], size, lo + d)
    return out


def read_recording(path, limit):
    rd, events = None, []
    with open(path) as f:
        for line in f:
            if line.startswith("R:"):
                t = line.split()[2:]
                rd = bytes(int(x, 16) for x in t)
            elif line.startswith("E:"):
                t = line.split()
                ts = float(t[1])
                events.append((ts, bytes(int(x, 16) for x in t[3:])))
                if len(events) >= limit:
                    break
    return rd, events


def device(ref, name, kind, ifaces, source, flags, limit):
    rdescs = []
    if source.startswith("rec:"):
        rd, events = read_recording(os.path.join(ref, "recordings", source[4:]), limit)
        rdescs = [rd] if not ifaces or ifaces == ["-"] else [read_hex(os.path.join(ref, "rdesc", x)) for x in ifaces]
        seq, prev = [], None
        for ts, b in events:
            d = 0 if prev is None else int(round((ts - prev) * 1e6))
            prev = ts
            seq.append((0, max(GAP_US // 2, min(d, REC_GAP_MAX_US)), b))
    else:
        rdescs = [read_hex(os.path.join(ref, "rdesc", x)) for x in ifaces]
        seq = []
        for n, rd in enumerate(rdescs):
            for b in generate(parse(rd))[:limit]:
                seq.append((n, GAP_US, b))
    replen, apps, multiplier = [], [], False
    for n, rd in enumerate(rdescs):
        reps = parse(rd)
        apps.append({k[1]: r["app"] for k, r in reps.items() if k[0] == 8})
        multiplier |= any(u == 0x10048 for r in reps.values() for f in r["fields"] for u in f["usages"])
        longest = max([report_len(k, r) for k, r in reps.items() if k[0] == 8] + [1])
        longest = max([longest] + [len(b) for i, _, b in seq if i == n])
        # a high-speed interrupt endpoint moves at most 1024 bytes a packet
        replen.append(min(1024, longest if "zlp" in flags else longest + 1))

    def app_of(i, b):
        a = apps[i]
        return a.get(b[0] if b and 0 not in a else 0, 0) if a else 0
    return {"name": name, "kind": kind, "ifaces": ifaces, "source": source, "flags": flags,
            "rdesc": [rd.hex() for rd in rdescs], "replen": replen,
            "appcols": [appcols(rd) for rd in rdescs],
            "multiplier": multiplier,
            "reports": [[i, d, b.hex(), app_of(i, b)] for i, d, b in seq if len(b) <= replen[i]]}


def load_list(ref, devices):
    """Rows (name, kind, [rdesc files], source, flags)."""
    rows = []
    if devices != "corpus":
        with open(devices) as f:
            for line in f:
                line = line.rstrip("\n")
                if not line.strip() or line.startswith("#"):
                    continue
                c = line.split("\t")
                c += [""] * (5 - len(c))
                rows.append((c[0], c[1], c[2].split(","), c[3] or "gen", c[4].split(",") if c[4] else []))
        return rows
    kinds = {}
    with open(os.path.join(ref, "rdesc", "MANIFEST.tsv")) as f:
        next(f)
        for line in f:
            c = line.rstrip("\n").split("\t")
            kind = c[5].split("/")[0]
            kinds[c[0]] = kind
            rows.append((c[0][:-4], kind, [c[0]], "gen", []))
    with open(os.path.join(ref, "recordings", "MANIFEST.tsv")) as f:
        next(f)
        for line in f:
            c = line.rstrip("\n").split("\t")
            if not c[0].endswith(".hid"):
                continue
            base = os.path.basename(c[0])[:-4]
            prefix = base.split("__")[0]
            kind = kinds.get(c[8]) or {"keyboard": "keyboard", "mouse": "mouse", "gamecontroller": "gamepad"}.get(
                prefix, "digitizer")
            rows.append(("rec-" + base, kind, ["-"], "rec:" + c[0], []))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shared", required=True)
    ap.add_argument("--list", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--max-reports", type=int, default=600)
    a = ap.parse_args()
    ref = os.path.join(a.shared, "reference", "devices")
    with open(os.path.join(a.shared, "reference", "hid-usage-names.tsv")) as f:
        next(f)
        for line in f:
            c = line.split("\t")
            if len(c) >= 3 and c[2] not in ("Reserved", "Undefined") and not c[2].startswith("Reserved"):
                NAMES.add(int(c[0], 16) << 16 | int(c[1], 16))
    os.makedirs(a.out, exist_ok=True)
    n = 0
    for name, kind, ifaces, source, flags in load_list(ref, a.list):
        d = device(ref, name, kind, ifaces, source, flags, a.max_reports)
        if len(d["rdesc"]) > 4:
            print(f"farm_gen: {name}: {len(d['rdesc'])} interfaces, the gadget has at most 4", file=sys.stderr)
            continue
        n += 1
        dd = os.path.join(a.out, f"{n:03d}")
        os.makedirs(dd, exist_ok=True)
        vid, pid = 0x1209, 0xF000 + n
        with open(os.path.join(dd, "info"), "w") as f:
            f.write(f"NAME={name}\nKIND={kind}\nNIF={len(d['rdesc'])}\nVID={vid:#06x}\nPID={pid:#06x}\n")
        for k, rd in enumerate(d["rdesc"]):
            with open(os.path.join(dd, f"rdesc{k}.bin"), "wb") as f:
                f.write(bytes.fromhex(rd))
            with open(os.path.join(dd, f"replen{k}"), "w") as f:
                f.write(f"{d['replen'][k]}\n")
        with open(os.path.join(dd, "reports"), "w") as f:
            for i, dl, hx, _ in d["reports"]:
                f.write(f"{i} {dl} {' '.join(hx[j:j + 2] for j in range(0, len(hx), 2))}\n")
        with open(os.path.join(dd, "meta.json"), "w") as f:
            json.dump(d, f)
    print(n)


if __name__ == "__main__":
    main()
