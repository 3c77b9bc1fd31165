// Arithmetic limit of the exact distance kernel on this processor.
//
// One "pair-column" of the search is one subtraction, one rounded square and
// one addition (d = y - q; s = s + d * d), never fused into a multiply-add.
// This loop does nothing else: many independent sums, all in registers, on
// the widest vectors the processor has, so that it is bound by the
// throughput of the floating-point units and not by any latency or memory.
// What it reaches is the ceiling for any kernel that keeps Quodrel's exact
// arithmetic; bench/run.R reports maha_dist as a fraction of it.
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
#define PROBE_BODY(V, TOUCH)                                              \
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
    d = y0 - q1; s4 = s4 + d * d;                                         \
    d = y1 - q1; s5 = s5 + d * d;                                         \
    d = y2 - q1; s6 = s6 + d * d;                                         \
    d = y3 - q1; s7 = s7 + d * d;                                         \
    TOUCH(q0);                                                            \
    TOUCH(q1);                                                            \
  }                                                                       \
  return lane_sum(((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)));

const int kSums = 8;

// Baseline x86-64 (SSE2): two lanes.
double probe_sse2(std::int64_t rounds, double seed) { PROBE_BODY(v2d, PROBE_TOUCH) }

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PROBE_X86 1
__attribute__((target("avx2"))) double probe_avx2(std::int64_t rounds,
                                                  double seed) {
  PROBE_BODY(v4d, PROBE_TOUCH)
}

__attribute__((target("avx512f"))) double probe_avx512(std::int64_t rounds,
                                                       double seed) {
  PROBE_BODY(v8d, PROBE_TOUCH_WIDE)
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

double run_path(Path path, std::int64_t rounds, double seed) {
  switch (path) {
#ifdef PROBE_X86
    case kAvx512: return probe_avx512(rounds, seed);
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

// Runs the loop `rounds` times on each of `threads` threads (OpenMP) and
// returns the sum of all the sums, so the work cannot be discarded.
// [[Rcpp::export]]
double probe_run(double rounds, int threads) {
  const Path path = choose_path();
  const std::int64_t n = static_cast<std::int64_t>(rounds);
  double total = 0.0;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) reduction(+ : total) schedule(static, 1)
  for (int t = 0; t < threads; ++t) total += run_path(path, n, 1e-9 * (t + 1));
#else
  (void)threads;
  total = run_path(path, n, 1e-9);
#endif
  return total;
}
