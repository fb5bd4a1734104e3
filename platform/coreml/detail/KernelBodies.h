// Internal: the bodies of the dense kernels, written once over a vector type V
// and included by one source file per vector width, each inside its own
// namespace (VEYRA_KERNEL_ISA) after defining V. No standard-library templates
// or other shared inline code here: each width's code must stay inside its own
// object file, so that no wider instruction leaks into code every processor runs.
//
// V gives: T (the register type), L (lanes), zero(), load(p), loadHalf(p),
// loadPartial(p, n), storePartial(p, v, n), store(p, v), set1(f), fma(a, b, c)
// (a·b + c), add(a, b), hsum(v) and half(h) (one half to float).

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

// Four weight rows at a time against three vectors of columns: twelve
// accumulators, each weight broadcast once per step of the depth.
void product(const float* w, const float* b, const float* bias, float* y, int64_t out,
             int64_t depth, int64_t n) {
  constexpr int64_t L = V::L;
  int64_t o = 0;
  for (; o + 4 <= out; o += 4) {
    const float* w0 = w + o * depth;
    const float* w1 = w0 + depth;
    const float* w2 = w1 + depth;
    const float* w3 = w2 + depth;
    int64_t j = 0;
    for (; j + 3 * L <= n; j += 3 * L) {
      V::T c00 = V::zero(), c01 = c00, c02 = c00, c10 = c00, c11 = c00, c12 = c00, c20 = c00,
           c21 = c00, c22 = c00, c30 = c00, c31 = c00, c32 = c00;
      for (int64_t k = 0; k < depth; ++k) {
        const float* bk = b + k * n + j;
        const V::T b0 = V::load(bk), b1 = V::load(bk + L), b2 = V::load(bk + 2 * L);
        V::T a = V::set1(w0[k]);
        c00 = V::fma(a, b0, c00);
        c01 = V::fma(a, b1, c01);
        c02 = V::fma(a, b2, c02);
        a = V::set1(w1[k]);
        c10 = V::fma(a, b0, c10);
        c11 = V::fma(a, b1, c11);
        c12 = V::fma(a, b2, c12);
        a = V::set1(w2[k]);
        c20 = V::fma(a, b0, c20);
        c21 = V::fma(a, b1, c21);
        c22 = V::fma(a, b2, c22);
        a = V::set1(w3[k]);
        c30 = V::fma(a, b0, c30);
        c31 = V::fma(a, b1, c31);
        c32 = V::fma(a, b2, c32);
      }
      const V::T z0 = V::set1(bias ? bias[o] : 0.0f), z1 = V::set1(bias ? bias[o + 1] : 0.0f),
                 z2 = V::set1(bias ? bias[o + 2] : 0.0f), z3 = V::set1(bias ? bias[o + 3] : 0.0f);
      float* y0 = y + o * n + j;
      float* y1 = y0 + n;
      float* y2 = y1 + n;
      float* y3 = y2 + n;
      V::store(y0, V::add(c00, z0));
      V::store(y0 + L, V::add(c01, z0));
      V::store(y0 + 2 * L, V::add(c02, z0));
      V::store(y1, V::add(c10, z1));
      V::store(y1 + L, V::add(c11, z1));
      V::store(y1 + 2 * L, V::add(c12, z1));
      V::store(y2, V::add(c20, z2));
      V::store(y2 + L, V::add(c21, z2));
      V::store(y2 + 2 * L, V::add(c22, z2));
      V::store(y3, V::add(c30, z3));
      V::store(y3 + L, V::add(c31, z3));
      V::store(y3 + 2 * L, V::add(c32, z3));
    }
    for (; j < n; j += L) {
      const int64_t m = n - j < L ? n - j : L;
      V::T c0 = V::zero(), c1 = c0, c2 = c0, c3 = c0;
      for (int64_t k = 0; k < depth; ++k) {
        const V::T bv = V::loadPartial(b + k * n + j, m);
        c0 = V::fma(V::set1(w0[k]), bv, c0);
        c1 = V::fma(V::set1(w1[k]), bv, c1);
        c2 = V::fma(V::set1(w2[k]), bv, c2);
        c3 = V::fma(V::set1(w3[k]), bv, c3);
      }
      V::storePartial(y + o * n + j, V::add(c0, V::set1(bias ? bias[o] : 0.0f)), m);
      V::storePartial(y + (o + 1) * n + j, V::add(c1, V::set1(bias ? bias[o + 1] : 0.0f)), m);
      V::storePartial(y + (o + 2) * n + j, V::add(c2, V::set1(bias ? bias[o + 2] : 0.0f)), m);
      V::storePartial(y + (o + 3) * n + j, V::add(c3, V::set1(bias ? bias[o + 3] : 0.0f)), m);
    }
  }
  for (; o < out; ++o) {
    const float* w0 = w + o * depth;
    for (int64_t j = 0; j < n; j += L) {
      const int64_t m = n - j < L ? n - j : L;
      V::T c = V::zero();
      for (int64_t k = 0; k < depth; ++k)
        c = V::fma(V::set1(w0[k]), V::loadPartial(b + k * n + j, m), c);
      V::storePartial(y + o * n + j, V::add(c, V::set1(bias ? bias[o] : 0.0f)), m);
    }
  }
}

}  // namespace platform::coreml::detail::VEYRA_KERNEL_ISA
