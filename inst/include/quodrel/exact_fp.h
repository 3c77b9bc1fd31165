// Exact floating-point arithmetic for the distance kernels.
//
// Every distance must come out bit for bit the same whatever flags the
// package is compiled with. Compilers may contract `s + d * d` into one
// fused multiply-add (GCC does so by default in GNU mode whenever the target
// has FMA, e.g. under -march=native; Clang does so within one expression),
// which rounds once instead of twice and changes the last bit. The pragmas
// below switch contraction off for the code between QUODREL_EXACT_BEGIN and
// QUODREL_EXACT_END; Clang, which scopes its pragma to a compound statement,
// also needs QUODREL_EXACT_SCOPE at the top of every kernel function body.
// None of this enables reassociation: -ffast-math would break the kernels
// and must never be used. The vector loops do issue some additions as
// multiply-adds, but only with a product by exactly one (scan_pass.h,
// add_square), which rounds as the addition does.
#ifndef QUODREL_EXACT_FP_H
#define QUODREL_EXACT_FP_H

#if defined(__clang__)
#define QUODREL_EXACT_BEGIN
#define QUODREL_EXACT_END
#define QUODREL_EXACT_SCOPE _Pragma("clang fp contract(off)")
#elif defined(__GNUC__)
#define QUODREL_EXACT_BEGIN \
  _Pragma("GCC push_options") _Pragma("GCC optimize(\"fp-contract=off\")")
#define QUODREL_EXACT_END _Pragma("GCC pop_options")
#define QUODREL_EXACT_SCOPE
#else
#define QUODREL_EXACT_BEGIN
#define QUODREL_EXACT_END
#define QUODREL_EXACT_SCOPE
#endif

#if defined(__FAST_MATH__)
#error "Quodrel's distance kernels need IEEE arithmetic: do not build with -ffast-math"
#endif

#if defined(__GNUC__)
#define QUODREL_INLINE inline __attribute__((always_inline))
#else
#define QUODREL_INLINE inline
#endif

// Full unrolling of the short loops over the query rows of one pass keeps
// their sums in registers.
#if defined(__GNUC__)
#define QUODREL_UNROLL _Pragma("GCC unroll 8")
#else
#define QUODREL_UNROLL
#endif

#endif
