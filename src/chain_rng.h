// R's "L'Ecuyer-CMRG" uniform generator (MRG32k3a) as a value of its own,
// so that a chain can draw the very numbers R would give it on its stream
// without touching R: on a thread of its own, for instance. The state is
// the six integers .Random.seed holds after its kind code; every step is
// R's, in R's integer arithmetic, so the uniforms agree to the bit.
#ifndef QUILLMERE_CHAIN_RNG_H
#define QUILLMERE_CHAIN_RNG_H

#include <cstdint>

class CmrgStream {
 public:
  // `seed` points at the six state entries (.Random.seed[2:7]).
  explicit CmrgStream(const int* seed) {
    for (int k = 0; k < 6; ++k) state_[k] = seed[k];
  }
  void store(int* seed) const {
    for (int k = 0; k < 6; ++k) seed[k] = state_[k];
  }
  // unif_rand() of R's generator.
  double unif() {
    const std::int_least64_t m1 = 4294967087, m2 = 4294944443;
    const std::int_least64_t a12 = 1403580, a13n = 810728, a21 = 527612, a23n = 1370589;
    const double normc = 2.328306549295727688e-10;
    std::int_least64_t p1 = a12 * static_cast<unsigned int>(state_[1]) -
                            a13n * static_cast<unsigned int>(state_[0]);
    std::int_least64_t k = p1 / m1;
    p1 -= k * m1;
    if (p1 < 0) p1 += m1;
    state_[0] = state_[1];
    state_[1] = state_[2];
    state_[2] = static_cast<int>(p1);
    std::int_least64_t p2 = a21 * static_cast<unsigned int>(state_[5]) -
                            a23n * static_cast<unsigned int>(state_[3]);
    k = p2 / m2;
    p2 -= k * m2;
    if (p2 < 0) p2 += m2;
    state_[3] = state_[4];
    state_[4] = state_[5];
    state_[5] = static_cast<int>(p2);
    return static_cast<double>((p1 > p2) ? (p1 - p2) : (p1 - p2 + m1)) * normc;
  }
  // R::runif(a, b) on this stream.
  double uniform(double a, double b) {
    if (a == b) return a;
    double u;
    do {
      u = unif();
    } while (u <= 0 || u >= 1);
    return a + (b - a) * u;
  }

 private:
  int state_[6];
};

#endif
