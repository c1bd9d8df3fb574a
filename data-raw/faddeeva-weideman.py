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
src/faddeeva.cpp.  Run: python3 data-raw/faddeeva-weideman.py [N]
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

print("// Weideman's expansion with N = %d terms (data-raw/faddeeva-weideman.py)." % N)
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
