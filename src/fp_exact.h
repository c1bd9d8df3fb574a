// Included first by every source file, before any other header, so that it
// covers the templates of Rcpp and Armadillo too: the compiler must not fuse
// a multiply and an add into an FMA. Every result then keeps the rounding of
// the operations as written, on every machine (the samplers' runs replay bit
// for bit, and the error functions' double-double steps stay exact). A pragma
// rather than -ffp-contract=off, which R CMD check counts as a non-portable
// flag and which would need a configure step to probe for.
#ifndef QUILLMERE_FP_EXACT_H
#define QUILLMERE_FP_EXACT_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
