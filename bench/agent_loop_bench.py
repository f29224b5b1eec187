"""A long-running agent's use of one database, and what it leaves behind.

The loop (--section loop): the built-in model (dimension 64) and texts such as
agents store (people, places, amounts, ticket numbers, times, extensions).
Each turn records one memory and recalls once by text (a default recall: top
10, reinforcing); about one turn in 60 corrects an earlier memory, one in 95
forgets one, one in 40 links two; think() runs every 50 turns and
run_maintenance_cycle() every 2,000 (timed so that the last falls on the last
turn); a reader thread recalls beside the loop (default recalls too, 2 ms
apart). Run to --size memories (10,000 by default; 45,000 for the long
run). Reported:

  - RSS against the heap in use (mallinfo2 uordblks + hblkhd) every 2,000
    turns and at the end, and the ratio at the end;
  - recall latency of the loop's own recalls (p50, p95), over the whole run
    and over the last 2,000 turns;
  - the maintenance cycle by step at the end, twice: the cycle due after the
    last 2,000 turns, then a second one right after it. Each step runs as a
    cycle of its own with only that step enabled (think, entities,
    auto_relate, conflicts, triggers, importance), in the default cycle's
    order, so the steps' times add up to about a whole cycle;
  - memories the default cycles tombstoned (tombstone reason "conflict:...")
    and the open conflicts left at the end, per 100 memories recorded and
    by kind.

With --relate the loop also adds graph edges as a host that keeps what it
knows of the people it writes about would: each person named in a text
has an employer, a city, a spouse and a birthplace (drawn once, from a
random stream of their own, so the texts and the other steps are those of
the run without it); after a turn whose text names people, with
probability 0.3 the host relates one of those facts of one of them
(works_at, lives_in, spouse, born_in), and one relate in 25 of a fact
that can change (works_at, lives_in, spouse) first gives it a new value.
The open-conflict figures can then be read with edges present.

The log (--section wal): 1, 2 and 4 processes (--procs) on one file (1,000
memories to start with) for --wal-seconds each, every process recording,
recalling (default recalls) and running think() every 50 turns; the parent
samples the size of the "-wal" file every 10 ms. Reported:
the peak size, the file's size afterwards, the turns done and every error a
process met (a busy error counts).

Disk per recall (--section disk): 2,000 memories recorded in batches, the
file closed and measured; 4,000 default recalls (top 10), the file closed
and measured again: bytes per recall within the label window. Then every
impression is made eight days older (through the SQL proxy), the file is
closed and measured, and 4,000 recalls more: bytes per recall after the
window.

Run one build with PYTHONPATH pointing at it; run the same command against
the build before a change for the "before" column (the sections use only
the Python API every build has). --json writes the figures to a file.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import multiprocessing as mp
import os
import random
import re
import shutil
import tempfile
import threading
import time

import vexlordb

# ---- Texts ------------------------------------------------------------------

FIRST = ["Tim", "Carol", "Nate", "Priya", "Omar", "Lena", "Jonas", "Mei", "Sofia", "Arjun",
         "Kofi", "Ines", "Dmitri", "Yuki", "Hana", "Luis", "Grace", "Felix", "Amara", "Wei",
         "Noor", "Pavel", "Elena", "Tariq", "Rosa", "Bjorn", "Chloe", "Ravi", "Zara", "Emil"]
LAST = ["Ng", "Okafor", "Schmidt", "Rossi", "Tanaka", "Silva", "Kowalski", "Haddad", "Murphy",
        "Novak", "Lindqvist", "Mensah", "Ortega", "Patel", "Dubois", "Kim", "Moreau", "Fischer"]
CITIES = ["Perth", "Lima", "Oslo", "Nairobi", "Porto", "Osaka", "Denver", "Tallinn", "Quito",
          "Hanoi", "Dublin", "Accra", "Krakow", "Austin", "Seville", "Auckland"]
ORGS = ["Acme Corp", "Globex", "Initech", "Umbrella Health", "Stark Labs", "Wayne Freight",
        "Hooli", "Vandelay Imports", "Soylent Foods", "Cyberdyne", "Tyrell Systems", "Pied Piper"]
PLACES = ["Office", "Gym", "Library", "Clinic", "Warehouse", "Cafe", "Museum", "Pharmacy"]
ITEMS = ["running shoes", "a laptop stand", "train tickets", "a standing desk", "concert tickets",
         "a coffee grinder", "noise-cancelling headphones", "a bike helmet", "a winter coat"]
EVENTS = ["marathon", "conference", "offsite", "wedding", "product launch", "board meeting"]
PROJECTS = ["Apollo", "Bluebird", "Cascade", "Delta", "Everest", "Falcon", "Granite", "Horizon",
            "Ion", "Juniper", "Kestrel", "Lighthouse"]
WEEKDAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August",
          "September", "October", "November", "December"]
FOODS = ["peanuts", "shellfish", "gluten", "dairy", "sesame", "kiwi"]
DRINKS = ["green tea", "espresso", "oat latte", "sparkling water", "chai", "black coffee"]


def person(r: random.Random) -> str:
    return f"{r.choice(FIRST)} {r.choice(LAST)}" if r.random() < 0.5 else r.choice(FIRST)


def memory_text(r: random.Random) -> str:
    p, q = person(r), person(r)
    city, city2 = r.choice(CITIES), r.choice(CITIES)
    t = r.randrange(12)
    if t == 0:
        return (f"{p} paid ${r.randrange(5, 2000)}.{r.randrange(100):02d} for {r.choice(ITEMS)} "
                f"in {city} after the {r.choice(EVENTS)}.")
    if t == 1:
        return (f"Reminder: {p} has a call with {q} about ticket INC-{r.randrange(10000, 99999)} "
                f"next {r.choice(WEEKDAYS)}.")
    if t == 2:
        return f"{p}'s phone extension is {r.randrange(1000, 9999)} at the Office in {city}."
    if t == 3:
        return (f"The {r.choice(PLACES)} in {city} closes at {r.randrange(16, 23)}:"
                f"{r.choice(['00', '15', '30', '45'])} on {r.choice(WEEKDAYS)}s.")
    if t == 4:
        return (f"{p} moved the {r.choice(PROJECTS)} deadline to {r.choice(MONTHS)} "
                f"{r.randrange(1, 29)} after the review with {r.choice(ORGS)}.")
    if t == 5:
        return f"{p} prefers {r.choice(DRINKS)} over {r.choice(DRINKS)} during morning standups."
    if t == 6:
        return (f"{p} flew from {city} to {city2} on flight {r.choice(['QF', 'LA', 'SK', 'KQ'])}"
                f"{r.randrange(100, 999)} on {r.choice(MONTHS)} {r.randrange(1, 29)}.")
    if t == 7:
        return (f"The budget for {r.choice(PROJECTS)} is {r.randrange(20, 900)}k USD, approved by "
                f"{q} at {r.choice(ORGS)}.")
    if t == 8:
        return f"{p} is allergic to {r.choice(FOODS)}; keep it off the team lunch order."
    if t == 9:
        return (f"Meeting notes: {p} and {q} agreed to ship {r.choice(PROJECTS)} "
                f"v{r.randrange(1, 6)}.{r.randrange(10)} by Q{r.randrange(1, 5)} "
                f"{r.randrange(2024, 2028)}.")
    if t == 10:
        return f"{p} lives at {r.randrange(1, 400)} {r.choice(LAST)} Street in {city}."
    return (f"{p} works at {r.choice(ORGS)} in {city} and reports to {q} on the "
            f"{r.choice(PROJECTS)} project.")


PERSON_IN_TEXT = re.compile(r"\b(%s)(?: (%s)\b)?" % ("|".join(FIRST), "|".join(LAST)))


def people_in(text: str) -> list[str]:
    """The people a text names, as person() writes them, each once."""
    return list(dict.fromkeys(m.group(0) for m in PERSON_IN_TEXT.finditer(text)))


class Host:
    """What a host knows of the people it writes about, and the relate()
    calls it makes for them (see the header)."""

    CHANGING = ("works_at", "lives_in", "spouse")

    def __init__(self, seed: int) -> None:
        self.r = random.Random(seed)
        self.facts: dict[str, dict[str, str]] = {}
        self.relates = self.changes = 0

    def value(self, rel: str) -> str:
        if rel == "works_at":
            return self.r.choice(ORGS)
        if rel == "spouse":
            return person(self.r)
        return self.r.choice(CITIES)  # lives_in, born_in

    def after_turn(self, db, text: str) -> None:
        names = people_in(text)
        if not names or self.r.random() >= 0.3:
            return
        name = self.r.choice(names)
        known = self.facts.setdefault(name, {})
        rel = self.r.choice(self.CHANGING + ("born_in",))
        if rel not in known:
            known[rel] = self.value(rel)
        elif rel in self.CHANGING and self.r.random() < 1 / 25:
            known[rel] = self.value(rel)
            self.changes += 1
        db.relate(name, known[rel], rel)
        self.relates += 1


def query_text(r: random.Random) -> str:
    p = person(r)
    t = r.randrange(8)
    return [
        f"What did {p} pay for {r.choice(ITEMS)}?",
        f"When does the {r.choice(PLACES)} in {r.choice(CITIES)} close?",
        f"Who has a call with {p} about a ticket?",
        f"What is {p}'s phone extension?",
        f"{r.choice(PROJECTS)} deadline",
        f"What is {p} allergic to?",
        f"Where does {p} live?",
        f"budget approved by {p} at {r.choice(ORGS)}",
    ][t]


# ---- Process measures ---------------------------------------------------------------


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = _Mallinfo2


def heap_in_use() -> int:
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def rss() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def mib(n: float) -> str:
    return f"{n / (1 << 20):.1f} MiB"


def pct(values: list[float], q: float) -> float:
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


# ---- The loop ----------------------------------------------------------------

# The reader thread pauses this long between its recalls, so that it asks
# the same of every build (an unpaced reader recalls as fast as the build
# lets it, and its bookkeeping then competes with the loop for the writer).
READER_PAUSE = 0.002

STEPS = ["run_think", "backfill_entities", "auto_relate", "burn_down_conflicts",
         "prune_triggers", "recalibrate_importance"]
STEP_NAMES = ["think", "entities", "auto_relate", "conflicts", "triggers", "importance"]


def cycle_by_step(db) -> dict[str, float]:
    times = {}
    for flag, name in zip(STEPS, STEP_NAMES):
        kwargs = {f: f == flag for f in STEPS}
        start = time.perf_counter()
        report = json.loads(db.run_maintenance_cycle(**kwargs))
        times[name] = time.perf_counter() - start
        if report.get("errors"):
            print(f"  {name}: errors {report['errors']}", flush=True)
    times["total"] = sum(times.values())
    return times


# The open conflicts by kind, and by the relation they are about where
# they name one ("identity_fact/works_at").
OPEN_BY_KIND = ("SELECT conflict_type || coalesce('/' || rel_type, '') AS kind, COUNT(*) AS n "
                "FROM conflicts WHERE status = 'open' GROUP BY kind ORDER BY kind")


def open_conflicts_by_kind(db) -> dict[str, int]:
    return {row["kind"]: row["n"] for row in db._conn.execute(OPEN_BY_KIND).fetchall()}


def run_loop(path: str, size: int, seed: int, relate: bool = False) -> dict:
    r = random.Random(seed)
    host = Host(seed + 2) if relate else None
    db = vexlordb.VexlorDB(path, embedding_dim=64)
    stop = threading.Event()
    reader_calls = [0]
    contended = [0]
    reader_errors: list[str] = []

    def reader():
        rr = random.Random(seed + 1)
        while not stop.is_set():
            try:
                db.recall_text(query_text(rr), top_k=10)
                reader_calls[0] += 1
            except vexlordb.RecallContended:
                contended[0] += 1  # the caller is told to retry: it does
            except Exception as e:  # noqa: BLE001 - every failure is reported
                reader_errors.append(repr(e))
            time.sleep(READER_PAUSE)

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    live: list[str] = []
    latencies: list[float] = []
    samples = []
    cycles = []
    forgotten = corrected = linked = refused_links = 0
    errors: list[str] = []
    start = time.perf_counter()
    first_cycle = size % 2000 or 2000
    end_steps = None
    for turn in range(1, size + 1):
        try:
            text = memory_text(r)
            live.append(db.record_text(text))
            t0 = time.perf_counter()
            db.recall_text(query_text(r), top_k=10)
            latencies.append(time.perf_counter() - t0)
            if turn % 60 == 0 and len(live) > 10:
                # A memory the cycles consolidated or forgot meanwhile is no
                # longer the agent's to correct: it picks another.
                while True:
                    rid = live[r.randrange(len(live))]
                    try:
                        db.correct(rid, "updated by the agent", new_text=memory_text(r))
                        corrected += 1
                        break
                    except RuntimeError as e:
                        if "not found" not in str(e):
                            raise
                        live.remove(rid)
            if turn % 95 == 0 and len(live) > 10:
                rid = live.pop(r.randrange(len(live)))
                forgotten += db.forget(rid)
            if turn % 40 == 0 and len(live) > 10:
                a, b = r.sample(live, 2)
                try:
                    db.link(a, b, r.choice(["supports", "advances"]))
                    linked += 1
                except RuntimeError as e:
                    # An endpoint a cycle forgot meanwhile: the agent's
                    # mistake, refused as it should be.
                    if "forgotten" not in str(e):
                        raise
                    refused_links += 1
            if turn % 50 == 0:
                db.think()
            if host:
                host.after_turn(db, text)
        except Exception as e:  # noqa: BLE001
            errors.append(f"turn {turn}: {e!r}")
        if turn >= first_cycle and (turn - first_cycle) % 2000 == 0:
            if turn == size:
                first = cycle_by_step(db)
                second = cycle_by_step(db)
                end_steps = {"first": first, "second": second}
            else:
                t0 = time.perf_counter()
                db.run_maintenance_cycle()
                cycles.append((turn, time.perf_counter() - t0))
            samples.append({"turn": turn, "rss": rss(), "heap": heap_in_use(),
                            "elapsed": time.perf_counter() - start})
            s = samples[-1]
            print(f"  turn {turn}: rss {mib(s['rss'])}, heap {mib(s['heap'])}, "
                  f"{s['elapsed']:.0f} s, last cycle "
                  f"{cycles[-1][1] if cycles and cycles[-1][0] == turn else float('nan'):.2f} s",
                  flush=True)
    stop.set()
    thread.join()
    tombstoned_by_cycle = db._conn.execute(
        "SELECT COUNT(*) AS n FROM memories WHERE tombstone_reason LIKE 'conflict:%'"
    ).fetchone()["n"]
    stats = db.stats()
    by_kind = open_conflicts_by_kind(db)
    db.close()
    last = latencies[-2000:]
    return {
        "size": size,
        "seconds": time.perf_counter() - start,
        "samples": samples,
        "cycles": cycles,
        "end_steps": end_steps,
        "recall_p50_ms": pct(latencies, 0.5) * 1e3,
        "recall_p95_ms": pct(latencies, 0.95) * 1e3,
        "recall_last_p50_ms": pct(last, 0.5) * 1e3,
        "recall_last_p95_ms": pct(last, 0.95) * 1e3,
        "reader_recalls": reader_calls[0],
        "reader_errors": reader_errors[:5],
        "errors": errors[:5],
        "error_count": len(errors) + len(reader_errors),
        "corrected": corrected,
        "forgotten": forgotten,
        "linked": linked,
        "refused_links": refused_links,
        "contended_recalls": contended[0],
        "tombstoned_by_cycle": tombstoned_by_cycle,
        "open_conflicts": stats["open_conflicts"],
        "open_conflicts_by_kind": by_kind,
        "relates": host.relates if host else 0,
        "relate_changes": host.changes if host else 0,
        "active_memories": stats["active_memories"],
        "file_bytes": os.path.getsize(path),
    }


def print_loop(res: dict) -> None:
    end = res["samples"][-1]
    print(f"\nloop to {res['size']} memories{' with relate()' if res['relates'] else ''}: "
          f"{res['seconds']:.0f} s, "
          f"{res['corrected']} corrections, {res['forgotten']} forgets, {res['linked']} links "
          f"({res['refused_links']} to a forgotten memory refused), {res['reader_recalls']} "
          f"reader recalls ({res['contended_recalls']} contended), {res['error_count']} errors")
    for e in res["errors"] + res["reader_errors"]:
        print(f"  error: {e}")
    print(f"  RSS {mib(end['rss'])}, heap in use {mib(end['heap'])}, "
          f"ratio {end['rss'] / max(1, end['heap']):.2f}")
    print(f"  recall p50 {res['recall_p50_ms']:.2f} ms, p95 {res['recall_p95_ms']:.2f} ms "
          f"(last 2,000 turns: {res['recall_last_p50_ms']:.2f} / {res['recall_last_p95_ms']:.2f})")
    print(f"  regular cycles: " + ", ".join(f"{t}: {s:.2f} s" for t, s in res["cycles"]))
    steps = res["end_steps"]
    print("  maintenance by step     first     second")
    for name in STEP_NAMES + ["total"]:
        print(f"    {name:<18} {steps['first'][name]:8.2f} s {steps['second'][name]:8.2f} s")
    print(f"  tombstoned by the cycles: {res['tombstoned_by_cycle']}, open conflicts left: "
          f"{res['open_conflicts']}, active memories: {res['active_memories']}, "
          f"file {mib(res['file_bytes'])}")
    if res["relates"]:
        print(f"  relate() calls: {res['relates']} ({res['relate_changes']} changed a value)")
    per = 100 / max(1, res["size"])
    kinds = ", ".join(f"{k} {n} ({n * per:.2f})" for k, n in res["open_conflicts_by_kind"].items())
    print(f"  open conflicts per 100 memories: {res['open_conflicts'] * per:.2f}; by kind "
          f"(per 100): {kinds or 'none'}")


# ---- Several processes on one file --------------------------------------------------------


def wal_worker(path: str, seconds: float, seed: int, out) -> None:
    r = random.Random(seed)
    errors: list[str] = []
    turns = 0
    try:
        db = vexlordb.VexlorDB(path, embedding_dim=64)
    except Exception as e:  # noqa: BLE001
        out.put({"turns": 0, "errors": [f"open: {e!r}"]})
        return
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            db.record_text(memory_text(r))
            db.recall_text(query_text(r), top_k=10)
            turns += 1
            if turns % 50 == 0:
                db.think()
        except Exception as e:  # noqa: BLE001
            errors.append(repr(e))
    db.close()
    out.put({"turns": turns, "errors": errors})


def run_wal(tmp: str, procs: int, seconds: float, seed: int) -> dict:
    path = os.path.join(tmp, f"wal-{procs}.db")
    db = vexlordb.VexlorDB(path, embedding_dim=64)
    r = random.Random(seed)
    db.record_batch([{"text": memory_text(r)} for _ in range(1000)])
    db.close()
    ctx = mp.get_context("spawn")
    out = ctx.Queue()
    workers = [ctx.Process(target=wal_worker, args=(path, seconds, seed + 100 * i, out))
               for i in range(procs)]
    for w in workers:
        w.start()
    peak = 0
    wal = path + "-wal"
    while any(w.is_alive() for w in workers):
        try:
            peak = max(peak, os.path.getsize(wal))
        except OSError:
            pass
        time.sleep(0.01)
    results = [out.get() for _ in workers]
    for w in workers:
        w.join()
    after = os.path.getsize(wal) if os.path.exists(wal) else 0
    errors = [e for res in results for e in res["errors"]]
    return {"procs": procs, "peak_wal": peak, "wal_after": after,
            "turns": sum(res["turns"] for res in results), "errors": errors[:5],
            "error_count": len(errors), "db_bytes": os.path.getsize(path)}


# ---- Disk per recall ---------------------------------------------------------------


def run_disk(tmp: str, seed: int, memories: int = 2000, recalls: int = 4000) -> dict:
    path = os.path.join(tmp, "disk.db")
    r = random.Random(seed)
    db = vexlordb.VexlorDB(path, embedding_dim=64)
    for start in range(0, memories, 500):
        db.record_batch([{"text": memory_text(r)} for _ in range(min(500, memories - start))])
    db.close()

    def recall_run() -> None:
        db = vexlordb.VexlorDB(path, embedding_dim=64)
        for _ in range(recalls):
            db.recall_text(query_text(r), top_k=10)
        db.close()

    size0 = os.path.getsize(path)
    recall_run()
    size1 = os.path.getsize(path)
    db = vexlordb.VexlorDB(path, embedding_dim=64)
    db._conn.execute("UPDATE recall_impressions SET created_at = created_at - 8 * 86400")
    db.close()
    size2 = os.path.getsize(path)
    recall_run()
    size3 = os.path.getsize(path)
    return {"memories": memories, "recalls": recalls, "start": size0,
            "within_window": (size1 - size0) / recalls,
            "after_window": (size3 - size2) / recalls, "end": size3}


# ---- Main ---------------------------------------------------------------------------


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--section", action="append", choices=["loop", "wal", "disk"],
                    help="sections to run (default: all)")
    ap.add_argument("--size", type=int, action="append",
                    help="memories the loop runs to (repeatable; default 10000)")
    ap.add_argument("--procs", type=int, action="append",
                    help="processes of the log section (repeatable; default 1, 2, 4)")
    ap.add_argument("--wal-seconds", type=float, default=60.0)
    ap.add_argument("--seed", type=int, default=55)
    ap.add_argument("--relate", action="store_true",
                    help="the loop also adds relate() edges of the people it writes about")
    ap.add_argument("--dir", help="where the files go (default: a temporary directory)")
    ap.add_argument("--json", help="write the figures to this file")
    args = ap.parse_args()
    sections = args.section or ["loop", "wal", "disk"]
    tmp = args.dir or tempfile.mkdtemp(prefix="agent-loop-")
    os.makedirs(tmp, exist_ok=True)
    print(f"vexlordb from {os.path.dirname(vexlordb.__file__)}; files in {tmp}", flush=True)
    figures: dict = {}
    try:
        if "disk" in sections:
            d = run_disk(tmp, args.seed)
            figures["disk"] = d
            print(f"\ndisk per default recall ({d['memories']} memories, {d['recalls']} recalls "
                  f"each): within the label window {d['within_window']:.0f} B, after it "
                  f"{d['after_window']:.0f} B; file {mib(d['start'])} -> {mib(d['end'])}",
                  flush=True)
        if "wal" in sections:
            figures["wal"] = []
            for procs in args.procs or [1, 2, 4]:
                w = run_wal(tmp, procs, args.wal_seconds, args.seed)
                figures["wal"].append(w)
                print(f"\n{procs} process(es), {args.wal_seconds:.0f} s: peak -wal "
                      f"{mib(w['peak_wal'])}, -wal after {mib(w['wal_after'])}, database "
                      f"{mib(w['db_bytes'])}, {w['turns']} turns, {w['error_count']} errors",
                      flush=True)
                for e in w["errors"]:
                    print(f"  error: {e}")
        if "loop" in sections:
            figures["loop"] = []
            for size in args.size or [10000]:
                res = run_loop(os.path.join(tmp, f"loop-{size}.db"), size, args.seed, args.relate)
                figures["loop"].append(res)
                print_loop(res)
    finally:
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=1)
        if not args.dir:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
