// Arithmetic limit of the exact distance kernel on this processor.
//
// One "pair-column" of the search is one subtraction, one rounded square and
// one addition (d = y - q; s = s + d * d), never fused into a multiply-add.
// This loop does nothing else: many independent sums, all in registers, on
// the widest vectors the processor has, so that it is bound by the
// throughput of the floating-point units and not by any latency or memory.
// What it reaches is the ceiling for a kernel that issues Quodrel's exact
// arithmetic as written; bench/run.R reports maha_dist as a fraction of it.
//
// The balanced variant (AVX-512 only) issues half the additions of the sums
// as square * 1 + sum, a multiply-add whose product is exact, so it rounds
// as the addition does. On processors whose add and multiply pipes are
// separate (AMD's), that moves work from the busier add pipes (two additions
// a triple) to the multiply pipes, as Quodrel's eight-row loop does; its
// limit is then higher than the plain probe's.
//
// Fusion must stay off here, or the probe would count a cheaper operation.
#pragma GCC optimize("fp-contract=off")

#include <Rcpp.h>

#include <cstdint>
#include <cstring>

#ifdef _OPENMP
#include <omp.h>
#endif

// [[Rcpp::plugins(openmp)]]

#if defined(__clang__)
#define PROBE_NO_CONTRACT _Pragma("clang fp contract(off)")
#else
#define PROBE_NO_CONTRACT
#endif

// Tells the compiler that v may have changed, without emitting anything, so
// that the subtractions that read it cannot be hoisted out of the loop.
#define PROBE_TOUCH(v) __asm__ volatile("" : "+x"(v))
#define PROBE_TOUCH_WIDE(v) __asm__ volatile("" : "+v"(v))

namespace {

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));

template <class V>
double lane_sum(const V& v) {
  double s = 0.0;
  for (std::size_t l = 0; l < sizeof(V) / sizeof(double); ++l) s += v[l];
  return s;
}

// Eight sums; the subtraction of sum a reads y[a % 4] and q[a / 4], two
// query values and four reference values, all kept in registers (4 + 2 + 8
// plus a temporary fit the 16 vector registers of SSE2 and AVX2). After each
// round the query values are "touched", so every subtraction is redone.
// Per round: 8 subtractions, 8 multiplications, 8 additions per lane.
#define PROBE_PLAIN_ADD(s, m) s = s + m
#define PROBE_BODY(V, TOUCH, ADD2)                                        \
  PROBE_NO_CONTRACT                                                       \
  V y0, y1, y2, y3, q0, q1;                                               \
  for (std::size_t l = 0; l < sizeof(V) / sizeof(double); ++l) {          \
    y0[l] = 1.0 + 1e-3 * l;                                               \
    y1[l] = 1.5 + 1e-3 * l;                                               \
    y2[l] = 2.0 + 1e-3 * l;                                               \
    y3[l] = 2.5 + 1e-3 * l;                                               \
    q0[l] = seed;                                                         \
    q1[l] = seed * 0.5;                                                   \
  }                                                                       \
  V s0 = {}, s1 = {}, s2 = {}, s3 = {}, s4 = {}, s5 = {}, s6 = {}, s7 = {}; \
  for (std::int64_t i = 0; i < rounds; ++i) {                             \
    V d;                                                                  \
    d = y0 - q0; s0 = s0 + d * d;                                         \
    d = y1 - q0; s1 = s1 + d * d;                                         \
    d = y2 - q0; s2 = s2 + d * d;                                         \
    d = y3 - q0; s3 = s3 + d * d;                                         \
    d = y0 - q1; ADD2(s4, d * d);                                         \
    d = y1 - q1; ADD2(s5, d * d);                                         \
    d = y2 - q1; ADD2(s6, d * d);                                         \
    d = y3 - q1; ADD2(s7, d * d);                                         \
    TOUCH(q0);                                                            \
    TOUCH(q1);                                                            \
  }                                                                       \
  return lane_sum(((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)));

const int kSums = 8;

// Baseline x86-64 (SSE2): two lanes.
double probe_sse2(std::int64_t rounds, double seed) {
  PROBE_BODY(v2d, PROBE_TOUCH, PROBE_PLAIN_ADD)
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PROBE_X86 1
#include <immintrin.h>
__attribute__((target("avx2"))) double probe_avx2(std::int64_t rounds,
                                                  double seed) {
  PROBE_BODY(v4d, PROBE_TOUCH, PROBE_PLAIN_ADD)
}

__attribute__((target("avx512f"))) double probe_avx512(std::int64_t rounds,
                                                       double seed) {
  PROBE_BODY(v8d, PROBE_TOUCH_WIDE, PROBE_PLAIN_ADD)
}

#define PROBE_EXACT_FMA_ADD(s, m)                                         \
  s = static_cast<v8d>(_mm512_fmadd_pd(static_cast<__m512d>(m),           \
                                       _mm512_set1_pd(1.0),               \
                                       static_cast<__m512d>(s)))

__attribute__((target("avx512f"))) double probe_avx512_balanced(
    std::int64_t rounds, double seed) {
  PROBE_BODY(v8d, PROBE_TOUCH_WIDE, PROBE_EXACT_FMA_ADD)
}
#endif

enum Path { kSse2 = 2, kAvx2 = 4, kAvx512 = 8 };

Path choose_path() {
#ifdef PROBE_X86
  if (__builtin_cpu_supports("avx512f")) return kAvx512;
  if (__builtin_cpu_supports("avx2")) return kAvx2;
#endif
  return kSse2;
}

double run_path(Path path, std::int64_t rounds, double seed, bool balanced) {
  switch (path) {
#ifdef PROBE_X86
    case kAvx512:
      return balanced ? probe_avx512_balanced(rounds, seed)
                      : probe_avx512(rounds, seed);
    case kAvx2: return probe_avx2(rounds, seed);
#endif
    default: return probe_sse2(rounds, seed);
  }
}

}  // namespace

// The vector path the probe takes here and its lanes per vector.
// [[Rcpp::export]]
Rcpp::List probe_path() {
  const Path path = choose_path();
  const char* name = path == kAvx512 ? "avx512f" : path == kAvx2 ? "avx2" : "sse2";
  return Rcpp::List::create(Rcpp::Named("path") = name,
                            Rcpp::Named("lanes") = static_cast<int>(path));
}

// Lane triples (subtract, multiply, add) that one call of probe_run does
// per thread: rounds * sums * lanes.
// [[Rcpp::export]]
double probe_triples(double rounds) {
  return rounds * kSums * static_cast<double>(choose_path());
}

// Whether this processor has the balanced variant (else probe_run gives
// the plain loop for it).
// [[Rcpp::export]]
bool probe_has_balanced() { return choose_path() == kAvx512; }

// Runs the loop `rounds` times on each of `threads` threads (OpenMP) and
// returns the sum of all the sums, so the work cannot be discarded.
// [[Rcpp::export]]
double probe_run(double rounds, int threads, bool balanced = false) {
  const Path path = choose_path();
  const std::int64_t n = static_cast<std::int64_t>(rounds);
  double total = 0.0;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) reduction(+ : total) schedule(static, 1)
  for (int t = 0; t < threads; ++t)
    total += run_path(path, n, 1e-9 * (t + 1), balanced);
#else
  (void)threads;
  total = run_path(path, n, 1e-9, balanced);
#endif
  return total;
}
