"""zandrel_rankings_to_i32_f32 against a one-thread copy and a NumPy checked conversion.

Input: motifs x genes float32 rankings (a random permutation of 0 .. genes - 1 per row),
in C or F order. Floor: a one-thread copy of the same bytes into a new array of the same
layout (rankings.copy(order="K"), which allocates its result as ours must); for scale,
also the copy into an array allocated and touched beforehand. NumPy peer: the same checks as whole-array passes (isfinite, trunc, the
int32 range) and then astype into a C-ordered int32 array. Ours runs on the calling
thread, as both of these do. Run: PYTHONPATH=<build dir> python3 bench/rankings.py
"""
import argparse

from timing import best_of


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--motifs", type=int, default=5_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--dtype", choices=("f32", "f64"), default="f32")
    ap.add_argument("--fortran", action="store_true", help="pass the rankings in column-major order")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    import numpy as np
    import _morvane as m

    dtype = np.float32 if args.dtype == "f32" else np.float64
    rng = np.random.default_rng(0)
    rankings = np.tile(np.arange(args.genes, dtype=dtype), (args.motifs, 1))
    rng.permuted(rankings, axis=1, out=rankings)
    if args.fortran:
        rankings = np.asfortranarray(rankings)
    convert = m.zandrel_rankings_to_i32_f32 if args.dtype == "f32" else m.zandrel_rankings_to_i32_f64

    def ours():
        return convert(rankings)

    def copy_floor():
        return rankings.copy(order="K")

    copy_target = np.empty_like(rankings)

    def copy_into():
        np.copyto(copy_target, rankings)

    def peer():
        if not np.isfinite(rankings).all():
            raise ValueError("non-finite")
        if not (np.trunc(rankings) == rankings).all():
            raise TypeError("fractional")
        if not ((rankings >= -2147483648.0) & (rankings <= 2147483647.0)).all():
            raise OverflowError("range")
        return rankings.astype(np.int32, order="C")

    def best(f):
        return best_of(f, args.repeat)

    t_ours, r_ours = best(ours)
    t_copy, _ = best(copy_floor)
    t_into, _ = best(copy_into)
    t_peer, r_peer = best(peer)
    assert np.array_equal(r_ours, r_peer) and r_ours.flags.c_contiguous
    gb = rankings.nbytes / 1e9
    order = "F" if args.fortran else "C"
    print(f"rankings {args.motifs} x {args.genes} {args.dtype} order={order} ({gb:.2f} GB)")
    print(f"_morvane.zandrel_rankings_to_i32_{args.dtype}: {t_ours:.3f} s  ({gb / t_ours:.1f} GB/s)")
    print(f"one-thread copy of the same bytes:  {t_copy:.3f} s  ({gb / t_copy:.1f} GB/s)")
    print(f"  the copy into a touched array:    {t_into:.3f} s  ({gb / t_into:.1f} GB/s)")
    print(f"numpy checks + astype:              {t_peer:.3f} s  ({gb / t_peer:.1f} GB/s)")
    print(f"ours against the copy: {t_copy / t_ours:.2f} of its speed;  numpy / ours: {t_peer / t_ours:.1f}x")


if __name__ == "__main__":
    main()
