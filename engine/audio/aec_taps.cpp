/*
 * Provides plain, SSE2 and AVX2 versions of the canceller's tap loops behind a table of function
 * pointers chosen at run time. The vector versions load and multiply two or four taps at once, but
 * fold each product into the scalar accumulators one lane at a time in ascending tap order. They
 * then finish the remaining taps with the scalar loop, so every version yields the same bits. The
 * AVX2 functions carry a per-function target attribute, so the file builds without a global AVX2
 * flag; Supported checks the processor before For hands out a table. On non-x86 builds only the
 * scalar table exists.
 */
#include "engine/audio/aec_taps.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TALVOX_AEC_X86 1
#endif

namespace talvox::audio {

namespace {

// One pass does both jobs: tap j is first given the previous sample's step, and the updated tap
// then enters y. Example: prev 2, g 0.5 and w 1 give w 2; with win 3, y gains 6 and E gains 9.
AecTaps::Sums UpdateAndCorrelateScalar(double* w, const double* prev, double g, const double* win, size_t n) {
  double y = 0.0;
  double E = 0.0;
  for (size_t j = 0; j < n; ++j) {
    const double wj = prev[j] * g + w[j];
    w[j] = wj;
    const double r = win[j];
    // Written as y = y + term so that each addition is rounded in tap order.
    y = y + wj * r;
    E = E + r * r;
  }
  return {y, E};
}

AecTaps::Sums CorrelateScalar(const double* w, const double* win, size_t n) {
  double y = 0.0;
  double E = 0.0;
  for (size_t j = 0; j < n; ++j) {
    const double r = win[j];
    y = y + w[j] * r;
    E = E + r * r;
  }
  return {y, E};
}

void UpdateScalar(double* w, const double* prev, double g, size_t n) {
  for (size_t j = 0; j < n; ++j) w[j] = prev[j] * g + w[j];
}

#ifdef TALVOX_AEC_X86

// The products are computed a vector at a time; the sums take them lane by
// lane, in tap order, exactly as the scalar loop does.
inline void AddLanes(__m128d p, double& s) {
  // The low lane (tap j) is added before the high lane (tap j + 1), the same order as the scalar
  // loop.
  s = s + _mm_cvtsd_f64(p);
  s = s + _mm_cvtsd_f64(_mm_unpackhi_pd(p, p));
}

AecTaps::Sums UpdateAndCorrelateSse2(double* w, const double* prev, double g, const double* win, size_t n) {
  double y = 0.0;
  double E = 0.0;
  const __m128d gv = _mm_set1_pd(g);
  size_t j = 0;
  // Testing j + 2 <= n rather than j < n - 2 avoids unsigned wrap-around, so n of 0 or 1 skips
  // straight to the tail.
  for (; j + 2 <= n; j += 2) {
    const __m128d wj = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(prev + j), gv), _mm_loadu_pd(w + j));
    _mm_storeu_pd(w + j, wj);
    const __m128d r = _mm_loadu_pd(win + j);
    const __m128d py = _mm_mul_pd(wj, r);
    const __m128d pe = _mm_mul_pd(r, r);
    AddLanes(py, y);
    AddLanes(pe, E);
  }
  // The odd last tap, if any, goes through the scalar steps.
  for (; j < n; ++j) {
    const double wj = prev[j] * g + w[j];
    w[j] = wj;
    const double r = win[j];
    y = y + wj * r;
    E = E + r * r;
  }
  return {y, E};
}

AecTaps::Sums CorrelateSse2(const double* w, const double* win, size_t n) {
  double y = 0.0;
  double E = 0.0;
  size_t j = 0;
  for (; j + 2 <= n; j += 2) {
    const __m128d r = _mm_loadu_pd(win + j);
    AddLanes(_mm_mul_pd(_mm_loadu_pd(w + j), r), y);
    AddLanes(_mm_mul_pd(r, r), E);
  }
  for (; j < n; ++j) {
    const double r = win[j];
    y = y + w[j] * r;
    E = E + r * r;
  }
  return {y, E};
}

void UpdateSse2(double* w, const double* prev, double g, size_t n) {
  const __m128d gv = _mm_set1_pd(g);
  size_t j = 0;
  for (; j + 2 <= n; j += 2) {
    _mm_storeu_pd(w + j, _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(prev + j), gv), _mm_loadu_pd(w + j)));
  }
  for (; j < n; ++j) w[j] = prev[j] * g + w[j];
}

// "avx2" does not include FMA, so nothing here can be fused even by accident.
#define TALVOX_AVX2 __attribute__((target("avx2")))

// The four lanes are added in the order 0, 1, 2, 3, which is the taps' ascending order.
TALVOX_AVX2 inline void AddLanes4(__m256d p, double& s) {
  const __m128d lo = _mm256_castpd256_pd128(p);
  const __m128d hi = _mm256_extractf128_pd(p, 1);
  s = s + _mm_cvtsd_f64(lo);
  s = s + _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
  s = s + _mm_cvtsd_f64(hi);
  s = s + _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
}

TALVOX_AVX2 AecTaps::Sums UpdateAndCorrelateAvx2(double* w, const double* prev, double g, const double* win,
                                                  size_t n) {
  double y = 0.0;
  double E = 0.0;
  const __m256d gv = _mm256_set1_pd(g);
  size_t j = 0;
  // With 963 taps, 240 vector steps cover 960 of them and the tail loop handles the last 3.
  for (; j + 4 <= n; j += 4) {
    const __m256d wj = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(prev + j), gv), _mm256_loadu_pd(w + j));
    _mm256_storeu_pd(w + j, wj);
    const __m256d r = _mm256_loadu_pd(win + j);
    AddLanes4(_mm256_mul_pd(wj, r), y);
    AddLanes4(_mm256_mul_pd(r, r), E);
  }
  for (; j < n; ++j) {
    const double wj = prev[j] * g + w[j];
    w[j] = wj;
    const double r = win[j];
    y = y + wj * r;
    E = E + r * r;
  }
  return {y, E};
}

TALVOX_AVX2 AecTaps::Sums CorrelateAvx2(const double* w, const double* win, size_t n) {
  double y = 0.0;
  double E = 0.0;
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m256d r = _mm256_loadu_pd(win + j);
    AddLanes4(_mm256_mul_pd(_mm256_loadu_pd(w + j), r), y);
    AddLanes4(_mm256_mul_pd(r, r), E);
  }
  for (; j < n; ++j) {
    const double r = win[j];
    y = y + w[j] * r;
    E = E + r * r;
  }
  return {y, E};
}

TALVOX_AVX2 void UpdateAvx2(double* w, const double* prev, double g, size_t n) {
  const __m256d gv = _mm256_set1_pd(g);
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    _mm256_storeu_pd(w + j, _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(prev + j), gv), _mm256_loadu_pd(w + j)));
  }
  for (; j < n; ++j) w[j] = prev[j] * g + w[j];
}

#undef TALVOX_AVX2

#endif  // TALVOX_AEC_X86

// Each table records its Kind, so callers can check which variant they were given.
constexpr AecTaps kScalar{UpdateAndCorrelateScalar, CorrelateScalar, UpdateScalar, AecTaps::Isa::Scalar};
#ifdef TALVOX_AEC_X86
constexpr AecTaps kSse2{UpdateAndCorrelateSse2, CorrelateSse2, UpdateSse2, AecTaps::Isa::Sse2};
constexpr AecTaps kAvx2{UpdateAndCorrelateAvx2, CorrelateAvx2, UpdateAvx2, AecTaps::Isa::Avx2};
#endif

}  // namespace

bool AecTaps::Supported(Isa isa) {
  switch (isa) {
    case Isa::Scalar:
      return true;
#ifdef TALVOX_AEC_X86
    case Isa::Sse2:
      // __builtin_cpu_supports is a GCC/Clang builtin that queries the running processor, not the
      // build target.
      return __builtin_cpu_supports("sse2");
    case Isa::Avx2:
      return __builtin_cpu_supports("avx2");
#else
    case Isa::Sse2:
    case Isa::Avx2:
      return false;
#endif
  }
  // Reached only for a value outside the enum.
  return false;
}

const AecTaps& AecTaps::For(Isa isa) {
#ifdef TALVOX_AEC_X86
  // An unsupported AVX2 request falls back to SSE2, then to scalar; a Scalar request always gets
  // the scalar table.
  if (isa == Isa::Avx2 && Supported(isa)) return kAvx2;
  if (isa != Isa::Scalar && Supported(Isa::Sse2)) return kSse2;
#else
  (void)isa;
#endif
  return kScalar;
}

const AecTaps& AecTaps::Best() {
  // Chosen once on the first call; the function-local static makes the initialisation thread-safe.
  // Off x86, For returns the scalar table whatever is asked.
  static const AecTaps& best = For(Supported(Isa::Avx2) ? Isa::Avx2 : Isa::Sse2);
  return best;
}

const char* AecTaps::Name(Isa isa) {
  switch (isa) {
    case Isa::Scalar:
      return "scalar";
    case Isa::Sse2:
      return "sse2";
    case Isa::Avx2:
      return "avx2";
  }
  // Returned for values outside the enum.
  return "?";
}

}  // namespace talvox::audio
