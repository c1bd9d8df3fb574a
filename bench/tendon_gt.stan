// The GT tendon model's posterior as Quillmere samples it, for NUTS.
// theta = log(ncm_modulus, fib_modulus, lower_excess, mode_gap, upper_gap),
// independent normal priors on theta, and the integrated-noise likelihood:
// the data stresses are multivariate t with nu = 2 * ig_shape degrees of
// freedom around the model's first Piola-Kirchhoff stresses, with scale
// matrix (ig_scale / ig_shape) I. Written for rstan 2.21 (old array syntax).
functions {
  // First Piola-Kirchhoff stress: (fibril + neo-Hookean matrix Cauchy
  // stress) / stretch. The fibril stress is the average of E (x / c - 1)
  // over a triangular distribution of critical stretches c on [a, b] with
  // mode m, in its three closed forms. The closed forms lose digits when
  // the recruitment range is very narrow; the posteriors benchmarked here
  // stay far from that.
  vector gt_pk1(vector theta, vector x) {
    int n = num_elements(x);
    real mu = exp(theta[1]);
    real E = exp(theta[2]);
    real g1 = exp(theta[4]);
    real g2 = exp(theta[5]);
    real a = exp(theta[3]) + 1;
    real m = a + g1;
    real b = m + g2;
    real D1 = (g1 + g2) * g1;
    real D2 = g1 * g2;
    real D3 = (g1 + g2) * g2;
    real la = log(a);
    real lm = log(m);
    real lb = log(b);
    vector[n] out;
    for (i in 1:n) {
      real y = x[i];
      real fib = 0;
      if (a <= y && y <= m) {
        fib = (((((-2 * a) * y) * log(y / a) + y * y) - a * a) / D1) * E;
      } else if (m < y && y <= b) {
        fib = ((((((2 * a * y) * la) / D1 + ((m * m) / D2 + (-(a * a) / D1)))
                 + (-((2 * m * y) * lm) / D2)) + (-(y * y) / D3))
               + ((2 * b * y) * log(y)) / D3) * E;
      } else if (b < y) {
        fib = E * ((-((2 * m * y) * lm) / D2)
                   + (((2 * b * y) * lb) / D3 + (((2 * a * y) * la) / D1 - 1)));
      }
      out[i] = (fib + ((y * y) - 1 / y) * mu) / y;
    }
    return out;
  }
}
data {
  int<lower=1> n;
  vector[n] stretch;
  vector[n] stress;
  vector[5] prior_mean;
  vector<lower=0>[5] prior_sd;
  real<lower=0> ig_shape;
  real<lower=0> ig_scale;
  // > 0 only for checking the stress against the package: the stresses at
  // the first n_check stretches become generated quantities.
  int<lower=0, upper=n> n_check;
}
transformed data {
  real nu = 2 * ig_shape;
  real c0 = ig_scale / ig_shape;
  real h = (n + nu) / 2;
  // log normalising constant of the n-variate t density
  real t_const = lgamma(h) - lgamma(nu / 2) - (n / 2.0) * log(nu * pi()) - (n / 2.0) * log(c0);
}
parameters {
  vector[5] theta;
}
model {
  vector[n] r = stress - gt_pk1(theta, stretch);
  target += normal_lpdf(theta | prior_mean, prior_sd);
  target += t_const - h * log1p(dot_self(r) / (c0 * nu));
}
generated quantities {
  vector[n_check] fit_check;
  if (n_check > 0) fit_check = gt_pk1(theta, head(stretch, n_check));
}
