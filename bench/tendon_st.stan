// The ST tendon model's posterior as Quillmere samples it, for NUTS; as
// bench/tendon_gt.stan but with theta = log(ncm_modulus, fib_modulus,
// lower_excess, width) and a symmetric triangular distribution of critical
// stretches on [a, a + width].
functions {
  // First Piola-Kirchhoff stress: (fibril + neo-Hookean matrix Cauchy
  // stress) / stretch, with the fibril stress in its three closed forms
  // (scaled by 4 / width^2 at the end).
  vector st_pk1(vector theta, vector x) {
    int n = num_elements(x);
    real mu = exp(theta[1]);
    real E = exp(theta[2]);
    real e = exp(theta[3]);
    real w = exp(theta[4]);
    real a = e + 1;
    real m = w * 0.5 + a;
    real M = (2 * e + 2) + w;
    real B = a + w;
    real lower = e + 1;
    real mode = w * 0.5 + lower;
    real upper = w * 0.5 + mode;
    real la = log(a);
    real lm = log(m);
    real lB = log(B);
    real s = exp(-2.0 * theta[4]);
    vector[n] out;
    for (i in 1:n) {
      real y = x[i];
      real fib = 0;
      if (lower <= y && y <= mode) {
        fib = ((((-a) * y) * log(y / a) + (y * y) * 0.5) - (a * a) * 0.5) * E;
      } else if (mode < y && y <= upper) {
        fib = ((((((a * y) * la - (a * a) * 0.5) - 0.5 * (y * y)) + (B * y) * log(y))
                + ((-M) * y) * lm) + (M * M) * 0.25) * E;
      } else if (upper < y) {
        fib = (((((-M) * y) * lm + (a * y) * la) + (B * y) * lB)
               + -0.25 * exp(theta[4] + theta[4])) * E;
      }
      out[i] = ((4 * fib) * s + ((y * y) - 1 / y) * mu) / y;
    }
    return out;
  }
}
data {
  int<lower=1> n;
  vector[n] stretch;
  vector[n] stress;
  vector[4] prior_mean;
  vector<lower=0>[4] prior_sd;
  real<lower=0> ig_shape;
  real<lower=0> ig_scale;
  int<lower=0, upper=n> n_check;
}
transformed data {
  real nu = 2 * ig_shape;
  real c0 = ig_scale / ig_shape;
  real h = (n + nu) / 2;
  real t_const = lgamma(h) - lgamma(nu / 2) - (n / 2.0) * log(nu * pi()) - (n / 2.0) * log(c0);
}
parameters {
  vector[4] theta;
}
model {
  vector[n] r = stress - st_pk1(theta, stretch);
  target += normal_lpdf(theta | prior_mean, prior_sd);
  target += t_const - h * log1p(dot_self(r) / (c0 * nu));
}
generated quantities {
  vector[n_check] fit_check;
  if (n_check > 0) fit_check = st_pk1(theta, head(stretch, n_check));
}
