#!/usr/bin/env python3
"""Reference values of the Faddeeva functions for tests/testthat/test-faddeeva.R.

Writes tests/testthat/fixtures/faddeeva-reference.csv.gz: one row per
argument, the argument in C99 hexadecimal (exact), then the functions'
values rounded to double (real and imaginary parts; for the real functions
one value). Each value is computed with mpmath at 40 and at 60 digits and kept
only when the two agree to 1e-20. Run from the package root:
    python3 data-raw/faddeeva-reference.py
"""
import csv
import gzip
import math
import random

import mpmath as mp

random.seed(20261221)


def ref_complex(z):
    """w, erf, erfc, erfcx, erfi, Dawson at z (mpc)."""
    e = mp.exp(-z * z)
    return [
        e * mp.erfc(-1j * z),                       # w(z) = exp(-z^2) erfc(-iz)
        mp.erf(z),
        mp.erfc(z),
        mp.exp(z * z) * mp.erfc(z),                 # erfcx
        mp.erfi(z),
        mp.sqrt(mp.pi) / 2 * e * mp.erfi(z),        # Dawson
    ]


def ref_real(x):
    """erf, erfc, erfcx, erfi, Dawson, Im w at x (mpf)."""
    if abs(x) > 1e8:
        # mpmath's own erfc gives up here; the asymptotic series, cut after
        # x^-6 (relative error < 1e-48), are exact enough.
        ax = abs(x)
        u = 1 / (2 * ax * ax)
        erfcx = 1 / (mp.sqrt(mp.pi) * ax) * (1 - u + 3 * u * u - 15 * u ** 3)
        daw = 1 / (2 * ax) * (1 + u + 3 * u * u + 15 * u ** 3)
        erfc = mp.exp(-ax * ax) * erfcx
        erfi = 2 / mp.sqrt(mp.pi) * mp.exp(ax * ax) * daw
        if x > 0:
            return [1 - erfc, erfc, erfcx, erfi, daw, 2 / mp.sqrt(mp.pi) * daw]
        return [erfc - 1, 2 - erfc, 2 * mp.exp(ax * ax) - erfcx, -erfi, -daw,
                -2 / mp.sqrt(mp.pi) * daw]
    daw = mp.sqrt(mp.pi) / 2 * mp.exp(-x * x) * mp.erfi(x)
    return [mp.erf(x), mp.erfc(x), mp.exp(x * x) * mp.erfc(x), mp.erfi(x), daw,
            2 / mp.sqrt(mp.pi) * daw]


def checked(fn, arg):
    mp.mp.dps = 40
    a = fn(arg)
    mp.mp.dps = 60
    b = fn(arg)
    for u, v in zip(a, b):
        assert abs(u - v) <= mp.mpf(10) ** -20 * abs(v), (arg, u, v)
    return b


def dbl(v):
    """A real mpf as the nearest double (inf beyond the range)."""
    if abs(v) > mp.mpf(2) ** 1024 * (1 - mp.mpf(2) ** -54):
        return math.copysign(math.inf, float(mp.sign(v)))
    return float(v)


def fmt(v):
    return repr(v)


# --- complex arguments --------------------------------------------------------
pts = set()
# Rays over all four quadrants, |z| from 1e-6 to 1e6, with angles next to the
# axes and the diagonals.
angles = [k * math.pi / 12 for k in range(24)]
angles += [a + s * d for a in (0, math.pi / 2, math.pi, 3 * math.pi / 2)
           for d in (1e-9, 1e-4, 0.02) for s in (-1, 1)]
angles += [a + d for a in (math.pi / 4, 3 * math.pi / 4, 5 * math.pi / 4, 7 * math.pi / 4)
           for d in (-1e-3, 1e-3)]
for r in [10 ** (k / 2) for k in range(-12, 13)]:
    for a in angles:
        pts.add((r * math.cos(a), r * math.sin(a)))
# The region of the expansions' seams and of the lower half-plane's
# cancellation: a random scatter over |x|, |y| < 10.
for _ in range(500):
    pts.add((random.uniform(-10, 10), random.uniform(-10, 10)))
# The seams themselves: |z| = 0.5 and |z| = 7, just inside and outside.
for r in (0.5, 7.0):
    for f in (1 - 1e-12, 1 + 1e-12):
        for a in angles[:24]:
            pts.add((r * f * math.cos(a + 0.1), r * f * math.sin(a + 0.1)))
# Just off both axes.
for t in [10 ** (k / 4) for k in range(-8, 25)]:
    for s in (1e-300, 1e-12, 1e-6):
        pts.add((t, s))
        pts.add((-t, -s))
        pts.add((s, t))
        pts.add((-s, -t))
# Where erfc(z) underflows (and exp(-z^2) with it) and where it turns
# subnormal, for several phases.
for _ in range(80):
    pts.add((random.uniform(25.5, 27.5), random.uniform(-4, 4)))
# Large |z| near the diagonals, where exp(-z^2) keeps modulus ~1 and only an
# exact phase gives w, Dawson in the lower half-plane.
for r in (30.0, 1e3, 123456.789, 1e6):
    for sx in (1, -1):
        for sy in (1, -1):
            pts.add((sx * r, sy * r))
            pts.add((sx * r, sy * (r + 1e-7 * r)))
# The real and imaginary axes themselves.
for t in (0.3, 2.0, 6.5, 10.0, 30.0):
    for s in (1, -1):
        pts.add((s * t, 0.0))
        pts.add((0.0, s * t))
cpts = sorted(pts)

# --- real arguments -----------------------------------------------------------
rp = set()
for k in range(-300, 309, 4):
    rp.add(10.0 ** k)
for k in range(-40, 41):
    rp.add(10 ** (k / 10))
rp.update(random.uniform(0, 8) for _ in range(150))
rp.update(random.uniform(8, 60) for _ in range(60))
rp.update(random.uniform(25.5, 27.5) for _ in range(40))    # erfc, erfi at the range's ends
rp.update([0.5 * (1 - 1e-14), 0.5, 7.0 * (1 - 1e-14), 7.0, 6.0, 1e8, 1.5e8, 1e307, 1.7e308,
           5e-324, 2.2250738585072014e-308])
rpts = sorted(rp | {-x for x in rp})

cfn = ["w", "erf", "erfc", "erfcx", "erfi", "dawson"]
rfn = ["erf", "erfc", "erfcx", "erfi", "dawson", "w_im"]
out = "tests/testthat/fixtures/faddeeva-reference.csv.gz"
with gzip.open(out, "wt", newline="") as f:
    wr = csv.writer(f)
    wr.writerow(["kind", "x", "y"] + [fn + p for fn in cfn for p in ("_re", "_im")])
    for x, y in cpts:
        vals = checked(ref_complex, mp.mpc(x, y))
        row = ["complex", float.hex(x), float.hex(y)]
        for v in vals:
            row += [fmt(dbl(v.real)), fmt(dbl(v.imag))]
        wr.writerow(row)
    for x in rpts:
        vals = checked(ref_real, mp.mpf(x))
        wr.writerow(["real", float.hex(x), float.hex(0.0)] +
                    [v for v in vals for v in (fmt(dbl(v)), "0.0")])
print(len(cpts), "complex and", len(rpts), "real arguments written to", out)
