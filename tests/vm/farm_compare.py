#!/usr/bin/env python3
"""The device farm's judge (docs/vm-testing.md, "The device farm"): reads what
tests/vm/farm_hook.sh printed on the guest's console, compares per device
the events of the kernel's path and of kelmo's, prints one line per device
(identical / explained / N mismatches, with the first mismatch), writes the
details to OUT/NNN-NAME.txt, prints the latency and rate report and ends with
"N passed, M failed". Exit status 0 only when nothing failed.

usage: farm_compare.py --console LOG --meta DIR --explained TSV --out DIR
                       [--pending FILE] [--expect N]
"""
import argparse
import difflib
import json
import os
import re
import sys

# Application collections kelmo has a driver for: an interface holding one of
# them must be served by kelmo, never left to the kernel.
SERVED_APPS = {0x10002: "Mouse", 0x10006: "Keyboard", 0x10007: "Keypad",
               0x10080: "System Control", 0xC0001: "Consumer Control"}

# (type, code) -> name, as evtest printed it
EVNAMES = {}


def load_explained(path):
    """Rows: id, what (drop TYPE:CODE[:VALUE] | left-to-kernel), reason. VALUE
    may be a range LO-HI (numbers as Python reads them: 0x..)."""
    rules = []
    with open(path) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            rule = {"id": c[0], "what": c[1], "reason": c[2] if len(c) > 2 else ""}
            if c[1].startswith("drop "):
                parts = c[1][5:].split(":")
                rule["match"] = [None if p == "*" else
                                 tuple(int(x, 0) for x in p.split("-")) if "-" in p else int(p) for p in parts]
            rules.append(rule)
    return rules


def parse_console(path):
    devs, lat, strace = {}, [], {"lines": [], "uhid": {}}
    cur = None
    cap = None
    mode = None
    with open(path, errors="replace") as f:
        for raw in f:
            line = re.sub(r"^\s*\d+\.\d+ ", "", raw.rstrip("\n"))
            if line.startswith("@@FARM-"):
                w = line.split()
                tag = w[0][7:]
                mode = None
                if tag == "DEV":
                    cur = devs.setdefault(w[1], {"name": w[2], "caps": [], "writes": {}, "leds": {},
                                                 "skip": {}, "kelmo": None, "klog": [], "end": False,
                                                 "uhid": None})
                elif tag == "CAP" and cur is not None:
                    cap = {"path": w[2], "node": w[3], "iface": w[4], "led": w[5] == "1",
                           "title": w[6] if len(w) > 6 else "", "events": [],
                           "props": cur.get("props", {}).get((w[2], w[3]), "?"),
                           "codes": cur.get("codes", {}).get((w[2], w[3]), set())}
                    cur["caps"].append(cap)
                    mode = "cap"
                elif tag == "PROPS" and cur is not None:
                    cur.setdefault("props", {})[(w[2], w[3])] = " ".join(w[4:]) or "none"
                elif tag == "CODES" and cur is not None:
                    cur.setdefault("codes", {})[(w[2], w[3])] = {tuple(int(x) for x in tc.split(":")) for tc in w[4:]}
                elif tag == "WRITES" and cur is not None:
                    cur["writes"][w[2]] = {"w": [], "stall": [], "summary": ""}
                    mode = ("writes", w[2])
                elif tag == "LED" and cur is not None:
                    cur["leds"].setdefault(w[2], {}).setdefault(w[3], []).append(w[4] if len(w) > 4 else "")
                elif tag == "SKIP" and cur is not None:
                    cur["skip"][w[2]] = " ".join(w[3:])
                elif tag == "UHID" and cur is not None:
                    cur["uhid"] = {k: int(v) for k, v in (x.split("=", 1) for x in w[2:])}
                elif tag == "KELMO" and cur is not None:
                    cur["kelmo"] = dict(x.split("=", 1) for x in w[2:])
                    mode = "klog"
                elif tag == "END" and cur is not None:
                    cur["end"] = True
                    cur = None
                elif tag == "LAT":
                    d = dict(x.split("=", 1) for x in w[4:] if "=" in x)
                    d["path"], d["interval"] = w[1], int(w[2])
                    lat.append(d)
                elif tag == "UHIDCHECK":
                    strace["uhid"][(w[1], w[2])] = " ".join(w[3:])
                elif tag == "CPU":
                    strace.setdefault("cpu", []).append(dict(x.split("=", 1) for x in w[1:] if "=" in x))
                elif tag == "STRACE":
                    strace.update(dict(x.split("=", 1) for x in w[1:] if "=" in x))
                    mode = "strace"
                continue
            if mode == "cap" and re.match(r"F\| ([SD] [\d.]+|E [\d.]+ \d+ \d+ -?[0-9a-f]+( \S+)?)$", line):
                p = line[3:].split()
                if p[0] == "E":
                    if len(p) > 5 and p[5] != "?":
                        EVNAMES[(int(p[2]), int(p[3]))] = p[5]
                    # evtest prints MSC_SCAN's value in hex
                    v = int(p[4], 16) if p[2] == "4" and p[3] == "4" else int(p[4])
                    cap["events"].append(("E", float(p[1]), int(p[2]), int(p[3]), v))
                else:
                    cap["events"].append((p[0], float(p[1])))
            elif isinstance(mode, tuple):
                wr = cur["writes"][mode[1]]
                m = re.match(r"W (\d+) (\d+) (\d+)$", line)
                if m:
                    wr["w"].append((int(m.group(1)) / 1e6, int(m.group(2)), int(m.group(3))))
                elif line.startswith("STALL "):
                    wr["stall"].append(line)
                elif line.startswith("WRITTEN "):
                    wr["summary"] = line
            elif mode == "klog" and line.startswith("K| "):
                cur["klog"].append(line[3:])
            elif mode == "strace" and line.startswith("T| "):
                strace["lines"].append(line[3:])
    return devs, lat, strace


def frames(caps, drop_rules, skip_ifaces):
    """Frames (time, tuple of events) of the captures, merged by time; the
    events of one frame sorted. Returns frames, the ids of the rules that
    removed something, and the number of SYN_DROPPED seen.

    EV_LED events are left out: they are the console's LED state, which the
    kernel's keyboard handler echoes to every keyboard (a Caps Lock pressed
    on one device lights it on all), not input of the device; the LED round
    trip is checked on its own."""
    out, fired, dropped = [], set(), 0
    for c in caps:
        if c["iface"] in skip_ifaces:
            continue
        pend = []
        for ev in c["events"]:
            if ev[0] == "E":
                e = ev[2:]
                if e[0] == 17:
                    continue
                hit = None
                for r in drop_rules:
                    m = r["match"]
                    if all(m[k] is None or m[k] == e[k] or
                           (isinstance(m[k], tuple) and m[k][0] <= e[k] <= m[k][1]) for k in range(len(m))):
                        hit = r["id"]
                        break
                if hit:
                    fired.add(hit)
                else:
                    pend.append(e)
            elif ev[0] == "S":
                if pend:
                    out.append((ev[1], tuple(sorted(pend))))
                pend = []
            elif ev[0] == "D":
                dropped += 1
    out.sort(key=lambda x: x[0])
    return out, fired, dropped


def evname(e):
    t, c, v = e
    if (t, c) in EVNAMES:
        return f"{EVNAMES[(t, c)]} {v}"
    names = {1: "KEY", 2: "REL", 3: "ABS", 4: "MSC", 17: "LED"}
    rel = {0: "X", 1: "Y", 6: "HWHEEL", 8: "WHEEL", 11: "WHEEL_HI_RES", 12: "HWHEEL_HI_RES"}
    absn = {0: "X", 1: "Y", 2: "Z", 3: "RX", 4: "RY", 5: "RZ", 6: "THROTTLE", 7: "RUDDER", 8: "WHEEL",
            16: "HAT0X", 17: "HAT0Y", 24: "PRESSURE", 25: "DISTANCE", 26: "TILT_X", 27: "TILT_Y", 40: "MISC"}
    if t == 2:
        return f"REL_{rel.get(c, c)} {v}"
    if t == 3:
        return f"ABS_{absn.get(c, c)} {v}"
    if t == 1:
        return f"{'BTN' if 0x100 <= c < 0x160 or c >= 0x220 and c < 0x300 else 'KEY'}({c:#x}) {v}"
    return f"{names.get(t, t)}:{c} {v}"


def fmt_frame(fr):
    return "[" + ", ".join(evname(e) for e in fr[1]) + "]" if fr else "(nothing)"


def report_at(writes, t):
    """The input report written last before time t: (line number, ...)."""
    best = None
    for tw, ln, i in writes:
        if tw <= t:
            best = (ln, i)
        else:
            break
    return best


def judge(dev, meta, rules):
    """(verdict, first mismatch, detail lines, mismatch count, rules fired)"""
    det = []
    drop_rules = [r for r in rules if "match" in r]
    left_rule = next((r for r in rules if r["what"] == "left-to-kernel"), None)
    problems = []
    fired = set()
    skip = set(dev["skip"])
    # an interface left to the kernel is explained only when kelmo has no
    # driver for any of its collections
    for i in sorted(skip):
        apps = meta["appcols"][int(i)] if meta and int(i) < len(meta["appcols"]) else []
        served = [SERVED_APPS[a] for a in apps if a in SERVED_APPS]
        if served:
            problems.append(f"interface {i} holds {'/'.join(served)} but kelmo left it to the kernel's driver")
        elif left_rule:
            fired.add(left_rule["id"])
        det.append(f"interface {i}: {dev['skip'][i]}; collections {[hex(a) for a in apps]}")
    if not dev["end"]:
        problems.append("the guest did not finish this device")
    # the collections kelmo's own drivers do not serve, on an interface kelmo
    # takes, are one UHID device of the kernel's HID stack per interface,
    # with a hidraw node
    if meta and dev["uhid"] is not None:
        want = sum(1 for i, apps in enumerate(meta["appcols"]) if str(i) not in skip
                   and any(a not in SERVED_APPS for a in apps))
        got, raw = dev["uhid"]["devices"], dev["uhid"]["hidraw"]
        if got < want or raw < got:
            problems.append(f"{got} UHID devices ({raw} with hidraw) for {want} interfaces with collections "
                            f"kelmo's own drivers do not serve")
        det.append(f"UHID devices: {got}, with hidraw: {raw}; interfaces for them: {want}")
    kcaps = [c for c in dev["caps"] if c["path"] == "kernel"]
    mcaps = [c for c in dev["caps"] if c["path"] == "kelmo"]
    kw = dev["writes"].get("kernel", {"w": []})["w"]
    mw = dev["writes"].get("kelmo", {"w": []})["w"]
    reports = meta["reports"] if meta else []

    wheel = [r for r in rules if r["id"] == "wheel-multiplier"]
    if meta and meta.get("multiplier") and wheel:
        drop_rules = drop_rules + [{"id": "wheel-multiplier", "match": [2, c]} for c in (8, 6, 11, 12)]
    if any(r["id"] == "pointer-per-collection" for r in rules):
        # an event of one of kelmo's pointers that an earlier pointer of the
        # same interface declares: the kernel's one input device for their
        # Mouse collections ignores the later collection's usage
        def node_no(c):
            m = re.search(r"\d+$", c["node"])
            return int(m.group()) if m else 0

        def taken_earlier(evs, k, before):
            ev = evs[k]
            if (ev[2], ev[3]) == (4, 4):
                nxt = evs[k + 1] if k + 1 < len(evs) else None
                return nxt is not None and nxt[0] == "E" and nxt[2] == 1 and (1, nxt[3]) in before
            return (ev[2], ev[3]) in before

        taken, out = {}, []
        for c in sorted(mcaps, key=node_no):
            if not c["title"].strip('"').endswith("Mouse"):
                out.append(c)
                continue
            before = taken.get(c["iface"], set())
            # a key's MSC_SCAN goes with the key that follows it
            evs = [ev for k, ev in enumerate(c["events"])
                   if not (ev[0] == "E" and taken_earlier(c["events"], k, before))]
            if len(evs) != len(c["events"]):
                fired.add("pointer-per-collection")
            taken[c["iface"]] = before | c["codes"]
            out.append(dict(c, events=evs))
        mcaps = out
    kraw, _, kd = frames(kcaps, [], skip)
    mraw, _, md = frames(mcaps, [], skip)
    kf, kfired, _ = frames(kcaps, drop_rules, skip)
    mf, mfired, _ = frames(mcaps, drop_rules, skip)
    if kd or md:
        problems.append(f"SYN_DROPPED: kernel {kd}, kelmo {md} (the reader lost events)")
    for path in ("kernel", "kelmo"):
        wr = dev["writes"].get(path)
        if wr is None:
            problems.append(f"no replay in the {path} pass")
        elif wr["stall"]:
            problems.append(f"{path} pass: {'; '.join(wr['stall'])} (the host stopped taking reports)")
    if dev["kelmo"] and meta and not meta["source"].startswith("rec:") and int(dev["kelmo"].get("appcol_lines", 0)):
        problems.append(f"kelmo printed \"received data which doesn't belong to any appcol\" "
                        f"{dev['kelmo']['appcol_lines']} times for reports of declared IDs")
    # LED round trip per interface: the same output reports for the same
    # EV_LED steps; where the kernel has no LED node kelmo must send nothing
    # (kelmo's consumer control has a keyboard node of its own on the same
    # interface, which sends nothing: of several nodes the ones that sent
    # output reports count)
    def led_of(seqs):
        if seqs is None:
            return None
        sent = sorted({q for q in seqs if set(q.strip("/").split("/")) != {"none"}})
        return "|".join(sent) if sent else seqs[0]

    kl, ml = dev["leds"].get("kernel", {}), dev["leds"].get("kelmo", {})
    for i in sorted(set(kl) | set(ml)):
        if i in skip:
            continue
        k, m = led_of(kl.get(i)), led_of(ml.get(i))
        if k is None and (m is None or set(m.strip("/").split("/")) == {"none"}):
            continue
        if k != m:
            problems.append(f"LED round trip on interface {i}: kernel {k or 'no LED node'}, kelmo {m or 'no LED node'}")
        else:
            det.append(f"LED round trip on interface {i}: {k} on both paths")

    nmis = 0
    first = None
    ka, ma = [f[1] for f in kf], [f[1] for f in mf]
    sm = difflib.SequenceMatcher(None, ka, ma, autojunk=False)
    for op, i1, i2, j1, j2 in sm.get_opcodes():
        if op == "equal":
            continue
        nmis += max(i2 - i1, j2 - j1)
        kfr = kf[i1:i2]
        mfr = mf[j1:j2]
        at = report_at(kw, kfr[0][0]) if kfr else report_at(mw, mfr[0][0]) if mfr else None
        where = ""
        if at and 0 < at[0] <= len(reports):
            r = reports[at[0] - 1]
            where = f"after report {at[0]} (interface {r[0]}: {r[2]})"
        msg = (f"{where}: kernel {' '.join(fmt_frame(x) for x in kfr[:3]) or '(nothing)'}"
               f" / kelmo {' '.join(fmt_frame(x) for x in mfr[:3]) or '(nothing)'}")
        if first is None:
            first = msg
        det.append(f"{op} kernel frames {i1}-{i2} kelmo frames {j1}-{j2} {msg}")
    nmis += len(problems)
    if problems and first is None:
        first = problems[0]
    fired |= kfired | mfired
    raw_same = [f[1] for f in kraw] == [f[1] for f in mraw]
    if nmis:
        verdict = f"{nmis} mismatches"
    elif raw_same and not fired:
        verdict = "identical" if kraw else "identical (no events on either path)"
    else:
        verdict = "explained"
    det = problems + det
    det.append(f"kernel: {len(kraw)} frames ({len(kf)} compared) from {len(kcaps)} nodes "
               f"{[c['node'] + ':' + c['iface'] + ':' + c['title'] + ':' + c['props'] for c in kcaps]}")
    det.append(f"kelmo: {len(mraw)} frames ({len(mf)} compared) from {len(mcaps)} nodes "
               f"{[c['node'] + ':' + c['title'] + ':' + c['props'] for c in mcaps]}")
    for path in ("kernel", "kelmo"):
        wr = dev["writes"].get(path)
        if wr:
            det.append(f"{path} replay: {wr['summary']}")
    return verdict, first, det, nmis, fired


def bench_report(lat, strace):
    n = lat[0].get("sent", "?") if lat else "?"
    out = ["", f"== benchmark: write() to /dev/hidgN -> evdev SYN_REPORT (CLOCK_MONOTONIC), {n} reports per run"]
    if not lat:
        return out + ["no latency figures (the guest printed none)"]
    out.append(f"{'path':8} {'interval':>9} {'write/s':>8} {'frames':>7} {'median':>9} {'p90':>9} {'max':>9}  writer")
    by = {}
    for d in lat:
        by[(d["path"], d["interval"])] = d
        out.append(f"{d['path']:8} {d['interval']:>7}us {d.get('write_rate', '?'):>8} "
                   f"{d.get('frames', '?'):>4}/{d.get('sent', '?'):<3}"
                   f"{d.get('median_us', '?'):>8}us {d.get('p90_us', '?'):>7}us {d.get('max_us', '?'):>7}us  "
                   f"{d.get('writer', '')}")
    for iv in sorted({d["interval"] for d in lat}, reverse=True):
        k, m = by.get(("kernel", iv)), by.get(("kelmo", iv))
        if k and m and int(k["median_us"]) > 0:
            out.append(f"kelmo/kernel at {iv:>4}us: median {int(m['median_us']) / int(k['median_us']):.2f}x, "
                       f"p90 {int(m['p90_us']) / max(1, int(k['p90_us'])):.2f}x, "
                       f"reports/s {float(m['write_rate']) / max(1.0, float(k['write_rate'])):.2f}x, "
                       f"frames {m.get('frames')}/{m.get('sent')} against {k.get('frames')}/{k.get('sent')}")
    for path in ("kernel", "kelmo"):
        # kept up with a rate: every report became a frame and the writer
        # was not held back (the host took the reports as fast as asked)
        best, top = 0, 0
        for d in lat:
            if d["path"] != path or d.get("frames") != d.get("sent") or d.get("writer") != "ok":
                continue
            rate = float(d["write_rate"])
            if d["interval"] == 0:
                top = rate
            elif rate >= 0.95 * 1e6 / d["interval"]:
                best = max(best, 1e6 / d["interval"])
        out.append(f"{path}: keeps up with {best:.0f} reports/s (highest rate asked that was met in full); "
                   f"as fast as it takes them: {top:.0f} reports/s")
    for c in strace.get("cpu", []):
        frames = int(c.get("frames", 0))
        if frames > 0:
            out.append(f"kelmo's input thread (tid {c.get('tid')}): {int(c['thread_ns']) / frames / 1000:.1f} us "
                       f"of CPU per report over {frames} reports at interval {c.get('interval')} us "
                       f"({c.get('write_rate')} reports/s)")
    if strace.get("lines"):
        n = int(strace.get("reports", 300))
        out.append(f"kelmo system calls over a burst of {n} reports at 1 ms (strace -f -c), per report:")
        for l in strace["lines"]:
            p = l.split()
            if len(p) >= 5 and p[0][0].isdigit() and p[-1] not in ("total",):
                calls = int(p[3])
                errs = int(p[4]) if len(p) >= 6 else 0
                out.append(f"  {p[-1]:20} {calls / n:6.2f}  ({calls} calls"
                           f"{f', {errs} failed' if errs else ''})")
    return out


def uhid_report(checks):
    """The hidraw checks through kelmo's UHID device against the kernel's own
    hidraw node of the same gadget: (lines, failures)."""
    if not checks:
        return [], 0
    out, bad = ["", "== hidraw through kelmo's UHID device (HIDIOCGFEATURE, output report write)"], 0
    for what in ("feature", "output"):
        k, m = checks.get(("kernel", what)), checks.get(("kelmo", what))
        ok = k is not None and k == m and "rc=-1" not in k
        if what == "output":
            ok = ok and "OUT 04 11 22" in (m or "")
        bad += not ok
        out.append(f"uhid {what}: {'PASS' if ok else 'FAIL'} (kernel: {k}; kelmo: {m})")
    ex = checks.get(("kelmo", "exit"), "")
    ok = ex == "rc=1 uhid_left=0"
    bad += not ok
    out.append(f"uhid sigterm: {'PASS' if ok else 'FAIL'} ({ex or 'no line'}: status 1, no UHID device left)")
    return out, bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--console", required=True)
    ap.add_argument("--meta", required=True)
    ap.add_argument("--explained", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--pending")
    ap.add_argument("--expect", type=int, default=0)
    a = ap.parse_args()
    rules = load_explained(a.explained)
    pending = set()
    if a.pending:
        with open(a.pending) as f:
            pending = {l.split()[0] for l in f if l.strip() and not l.startswith("#")}
    devs, lat, strace = parse_console(a.console)
    os.makedirs(a.out, exist_ok=True)
    npass = nfail = npend = 0
    kinds = {}
    rows = []
    names = []  # devices whose kelmo nodes are named otherwise than any of the kernel's
    for n in sorted(os.listdir(a.meta)):
        mp = os.path.join(a.meta, n, "meta.json")
        if not os.path.exists(mp):
            continue
        meta = json.load(open(mp))
        dev = devs.get(n)
        if dev is None:
            verdict, first, det, fired = "1 mismatches", "the guest never reached this device", [], set()
        else:
            verdict, first, det, _, fired = judge(dev, meta, rules)
        ok = "mismatches" not in verdict
        name = meta["name"]
        tag = ""
        if not ok and name in pending:
            tag = " (pending a fix, not counted)"
        if tag:
            npend += 1
        elif ok:
            npass += 1
        else:
            nfail += 1
        why = ""
        if verdict == "explained":
            why = " (" + ", ".join(sorted(fired)) + ")"
        elif not ok:
            why = f"; first: {first}"
        line = f"farm {n} {name} [{meta['kind']}]: {verdict}{why}{tag}"
        print(line)
        k = kinds.setdefault(meta["kind"], [0, 0, 0])
        k[0 if verdict.startswith("identical") else 1 if verdict == "explained" else 2] += 1
        with open(os.path.join(a.out, f"{n}-{name}.txt"), "w") as f:
            f.write(line + "\n\n" + "\n".join(det) + "\n")
            if dev:
                f.write("\nkelmo's output:\n" + "\n".join(dev["klog"]) + "\n")
            for r in rules:
                if r["id"] in fired:
                    f.write(f"explained {r['id']}: {r['reason']}\n")
        rows.append(line)
        if dev:
            # kelmo names its devices as the kernel's input layer does; one
            # of kelmo's that the kernel has no node of the same name for
            # is listed (kelmo makes no node for collections it does not
            # serve, so the kernel's may be more). The kernel serves the
            # consumer and system control collections of an interface on
            # its keyboard's node when the keyboard collection comes
            # first; kelmo serves them on a node of their own.
            kn = sorted({c["title"] for c in dev["caps"] if c["path"] == "kernel"})
            mn = sorted({c["title"] for c in dev["caps"] if c["path"] == "kelmo"})
            other = [m for m in mn if m not in kn]
            if other:
                names.append(f"farm {n} {name}: kelmo {other}, kernel {kn}")
    print(f"\n== names: {len(rows) - len(names)} devices with every kelmo node named as one of the kernel's")
    for l in names:
        print(l)
    print("\n== per kind: identical / explained / mismatched")
    for kind in sorted(kinds):
        i, e, m = kinds[kind]
        print(f"{kind:14} {i:3} {e:3} {m:3}")
    for l in bench_report(lat, strace):
        print(l)
    lines, bad = uhid_report(strace["uhid"])
    for l in lines:
        print(l)
    nfail += bad
    if a.expect and len(rows) != a.expect:
        print(f"farm: {len(rows)} devices judged, {a.expect} expected")
        nfail += 1
    if npend:
        print(f"farm: {npend} devices mismatch pending a fix ({a.pending}), not counted")
    print(f"{npass} passed, {nfail} failed")
    return 0 if nfail == 0 and npass + npend > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
