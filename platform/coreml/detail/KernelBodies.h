// Internal: the bodies of the dense kernels, written once over a vector type V
// and included by one source file per vector width, each inside its own
// namespace (VEYRA_KERNEL_ISA) after defining V. No standard-library templates
// or other shared inline code here: each width's code must stay inside its own
// object file, so that no wider instruction leaks into code every processor runs.
//
// V gives: T (the register type), L (lanes), zero(), load(p), loadHalf(p),
// loadPartial(p, n), storePartial(p, v, n), store(p, v), set1(f), fma(a, b, c)
// (a·b + c), add(a, b), hsum(v) and half(h) (one half to float); and the
// register block of the product, productRows × productColumns vectors.

namespace platform::coreml::detail::VEYRA_KERNEL_ISA {

inline float weightAt(const float* w, int64_t i) { return w[i]; }
inline float weightAt(const uint16_t* w, int64_t i) { return V::half(w[i]); }
inline V::T loadWeights(const float* w) { return V::load(w); }
inline V::T loadWeights(const uint16_t* w) { return V::loadHalf(w); }

template <class W>
void denseImpl(const float* x, int64_t xs, const W* w, const float* bias, float* y, int64_t yr,
               int64_t yo, int64_t rows, int64_t in, int64_t out) {
  constexpr int64_t L = V::L;
  const int64_t inV = in / L * L;
  int64_t o = 0;
  for (; o + 4 <= out; o += 4) {
    const W* w0 = w + o * in;
    const W* w1 = w0 + in;
    const W* w2 = w1 + in;
    const W* w3 = w2 + in;
    int64_t r = 0;
    for (; r + 2 <= rows; r += 2) {
      const float* x0 = x + r * xs;
      const float* x1 = x0 + xs;
      V::T a00 = V::zero(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00, a30 = a00,
           a31 = a00;
      for (int64_t c = 0; c < inV; c += L) {
        const V::T u = V::load(x0 + c), v = V::load(x1 + c);
        V::T k = loadWeights(w0 + c);
        a00 = V::fma(k, u, a00);
        a01 = V::fma(k, v, a01);
        k = loadWeights(w1 + c);
        a10 = V::fma(k, u, a10);
        a11 = V::fma(k, v, a11);
        k = loadWeights(w2 + c);
        a20 = V::fma(k, u, a20);
        a21 = V::fma(k, v, a21);
        k = loadWeights(w3 + c);
        a30 = V::fma(k, u, a30);
        a31 = V::fma(k, v, a31);
      }
      float s[4][2] = {{V::hsum(a00), V::hsum(a01)},
                       {V::hsum(a10), V::hsum(a11)},
                       {V::hsum(a20), V::hsum(a21)},
                       {V::hsum(a30), V::hsum(a31)}};
      const W* ws[4] = {w0, w1, w2, w3};
      for (int j = 0; j < 4; ++j) {
        for (int64_t c = inV; c < in; ++c) {
          const float k = weightAt(ws[j], c);
          s[j][0] += k * x0[c];
          s[j][1] += k * x1[c];
        }
        const float b = bias ? bias[o + j] : 0.0f;
        y[r * yr + (o + j) * yo] = s[j][0] + b;
        y[(r + 1) * yr + (o + j) * yo] = s[j][1] + b;
      }
    }
    for (; r < rows; ++r) {
      const float* x0 = x + r * xs;
      V::T a0 = V::zero(), a1 = a0, a2 = a0, a3 = a0;
      for (int64_t c = 0; c < inV; c += L) {
        const V::T u = V::load(x0 + c);
        a0 = V::fma(loadWeights(w0 + c), u, a0);
        a1 = V::fma(loadWeights(w1 + c), u, a1);
        a2 = V::fma(loadWeights(w2 + c), u, a2);
        a3 = V::fma(loadWeights(w3 + c), u, a3);
      }
      float s[4] = {V::hsum(a0), V::hsum(a1), V::hsum(a2), V::hsum(a3)};
      const W* ws[4] = {w0, w1, w2, w3};
      for (int j = 0; j < 4; ++j) {
        for (int64_t c = inV; c < in; ++c) s[j] += weightAt(ws[j], c) * x0[c];
        y[r * yr + (o + j) * yo] = s[j] + (bias ? bias[o + j] : 0.0f);
      }
    }
  }
  for (; o < out; ++o) {
    const W* w0 = w + o * in;
    for (int64_t r = 0; r < rows; ++r) {
      const float* x0 = x + r * xs;
      V::T a = V::zero();
      for (int64_t c = 0; c < inV; c += L) a = V::fma(loadWeights(w0 + c), V::load(x0 + c), a);
      float s = V::hsum(a);
      for (int64_t c = inV; c < in; ++c) s += weightAt(w0, c) * x0[c];
      y[r * yr + o * yo] = s + (bias ? bias[o] : 0.0f);
    }
  }
}

void dense(const float* x, int64_t xs, const float* w, const float* bias, float* y, int64_t yr,
           int64_t yo, int64_t rows, int64_t in, int64_t out) {
  denseImpl(x, xs, w, bias, y, yr, yo, rows, in, out);
}

void denseHalf(const float* x, int64_t xs, const uint16_t* w, const float* bias, float* y,
               int64_t yr, int64_t yo, int64_t rows, int64_t in, int64_t out) {
  denseImpl(x, xs, w, bias, y, yr, yo, rows, in, out);
}

void denseTransposed(const float* x, int64_t xs, const float* w, int64_t ws, float* y, int64_t ys,
                     int64_t rows, int64_t in, int64_t out) {
  constexpr int64_t L = V::L;
  for (int64_t r = 0; r < rows; ++r) {
    const float* xr = x + r * xs;
    float* yr = y + r * ys;
    int64_t h = 0;
    for (; h + 4 * L <= out; h += 4 * L) {
      V::T a0 = V::zero(), a1 = a0, a2 = a0, a3 = a0;
      for (int64_t i = 0; i < in; ++i) {
        const V::T u = V::set1(xr[i]);
        const float* wr = w + i * ws + h;
        a0 = V::fma(V::load(wr), u, a0);
        a1 = V::fma(V::load(wr + L), u, a1);
        a2 = V::fma(V::load(wr + 2 * L), u, a2);
        a3 = V::fma(V::load(wr + 3 * L), u, a3);
      }
      V::store(yr + h, a0);
      V::store(yr + h + L, a1);
      V::store(yr + h + 2 * L, a2);
      V::store(yr + h + 3 * L, a3);
    }
    for (; h < out; h += L) {
      const int64_t m = out - h < L ? out - h : L;
      V::T a = V::zero();
      for (int64_t i = 0; i < in; ++i)
        a = V::fma(V::loadPartial(w + i * ws + h, m), V::set1(xr[i]), a);
      V::storePartial(yr + h, a, m);
    }
  }
}

// An R × C block of the product: R weight rows against C vectors of columns
// starting at column j, R·C accumulators, each weight broadcast once per step
// of the depth. `lanes` < L makes the block one partial vector wide (C = 1).
template <int R, int C>
inline void productBlock(const float* w, const float* b, const float* bias, float* y, int64_t depth,
                         int64_t n, int64_t o, int64_t j, int64_t lanes) {
  constexpr int64_t L = V::L;
  V::T acc[R][C];
#pragma GCC unroll 32
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c) acc[r][c] = V::zero();
  const float* wo = w + o * depth;
  for (int64_t k = 0; k < depth; ++k) {
    const float* bk = b + k * n + j;
    V::T bv[C];
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c) bv[c] = lanes < L ? V::loadPartial(bk, lanes) : V::load(bk + c * L);
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r) {
      const V::T a = V::set1(wo[r * depth + k]);
#pragma GCC unroll 32
      for (int c = 0; c < C; ++c) acc[r][c] = V::fma(a, bv[c], acc[r][c]);
    }
  }
#pragma GCC unroll 32
  for (int r = 0; r < R; ++r) {
    const V::T z = V::set1(bias ? bias[o + r] : 0.0f);
    float* yr = y + (o + r) * n + j;
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c) {
      if (lanes < L)
        V::storePartial(yr, V::add(acc[r][c], z), lanes);
      else
        V::store(yr + c * L, V::add(acc[r][c], z));
    }
  }
}

// The last whole vectors of a row block, fewer than a full block of columns:
// one block exactly `whole` vectors wide (whole < C).
template <int R, int C>
inline void productColumnTail(const float* w, const float* b, const float* bias, float* y,
                              int64_t depth, int64_t n, int64_t o, int64_t j, int64_t whole) {
  if constexpr (C > 1) {
    if (whole == C - 1) {
      productBlock<R, C - 1>(w, b, bias, y, depth, n, o, j, V::L);
      return;
    }
    productColumnTail<R, C - 1>(w, b, bias, y, depth, n, o, j, whole);
  }
}

// R weight rows: columns in blocks of C vectors, the whole vectors left as one
// narrower block, then the last partial vector. Every output accumulates its
// depth in the same order whatever the block, so the block shapes never
// change a result.
template <int R>
inline void productRows(const float* w, const float* b, const float* bias, float* y, int64_t o,
                        int64_t depth, int64_t n) {
  constexpr int64_t L = V::L;
  constexpr int C = V::productColumns;
  int64_t j = 0;
  for (; j + C * L <= n; j += C * L) productBlock<R, C>(w, b, bias, y, depth, n, o, j, L);
  const int64_t whole = (n - j) / L;
  if (whole > 0) {
    productColumnTail<R, C>(w, b, bias, y, depth, n, o, j, whole);
    j += whole * L;
  }
  if (j < n) productBlock<R, 1>(w, b, bias, y, depth, n, o, j, n - j);
}

// The rows left after the full row blocks, fewer than R: one block of that many.
template <int R>
inline void productRowTail(const float* w, const float* b, const float* bias, float* y, int64_t o,
                           int64_t depth, int64_t n, int64_t rows) {
  if constexpr (R > 1) {
    if (rows == R - 1) {
      productRows<R - 1>(w, b, bias, y, o, depth, n);
      return;
    }
    productRowTail<R - 1>(w, b, bias, y, o, depth, n, rows);
  }
}

void product(const float* w, const float* b, const float* bias, float* y, int64_t out,
             int64_t depth, int64_t n) {
  constexpr int R = V::productRows;
  int64_t o = 0;
  for (; o + R <= out; o += R) productRows<R>(w, b, bias, y, o, depth, n);
  if (o < out) productRowTail<R>(w, b, bias, y, o, depth, n, out - o);
}

}  // namespace platform::coreml::detail::VEYRA_KERNEL_ISA
