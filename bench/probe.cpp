// Arithmetic limit of the exact distance kernel on this processor.
//
// One "pair-column" of the search is one subtraction, one rounded square and
// one addition (d = a - b; s = s + d * d), never fused into one rounding.
// These loops do nothing else: many independent sums, all in registers, so
// that they are bound by the throughput of the floating-point units and not
// by any latency or memory. bench/run.R reports maha_dist as a fraction of
// the fastest of them on the widest vectors the processor has: the ceiling
// of a kernel that issues Quodrel's exact arithmetic.
//
// Schedules (probe_schedules() lists those this processor has):
//   - sse2, avx2: two and four lanes, eight sums (16 vector registers),
//     subtract, multiply, add as written;
//   - avx512: eight lanes, twelve sums (32 registers), as written;
//   - avx512_fma_add: half the additions issued as square * 1 + sum,
//   - avx512_fnmadd_sub: half the subtractions issued as a - b * 1.
// A multiply-add whose product is by exactly one rounds as the plain
// addition or subtraction does, bit for bit, so the last two do the same
// exact arithmetic; they move work from the add pipes (two additions a
// triple) to the multiply pipes, which AMD's processors keep apart, and
// there reach well above the plain loop.
//
// Fusion must stay off here, or the probe would count a cheaper operation.
#pragma GCC optimize("fp-contract=off")

#include <Rcpp.h>

#include <cstdint>
#include <string>
#include <vector>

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

#define PROBE_SUB(d, a, b) d = a - b
#define PROBE_ADD(s, m) s = s + m

#define PROBE_SETUP(V, QUERIES)                                           \
  PROBE_NO_CONTRACT                                                       \
  V y0, y1, y2, y3, q0, q1, q2;                                           \
  for (std::size_t l = 0; l < sizeof(V) / sizeof(double); ++l) {          \
    y0[l] = 1.0 + 1e-3 * l;                                               \
    y1[l] = 1.5 + 1e-3 * l;                                               \
    y2[l] = 2.0 + 1e-3 * l;                                               \
    y3[l] = 2.5 + 1e-3 * l;                                               \
    q0[l] = seed;                                                         \
    q1[l] = seed * 0.5;                                                   \
    q2[l] = seed * 0.25;                                                  \
  }

// One triple: d = y - q; s = s + d * d, with SUB and ADD as given.
#define PROBE_TRIPLE(V, s, y, q, SUB, ADD) \
  {                                        \
    V d;                                   \
    SUB(d, y, q);                          \
    ADD(s, d * d);                         \
  }

// Eight sums; the subtraction of sum a reads y[a % 4] and q[a / 4]: two
// query values and four reference values in registers (4 + 2 + 8 plus a
// temporary fit 16 registers). After each round the query values are
// "touched", so every subtraction is redone. 8 triples a round per lane.
#define PROBE_BODY8(V, TOUCH)                                              \
  PROBE_SETUP(V, 2)                                                        \
  (void)q2;                                                                \
  V s0 = {}, s1 = {}, s2 = {}, s3 = {}, s4 = {}, s5 = {}, s6 = {}, s7 = {}; \
  for (std::int64_t i = 0; i < rounds; ++i) {                              \
    PROBE_TRIPLE(V, s0, y0, q0, PROBE_SUB, PROBE_ADD)                      \
    PROBE_TRIPLE(V, s1, y1, q0, PROBE_SUB, PROBE_ADD)                      \
    PROBE_TRIPLE(V, s2, y2, q0, PROBE_SUB, PROBE_ADD)                      \
    PROBE_TRIPLE(V, s3, y3, q0, PROBE_SUB, PROBE_ADD)                      \
    PROBE_TRIPLE(V, s4, y0, q1, PROBE_SUB, PROBE_ADD)                      \
    PROBE_TRIPLE(V, s5, y1, q1, PROBE_SUB, PROBE_ADD)                      \
    PROBE_TRIPLE(V, s6, y2, q1, PROBE_SUB, PROBE_ADD)                      \
    PROBE_TRIPLE(V, s7, y3, q1, PROBE_SUB, PROBE_ADD)                      \
    TOUCH(q0);                                                             \
    TOUCH(q1);                                                             \
  }                                                                        \
  return lane_sum(((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)));

// Twelve sums over four reference and three query values (12 + 7 plus
// temporaries fit 32 registers); sums 0, 2, 4, ... take SUB and ADD as
// written, sums 1, 3, 5, ... the alternative forms SUB2 and ADD2. Twelve
// independent chains cover the latency of the additions (three or four
// cycles) at up to four operations a cycle. 12 triples a round per lane.
#define PROBE_BODY12(V, TOUCH, SUB2, ADD2)                                 \
  PROBE_SETUP(V, 3)                                                        \
  V s0 = {}, s1 = {}, s2 = {}, s3 = {}, s4 = {}, s5 = {};                  \
  V s6 = {}, s7 = {}, s8 = {}, s9 = {}, s10 = {}, s11 = {};                \
  for (std::int64_t i = 0; i < rounds; ++i) {                              \
    PROBE_TRIPLE(V, s0, y0, q0, PROBE_SUB, PROBE_ADD)                      \
    PROBE_TRIPLE(V, s1, y1, q0, SUB2, ADD2)                                \
    PROBE_TRIPLE(V, s2, y2, q0, PROBE_SUB, PROBE_ADD)                      \
    PROBE_TRIPLE(V, s3, y3, q0, SUB2, ADD2)                                \
    PROBE_TRIPLE(V, s4, y0, q1, PROBE_SUB, PROBE_ADD)                      \
    PROBE_TRIPLE(V, s5, y1, q1, SUB2, ADD2)                                \
    PROBE_TRIPLE(V, s6, y2, q1, PROBE_SUB, PROBE_ADD)                      \
    PROBE_TRIPLE(V, s7, y3, q1, SUB2, ADD2)                                \
    PROBE_TRIPLE(V, s8, y0, q2, PROBE_SUB, PROBE_ADD)                      \
    PROBE_TRIPLE(V, s9, y1, q2, SUB2, ADD2)                                \
    PROBE_TRIPLE(V, s10, y2, q2, PROBE_SUB, PROBE_ADD)                     \
    PROBE_TRIPLE(V, s11, y3, q2, SUB2, ADD2)                               \
    TOUCH(q0);                                                             \
    TOUCH(q1);                                                             \
    TOUCH(q2);                                                             \
  }                                                                        \
  return lane_sum((((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7))) +    \
                  ((s8 + s9) + (s10 + s11)));

double probe_sse2(std::int64_t rounds, double seed) {
  PROBE_BODY8(v2d, PROBE_TOUCH)
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define PROBE_X86 1
#include <immintrin.h>
__attribute__((target("avx2"))) double probe_avx2(std::int64_t rounds,
                                                  double seed) {
  PROBE_BODY8(v4d, PROBE_TOUCH)
}

__attribute__((target("avx512f"))) double probe_avx512(std::int64_t rounds,
                                                       double seed) {
  PROBE_BODY12(v8d, PROBE_TOUCH_WIDE, PROBE_SUB, PROBE_ADD)
}

// s = m * 1 + s and d = a - b * 1: exact, as the addition and subtraction.
#define PROBE_FMA_ADD(s, m)                                               \
  s = static_cast<v8d>(_mm512_fmadd_pd(static_cast<__m512d>(m),           \
                                       _mm512_set1_pd(1.0),               \
                                       static_cast<__m512d>(s)))
#define PROBE_FNMADD_SUB(d, a, b)                                         \
  d = static_cast<v8d>(_mm512_fnmadd_pd(static_cast<__m512d>(b),          \
                                        _mm512_set1_pd(1.0),              \
                                        static_cast<__m512d>(a)))

__attribute__((target("avx512f"))) double probe_avx512_fma_add(
    std::int64_t rounds, double seed) {
  PROBE_BODY12(v8d, PROBE_TOUCH_WIDE, PROBE_SUB, PROBE_FMA_ADD)
}

__attribute__((target("avx512f"))) double probe_avx512_fnmadd_sub(
    std::int64_t rounds, double seed) {
  PROBE_BODY12(v8d, PROBE_TOUCH_WIDE, PROBE_FNMADD_SUB, PROBE_ADD)
}
#endif

struct Schedule {
  const char* name;
  int lanes;
  int sums;
  double (*run)(std::int64_t, double);
};

// The schedules this processor has, narrowest first.
std::vector<Schedule> schedules() {
  std::vector<Schedule> s{{"sse2", 2, 8, probe_sse2}};
#ifdef PROBE_X86
  if (__builtin_cpu_supports("avx2")) s.push_back({"avx2", 4, 8, probe_avx2});
  if (__builtin_cpu_supports("avx512f")) {
    s.push_back({"avx512", 8, 12, probe_avx512});
    s.push_back({"avx512_fma_add", 8, 12, probe_avx512_fma_add});
    s.push_back({"avx512_fnmadd_sub", 8, 12, probe_avx512_fnmadd_sub});
  }
#endif
  return s;
}

Schedule find_schedule(const std::string& name) {
  for (const Schedule& s : schedules())
    if (name == s.name) return s;
  Rcpp::stop("no probe schedule \"" + name + "\" on this processor");
}

}  // namespace

// The schedules this processor has: name, lanes per vector, independent
// sums, and whether it is on the widest vectors (the candidates for the
// limit).
// [[Rcpp::export]]
Rcpp::DataFrame probe_schedules() {
  const std::vector<Schedule> all = schedules();
  Rcpp::CharacterVector name;
  Rcpp::IntegerVector lanes, sums;
  Rcpp::LogicalVector widest;
  for (const Schedule& s : all) {
    name.push_back(s.name);
    lanes.push_back(s.lanes);
    sums.push_back(s.sums);
    widest.push_back(s.lanes == all.back().lanes);
  }
  return Rcpp::DataFrame::create(Rcpp::Named("schedule") = name,
                                 Rcpp::Named("lanes") = lanes,
                                 Rcpp::Named("sums") = sums,
                                 Rcpp::Named("widest") = widest,
                                 Rcpp::Named("stringsAsFactors") = false);
}

// Lane triples (subtract, multiply, add) that one call of probe_run does
// per thread: rounds * sums * lanes.
// [[Rcpp::export]]
double probe_triples(std::string schedule, double rounds) {
  const Schedule s = find_schedule(schedule);
  return rounds * s.sums * static_cast<double>(s.lanes);
}

// Runs the loop of `schedule` `rounds` times on each of `threads` threads
// (OpenMP) and returns the sum of all the sums, so the work cannot be
// discarded.
// [[Rcpp::export]]
double probe_run(std::string schedule, double rounds, int threads) {
  const Schedule s = find_schedule(schedule);
  const std::int64_t n = static_cast<std::int64_t>(rounds);
  double total = 0.0;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) reduction(+ : total) schedule(static, 1)
  for (int t = 0; t < threads; ++t) total += s.run(n, 1e-9 * (t + 1));
#else
  (void)threads;
  total = s.run(n, 1e-9);
#endif
  return total;
}
