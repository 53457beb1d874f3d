# Leaks, threads and fork for every function registered in _morvane: repeated calls on
# success and error paths keep memory, references and array borrows steady; 8 threads on
# shared inputs with the worker pool busy get the serial results bit for bit; a child made
# by os.fork() after the pool exists still runs parallel functions. Each check runs in a
# child process (this file's __main__) so that a crash or a hang fails one test, not pytest.
import ctypes
import gc
import json
import math
import os
import random
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import fuzz_engine  # noqa: E402
import fuzz_examples  # noqa: E402

SANITIZED = bool(os.environ.get("MORVANE_SANITIZED"))
CHILD_TIMEOUT = float(os.environ.get("MORVANE_RELIABILITY_TIMEOUT", "600"))


# ---- shared helpers --------------------------------------------------------------------

def fingerprint(value, depth=0):
    """A bit-exact, comparable image of a result (NaN payloads and -0.0 included)."""
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(fingerprint(v, depth + 1) for v in value))
    if isinstance(value, dict):
        return ("dict", tuple((k, fingerprint(v, depth + 1)) for k, v in value.items()))
    return ("other", type(value).__name__, repr(value))


def shape_only(value):
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape)
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(shape_only(v) for v in value))
    if isinstance(value, dict):
        return ("dict", tuple((k, shape_only(v)) for k, v in value.items()))
    return ("other", type(value).__name__)


def comparable(name, value):
    return shape_only(value) if name in fuzz_examples.NONDETERMINISTIC else fingerprint(value)


def working_calls(module, prefer_larger):
    """(name, kwargs, comparable result) for every registered function whose example
    runs; examples that fail are left to test_fuzz.py, which reports them."""
    out = []
    for name in fuzz_engine.registered_functions(module):
        table = fuzz_examples.LARGER_EXAMPLES if prefer_larger and name in fuzz_examples.LARGER_EXAMPLES else None
        try:
            kw = fuzz_engine.example_for(module, name, table)
            result = getattr(module, name)(**kw)
        except Exception:  # noqa: BLE001
            continue
        out.append((name, kw, comparable(name, result)))
    return out


def run_child(mode, *args, timeout=CHILD_TIMEOUT):
    cmd = [sys.executable, os.path.abspath(__file__), mode, *map(str, args)]
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"{mode} {args}: no answer within {timeout:.0f} s (hang?)\nstderr:\n{_tail(e.stderr)}",
                    pytrace=False)
    lines = proc.stdout.strip().splitlines()
    if proc.returncode != 0 or not lines:
        pytest.fail(f"{mode} {args}: child ended with {fuzz_engine._exit_text(proc.returncode)}\n"
                    f"stdout:\n{_tail(proc.stdout)}\nstderr:\n{_tail(proc.stderr)}", pytrace=False)
    return json.loads(lines[-1])


def _tail(text, n=4000):
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    return (text or "")[-n:]


try:
    import _morvane

    FUNCTIONS = [n for n in fuzz_engine.registered_functions(_morvane) if n in fuzz_examples.EXAMPLES]
except ImportError:  # only the child side runs without it
    FUNCTIONS = []


# ---- 1. memory, references and borrows -------------------------------------------------

def _memory_in_use():
    """Bytes held by malloc (all arenas and mmapped blocks), or None where the C library
    or a sanitizer runtime does not report it."""
    try:
        libc = ctypes.CDLL(None)

        class MallInfo2(ctypes.Structure):
            _fields_ = [(f, ctypes.c_size_t) for f in
                        ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                         "uordblks", "fordblks", "keepcost")]

        libc.mallinfo2.restype = MallInfo2
        info = libc.mallinfo2()
    except (OSError, AttributeError):
        return None
    total = info.uordblks + info.hblkhd
    return total or None


def _rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


_METRICS = ("rss", "malloc", "blocks", "gc_objects")
# The least that one leaked thing adds to each metric: a tracked object, a small-object
# block, the C library's smallest chunk (32 bytes on a 64-bit build), a page mapped by
# neither allocator.
_ONE_LEAK = {"gc_objects": 1, "blocks": 1, "malloc": 32, "rss": os.sysconf("SC_PAGE_SIZE")}


def _snapshot():
    gc.collect()
    return (_rss(), _memory_in_use(), sys.getallocatedblocks() or None, len(gc.get_objects()))


def leak_growth(one_round, rounds, refs, warm_up=True):
    """Runs one_round 3 x `rounds` times (after as many again to warm up); gives the
    growth of each metric per window (None where it cannot be read) and the refs whose
    reference count changed."""
    if warm_up:
        for _ in range(rounds):
            one_round()
    counts = [sys.getrefcount(o) for o in refs]
    snaps = [None] * 4
    snaps[0] = _snapshot()
    for w in range(1, 4):
        for _ in range(rounds):
            one_round()
        snaps[w] = _snapshot()
    counts_after = [sys.getrefcount(o) for o in refs]
    changed = [f"{type(refs[k]).__name__} {fuzz_engine.short_repr(refs[k], 80)}: {counts[k]} -> {counts_after[k]}"
               for k in range(len(refs)) if counts[k] != counts_after[k]]
    growth = {}
    for k, key in enumerate(_METRICS):
        values = [s[k] for s in snaps]
        growth[key] = None if None in values else [b - a for a, b in zip(values, values[1:])]
    return growth, changed


def leaking_metrics(growth, rounds):
    """The metrics that grew in every window by about what one leak per round adds.
    Interpreter caches and free lists settle in bursts of a few hundred blocks over the
    first few hundred rounds (over more windows when a busy machine makes them shorter),
    which falls from window to window or jumps once, while a leak adds its share to every
    window. The bar sits a quarter below one leak per round, as the background moves a
    window by a few blocks either way."""
    keys = [k for k in _METRICS if k != "rss" or not SANITIZED]  # the sanitizer holds freed memory back
    return [k for k in keys if growth.get(k) is not None and min(growth[k]) >= 0.75 * rounds * _ONE_LEAK[k]]


def measure_leaks(one_round, rounds, refs):
    """leak_growth, measured again over windows twice as long when it looks like a leak: a
    leak grows with the rounds and shows again, while the interpreter's settling is spent
    and a passing disturbance rarely repeats. Gives what showed both times ("references"
    for changed reference counts), each measurement as (rounds per window, growth), and
    the last reference changes."""
    measured, suspects = [], None
    for attempt in range(2):
        n = rounds << attempt
        growth, changed = leak_growth(one_round, n, refs, warm_up=attempt == 0)
        measured.append((n, growth))
        seen = set(leaking_metrics(growth, n)) | ({"references"} if changed else set())
        suspects = seen if suspects is None else suspects & seen
        if not suspects:
            break
    return sorted(suspects), measured, changed


def _inputs_of(calls):
    # The argument objects and the items of argument sequences, two levels deep.
    seen, out = set(), []

    def add(o, depth):
        # Numbers and strings are shared with the rest of the interpreter (small ints,
        # interned names), so their counts move for reasons of their own.
        if id(o) in seen or o is None or isinstance(o, (bool, int, float, str, bytes)):
            return
        seen.add(id(o))
        out.append(o)
        if depth < 2 and isinstance(o, (list, tuple)):
            for x in o:
                add(x, depth + 1)

    for pos, kw in calls:
        for v in list(pos) + list(kw.values()):
            add(v, 0)
    return out


def leak_child(name):
    import _morvane
    import _morvane_testing

    fuzz_engine.limit_memory()
    fn = getattr(_morvane, name)
    cases = fuzz_engine.CaseList(_morvane, name, n_random=0)
    ok, failing = [], []
    for i in range(1 + len(cases.fixed)):
        pos, kw = cases.case(i).call_args()
        # Quick calls only; a slow one is timed once more, as a busy machine may have
        # stalled it, so that the cases chosen do not depend on the load.
        for _ in range(2):
            start = time.perf_counter()
            try:
                fn(*pos, **kw)
                bucket = ok
            except Exception:  # noqa: BLE001
                bucket = failing
            except BaseException:  # noqa: BLE001 - panics are the fuzzer's business
                bucket = None
                break
            quick = time.perf_counter() - start < 0.05
            if quick:
                break
        if bucket is not None and quick:
            bucket.append((i, pos, kw))
    # The unchanged example, a few other successful shapes, and error paths spread over
    # the parameters and the kinds of failure.
    chosen = ok[:1] + ok[1::max(1, len(ok) // 6)][:6] + failing[::max(1, len(failing) // 24)][:24]
    calls = [(pos, kw) for _, pos, kw in chosen]

    borrow_faults = []

    def one_round():
        for pos, kw in calls:
            try:
                fn(*pos, **kw)
            except Exception:  # noqa: BLE001
                pass
            if _morvane_testing.active_borrows() != 0:
                borrow_faults.append(len(borrow_faults))

    start = time.perf_counter()
    for _ in range(5):
        one_round()
    per_round = (time.perf_counter() - start) / 5
    # Under the sanitizers only the object counts and references are measured (the
    # allocator counts are not readable there and LeakSanitizer checks the child at exit),
    # so fewer rounds do.
    budget, low, high = (0.3, 20, 100) if SANITIZED else (1.0, 60, 300)
    rounds = int(min(high, max(low, budget / max(per_round, 1e-6))))
    leaks, measured, changed = measure_leaks(one_round, rounds, _inputs_of(calls))
    print(json.dumps({"rounds": rounds, "calls_per_round": len(calls), "cases": [c[0] for c in chosen],
                      "leaks": leaks, "growth": measured, "refcount_changes": changed,
                      "borrow_faults": len(borrow_faults)}))


def _growth_text(measured, metric):
    return " then ".join(f"{growth[metric]} per window of {n} rounds (one leak per round: {n * _ONE_LEAK[metric]})"
                         for n, growth in measured)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_repeated_calls_leak_nothing(name):
    r = run_child("leak", name)
    where = f"{name}: rounds of {r['calls_per_round']} calls (success and error paths)"
    assert r["borrow_faults"] == 0, f"{where}: array borrows left held {r['borrow_faults']} times"
    assert "references" not in r["leaks"], f"{where}: input references changed: {r['refcount_changes']}"
    grown = [m for m in r["leaks"] if m != "references"]
    assert not grown, f"{where}: " + "; ".join(f"{m} grew by {_growth_text(r['growth'], m)}" for m in grown)


@pytest.mark.parametrize("growth, rounds, want", [
    ({"blocks": [237, 110, 85]}, 300, []),  # settling, stretched by a busy machine
    ({"blocks": [117, 134, 119]}, 300, []),  # a steady share well below one per round
    ({"blocks": [281, 300, 296], "gc_objects": [0, 0, 0]}, 300, ["blocks"]),
    ({"malloc": [1920, 1984, 1856], "blocks": [-3, 2, 0]}, 60, ["malloc"]),
])
def test_the_leak_check_compares_each_window_with_one_leak_per_round(growth, rounds, want):
    assert leaking_metrics(growth, rounds) == want


@pytest.mark.parametrize("leak, metric", [
    ("none", None), ("settling", None), ("object", "blocks"), ("block", "blocks"), ("tracked", "gc_objects"),
    ("buffer", "malloc"), ("malloc", "malloc"), ("reference", "references"),
])
def test_the_leak_check_sees_one_leak_per_round(leak, metric):
    # The measurement itself, on a round that leaks one small thing (or nothing): a tuple,
    # one bare block, one tracked object, an array, one 16-byte malloc, a reference. A
    # cache that fills for three and a half windows and stops is settling, not a leak.
    if SANITIZED and metric in ("blocks", "malloc"):
        pytest.skip("the allocator counts are not readable under the sanitizer runtime, "
                    "whose leak checker covers this run")
    rounds = 200
    kept, arg = [], ["x", "y"]
    libc = ctypes.CDLL(None)
    libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    blocks = (ctypes.c_void_p * (10 * rounds))()  # room for every round of both measurements

    def one_round():
        a = np.arange(4.0)
        a.sum()
        if leak == "object":
            kept.append((len(kept), "leaked"))
        elif leak == "settling" and len(kept) < 3.5 * rounds:
            kept.append(object())
        elif leak == "block":
            kept.append(object())
        elif leak == "tracked":
            kept.append([])
        elif leak == "buffer":
            kept.append(np.zeros(8))
        elif leak == "malloc":
            blocks[len(kept)] = libc.malloc(16)
            kept.append(None)
        elif leak == "reference":
            kept.append(arg)

    try:
        leaks, measured, _ = measure_leaks(one_round, rounds, [arg])
    finally:
        for p in blocks:
            libc.free(p)
    if metric is None:
        assert not leaks, measured
    else:
        assert metric in leaks, measured


# ---- 2. eight threads on shared inputs, pool busy -------------------------------------

def stress_child(n_threads, rounds):
    import _morvane
    try:
        import _morvane_testing
    except ImportError:
        _morvane_testing = None

    calls = working_calls(_morvane, prefer_larger=True)
    stop = threading.Event()
    mismatches, errors, counts = [], [], [0] * n_threads

    def keep_pool_busy():
        while not stop.is_set():
            _morvane_testing.pool(200_000)

    def worker(k):
        order = list(calls)
        random.Random(k).shuffle(order)
        barrier.wait()
        for _ in range(rounds):
            for name, kw, expected in order:
                try:
                    got = comparable(name, getattr(_morvane, name)(**kw))
                except BaseException as e:  # noqa: BLE001
                    errors.append(f"{name} in thread {k}: {type(e).__name__}: {e}")
                    continue
                counts[k] += 1
                if got != expected:
                    mismatches.append(f"{name} in thread {k}")

    barrier = threading.Barrier(n_threads)
    busy = [threading.Thread(target=keep_pool_busy) for _ in range(2 if _morvane_testing else 0)]
    threads = [threading.Thread(target=worker, args=(k,)) for k in range(n_threads)]
    for t in busy + threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    for t in busy:
        t.join()
    print(json.dumps({"functions": [c[0] for c in calls], "calls": sum(counts), "busy_threads": len(busy),
                      "mismatches": sorted(set(mismatches)), "errors": errors[:20]}))


def test_threads_share_inputs_and_get_serial_results():
    r = run_child("stress", 8, 3 if SANITIZED else 6)
    assert r["functions"], "no registered function has a working example"
    assert not r["errors"], "\n".join(r["errors"])
    assert not r["mismatches"], f"results differ from the serial call: {r['mismatches']}"
    assert r["calls"] == 8 * (3 if SANITIZED else 6) * len(r["functions"])


# ---- 3. fork after the pool exists -----------------------------------------------------

def fork_child(busy):
    import _morvane
    import _morvane_testing

    n = 100_000
    expected_pool = _morvane_testing.pool(n)
    start = time.perf_counter()
    calls = working_calls(_morvane, prefer_larger=True)  # the pool now exists and has worked
    # The child makes the same calls on its one thread: the pool's size times as long at
    # most, however busy the machine. A hang never ends, so twenty times that is one.
    wait_s = max(120.0, 20 * expected_pool[0] * (time.perf_counter() - start))
    stop = threading.Event()
    t = None
    if busy == "busy":
        looped = threading.Event()

        def spin():
            while not stop.is_set():
                _morvane_testing.pool(n)
                looped.set()
        t = threading.Thread(target=spin)
        t.start()
        looped.wait()  # the pool has run a loop of this thread and starts its next one
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            got = _morvane_testing.pool(n)
            if got[1] != expected_pool[1]:
                code = 3
            for name, kw, expected in calls:
                if comparable(name, getattr(_morvane, name)(**kw)) != expected:
                    os.write(2, f"{name} differs in the forked child\n".encode())
                    code = 4
        except BaseException as e:  # noqa: BLE001
            os.write(2, f"forked child raised {type(e).__name__}: {e}\n".encode())
            code = 2
        os._exit(code)
    stop.set()
    if t is not None:
        t.join()
    deadline = time.monotonic() + wait_s
    status = None
    while time.monotonic() < deadline:
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = st
            break
        time.sleep(0.05)
    if status is None:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print(json.dumps({"result": "hang", "functions": [c[0] for c in calls]}))
        return
    print(json.dumps({"result": os.waitstatus_to_exitcode(status), "functions": [c[0] for c in calls]}))


@pytest.mark.parametrize("busy", ["idle", "busy"])
def test_forked_child_runs_parallel_functions(busy):
    pytest.importorskip("_morvane_testing")
    r = run_child("fork", busy)
    assert r["result"] == 0, (f"forked child ({busy} pool at fork) ended with {r['result']} "
                              f"(2: raised, 3: pool loop wrong, 4: a function's result differs)")


# ---- 4. a thread writing the inputs while the call runs ---------------------------------
# Input arrays are shared with the caller; while the lock is released another thread may
# write them. The call may then compute a wrong number or raise an ordinary exception,
# never crash or report an internal fault.

def _writable_arrays(value, depth=0):
    if isinstance(value, np.ndarray):
        return [value] if value.size and value.flags.writeable else []
    if isinstance(value, (list, tuple)) and depth < 2:
        return [a for v in value for a in _writable_arrays(v, depth + 1)]
    return []


def _spoil(a, orig, rng):
    flat = a.reshape(-1) if a.flags.c_contiguous else None
    if flat is None:
        return
    k = rng.randrange(3)
    if k == 0:
        np.copyto(a, orig)
    elif k == 1:
        flat[:] = orig.reshape(-1)[np.random.default_rng(rng.randrange(2**32)).permutation(flat.size)]
    else:
        pos = [rng.randrange(flat.size) for _ in range(3)]
        if a.dtype.kind == "f":
            value = rng.choice([math.nan, math.inf, -math.inf, -1.0, 1e30, 0.0, 2.5])
        elif a.dtype.kind in "iu":
            info = np.iinfo(a.dtype)
            value = rng.choice([int(info.min), int(info.max), 0, -1 if info.min < 0 else 1, flat.size, 2 * flat.size])
        else:
            value = rng.random() < 0.5
        for p in pos:
            flat[p] = value


def race_child(name, seconds):
    import _morvane

    fuzz_engine.limit_memory()
    fn = getattr(_morvane, name)
    table = fuzz_examples.LARGER_EXAMPLES if name in fuzz_examples.LARGER_EXAMPLES else None
    kw = fuzz_engine.example_for(_morvane, name, table)
    arrays = [a for v in kw.values() for a in _writable_arrays(v)]
    originals = [a.copy() for a in arrays]
    stop = threading.Event()

    def writer():
        rng = random.Random(7)
        while not stop.is_set():
            for a, orig in zip(arrays, originals):
                with np.errstate(all="ignore"):
                    _spoil(a, orig, rng)

    t = threading.Thread(target=writer)
    calls, outcomes, problems = 0, {}, []
    if arrays:
        t.start()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and calls < 400:
        calls += 1
        try:
            fn(**kw)
            outcome = "ok"
        except Exception as e:  # noqa: BLE001 - a racing writer may cause any ordinary error
            outcome = type(e).__name__
        except BaseException as e:  # noqa: BLE001
            outcome = type(e).__name__
            if not (outcome == "PanicException" and fuzz_engine.expected_panic(name, e)):
                problems.append(f"{outcome}: {e}")
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    stop.set()
    if arrays:
        t.join()
    print(json.dumps({"arrays": len(arrays), "calls": calls, "outcomes": outcomes, "problems": problems[:5]}))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_racing_writer_never_crashes_a_call(name):
    r = run_child("race", name, 0.5)
    assert not r["problems"], f"{name} with a thread writing its {r['arrays']} input arrays: {r['problems']}"


if __name__ == "__main__":
    mode, rest = sys.argv[1], sys.argv[2:]
    if mode == "leak":
        leak_child(rest[0])
    elif mode == "stress":
        stress_child(int(rest[0]), int(rest[1]))
    elif mode == "fork":
        fork_child(rest[0])
    elif mode == "race":
        race_child(rest[0], float(rest[1]))
    else:
        sys.exit(f"unknown mode {mode}")
