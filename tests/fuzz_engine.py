# Argument mutation for the fuzzer and the reliability checks: from a function's valid
# example, numbered cases that each change one argument (wrong types, dtypes, layouts,
# lengths, special values). Cases are numbered deterministically from (function, seed),
# so a case number alone reproduces a call; the calls themselves run in a child process
# (`python tests/fuzz_engine.py run NAME ...`) so that a crash or hang becomes a report.
import copy
import inspect
import json
import math
import operator
import os
import random
import resource
import select
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import fuzz_examples  # noqa: E402

DEFAULT_SEED = 1
# Random cases per function on top of the fixed catalogue: a short run in the test suite,
# more with MORVANE_FUZZ_EXAMPLES.
DEFAULT_RANDOM_CASES = 200

_SIGNATURE_EMPTY = inspect.Parameter.empty


# ---- functions and examples ------------------------------------------------------------

def registered_functions(module):
    return [n for n in module.__all__ if n != "__version__" and callable(getattr(module, n))]


def example_for(module, name, table=None):
    """The full keyword arguments of `name`'s example (defaults filled from the text
    signature); raises LookupError naming what is missing or unknown."""
    table = fuzz_examples.EXAMPLES if table is None else table
    if name not in table:
        raise LookupError(f"{name} has no example in tests/fuzz_examples.py")
    entry = table[name]
    args = dict(entry() if callable(entry) else entry)
    sig = inspect.signature(getattr(module, name))
    unknown = [k for k in args if k not in sig.parameters]
    if unknown:
        raise LookupError(f"example of {name} names parameters it does not have: {unknown}")
    for p in sig.parameters.values():
        if p.name in args:
            continue
        if p.default is _SIGNATURE_EMPTY:
            raise LookupError(f"example of {name} lacks the required parameter {p.name!r}")
        args[p.name] = p.default
    return {p: args[p] for p in sig.parameters}


# ---- odd objects -----------------------------------------------------------------------

class RaisingIndex:
    def __index__(self):
        raise RuntimeError("__index__ failed")

    def __repr__(self):
        return "RaisingIndex()"


class RaisingFloat:
    def __float__(self):
        raise RuntimeError("__float__ failed")

    def __repr__(self):
        return "RaisingFloat()"


class HugeIndex:
    def __index__(self):
        return 2 ** 70

    def __repr__(self):
        return "HugeIndex()"


class LyingSequence:
    """Claims `claimed` items but only holds `items`; reading beyond them raises."""

    def __init__(self, items, claimed, error=IndexError):
        self.items, self.claimed, self.error = list(items), claimed, error

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if isinstance(i, int) and 0 <= i < len(self.items):
            return self.items[i]
        raise self.error(f"item {i} is not there")

    def __repr__(self):
        return f"LyingSequence({self.items!r}, claimed={self.claimed}, error={self.error.__name__})"


class FailingLength:
    def __len__(self):
        raise RuntimeError("__len__ failed")

    def __getitem__(self, i):
        raise IndexError(i)

    def __repr__(self):
        return "FailingLength()"


class SubArray(np.ndarray):
    pass


class ResizingNumber:
    """A number whose conversion first takes the arrays passed before it out of the call's
    argument list and tries to resize them, the way Python code run by a converter could:
    NumPy refuses only while somebody else holds a reference."""

    def __init__(self, value, holder, positions):
        self.value, self.holder, self.positions = value, holder, positions

    def _pop(self, i):
        value, self.holder[i] = self.holder[i], None
        return value

    def _resize(self):
        for i in self.positions:
            a = self.holder[i]
            if not isinstance(a, np.ndarray):
                continue
            shape = (a.size + 1) * 4096 if a.ndim == 1 else ((a.shape[0] + 1) * 64, a.shape[1] + 64)
            del a
            try:
                # No name may hold the array here: the call's own reference must be the
                # only one besides the argument tuple's for NumPy to allow the resize.
                self._pop(i).resize(shape)
            except ValueError:  # referenced elsewhere: the resize is refused
                pass
        self.positions = []

    def __index__(self):
        self._resize()
        return self.value

    def __float__(self):
        self._resize()
        return float(self.value)

    def __repr__(self):
        return f"ResizingNumber({self.value!r})"


class LazyCopies:
    """A sequence that makes a new copy of an item on every access, so only the reader
    keeps it alive."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if not 0 <= i < len(self.items):
            raise IndexError(i)
        return np.array(self.items[i], copy=True)

    def __repr__(self):
        return f"LazyCopies({len(self.items)} items)"


# ---- mutation catalogue ----------------------------------------------------------------
# mutations(value, ctx) gives (label, thunk) pairs; each thunk builds a new value from a
# private copy. ctx holds the interesting integers of the example (each length and
# dimension n as n - 1, n, n + 1).

_SPECIAL_INTS = [-1, 0, 1, 2, 2 ** 31 - 1, 2 ** 31, 2 ** 32 - 1, 2 ** 32, 2 ** 63 - 1, 2 ** 63,
                 2 ** 64 - 1, 2 ** 64, -(2 ** 63), -(2 ** 63) - 1, 10 ** 30]
_SPECIAL_FLOATS = [math.nan, math.inf, -math.inf, -0.0, 0.0, 1.0, -1.0, 0.5, 1e-45, 5e-324,
                   3.4028235677973366e38, 3.5e38, -3.5e38, 1e39, 1e308, -1e308]
_DTYPES = ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
           "longlong", "ulonglong", "float16", "float32", "float64", "longdouble", "complex64",
           "object", "U3", "datetime64[s]"]


def _generic():
    return [("None", lambda: None), ("object()", lambda: object()), ("bytes", lambda: b"\x00\x01"),
            ("dict", lambda: {"a": 1})]


def _int_mutations(v, ctx):
    out = [(f"int {x}", (lambda x=x: x)) for x in sorted(set(_SPECIAL_INTS) | ctx)]
    out += [("True", lambda: True), ("float 1.0", lambda: 1.0), ("float nan", lambda: math.nan),
            ("str '1'", lambda: "1"), ("np.int64", lambda: np.int64(v)), ("np.uint64 max",
            lambda: np.uint64(2 ** 64 - 1)), ("np.int8 -1", lambda: np.int8(-1)),
            ("RaisingIndex", RaisingIndex), ("HugeIndex", HugeIndex),
            ("0-d array", lambda: np.array(v))]
    return out + _generic()


def _float_mutations(v, ctx):
    out = [(f"float {x!r}", (lambda x=x: x)) for x in _SPECIAL_FLOATS]
    out += [("int 2", lambda: 2), ("int 10**400", lambda: 10 ** 400), ("True", lambda: True),
            ("np.float32 nan", lambda: np.float32("nan")), ("np.float64", lambda: np.float64(v)),
            ("str '0.1'", lambda: "0.1"), ("complex", lambda: 1j), ("RaisingFloat", RaisingFloat),
            ("list", lambda: [v])]
    return out + _generic()


def _bool_mutations(v, ctx):
    return [("int 1", lambda: 1), ("int 0", lambda: 0), ("np.bool_", lambda: np.bool_(v)),
            ("str 'True'", lambda: "True"), ("float 1.0", lambda: 1.0), ("not", lambda: not v)] + _generic()


def _str_mutations(v, ctx):
    return [("empty", lambda: ""), ("padded", lambda: f" {v} "), ("upper", lambda: v.upper()),
            ("NUL inside", lambda: v + "\x00x"), ("lone surrogate", lambda: "\ud800"),
            ("non-ASCII", lambda: "é\u0301\u2028" + v), ("long", lambda: v * 5000 + "x"),
            ("bytes", lambda: v.encode()), ("int", lambda: 1), ("list of str", lambda: [v])] + _generic()


def _none_mutations(v, ctx):
    out = [(f"int {x}", (lambda x=x: x)) for x in (-1, 0, 1, 2 ** 64 - 1, 2 ** 64)]
    out += [(f"float {x!r}", (lambda x=x: x)) for x in (math.nan, math.inf, -math.inf, 0.5, -1.0)]
    out += [("True", lambda: True), ("str", lambda: "x"), ("list", lambda: []),
            ("np.float32", lambda: np.float32(1.5)), ("RaisingIndex", RaisingIndex),
            ("RaisingFloat", RaisingFloat)]
    return out + _generic()


def _unaligned(a):
    buf = np.zeros(a.nbytes + 1, dtype=np.uint8)[1:]
    out = buf.view(a.dtype).reshape(a.shape) if a.size else buf[:0].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


def _astype(a, dtype):
    if dtype == "datetime64[s]":
        return np.zeros(a.shape, dtype=dtype)
    with np.errstate(all="ignore"):
        return a.astype(dtype)


def _set_values(a, positions, value):
    b = np.array(a, copy=True)
    flat = b.reshape(-1)
    with np.errstate(all="ignore"):
        for p in positions:
            flat[p] = value
    return b


def _array_mutations(a, ctx):
    out = []
    for dt in _DTYPES:
        if np.dtype(dt) != a.dtype or dt in ("longlong", "ulonglong"):
            out.append((f"dtype {dt}", (lambda dt=dt: _astype(a, dt))))
    if a.dtype.itemsize > 1:
        out.append(("byte-swapped", lambda: a.astype(a.dtype.newbyteorder("S"))))
    out += [("list", lambda: a.tolist()), ("unaligned", lambda: _unaligned(a)),
            ("subclass", lambda: a.copy().view(SubArray)), ("read-only", lambda: _readonly(a)),
            ("masked", lambda: np.ma.masked_array(a.copy()))]
    if a.ndim == 1:
        out += [("2-D row", lambda: a[None, :].copy()), ("2-D column", lambda: a[:, None].copy()),
                ("3-D", lambda: a[None, None, :].copy()),
                ("0-d", lambda: np.array(a[0] if a.size else np.zeros(1, a.dtype)[0])),
                ("empty", lambda: a[:0].copy()), ("one element", lambda: a[:1].copy()),
                ("one shorter", lambda: a[:-1].copy()),
                ("one longer", lambda: np.concatenate([a, a[-1:] if a.size else np.zeros(1, a.dtype)])),
                ("doubled", lambda: np.concatenate([a, a])),
                ("stride 2", lambda: np.repeat(a, 2)[::2]), ("reversed", lambda: a[::-1]),
                ("stride 0", lambda: np.broadcast_to(a[:1], a.shape) if a.size else a[:0])]
    elif a.ndim == 2:
        r, c = a.shape
        out += [("1-D", lambda: a.ravel().copy()), ("3-D", lambda: a[None].copy()),
                ("first row 1-D", lambda: a[0].copy() if r else a.ravel()[:0].copy()),
                ("F order", lambda: np.asfortranarray(a)), ("transposed", lambda: a.T),
                ("transposed copy", lambda: a.T.copy()),
                ("rows reversed", lambda: a[::-1]), ("columns reversed", lambda: a[:, ::-1]),
                ("both reversed", lambda: a[::-1, ::-1]),
                ("column stride 2", lambda: np.repeat(a, 2, axis=1)[:, ::2]),
                ("row stride 2", lambda: np.repeat(a, 2, axis=0)[::2]),
                ("rows stride 0", lambda: np.broadcast_to(a[:1], a.shape) if r else a),
                ("no rows", lambda: a[:0].copy()), ("no columns", lambda: a[:, :0].copy()),
                ("0 x 0", lambda: a[:0, :0].copy()), ("one row", lambda: a[:1].copy()),
                ("one column", lambda: a[:, :1].copy()), ("1 x 1", lambda: a[:1, :1].copy()),
                ("row dropped", lambda: a[:-1].copy()), ("column dropped", lambda: a[:, :-1].copy()),
                ("row added", lambda: np.concatenate([a, a[-1:]], axis=0)),
                ("column added", lambda: np.concatenate([a, a[:, -1:]], axis=1))]
    if a.size:
        last = a.size - 1
        if a.dtype.kind == "f":
            for x in (math.nan, math.inf, -math.inf, -0.0, -1.0, 1e30, 3.4e38, 1e-40):
                out.append((f"first = {x!r}", (lambda x=x: _set_values(a, [0], x))))
                out.append((f"last = {x!r}", (lambda x=x: _set_values(a, [last], x))))
            out += [("all zero", lambda: np.zeros_like(a)), ("all equal", lambda: np.full_like(a, 2.5)),
                    ("all nan", lambda: np.full_like(a, math.nan)),
                    ("fractions", lambda: a + np.asarray(0.5, dtype=a.dtype))]
        elif a.dtype.kind in "iu":
            info = np.iinfo(a.dtype)
            values = {info.min, info.max, -1 if info.min < 0 else 0} | {x for x in ctx if info.min <= x <= info.max}
            for x in sorted(values):
                out.append((f"first = {x}", (lambda x=x: _set_values(a, [0], x))))
                out.append((f"last = {x}", (lambda x=x: _set_values(a, [last], x))))
            out += [("all max", lambda: np.full_like(a, info.max)), ("all zero", lambda: np.zeros_like(a)),
                    ("sorted descending", lambda: np.sort(a, axis=None)[::-1].reshape(a.shape).copy())]
    return out + _generic()


def _readonly(a):
    b = a.copy()
    b.setflags(write=False)
    return b


def _sequence_mutations(v, ctx, depth):
    items = list(v)
    out = [("bare str", lambda: "abc"), ("empty str", lambda: ""), ("empty", lambda: []),
           ("tuple", lambda: tuple(copy.deepcopy(items))), ("generator", lambda: (x for x in items)),
           ("set", lambda: {1, 2}), ("lying length", lambda: LyingSequence(items[:1], 10 ** 6)),
           ("lying length, TypeError", lambda: LyingSequence(items[:1], 3, TypeError)),
           ("absurd length", lambda: LyingSequence([], 2 ** 62)), ("failing length", FailingLength),
           ("nested once more", lambda: [copy.deepcopy(items)])]
    if items:
        out += [("one element", lambda: copy.deepcopy(items[:1])),
                ("one shorter", lambda: copy.deepcopy(items[:-1])),
                ("first repeated at end", lambda: copy.deepcopy(items + items[:1])),
                ("doubled", lambda: copy.deepcopy(items + items)),
                ("all equal first", lambda: [copy.deepcopy(items[0]) for _ in items]),
                ("reversed", lambda: copy.deepcopy(items[::-1])),
                ("None appended", lambda: copy.deepcopy(items) + [None]),
                ("int appended", lambda: copy.deepcopy(items) + [7])]
        if all(isinstance(x, str) for x in items):
            out += [("numpy str array", lambda: np.array(items)),
                    ("bytes items", lambda: [x.encode() for x in items])]
        if all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in items):
            out += [("numpy array", lambda: np.array(items))]
        if all(isinstance(x, np.ndarray) for x in items):
            out += [("lazy copies", lambda: LazyCopies(copy.deepcopy(items)))]
        if depth < 2:
            # One element at a time, first and last: the values inside the sequence.
            for pos in sorted({0, len(items) - 1}):
                for label, thunk in mutations(items[pos], ctx, depth + 1):
                    def build(pos=pos, thunk=thunk):
                        new = copy.deepcopy(items)
                        new[pos] = thunk()
                        return new
                    out.append((f"[{pos}] {label}", build))
    return out + _generic()


def mutations(value, ctx, depth=0):
    if isinstance(value, np.ndarray):
        return _array_mutations(value, ctx)
    if isinstance(value, bool):
        return _bool_mutations(value, ctx)
    if isinstance(value, int):
        return _int_mutations(value, ctx)
    if isinstance(value, float):
        return _float_mutations(value, ctx)
    if isinstance(value, str):
        return _str_mutations(value, ctx)
    if value is None:
        return _none_mutations(value, ctx)
    if isinstance(value, (list, tuple)):
        return _sequence_mutations(value, ctx, depth)
    return _generic()


def random_mutations(value, ctx, rng):
    """Mutations drawn at random: values at random positions, random lengths and random
    integers near the example's sizes. Used by the random cases beside the catalogue."""
    near = sorted(ctx | {-2, -1, 0}) or [0]
    pick_int = lambda: rng.choice(near) if rng.random() < 0.7 else rng.choice(_SPECIAL_INTS)  # noqa: E731
    if isinstance(value, np.ndarray) and value.size:
        a = value
        positions = [rng.randrange(a.size) for _ in range(rng.choice((1, 2, 5)))]
        if a.dtype.kind in "iu":
            info = np.iinfo(a.dtype)
            x = min(max(pick_int(), int(info.min)), int(info.max))
            return [(f"random positions {positions} = {x}", lambda: _set_values(a, positions, x))]
        if a.dtype.kind == "f":
            x = rng.choice(_SPECIAL_FLOATS)
            return [(f"random positions {positions} = {x!r}", lambda: _set_values(a, positions, x))]
    if isinstance(value, np.ndarray) and value.ndim == 1:
        n = rng.randrange(0, 2 * len(value) + 3)
        return [(f"resized to {n}", lambda: np.resize(value, n))]
    if isinstance(value, bool):
        return [("negated", lambda: not value)]
    if isinstance(value, int):
        x = pick_int()
        return [(f"int {x}", lambda: x)]
    if isinstance(value, float):
        x = rng.choice([rng.uniform(-2, 2), rng.choice(_SPECIAL_FLOATS), 10.0 ** rng.randint(-50, 50)])
        return [(f"float {x!r}", lambda: x)]
    if isinstance(value, (list, tuple)) and value:
        items = list(value)
        i, j = rng.randrange(len(items)), rng.randrange(len(items))
        options = [(f"[{i}] removed", lambda: copy.deepcopy(items[:i] + items[i + 1:])),
                   (f"[{i}] copied to [{j}]", lambda: copy.deepcopy(items[:j] + [items[i]] + items[j + 1:])),
                   (f"[{i}] repeated", lambda: copy.deepcopy(items[:i + 1] + items[i:]))]
        if isinstance(items[i], (list, tuple, np.ndarray, int)):
            for label, thunk in random_mutations(items[i], ctx, rng):
                def build(thunk=thunk):
                    new = copy.deepcopy(items)
                    new[i] = thunk()
                    return new
                options.append((f"[{i}] {label}", build))
        return options
    return []


def interesting_ints(args):
    """n - 1, n and n + 1 for every length and dimension in the example."""
    sizes = set()

    def visit(v, depth):
        if isinstance(v, np.ndarray):
            sizes.update(v.shape)
            if v.dtype.kind in "iu" and v.size:
                sizes.add(int(v.max()))
        elif isinstance(v, (list, tuple)) and depth < 3:
            sizes.add(len(v))
            for x in v:
                visit(x, depth + 1)
        elif isinstance(v, int) and not isinstance(v, bool):
            sizes.add(v)

    for v in args.values():
        visit(v, 0)
    return {n + d for n in sizes for d in (-1, 0, 1) if abs(n) < 2 ** 20}


# ---- cases ------------------------------------------------------------------------------

class Case:
    """One call: the example with at most one argument replaced (`param`), or a change of
    the call's shape (positional, missing or extra arguments)."""

    def __init__(self, index, param, label, build):
        self.index, self.param, self.label, self._build = index, param, label, build

    def call_args(self):
        """(positional, keyword) arguments, made fresh."""
        return self._build()

    def describe(self):
        where = f"{self.param}: " if self.param else ""
        return f"case {self.index}: {where}{self.label}"


def _resizing_cases(base):
    """For each number after an array: all arguments positional, the number resizing the
    arrays before it while it is converted."""
    names = list(base)
    out = []
    for j, n in enumerate(names):
        v = base[n]
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            continue
        arrays = [i for i in range(j) if isinstance(base[names[i]], np.ndarray)]
        if not arrays:
            continue

        def build(j=j, arrays=arrays):
            pos = list(copy.deepcopy(base).values())
            pos[j] = ResizingNumber(pos[j], pos, arrays)
            return pos, {}
        out.append((f"{n} resizes the arrays before it", build))
    return out


def _shape_cases(base):
    names = list(base)
    out = [("positional call", lambda: (list(copy.deepcopy(base).values()), {})),
           ("one positional too many", lambda: (list(copy.deepcopy(base).values()) + [0], {})),
           ("unknown keyword", lambda: ((), {**copy.deepcopy(base), "no_such_parameter": 1})),
           ("first argument twice", lambda: ([copy.deepcopy(base[names[0]])], copy.deepcopy(base)))]
    for n in names:
        out.append((f"{n} left out", lambda n=n: ((), {k: v for k, v in copy.deepcopy(base).items() if k != n})))
    return out


def _value_or_none(thunk):
    try:
        return thunk()
    except Exception:  # noqa: BLE001 - a mutation that does not apply
        return None


def _beyond_limit(value, limit):
    """True for an integer (or integer-like object) above `limit` that still converts to an
    unsigned 64-bit count: a valid call that would run for an unbounded time."""
    if isinstance(value, (bool, np.bool_)) or isinstance(value, np.ndarray) and value.ndim:
        return False
    try:
        n = operator.index(value)
    except Exception:  # noqa: BLE001 - not an integer: the conversion's business
        return False
    return limit < n < 2 ** 64


class CaseList:
    """The numbered cases of one function: first the fixed catalogue (every mutation of
    every parameter, then the call-shape cases), then `n_random` seeded random cases that
    stack one to three mutations on one parameter."""

    def __init__(self, module, name, seed=DEFAULT_SEED, n_random=DEFAULT_RANDOM_CASES, table=None):
        self.name, self.seed = name, seed
        self.base = example_for(module, name, table)
        self.ctx = interesting_ints(self.base)
        self.limits = getattr(fuzz_examples, "WORK_LIMITS", {}).get(name, {})
        self.fixed = []
        for p, v in self.base.items():
            for label, thunk in mutations(v, self.ctx):
                if p in self.limits and _beyond_limit(_value_or_none(thunk), self.limits[p]):
                    continue
                self.fixed.append((p, label, thunk))
        for label, build in _shape_cases(self.base) + _resizing_cases(self.base):
            self.fixed.append((None, label, build))
        self.n_random = n_random

    def __len__(self):
        return 1 + len(self.fixed) + self.n_random

    def _with(self, p, thunk):
        def build():
            args = copy.deepcopy(self.base)
            args[p] = thunk()
            return (), args
        return build

    def case(self, i):
        if i == 0:
            return Case(0, None, "unchanged example", lambda: ((), copy.deepcopy(self.base)))
        if i <= len(self.fixed):
            p, label, thunk = self.fixed[i - 1]
            if p is None:
                return Case(i, None, label, thunk)
            return Case(i, p, label, self._with(p, thunk))
        p, labels, _ = self._random_chain(i)

        def build():
            args = copy.deepcopy(self.base)
            args[p] = self._random_chain(i)[2]
            if p in self.limits and _beyond_limit(args[p], self.limits[p]):
                args[p] = self.limits[p]
            return (), args
        return Case(i, p, " then ".join(labels) or "unchanged", build)

    def _random_chain(self, i):
        # Rebuilt from its seed on every use: some values (generators) cannot be copied.
        rng = random.Random(f"{self.seed}:{self.name}:{i}")
        p = rng.choice(list(self.base))
        labels = []
        value = copy.deepcopy(self.base[p])
        for _ in range(rng.choice((1, 1, 2, 3))):
            options = random_mutations(value, self.ctx, rng) if rng.random() < 0.5 else []
            options = options or mutations(value, self.ctx)
            label, thunk = rng.choice(options)
            try:
                value = thunk()
            except Exception:  # noqa: BLE001 - a mutation that does not apply to this value
                continue
            labels.append(label)
        return p, labels, value


def short_repr(value, limit=400):
    if isinstance(value, np.ndarray):
        text = (f"ndarray(dtype={value.dtype.str}, shape={value.shape}, strides={value.strides}, "
                f"c={value.flags.c_contiguous}, f={value.flags.f_contiguous}, "
                f"aligned={value.flags.aligned}, values={np.array2string(value.ravel()[:20], threshold=20)})")
    else:
        try:
            text = repr(value)
        except Exception:  # noqa: BLE001
            text = f"<{type(value).__name__}>"
    return text if len(text) <= limit else text[:limit] + "..."


def describe_args(pos, kw):
    parts = [short_repr(v) for v in pos] + [f"{k}={short_repr(v)}" for k, v in kw.items()]
    return ", ".join(parts)


# ---- running cases in this process (the child side) ----------------------------------

def expected_panic(name, exc):
    texts = fuzz_examples.EXPECTED_PANICS.get(name, ())
    message = str(exc)
    return any(t in message for t in texts)


def _touch(result, depth=0):
    # Reads every result buffer once, so a result over bad memory shows under sanitizers.
    if isinstance(result, np.ndarray):
        result.tobytes()
    elif isinstance(result, (list, tuple)) and depth < 4:
        for x in result:
            _touch(x, depth + 1)
    elif isinstance(result, dict):
        for x in result.values():
            _touch(x, depth + 1)


def run_case(fn, name, case, borrows=None):
    """Calls once; gives (outcome, problem): outcome "ok" or the exception type name,
    problem None or the text of a contract violation."""
    pos, kw = case.call_args()
    problem = None
    try:
        result = fn(*pos, **kw)
        _touch(result)
        outcome = "ok"
    except SystemError as e:
        # The interpreter's sign of a C-API misuse: a null result without an exception,
        # or a result with an exception still set.
        outcome = type(e).__name__
        problem = f"raised SystemError: {e}"
    except Exception as e:  # noqa: BLE001 - every ordinary exception is acceptable
        outcome = type(e).__name__
    except BaseException as e:  # noqa: BLE001
        outcome = type(e).__name__
        if not (type(e).__name__ == "PanicException" and expected_panic(name, e)):
            problem = f"raised {type(e).__module__}.{type(e).__name__}: {e}"
    if problem is None and borrows is not None:
        held = borrows()
        if held != 0:
            problem = f"{held} array borrows still held after the call ({outcome})"
    return outcome, problem


def limit_memory():
    """Caps the address space a little above what the process already maps, so that a
    size taken from a mutated argument fails with MemoryError instead of paging the
    machine. The worker pool is started first: its threads' stacks count too. Sanitizer
    runtimes reserve huge shadow ranges, so there the sanitizer's own allocation cap
    (max_allocation_size_mb, set by .ci/sanitize) is used instead."""
    if os.environ.get("MORVANE_SANITIZED"):
        return
    try:
        import _morvane_testing
        _morvane_testing.pool(10_000)
    except ImportError:
        pass
    with open("/proc/self/status") as f:
        mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    cap = mapped + int(os.environ.get("MORVANE_FUZZ_MEMORY_MB", "1536")) * 2 ** 20
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if hard == resource.RLIM_INFINITY or hard > cap:
        resource.setrlimit(resource.RLIMIT_AS, (cap, hard))


def child_main(argv):
    # run NAME SEED N_RANDOM START [STOP]
    name, seed, n_random, start = argv[0], int(argv[1]), int(argv[2]), int(argv[3])
    stop = int(argv[4]) if len(argv) > 4 else None
    import _morvane
    try:
        import _morvane_testing
        borrows = _morvane_testing.active_borrows
    except ImportError:
        borrows = None
    limit_memory()
    fn = getattr(_morvane, name)
    cases = CaseList(_morvane, name, seed, n_random)
    stop = len(cases) if stop is None else min(stop, len(cases))
    out = sys.stdout
    for i in range(start, stop):
        case = cases.case(i)
        out.write(f"S {i}\n")
        out.flush()
        outcome, problem = run_case(fn, name, case, borrows)
        if i == 0 and outcome != "ok" and problem is None:
            problem = f"the unchanged example does not succeed (raised {outcome})"
        out.write(json.dumps({"i": i, "outcome": outcome, "problem": problem}) + "\n")
        out.flush()
    out.write("DONE\n")
    out.flush()


# ---- running cases in a child (the parent side) ------------------------------------

def child_command(name, seed, n_random, start, stop=None):
    cmd = [sys.executable, os.path.abspath(__file__), "run", name, str(seed), str(n_random), str(start)]
    if stop is not None:
        cmd.append(str(stop))
    return cmd


def reproduce_command(name, seed, n_random, index):
    return (f"python3 tests/fuzz_engine.py run {name} {seed} {n_random} {index} {index + 1}"
            f"  (with PYTHONPATH set to the build directory)")


class FuzzReport:
    def __init__(self, name):
        self.name = name
        self.calls = 0
        self.outcomes = {}
        self.failures = []  # (case index, text)


def fuzz_function(module, name, seed=DEFAULT_SEED, n_random=DEFAULT_RANDOM_CASES, case_timeout=None,
                  max_failures=20):
    """Runs every case of `name` in child processes, restarting after a crash or hang
    from the next case. Returns a FuzzReport."""
    if case_timeout is None:
        case_timeout = float(os.environ.get("MORVANE_FUZZ_CASE_TIMEOUT", "120"))
    cases = CaseList(module, name, seed, n_random)
    report = FuzzReport(name)
    start = 0
    while start < len(cases) and len(report.failures) < max_failures:
        start = _run_child(cases, report, seed, n_random, start, case_timeout)
    return report


def _run_child(cases, report, seed, n_random, start, case_timeout):
    name = cases.name
    with open(os.devnull, "rb") as devnull, _TempFile() as err:
        proc = subprocess.Popen(child_command(name, seed, n_random, start), stdin=devnull,
                                stdout=subprocess.PIPE, stderr=err.handle, text=True, bufsize=1)
        current, done, buf = None, False, ""
        deadline = time.monotonic() + case_timeout + 60  # start-up included
        try:
            while True:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    proc.kill()
                    proc.wait()
                    index = current if current is not None else start
                    _fail(report, cases, index, seed, n_random,
                          f"no answer within {case_timeout:.0f} s (hang?)", err.tail())
                    return index + 1
                ready, _, _ = select.select([proc.stdout], [], [], min(remaining, 1.0))
                if not ready:
                    continue
                line = proc.stdout.readline()
                if line == "":
                    break
                if line.startswith("S "):
                    current = int(line[2:])
                    deadline = time.monotonic() + case_timeout
                elif line.startswith("DONE"):
                    done = True
                else:
                    rec = json.loads(line)
                    report.calls += 1
                    report.outcomes[rec["outcome"]] = report.outcomes.get(rec["outcome"], 0) + 1
                    if rec["problem"]:
                        _fail(report, cases, rec["i"], seed, n_random, rec["problem"], "")
                    current = None
            rc = proc.wait()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if done and rc == 0:
            return len(cases)
        index = current if current is not None else start
        what = f"child process ended with {_exit_text(rc)}" + ("" if current is not None else " after its last case")
        _fail(report, cases, index, seed, n_random, what, err.tail())
        return (current + 1) if current is not None else len(cases)


def _exit_text(rc):
    if rc < 0:
        import signal
        try:
            return f"signal {signal.Signals(-rc).name}"
        except ValueError:
            return f"signal {-rc}"
    return f"exit code {rc}"


def _fail(report, cases, index, seed, n_random, what, stderr_tail):
    case = cases.case(index)
    try:
        pos, kw = case.call_args()
        args = describe_args(pos, kw)
    except Exception as e:  # noqa: BLE001
        args = f"<arguments could not be rebuilt: {e}>"
    text = (f"{report.name} {case.describe()}: {what}\n    call: {report.name}({args})\n"
            f"    reproduce: {reproduce_command(report.name, seed, n_random, index)}")
    if stderr_tail:
        text += "\n    stderr (end):\n" + "\n".join("      " + ln for ln in stderr_tail.splitlines())
    report.failures.append((index, text))


class _TempFile:
    def __enter__(self):
        import tempfile
        self.handle = tempfile.TemporaryFile(mode="w+b")
        return self

    def tail(self, n=4000):
        self.handle.flush()
        self.handle.seek(0, os.SEEK_END)
        size = self.handle.tell()
        self.handle.seek(max(0, size - n))
        return self.handle.read().decode("utf-8", "replace").strip()

    def __exit__(self, *exc):
        self.handle.close()


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "run":
        child_main(sys.argv[2:])
    else:
        sys.exit("usage: fuzz_engine.py run NAME SEED N_RANDOM START [STOP]")
