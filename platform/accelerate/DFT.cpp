// Discrete Fourier transforms on split-complex data, with the vector library's conventions.
#include "platform/accelerate/DFT.h"
#include "platform/accelerate/detail/VectorWidth.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <utility>
#include <vector>

namespace platform::accelerate {
namespace {

bool isFactorTimesPowerOfTwo(std::size_t length, std::size_t minExponent) noexcept {
  if (length == 0) return false;
  std::size_t exponent = 0;
  while (length % 2 == 0) {
    length /= 2;
    ++exponent;
  }
  const bool factorOk = length == 1 || length == 3 || length == 5 || length == 15;
  return factorOk && exponent >= minExponent;
}

constexpr std::size_t kMaxLength = std::size_t{1} << 24;

// ---------------------------------------------------------------- the transform
//
// A complex DFT of m = p·q points, p ≤ 16 and q a power of two, in four steps
// on split arrays: the input as p rows of q, (1) a p-point DFT down each
// column, all columns at once (whole rows as vectors), times the twiddles
// e^(±2πi·k1·j/m), written transposed as q rows of 16 lanes (lane k1); (2) a
// q-point radix-2 FFT down each lane, all lanes at once (whole rows as
// vectors), which leaves the rows in bit-reversed order; (3) row bitrev(k2),
// lane k1 is output k1 + p·k2.
constexpr int kLanes = 16;

struct Plan {
  int p = 1, q = 1;
  std::size_t m = 1;
  std::vector<float> dftCos, dftSin;  // [k·p + j]: cos and ±sin of 2π·(j·k mod p)/p
  std::vector<float> twRe, twIm;      // [k1·q + j]: e^(±2πi·k1·j/m)
  std::vector<float> rootRe, rootIm;  // [t], t < q/2: e^(±2πi·t/q)
  std::vector<int> bitReversed;       // [k2]: the row that holds output row k2
  std::vector<float> workRe, workIm;  // q rows of kLanes

  Plan(std::size_t length, bool inverse) : m(length) {
    p = 1;
    std::size_t rest = length;
    while (rest % 2 == 0) rest /= 2;
    p = int(rest);  // 1, 3, 5 or 15
    while (p * 2 <= kLanes && length % std::size_t(p * 2) == 0) p *= 2;
    q = int(length / std::size_t(p));
    const double sign = inverse ? 1.0 : -1.0;
    const double pi2 = 2.0 * std::numbers::pi;
    dftCos.resize(std::size_t(p * p));
    dftSin.resize(std::size_t(p * p));
    for (int k = 0; k < p; ++k)
      for (int j = 0; j < p; ++j) {
        const double a = pi2 * double((j * k) % p) / double(p);
        dftCos[std::size_t(k * p + j)] = float(std::cos(a));
        dftSin[std::size_t(k * p + j)] = float(sign * std::sin(a));
      }
    twRe.resize(length);
    twIm.resize(length);
    for (int k = 0; k < p; ++k)
      for (int j = 0; j < q; ++j) {
        const double a = pi2 * double(std::size_t(k) * std::size_t(j) % length) / double(length);
        twRe[std::size_t(k * q + j)] = float(std::cos(a));
        twIm[std::size_t(k * q + j)] = float(sign * std::sin(a));
      }
    rootRe.resize(std::size_t(q / 2 + 1));
    rootIm.resize(std::size_t(q / 2 + 1));
    for (int t = 0; t < q / 2; ++t) {
      const double a = pi2 * double(t) / double(q);
      rootRe[std::size_t(t)] = float(std::cos(a));
      rootIm[std::size_t(t)] = float(sign * std::sin(a));
    }
    int bits = 0;
    while ((1 << bits) < q) ++bits;
    bitReversed.resize(std::size_t(q));
    for (int r = 0; r < q; ++r) {
      int v = 0;
      for (int b = 0; b < bits; ++b)
        if (r & (1 << b)) v |= 1 << (bits - 1 - b);
      bitReversed[std::size_t(r)] = v;
    }
    workRe.assign(std::size_t(q * kLanes), 0.0f);
    workIm.assign(std::size_t(q * kLanes), 0.0f);
  }
};

// A row of sixteen lanes goes as kLanes / N vectors of N floats, N as wide as
// the function that inlines these bodies is built for (16, 8 or 4).
template <int N>
struct Vec {
  typedef float T __attribute__((vector_size(N * sizeof(float))));
  static constexpr int count = kLanes / N;
};

#define VEYRA_DFT_INLINE __attribute__((always_inline)) inline

// Sixteen vectors of sixteen lanes transposed (r[i] lane j <-> r[j] lane i): the
// off-diagonal blocks of 8, 4, 2 and 1 lanes swapped in turn.
template <class T>
VEYRA_DFT_INLINE void transpose16(T* r) {
  for (int i = 0; i < 16; ++i)
    if (!(i & 8)) {
      const T a = r[i], b = r[i + 8];
      r[i] = __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
      r[i + 8] = __builtin_shufflevector(a, b, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29,
                                         30, 31);
    }
  for (int i = 0; i < 16; ++i)
    if (!(i & 4)) {
      const T a = r[i], b = r[i + 4];
      r[i] =
          __builtin_shufflevector(a, b, 0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
      r[i + 4] =
          __builtin_shufflevector(a, b, 4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
    }
  for (int i = 0; i < 16; ++i)
    if (!(i & 2)) {
      const T a = r[i], b = r[i + 2];
      r[i] =
          __builtin_shufflevector(a, b, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
      r[i + 2] =
          __builtin_shufflevector(a, b, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31);
    }
  for (int i = 0; i < 16; i += 2) {
    const T a = r[i], b = r[i + 1];
    r[i] = __builtin_shufflevector(a, b, 0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30);
    r[i + 1] =
        __builtin_shufflevector(a, b, 1, 17, 3, 19, 5, 21, 7, 23, 9, 25, 11, 27, 13, 29, 15, 31);
  }
}

// Step 1 over sixteen columns from c0 (the first `width` of them when q is
// less), written into lanes k1 of work rows c0 … c0 + 15.
template <int N>
VEYRA_DFT_INLINE void columnDFTs(const Plan& pl, const float* inRe, const float* inIm, float* wr,
                                 float* wi, int c0, int width) {
  using T = typename Vec<N>::T;
  constexpr int V = Vec<N>::count;
  const int p = pl.p, q = pl.q;
  alignas(64) float cr[16 * kLanes], ci[16 * kLanes];  // a partial block, zero-padded
  if (width < kLanes) {
    std::memset(cr, 0, sizeof cr);
    std::memset(ci, 0, sizeof ci);
  }
  if (width < kLanes)
    for (int j = 0; j < p; ++j) {
      std::memcpy(cr + j * kLanes, inRe + std::size_t(j) * std::size_t(q) + c0,
                  std::size_t(width) * sizeof(float));
      std::memcpy(ci + j * kLanes, inIm + std::size_t(j) * std::size_t(q) + c0,
                  std::size_t(width) * sizeof(float));
    }
  const float* baseRe = width < kLanes ? cr : inRe + c0;
  const float* baseIm = width < kLanes ? ci : inIm + c0;
  const std::size_t rowStride = width < kLanes ? kLanes : std::size_t(q);
  // Output k of the column DFTs (sr, si: the sixteen lanes), times its twiddles, into lane k
  // of the work rows.
  const auto emit = [&](int k, const T* sr, const T* si) {
    alignas(64) float yr[kLanes], yi[kLanes];
    if (width == kLanes) {
      const float* tr = pl.twRe.data() + std::size_t(k) * std::size_t(q) + c0;
      const float* ti = pl.twIm.data() + std::size_t(k) * std::size_t(q) + c0;
      for (int v = 0; v < V; ++v) {
        T a, b;
        std::memcpy(&a, tr + v * N, sizeof a);
        std::memcpy(&b, ti + v * N, sizeof b);
        const T re = sr[v] * a - si[v] * b, im = sr[v] * b + si[v] * a;
        std::memcpy(yr + v * N, &re, sizeof re);
        std::memcpy(yi + v * N, &im, sizeof im);
      }
    } else {
      for (int v = 0; v < V; ++v) {
        std::memcpy(yr + v * N, &sr[v], sizeof sr[v]);
        std::memcpy(yi + v * N, &si[v], sizeof si[v]);
      }
      for (int l = 0; l < width; ++l) {
        const float tr = pl.twRe[std::size_t(k * q + c0 + l)];
        const float ti = pl.twIm[std::size_t(k * q + c0 + l)];
        const float a = yr[l], b = yi[l];
        yr[l] = a * tr - b * ti;
        yi[l] = a * ti + b * tr;
      }
    }
    for (int l = 0; l < width; ++l) {
      wr[(c0 + l) * kLanes + k] = yr[l];
      wi[(c0 + l) * kLanes + k] = yi[l];
    }
  };
  const auto load = [&](const float* row, T* x) {
    for (int v = 0; v < V; ++v) std::memcpy(&x[v], row + v * N, sizeof x[v]);
  };
  if (p == 16) {
    // Sixteen points as four by four: four-point DFTs over rows n2, n2 + 4, n2 + 8, n2 + 12,
    // the products with e^(±2πi·n2·k1/16), then four-point DFTs across n2 give output
    // k1 + 4·k2.
    const float sign = pl.dftSin[std::size_t(p + p / 4)];  // ±1: the sine of a quarter turn
    T xr[16][V], xi[16][V];
    for (int j = 0; j < 16; ++j) {
      load(baseRe + std::size_t(j) * rowStride, xr[j]);
      load(baseIm + std::size_t(j) * rowStride, xi[j]);
    }
    // In place over the four entries at `at`, `step` apart: X[k] = Σ x[n]·(±i)^(n·k).
    const auto dft4 = [&](int at, int step) {
      for (int v = 0; v < V; ++v) {
        T* r[4] = {&xr[at][v], &xr[at + step][v], &xr[at + 2 * step][v], &xr[at + 3 * step][v]};
        T* m[4] = {&xi[at][v], &xi[at + step][v], &xi[at + 2 * step][v], &xi[at + 3 * step][v]};
        const T a0r = *r[0] + *r[2], a0i = *m[0] + *m[2], a1r = *r[0] - *r[2], a1i = *m[0] - *m[2];
        const T a2r = *r[1] + *r[3], a2i = *m[1] + *m[3], a3r = *r[1] - *r[3], a3i = *m[1] - *m[3];
        *r[0] = a0r + a2r;
        *m[0] = a0i + a2i;
        *r[2] = a0r - a2r;
        *m[2] = a0i - a2i;
        *r[1] = a1r - sign * a3i;
        *m[1] = a1i + sign * a3r;
        *r[3] = a1r + sign * a3i;
        *m[3] = a1i - sign * a3r;
      }
    };
    for (int n2 = 0; n2 < 4; ++n2) dft4(n2, 4);  // entry n2 + 4·k1 holds that DFT's k1
    for (int n2 = 1; n2 < 4; ++n2)
      for (int k1 = 1; k1 < 4; ++k1) {
        const float c = pl.dftCos[std::size_t(p + n2 * k1)],
                    s = pl.dftSin[std::size_t(p + n2 * k1)];
        for (int v = 0; v < V; ++v) {
          const T yr = xr[n2 + 4 * k1][v], yi = xi[n2 + 4 * k1][v];
          xr[n2 + 4 * k1][v] = yr * c - yi * s;
          xi[n2 + 4 * k1][v] = yr * s + yi * c;
        }
      }
    for (int k1 = 0; k1 < 4; ++k1) dft4(4 * k1, 1);  // entry 4·k1 + k2 holds output k1 + 4·k2
    if constexpr (N == kLanes) {
      if (width == kLanes) {
        // Output k times its twiddles is lane k of the sixteen work rows: the sixteen
        // vectors transposed in registers, then stored as whole rows.
        T yr[kLanes], yi[kLanes];
        for (int k1 = 0; k1 < 4; ++k1)
          for (int k2 = 0; k2 < 4; ++k2) {
            const int k = k1 + 4 * k2;
            T a, b;
            std::memcpy(&a, pl.twRe.data() + std::size_t(k) * std::size_t(q) + c0, sizeof a);
            std::memcpy(&b, pl.twIm.data() + std::size_t(k) * std::size_t(q) + c0, sizeof b);
            const T sr = xr[4 * k1 + k2][0], si = xi[4 * k1 + k2][0];
            yr[k] = sr * a - si * b;
            yi[k] = sr * b + si * a;
          }
        transpose16(yr);
        transpose16(yi);
        for (int l = 0; l < kLanes; ++l) {
          std::memcpy(wr + (c0 + l) * kLanes, &yr[l], sizeof yr[l]);
          std::memcpy(wi + (c0 + l) * kLanes, &yi[l], sizeof yi[l]);
        }
        return;
      }
    }
    for (int k1 = 0; k1 < 4; ++k1)
      for (int k2 = 0; k2 < 4; ++k2) emit(k1 + 4 * k2, xr[4 * k1 + k2], xi[4 * k1 + k2]);
    return;
  }
  // Four outputs at a time: each input row is read once for all four, and
  // eight sums are in flight.
  constexpr int K = 4;
  T sums[K][2][V];
  for (int k0 = 0; k0 < p; k0 += K) {
    const int kn = p - k0 < K ? p - k0 : K;
    for (int kk = 0; kk < K; ++kk)
      for (int v = 0; v < V; ++v) sums[kk][0][v] = sums[kk][1][v] = T{};
    for (int j = 0; j < p; ++j) {
      T xr[V], xi[V];
      load(baseRe + std::size_t(j) * rowStride, xr);
      load(baseIm + std::size_t(j) * rowStride, xi);
      for (int kk = 0; kk < K; ++kk) {
        const int k = k0 + kk < p ? k0 + kk : p - 1;
        const float c = pl.dftCos[std::size_t(k * p + j)], s = pl.dftSin[std::size_t(k * p + j)];
        for (int v = 0; v < V; ++v) {
          sums[kk][0][v] += xr[v] * c - xi[v] * s;
          sums[kk][1][v] += xi[v] * c + xr[v] * s;
        }
      }
    }
    for (int kk = 0; kk < kn; ++kk) emit(k0 + kk, sums[kk][0], sums[kk][1]);
  }
}

template <int N>
VEYRA_DFT_INLINE void transformBody(Plan& pl, const float* inRe, const float* inIm, float* outRe,
                                    float* outIm) {
  using T = typename Vec<N>::T;
  constexpr int V = Vec<N>::count;
  const int p = pl.p, q = pl.q;
  float* wr = pl.workRe.data();
  float* wi = pl.workIm.data();
  for (int c0 = 0; c0 < q; c0 += kLanes)
    columnDFTs<N>(pl, inRe, inIm, wr, wi, c0, q - c0 < kLanes ? q - c0 : kLanes);
  // Radix-2 decimation in frequency down the lanes, whole rows at a time.
  for (int half = q / 2, stride = 1; half >= 1; half /= 2, stride *= 2)
    for (int b = 0; b < q; b += 2 * half)
      for (int j = 0; j < half; ++j) {
        float* ar = wr + (b + j) * kLanes;
        float* ai = wi + (b + j) * kLanes;
        float* br = wr + (b + j + half) * kLanes;
        float* bi = wi + (b + j + half) * kLanes;
        const float c = pl.rootRe[std::size_t(j * stride)], s = pl.rootIm[std::size_t(j * stride)];
        for (int v = 0; v < V; ++v) {
          T xr, xi, yr, yi;
          std::memcpy(&xr, ar + v * N, sizeof xr);
          std::memcpy(&xi, ai + v * N, sizeof xi);
          std::memcpy(&yr, br + v * N, sizeof yr);
          std::memcpy(&yi, bi + v * N, sizeof yi);
          const T dr = xr - yr, di = xi - yi, sr = xr + yr, si = xi + yi;
          const T tr = dr * c - di * s, ti = dr * s + di * c;
          std::memcpy(ar + v * N, &sr, sizeof sr);
          std::memcpy(ai + v * N, &si, sizeof si);
          std::memcpy(br + v * N, &tr, sizeof tr);
          std::memcpy(bi + v * N, &ti, sizeof ti);
        }
      }
  for (int k2 = 0; k2 < q; ++k2) {
    const int row = pl.bitReversed[std::size_t(k2)];
    std::memcpy(outRe + std::size_t(k2) * std::size_t(p), wr + row * kLanes,
                std::size_t(p) * sizeof(float));
    std::memcpy(outIm + std::size_t(k2) * std::size_t(p), wi + row * kLanes,
                std::size_t(p) * sizeof(float));
  }
}

template <int N, std::size_t... I>
VEYRA_DFT_INLINE typename Vec<N>::T reversed(typename Vec<N>::T v, std::index_sequence<I...>) {
  return __builtin_shufflevector(v, v, (N - 1 - int(I))...);
}

// The real transforms' passes between the packed spectrum and the DFT of the
// even/odd pairs (see RealDFT below), N values of k at a time with their
// mirrors half − k read backwards.
template <int N>
VEYRA_DFT_INLINE void realForwardPass(const float* zr, const float* zi, const float* cs,
                                      const float* sn, float* outRe, float* outIm,
                                      std::size_t half) {
  using T = typename Vec<N>::T;
  const auto rev = [](T v) { return reversed<N>(v, std::make_index_sequence<N>{}); };
  const auto load = [](const float* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  const float r0 = zr[0], i0 = zi[0];
  std::size_t k = 1;
  for (; k + N <= half; k += N) {
    const T ar = load(zr + k), ai = load(zi + k);
    const T br = rev(load(zr + half - k - N + 1)), bi = rev(load(zi + half - k - N + 1));
    const T c = load(cs + k), s = load(sn + k);
    const T sr = ar + br, si = ai - bi, dr = ar - br, di = ai + bi;
    const T re = sr + (c * di - s * dr), im = si - (s * di + c * dr);
    std::memcpy(outRe + k, &re, sizeof re);
    std::memcpy(outIm + k, &im, sizeof im);
  }
  for (; k < half; ++k) {
    const float sr = zr[k] + zr[half - k], si = zi[k] - zi[half - k];
    const float dr = zr[k] - zr[half - k], di = zi[k] + zi[half - k];
    outRe[k] = sr + (cs[k] * di - sn[k] * dr);
    outIm[k] = si - (sn[k] * di + cs[k] * dr);
  }
  outRe[0] = 2.0f * (r0 + i0);
  outIm[0] = 2.0f * (r0 - i0);
}

template <int N>
VEYRA_DFT_INLINE void realInversePass(const float* inRe, const float* inIm, const float* cs,
                                      const float* sn, float* zr, float* zi, std::size_t half) {
  using T = typename Vec<N>::T;
  const auto rev = [](T v) { return reversed<N>(v, std::make_index_sequence<N>{}); };
  const auto load = [](const float* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  zr[0] = inRe[0] + inIm[0];
  zi[0] = inRe[0] - inIm[0];
  std::size_t k = 1;
  for (; k + N <= half; k += N) {
    const T ar = load(inRe + k), ai = load(inIm + k);
    const T br = rev(load(inRe + half - k - N + 1)), bi = rev(load(inIm + half - k - N + 1));
    const T c = load(cs + k), s = load(sn + k);
    const T sr = ar + br, si = ai - bi, dr = ar - br, di = ai + bi;
    const T re = sr - (s * dr + c * di), im = si + (c * dr - s * di);
    std::memcpy(zr + k, &re, sizeof re);
    std::memcpy(zi + k, &im, sizeof im);
  }
  for (; k < half; ++k) {
    const float sr = inRe[k] + inRe[half - k], si = inIm[k] - inIm[half - k];
    const float dr = inRe[k] - inRe[half - k], di = inIm[k] + inIm[half - k];
    zr[k] = sr - (sn[k] * dr + cs[k] * di);
    zi[k] = si + (cs[k] * dr - sn[k] * di);
  }
}

using TransformFn = void (*)(Plan&, const float*, const float*, float*, float*);
using RealPassFn = void (*)(const float*, const float*, const float*, const float*, float*, float*,
                            std::size_t);

#define VEYRA_DFT_AVX512 \
  __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma,prefer-vector-width=512")))
#define VEYRA_DFT_AVX2 __attribute__((target("avx2,fma")))

VEYRA_DFT_AVX512 void transformAvx512(Plan& pl, const float* inRe, const float* inIm, float* outRe,
                                      float* outIm) {
  transformBody<16>(pl, inRe, inIm, outRe, outIm);
}
VEYRA_DFT_AVX2 void transformAvx2(Plan& pl, const float* inRe, const float* inIm, float* outRe,
                                  float* outIm) {
  transformBody<8>(pl, inRe, inIm, outRe, outIm);
}
void transformPortable(Plan& pl, const float* inRe, const float* inIm, float* outRe, float* outIm) {
  transformBody<4>(pl, inRe, inIm, outRe, outIm);
}

#define VEYRA_DFT_PASSES(suffix, target, n)                                                       \
  target void realForward##suffix(const float* a, const float* b, const float* c, const float* d, \
                                  float* e, float* f, std::size_t half) {                         \
    realForwardPass<n>(a, b, c, d, e, f, half);                                                   \
  }                                                                                               \
  target void realInverse##suffix(const float* a, const float* b, const float* c, const float* d, \
                                  float* e, float* f, std::size_t half) {                         \
    realInversePass<n>(a, b, c, d, e, f, half);                                                   \
  }
VEYRA_DFT_PASSES(Avx512, VEYRA_DFT_AVX512, 16)
VEYRA_DFT_PASSES(Avx2, VEYRA_DFT_AVX2, 8)
VEYRA_DFT_PASSES(Portable, , 4)

// One ISA's forms.
struct Forms {
  TransformFn transform;
  RealPassFn realForward, realInverse;
};

// The widest form the processor runs (VEYRA_RUNTIME_ISA may ask for a narrower one).
const Forms& forms() {
  static const Forms chosen = [] {
    switch (detail::chosenVectorWidth()) {
      case detail::VectorWidth::avx512:
        return Forms{&transformAvx512, &realForwardAvx512, &realInverseAvx512};
      case detail::VectorWidth::avx2:
        return Forms{&transformAvx2, &realForwardAvx2, &realInverseAvx2};
      case detail::VectorWidth::portable: break;
    }
    return Forms{&transformPortable, &realForwardPortable, &realInversePortable};
  }();
  return chosen;
}

}  // namespace

bool isSupportedComplexDFTLength(std::size_t length) noexcept {
  return length <= kMaxLength && isFactorTimesPowerOfTwo(length, 3);
}

bool isSupportedRealDFTLength(std::size_t length) noexcept {
  return length <= kMaxLength && isFactorTimesPowerOfTwo(length, 4);
}

// ---------------------------------------------------------------- ComplexDFT

struct ComplexDFT::Impl {
  Plan plan;
  Impl(std::size_t length, DFTDirection direction)
      : plan(length, direction == DFTDirection::inverse) {}
};

std::unique_ptr<ComplexDFT> ComplexDFT::create(std::size_t length, DFTDirection direction) {
  if (!isSupportedComplexDFTLength(length)) return nullptr;
  auto impl = std::make_unique<Impl>(length, direction);
  return std::unique_ptr<ComplexDFT>(new ComplexDFT(length, direction, std::move(impl)));
}

ComplexDFT::ComplexDFT(std::size_t length, DFTDirection direction, std::unique_ptr<Impl> impl)
    : length_(length), direction_(direction), impl_(std::move(impl)) {}

ComplexDFT::~ComplexDFT() = default;

void ComplexDFT::execute(const float* inReal, const float* inImag, float* outReal,
                         float* outImag) noexcept {
  forms().transform(impl_->plan, inReal, inImag, outReal, outImag);
}

// ---------------------------------------------------------------- RealDFT
//
// The N real samples travel as the N/2 complex values z[n] = x[2n] + i·x[2n+1],
// whose DFT Z gives the spectrum: 2X[k] = Z[k] + Z*[N/2−k] − i·e^(−2πik/N)·(Z[k] − Z*[N/2−k]).
// The inverse builds 2Z from the packed spectrum the other way round and runs
// the complex inverse, which hands back the even and odd samples.

struct RealDFT::Impl {
  Plan plan;
  std::vector<float> cosines, sines;  // [k]: cos and sin of 2πk/N, k < N/2
  std::vector<float> zRe, zIm;        // N/2 values
  Impl(std::size_t length, DFTDirection direction)
      : plan(length / 2, direction == DFTDirection::inverse),
        cosines(length / 2),
        sines(length / 2),
        zRe(length / 2),
        zIm(length / 2) {
    for (std::size_t k = 0; k < length / 2; ++k) {
      const double a = 2.0 * std::numbers::pi * double(k) / double(length);
      cosines[k] = float(std::cos(a));
      sines[k] = float(std::sin(a));
    }
  }
};

std::unique_ptr<RealDFT> RealDFT::create(std::size_t length, DFTDirection direction) {
  if (!isSupportedRealDFTLength(length)) return nullptr;
  auto impl = std::make_unique<Impl>(length, direction);
  return std::unique_ptr<RealDFT>(new RealDFT(length, direction, std::move(impl)));
}

RealDFT::RealDFT(std::size_t length, DFTDirection direction, std::unique_ptr<Impl> impl)
    : length_(length), direction_(direction), impl_(std::move(impl)) {}

RealDFT::~RealDFT() = default;

void RealDFT::execute(const float* inReal, const float* inImag, float* outReal,
                      float* outImag) noexcept {
  const std::size_t half = length_ / 2;
  float* zr = impl_->zRe.data();
  float* zi = impl_->zIm.data();
  const float* cs = impl_->cosines.data();
  const float* sn = impl_->sines.data();
  if (direction_ == DFTDirection::forward) {
    forms().transform(impl_->plan, inReal, inImag, zr, zi);
    forms().realForward(zr, zi, cs, sn, outReal, outImag, half);
  } else {
    forms().realInverse(inReal, inImag, cs, sn, zr, zi, half);
    forms().transform(impl_->plan, zr, zi, outReal, outImag);
  }
}

// ---------------------------------------------------------------- RealFFT

std::unique_ptr<RealFFT> RealFFT::create(std::size_t log2n) {
  if (log2n < 4 || log2n > 20) return nullptr;
  const std::size_t length = std::size_t{1} << log2n;
  auto fwd = RealDFT::create(length, DFTDirection::forward);
  auto inv = RealDFT::create(length, DFTDirection::inverse);
  if (!fwd || !inv) return nullptr;
  return std::unique_ptr<RealFFT>(new RealFFT(log2n, std::move(fwd), std::move(inv)));
}

RealFFT::RealFFT(std::size_t log2n, std::unique_ptr<RealDFT> fwd, std::unique_ptr<RealDFT> inv)
    : log2n_(log2n), forward_(std::move(fwd)), inverse_(std::move(inv)) {}

RealFFT::~RealFFT() = default;

void RealFFT::forward(SplitComplex data) noexcept {
  forward_->execute(data.realp, data.imagp, data.realp, data.imagp);
}

void RealFFT::inverse(SplitComplex data) noexcept {
  inverse_->execute(data.realp, data.imagp, data.realp, data.imagp);
}

// ---------------------------------------------------------------- packing

void packEvenOdd(const float* in, std::size_t count, SplitComplex out) noexcept {
  for (std::size_t m = 0; m < count / 2; ++m) {
    out.realp[m] = in[2 * m];
    out.imagp[m] = in[2 * m + 1];
  }
}

void unpackEvenOdd(ConstSplitComplex in, float* out, std::size_t count) noexcept {
  for (std::size_t m = 0; m < count / 2; ++m) {
    out[2 * m] = in.realp[m];
    out[2 * m + 1] = in.imagp[m];
  }
}

}  // namespace platform::accelerate
