#!/usr/bin/env python3
"""Coefficients of Weideman's rational expansion of the Faddeeva function.

J. A. C. Weideman, "Computation of the complex error function", SIAM J. Numer.
Anal. 31 (1994) 1497-1518. With L > 0 and Z = (L + iz)/(L - iz),

    w(z) = 2 p(Z) / (L - iz)^2 + pi^(-1/2) / (L - iz),   Im z >= 0,
    p(Z) = sum_{n=0}^{N-1} a_{n+1} Z^n,

where a_n are the Fourier cosine coefficients of
psi(theta) = (L^2 + t^2) exp(-t^2), t = L tan(theta/2):

    a_n = (1/pi) int_0^pi psi(theta) cos(n theta) d theta.

L = 2^(-1/4) N^(1/2) is Weideman's choice. The integrals are done here with
mpmath at 40 digits (checked against 60) and printed as C++ for
src/faddeeva.cpp.  Run: python3 data-raw/faddeeva-coefficients.py [N]
"""
import sys
import mpmath as mp

N = int(sys.argv[1]) if len(sys.argv) > 1 else 40


def coefficients(dps):
    mp.mp.dps = dps
    L = mp.mpf(2) ** mp.mpf(-0.25) * mp.sqrt(N)

    def psi(th):
        t = L * mp.tan(th / 2)
        return (L * L + t * t) * mp.exp(-t * t)

    nodes = mp.linspace(0, mp.pi, 17)
    a = [mp.quad(lambda th: psi(th) * mp.cos(n * th), nodes) / mp.pi for n in range(N + 1)]
    return L, a


L, a = coefficients(40)
_, check = coefficients(60)
mp.mp.dps = 40
worst = max(abs(u - v) for u, v in zip(a, check))
assert worst < mp.mpf(10) ** -30, worst

print("// Weideman's expansion with N = %d terms (data-raw/faddeeva-coefficients.py)." % N)
print("constexpr int kWeidemanN = %d;" % N)
print("constexpr double kWeidemanL = %s;" % mp.nstr(L, 20))
print("// a_1, ..., a_N")
print("constexpr double kWeidemanA[kWeidemanN] = {")
for n in range(1, N + 1):
    print("    %s," % mp.nstr(a[n], 20, min_fixed=0, max_fixed=0))
print("};")

# Taylor coefficients about 0, in u = z^2:
#   erf(z)    = 2/sqrt(pi) z sum_n (-1)^n u^n / (n! (2n+1))
#   Dawson(z) = z sum_n (-2)^n u^n / (1 * 3 * ... * (2n+1))
M = 14
print("// erf(z) = 2/sqrt(pi) z sum c_n z^(2n), c_n = (-1)^n / (n! (2n + 1))")
print("constexpr double kErfTaylor[%d] = {" % M)
for n in range(M):
    print("    %s," % mp.nstr(mp.mpf(-1) ** n / (mp.factorial(n) * (2 * n + 1)), 20))
print("};")
print("// Dawson(z) = z sum d_n z^(2n), d_n = (-2)^n / (2n + 1)!!")
print("constexpr double kDawsonTaylor[%d] = {" % M)
for n in range(M):
    print("    %s," % mp.nstr(mp.mpf(-2) ** n / mp.fac2(2 * n + 1), 20))
print("};")

# pi/2 in three doubles, for reducing large phases (Cody and Waite).
mp.mp.dps = 60
h = mp.pi / 2
parts = []
for _ in range(3):
    p = float(h)
    parts.append(p)
    h -= mp.mpf(p)
print("constexpr double kPio2[3] = {%s, %s, %s};" % tuple(float.hex(p) for p in parts))

# Taylor coefficients of Dawson's integral D and of erfcx E about the centres
# of the intervals of width 1/2 that cover [0.5, 7) and [0, 7). Both satisfy a
# linear first-order equation, D' = 1 - 2xD and E' = 2xE - 2/sqrt(pi), so with
# f(c + h) = sum f_n h^n the coefficients follow from f(c) by
#   (n + 1) D_{n+1} = [n = 0] - 2c D_n - 2 D_{n-1},
#   (n + 1) E_{n+1} = 2c E_n + 2 E_{n-1} - [n = 0] 2/sqrt(pi).
# 20 terms leave a relative error below 1e-18 at |h| = 1/4.
mp.mp.dps = 50
T = 20


def taylor(f0, c, sign, const):
    co = [f0, const + sign * 2 * c * f0]
    for n in range(1, T - 1):
        co.append(sign * (2 * c * co[n] + 2 * co[n - 1]) / (n + 1))
    return co


def dawson(x):
    return mp.sqrt(mp.pi) / 2 * mp.exp(-x * x) * mp.erfi(x)


def erfcx(x):
    return mp.exp(x * x) * mp.erfc(x)


def table(name, comment, centres, f, sign, const):
    print(comment)
    print("constexpr double %s[%d][%d] = {" % (name, len(centres), T))
    for c in centres:
        co = taylor(f(c), c, sign, const)
        # the recurrence at 50 digits against the function itself
        h = mp.mpf(1) / 4
        for hh in (-h, h):
            v = sum(co[n] * hh ** n for n in range(T))
            assert abs(v - f(c + hh)) < mp.mpf(10) ** -18 * abs(f(c + hh)), (name, c)
        vals = [mp.nstr(v, 20, min_fixed=0, max_fixed=0) for v in co]
        print("    {" + ",\n     ".join(", ".join(vals[i:i + 3]) for i in range(0, T, 3)) + "},")
    print("};")


table("kDawsonMid", "// Dawson(c + h) = sum_n d_n h^n, c = 0.75, 1.25, ..., 6.75",
      [mp.mpf(3) / 4 + mp.mpf(k) / 2 for k in range(13)], dawson, -1, 1)
table("kErfcxMid", "// erfcx(c + h) = sum_n e_n h^n, c = 0.25, 0.75, ..., 6.75",
      [mp.mpf(1) / 4 + mp.mpf(k) / 2 for k in range(14)], erfcx, 1, -2 / mp.sqrt(mp.pi))
