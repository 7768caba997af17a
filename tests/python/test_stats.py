"""compute_array_stats and compute_batch_stats against numpy."""
import collections
import math
import os
import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

import _corvilan_native as native

KEYS = [
    "mean", "std", "var", "min", "max", "range", "median", "sum",
    "up_mean", "up_std", "up_min", "up_max", "up_sum", "up_count",
    "down_mean", "down_std", "down_min", "down_max", "down_sum", "down_count", "count",
]
COUNTS = {"up_count", "down_count", "count"}


def group(m):
    """mean, std, min, max, sum of one direction's magnitudes, 0 when empty."""
    if m.size == 0:
        return 0.0, 0.0, 0.0, 0.0, 0.0
    return m.mean(), m.std(), m.min(), m.max(), m.sum()


def numpy_stats(values):
    v = np.asarray(values, dtype=np.float64).ravel()
    m = np.abs(v)
    up, dn = m[v > 0], m[v < 0]
    u, d = group(up), group(dn)
    return {
        "mean": m.mean(), "std": m.std(), "var": m.var(), "min": m.min(), "max": m.max(),
        "range": m.max() - m.min(), "median": np.median(m), "sum": m.sum(),
        "up_mean": u[0], "up_std": u[1], "up_min": u[2], "up_max": u[3], "up_sum": u[4],
        "up_count": up.size,
        "down_mean": d[0], "down_std": d[1], "down_min": d[2], "down_max": d[3], "down_sum": d[4],
        "down_count": dn.size, "count": v.size,
    }, m, up, dn


def assert_matches_numpy(got, values):
    expected, m, up, dn = numpy_stats(values)
    assert list(got) == KEYS
    for key in COUNTS:
        assert type(got[key]) is int and got[key] == expected[key], key
    for key in ("min", "max", "range", "median", "up_min", "up_max", "down_min", "down_max"):
        assert got[key] == expected[key], key
    # Sums and means: sequential summation against numpy's pairwise one.
    for key in ("sum", "mean", "up_sum", "up_mean", "down_sum", "down_mean"):
        assert got[key] == pytest.approx(expected[key], rel=1e-12, abs=0), key
    # Variance and std to 1e-7 of numpy's two-pass ones, also far from zero:
    # E[m^2] - mean^2 cancels there, and a tolerance in E[m^2] would hide it.
    for prefix, mags in (("", m), ("up_", up), ("down_", dn)):
        if mags.size == 0:
            continue
        std_key = prefix + "std"
        assert got[std_key] == pytest.approx(expected[std_key], rel=1e-7, abs=0), std_key
        if prefix == "":
            assert got["var"] == pytest.approx(expected["var"], rel=1e-7, abs=0)
            assert got["std"] == pytest.approx(math.sqrt(got["var"]), rel=1e-15)


def random_cases():
    rng = np.random.default_rng(20261215)
    return {
        "small signed ints with zeros": rng.integers(-5, 6, size=1001),
        "packet-like lengths": rng.integers(-1514, 1515, size=4000),
        "normal floats": rng.normal(0, 100, size=2500),
        "large offset": rng.choice([-1, 1], size=3000) * (1e9 + rng.normal(0, 3, size=3000)),
        "epoch seconds": np.linspace(1.7e9, 1.7e9 + 3, 1000),
        "epoch seconds down": -np.linspace(1.7e9, 1.7e9 + 3, 1000),
        "three near 1e9": np.array([1e9 + 1, 1e9 + 2, 1e9 + 3]),
        "near 5e6 both ways": rng.choice([-1, 1], size=2000) * (5e6 + rng.integers(0, 20, size=2000)),
        "huge ints": rng.integers(-(10**15), 10**15, size=500),
        "only positive": rng.uniform(0, 1, size=999),
        "only negative": -rng.exponential(5, size=1000),
        "two values": np.array([7.25, -1.5]),
        "one value": np.array([-3.0]),
        "even zeros": np.zeros(10),
    }


RANDOM = random_cases()


@pytest.mark.parametrize("values", RANDOM.values(), ids=RANDOM.keys())
def test_compute_array_stats_agrees_with_numpy(values):
    assert_matches_numpy(native.compute_array_stats(values), values)


@pytest.mark.parametrize("values", RANDOM.values(), ids=RANDOM.keys())
def test_compute_batch_stats_rows_agree_with_numpy(values):
    names, flat = native.compute_batch_stats({"v": values})
    assert names == ["v"]
    row = dict(zip(KEYS, flat.tolist()))
    for key in COUNTS:
        row[key] = int(row[key])
    assert_matches_numpy(row, values)


# (values, {key: expected}) from hand computation.
SMALL_CASES = [
    ([3, -4, 0], {"count": 3, "up_count": 1, "down_count": 1, "sum": 7.0, "mean": 7 / 3, "min": 0.0,
                  "max": 4.0, "median": 3.0, "up_mean": 3.0, "down_mean": 4.0, "up_std": 0.0,
                  "down_std": 0.0}),
    ([1, 2, 3, 4], {"median": 2.5, "range": 3.0, "up_count": 4}),
    ([4, 1, 3], {"median": 3.0}),
    ([-2, -2], {"up_count": 0, "up_mean": 0.0, "down_mean": 2.0, "down_std": 0.0, "var": 0.0}),
    ([5], {"mean": 5.0, "std": 0.0, "median": 5.0, "min": 5.0, "max": 5.0, "up_mean": 5.0,
           "up_std": 0.0}),
]


@pytest.mark.parametrize("values,expected", SMALL_CASES, ids=[str(c[0]) for c in SMALL_CASES])
def test_small_cases(values, expected):
    got = native.compute_array_stats(values)
    for key, value in expected.items():
        assert got[key] == pytest.approx(value, rel=1e-15), key


def test_nan_and_infinities():
    got = native.compute_array_stats([1.0, float("nan"), -3.0])
    assert (got["count"], got["up_count"], got["down_count"]) == (3, 1, 1)
    for key in ("mean", "std", "var", "min", "max", "range", "median", "sum"):
        assert math.isnan(got[key]), key
    assert (got["up_mean"], got["up_sum"], got["down_mean"], got["down_sum"]) == (1.0, 1.0, 3.0, 3.0)

    got = native.compute_array_stats([float("inf"), -float("inf"), 1.0])
    assert (got["min"], got["max"], got["median"], got["sum"]) == (1.0, math.inf, math.inf, math.inf)
    assert math.isnan(got["var"]) and math.isnan(got["std"])  # inf - inf, as numpy's variance
    with np.errstate(invalid="ignore"):
        assert math.isnan(np.var(np.array([math.inf, math.inf, 1.0])))
    assert (got["down_mean"], got["down_std"], got["up_count"]) == (math.inf, 0.0, 2)


def test_array_conversions():
    base = [1, -2, 3, 0, 5, -6]
    expected = native.compute_array_stats(np.array(base, dtype=np.float64))
    as_2d = np.array(base, dtype=np.float64).reshape(2, 3)
    every_other = np.array(base + base, dtype=np.float64).reshape(2, 6)[:, ::2]
    assert not every_other.flags.c_contiguous
    accepted = {
        "list": base,
        "tuple": tuple(base),
        "int64 array": np.array(base, dtype=np.int64),
        "int8 array": np.array(base, dtype=np.int8),
        "float32 array": np.array(base, dtype=np.float32),
        "big-endian float64": np.array(base, dtype=">f8"),
        "2-d": as_2d,
        "fortran order": np.asfortranarray(as_2d.reshape(3, 2)),
        "read-only": np.array(base, dtype=np.float64),
    }
    accepted["read-only"].setflags(write=False)
    for name, arr in accepted.items():
        assert native.compute_array_stats(arr) == expected, name
    # A non-contiguous view holds other elements: its own statistics.
    assert native.compute_array_stats(every_other) == native.compute_array_stats(every_other.copy())
    assert native.compute_array_stats(np.array([True, False, True]))["sum"] == 2.0
    assert native.compute_array_stats(7)["count"] == 1
    # Nothing to compute: an empty dict.
    assert native.compute_array_stats([]) == {}
    assert native.compute_array_stats(np.zeros((3, 0))) == {}
    with pytest.raises(TypeError, match="incompatible function arguments"):
        native.compute_array_stats("abc")
    with pytest.raises(TypeError):
        native.compute_array_stats(arr=object())
    assert native.compute_array_stats(arr=[2.0])["mean"] == 2.0


def peak_traced_bytes(call):
    """Peak of the memory Python and numpy traced during call (numpy traces
    its array data; the native side's own buffers are not traced)."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_float64_arrays_are_read_in_place():
    a = np.arange(1_000_000, dtype=np.float64)
    size = a.nbytes
    native.compute_array_stats(a)  # numpy loaded before anything is measured
    assert peak_traced_bytes(lambda: native.compute_array_stats(a)) < size // 10
    assert peak_traced_bytes(lambda: native.compute_batch_stats({"a": a})) < size // 10
    # Anything else is converted into a new array first.
    for other in (a.astype(np.int64), np.asfortranarray(a.reshape(1000, 1000)), a[::-1]):
        assert peak_traced_bytes(lambda: native.compute_array_stats(other)) >= size
        assert peak_traced_bytes(lambda: native.compute_batch_stats({"x": other})) >= size


def test_batch_layout():
    names, flat = native.compute_batch_stats({"a": [1, 2], "b": [], "c": [-1]})
    assert names == ["a", "c"]
    assert isinstance(flat, np.ndarray) and flat.dtype == np.float64 and flat.shape == (42,)
    assert flat[20] == 2.0 and flat[41] == 1.0
    for i, values in enumerate(([1, 2], [-1])):
        single = native.compute_array_stats(values)
        assert flat[21 * i:21 * (i + 1)].tolist() == [float(single[k]) for k in KEYS]

    names, flat = native.compute_batch_stats({})
    assert names == [] and flat.dtype == np.float64 and flat.shape == (0,)
    names, flat = native.compute_batch_stats({"e": np.array([]), "f": np.zeros((2, 0))})
    assert names == [] and flat.shape == (0,)


def test_batch_arguments():
    class Subclass(dict):
        def __iter__(self):
            return iter(reversed(list(super().__iter__())))

    values = {"x": [1.0], "y": np.arange(6, dtype=np.int32).reshape(2, 3), "z": (5, -5)}
    expected_flat = native.compute_batch_stats(values)[1]
    for arg in (Subclass(values), collections.OrderedDict(values)):
        names, flat = native.compute_batch_stats(arg)
        assert names == ["x", "y", "z"]  # the dict's own order
        assert flat.tolist() == expected_flat.tolist()
    assert native.compute_batch_stats({b"raw": [1]})[0] == ["raw"]
    assert native.compute_batch_stats(named_arrays={"k": [1]})[0] == ["k"]

    with pytest.raises(TypeError, match="incompatible function arguments"):
        native.compute_batch_stats([[1, 2]])
    with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
        native.compute_batch_stats({1: [1.0]})
    # The key is converted only for arrays that are kept.
    assert native.compute_batch_stats({1: [], "k": [1]})[0] == ["k"]
    # A value numpy cannot read raises numpy's own error.
    with pytest.raises(ValueError):
        native.compute_batch_stats({"s": "abc"})


def test_batch_survives_a_dict_changed_while_converting():
    named = {}

    class Shrinking:
        def __array__(self, dtype=None, copy=None):
            named.clear()
            return np.array([4.0, -4.0], dtype=dtype)

    named.update({"first": Shrinking(), "second": [1.0], "third": [2.0, 3.0]})
    names, flat = native.compute_batch_stats(named)
    assert names == ["first", "second", "third"]
    assert flat[20] == 2.0 and flat[41] == 1.0 and flat[62] == 2.0


NUMPY_ON_FIRST_USE = textwrap.dedent("""
    import sys
    import _corvilan_native as native
    assert "numpy" not in sys.modules, "numpy loaded at import"

    class HideNumpy:
        def find_spec(self, name, path=None, target=None):
            if name == "numpy" or name.startswith("numpy."):
                raise ImportError("numpy hidden for the test")
            return None

    hider = HideNumpy()
    sys.meta_path.insert(0, hider)
    for call in (lambda: native.compute_array_stats([1.0]), lambda: native.compute_batch_stats({})):
        try:
            call()
        except ImportError as e:
            assert "numpy hidden" in str(e), e
        else:
            raise AssertionError("no ImportError without numpy")
    sys.meta_path.remove(hider)
    assert native.compute_array_stats([1.0, 3.0])["mean"] == 2.0
    assert native.compute_batch_stats({"a": [1.0]})[0] == ["a"]
    print("ok")
""")


def test_numpy_imported_on_first_use_and_retried():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", NUMPY_ON_FIRST_USE], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
