#pragma once

#include <cstddef>

namespace talvox::audio {

// The echo canceller's loops over its filter taps, written once in plain C++
// and vectorised for SSE2 and AVX2 (the widest the processor runs is chosen
// at run time). Every variant does the same operations per tap, a product
// and then a sum, never fused into one rounding, and adds the terms of both
// dot products one by one in ascending tap order: all give the same bits.
class AecTaps {
 public:
  enum class Isa { Scalar, Sse2, Avx2 };

  struct Sums {
    double y = 0;  // sum of w[j] * win[j]
    double E = 0;  // sum of win[j] * win[j]
  };

  // The previous sample's update fused into this sample's dot products:
  // w[j] = prev[j] * g + w[j], then the updated tap goes into y.
  using UpdateAndCorrelateFn = Sums (*)(double* w, const double* prev, double g, const double* win, size_t n);
  // The dot products without an update.
  using CorrelateFn = Sums (*)(const double* w, const double* win, size_t n);
  // The update alone: w[j] = prev[j] * g + w[j].
  using UpdateFn = void (*)(double* w, const double* prev, double g, size_t n);

  UpdateAndCorrelateFn UpdateAndCorrelate;
  CorrelateFn Correlate;
  UpdateFn Update;
  Isa Kind;

  // Whether this processor runs `isa`.
  static bool Supported(Isa isa);
  // The variant for `isa`, or the widest supported one below it.
  static const AecTaps& For(Isa isa);
  // The widest variant this processor runs.
  static const AecTaps& Best();
  static const char* Name(Isa isa);
};

}  // namespace talvox::audio
