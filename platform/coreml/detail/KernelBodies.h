// Internal: the bodies of the dense kernels, written once over a vector type V
// and included by one source file per vector width, each inside its own
// namespace (VEYRA_KERNEL_ISA) after defining V. No standard-library templates
// or other shared inline code here: each width's code must stay inside its own
// object file, so that no wider instruction leaks into code every processor runs.
//
// V gives: T (the register type), L (lanes), zero(), load(p), loadHalf(p),
// loadPartial(p, n), storePartial(p, v, n), store(p, v), set1(f), fma(a, b, c)
// (a·b + c), add(a, b), hsum(v), hsum4(a, b, c, d, out) (four lane sums)
// and half(h) (one half to float); mul, div, min, max, floor, scale2(a, n)
// (a·2^n), a comparison mask type M with less(a, b), any(m) and
// select(m, a, b) (a where m holds); loadHalfPartial(p, n) (n < L halves,
// the rest zero); singleRowColumns, the vectors of outputs a single-row
// product with transposed half weights keeps in flight, and halfRows ×
// halfColumns, the register block of that product over several rows; the
// register block of the product, productRows × productColumns vectors, and
// productTailColumns, the vectors of a block of productRows + 1 rows;
// singleVectorRows, the rows a product into a single vector takes at once;
// panelVectors, the vectors of outputs a panel of half weights holds; and
// denseRows, the input rows a few-rows product takes at once (5 or 2), and
// singleRowOutputs, the outputs a single-row product takes at once;
// rowPanelVectors × panelRows, the register block of the few-rows product
// with panels of half weights.
// narrowRows2 and narrowRows3, the rows of the blocks a product exactly two or
// three vectors wide takes (0: the usual productRows); lastVectorRows, the rows
// of the blocks that take a single vector of columns left after the full
// column blocks (0: one block per row block).

namespace platform::coreml::detail::VEYRA_KERNEL_ISA {

// e^x for x in [-87, 88] (Cephes' polynomial after the reduction by ln 2).
// A NaN stays NaN (min and max hand on their second operand when one is NaN).
inline V::T expNarrow(V::T x) {
  x = V::max(V::set1(-87.0f), V::min(V::set1(88.0f), x));
  const V::T m = V::floor(V::fma(x, V::set1(1.44269504088896341f), V::set1(0.5f)));
  V::T r = V::fma(m, V::set1(-0.693359375f), x);
  r = V::fma(m, V::set1(2.12194440e-4f), r);
  const V::T r2 = V::mul(r, r), r3 = V::mul(r2, r);
  V::T y = V::fma(V::set1(1.9875691500E-4f), r, V::set1(1.3981999507E-3f));
  V::T y1 = V::fma(V::set1(4.1665795894E-2f), r, V::set1(1.6666665459E-1f));
  const V::T y2 = V::add(r, V::set1(1.0f));
  y = V::fma(y, r, V::set1(8.3334519073E-3f));
  y1 = V::fma(y1, r, V::set1(5.0000001201E-1f));
  y = V::fma(y, r3, y1);
  y = V::fma(y, r2, y2);
  return V::scale2(y, m);
}

// σ(x) as the runtime's elementwise logistic computes it: a rational
// interpolant of σ(x) − 1/2 on [−9, 15.72] (1 above), e^x below −9. A NaN
// stays NaN.
inline V::T logisticVector(V::T x) {
  const V::T c = V::min(V::set1(15.7243833541870117f), x);
  const V::T c2 = V::mul(c, c);
  V::T p = V::fma(c2, V::set1(4.37031012579801e-11f), V::set1(1.15627324459942e-07f));
  p = V::fma(c2, p, V::set1(6.08574864600143e-05f));
  p = V::fma(c2, p, V::set1(8.51377133304701e-03f));
  p = V::fma(c2, p, V::set1(2.48287947061529e-01f));
  p = V::mul(c, p);
  V::T q = V::fma(c2, V::set1(6.10247389755681e-13f), V::set1(5.76102136993427e-09f));
  q = V::fma(c2, q, V::set1(6.29106785017040e-06f));
  q = V::fma(c2, q, V::set1(1.70198817374094e-03f));
  q = V::fma(c2, q, V::set1(1.16817656904453e-01f));
  q = V::fma(c2, q, V::set1(9.93151921023180e-01f));
  V::T s = V::add(V::div(p, q), V::set1(0.5f));
  const V::M small = V::less(x, V::set1(-9.0f));
  if (V::any(small)) s = V::select(small, expNarrow(x), s);
  return s;
}

// SiLU, x·σ(x).
inline V::T siluVector(V::T x) { return V::mul(x, logisticVector(x)); }

// tanh(x) as the runtime's elementwise tanh computes it: a rational
// interpolant on [−7.9988, 7.9988] (±1 beyond), x itself below 0.0004 in size.
inline V::T tanhVector(V::T x) {
  const V::T c = V::max(V::set1(-7.99881172180175781f), V::min(V::set1(7.99881172180175781f), x));
  const V::T c2 = V::mul(c, c);
  V::T p = V::fma(c2, V::set1(-2.76076847742355e-16f), V::set1(2.00018790482477e-13f));
  p = V::fma(c2, p, V::set1(-8.60467152213735e-11f));
  p = V::fma(c2, p, V::set1(5.12229709037114e-08f));
  p = V::fma(c2, p, V::set1(1.48572235717979e-05f));
  p = V::fma(c2, p, V::set1(6.37261928875436e-04f));
  p = V::fma(c2, p, V::set1(4.89352455891786e-03f));
  p = V::mul(c, p);
  V::T q = V::fma(c2, V::set1(1.19825839466702e-06f), V::set1(1.18534705686654e-04f));
  q = V::fma(c2, q, V::set1(2.26843463243900e-03f));
  q = V::fma(c2, q, V::set1(4.89352518554385e-03f));
  const V::M tiny = V::less(V::max(x, V::mul(x, V::set1(-1.0f))), V::set1(0.0004f));
  return V::select(tiny, c, V::div(p, q));
}

// One GRU step's gates over hid units: gx and gh the input and hidden sides of
// z, r, n ([3·hid] each, biases included), h the previous state;
// y = ñ + z⊙(h − ñ) with z = σ(gx_z + gh_z), r likewise, ñ = tanh(gx_n + r⊙gh_n),
// σ and tanh as the elementwise ops compute them.
void gruGates(const float* gx, const float* gh, const float* h, float* y, int64_t hid) {
  for (int64_t i = 0; i < hid; i += V::L) {
    const int64_t w = hid - i < V::L ? hid - i : V::L;
    auto at = [&](const float* p) { return V::loadPartial(p + i, w); };
    const V::T z = logisticVector(V::add(at(gx), at(gh)));
    const V::T r = logisticVector(V::add(at(gx + hid), at(gh + hid)));
    const V::T cand = tanhVector(V::fma(r, at(gh + 2 * hid), at(gx + 2 * hid)));
    V::storePartial(y + i, V::fma(z, V::add(at(h), V::mul(cand, V::set1(-1.0f))), cand), w);
  }
}

// GRU cells, one per column of n: gx and gh hold the input and hidden sides of
// the gates z, r, n ([3·hid, n], biases included), h the previous state
// [hid, n]; y = (1 − z)⊙ñ + z⊙h with z = σ(gx_z + gh_z), r likewise,
// ñ = tanh(gx_n + r⊙gh_n), tanh(v) taken as 2σ(2v) − 1. Each gate's block is
// hid·n values in a row, so the cells go through it in whole vectors (rows of a
// few columns leave no partial vector per row), a partial one only at its end.
void gruColumns(const float* gx, const float* gh, const float* h, float* y, int64_t hid,
                int64_t n) {
  const V::T minusOne = V::set1(-1.0f), two = V::set1(2.0f);
  const int64_t count = hid * n;
  for (int64_t e = 0; e < count; e += V::L) {
    const int64_t w = count - e < V::L ? count - e : V::L;
    auto at = [&](const float* base, int64_t gate) {
      return V::loadPartial(base + gate * count + e, w);
    };
    const V::T z = logisticVector(V::add(at(gx, 0), at(gh, 0)));
    const V::T r = logisticVector(V::add(at(gx, 1), at(gh, 1)));
    const V::T a = V::fma(r, at(gh, 2), at(gx, 2));
    const V::T cand = V::fma(two, logisticVector(V::mul(two, a)), minusOne);
    const V::T keep = V::mul(z, V::add(at(h, 0), V::mul(cand, minusOne)));
    V::storePartial(y + e, V::add(cand, keep), w);
  }
}

void silu(const float* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + V::L <= n; i += V::L) V::store(y + i, siluVector(V::load(x + i)));
  if (i < n) V::storePartial(y + i, siluVector(V::loadPartial(x + i, n - i)), n - i);
}

// Softmax down each column of s [n, cols] after scaling by `scale`: row by
// row (whole vectors along a row), max-subtracted, normalised.
// Below e^-87 a term counts as e^-87 (against a column total of at least 1).
void softmaxColumns(float* s, int64_t n, int64_t cols, float scale) {
  constexpr int64_t L = V::L;
  const V::T k = V::set1(scale);
  for (int64_t c = 0; c < cols; c += L) {
    const int64_t w = cols - c < L ? cols - c : L;
    V::T mx = V::zero(), total = V::zero();
    for (int64_t j = 0; j < n; ++j) {
      float* p = s + j * cols + c;
      const V::T v = V::mul(V::loadPartial(p, w), k);
      V::storePartial(p, v, w);
      mx = j == 0 ? v : V::max(mx, v);
    }
    for (int64_t j = 0; j < n; ++j) {
      float* p = s + j * cols + c;
      const V::T e = expNarrow(V::add(V::loadPartial(p, w), V::mul(mx, V::set1(-1.0f))));
      V::storePartial(p, e, w);
      total = V::add(total, e);
    }
    for (int64_t j = 0; j < n; ++j) {
      float* p = s + j * cols + c;
      V::storePartial(p, V::div(V::loadPartial(p, w), total), w);
    }
  }
}

inline float weightAt(const float* w, int64_t i) { return w[i]; }
inline float weightAt(const uint16_t* w, int64_t i) { return V::half(w[i]); }
inline V::T loadWeights(const float* w) { return V::load(w); }
inline V::T loadWeights(const uint16_t* w) { return V::loadHalf(w); }

// O weight rows (outputs o..o+O-1) against R input rows from row r: O·R
// accumulators, each weight vector loaded once for all R rows; the lanes of
// four outputs are summed together, then each output's tail columns.
template <int O, int R, class W>
inline void denseBlock(const float* x, int64_t xs, const W* w, const float* bias, float* y,
                       int64_t yr, int64_t yo, int64_t in, int64_t o, int64_t r) {
  constexpr int64_t L = V::L;
  const int64_t inV = in / L * L;
  const W* ws[O];
#pragma GCC unroll 8
  for (int j = 0; j < O; ++j) ws[j] = w + (o + j) * in;
  const float* xr[R];
#pragma GCC unroll 8
  for (int i = 0; i < R; ++i) xr[i] = x + (r + i) * xs;
  V::T acc[O][R];
#pragma GCC unroll 8
  for (int j = 0; j < O; ++j)
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) acc[j][i] = V::zero();
  for (int64_t c = 0; c < inV; c += L) {
    V::T u[R];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i) u[i] = V::load(xr[i] + c);
#pragma GCC unroll 8
    for (int j = 0; j < O; ++j) {
      const V::T k = loadWeights(ws[j] + c);
#pragma GCC unroll 8
      for (int i = 0; i < R; ++i) acc[j][i] = V::fma(k, u[i], acc[j][i]);
    }
  }
  static_assert(O % 4 == 0, "outputs are summed four at a time");
#pragma GCC unroll 8
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 8
    for (int j = 0; j < O; j += 4) {
      float s[4];
      V::hsum4(acc[j][i], acc[j + 1][i], acc[j + 2][i], acc[j + 3][i], s);
      for (int q = 0; q < 4; ++q) {
        for (int64_t c = inV; c < in; ++c) s[q] += weightAt(ws[j + q], c) * xr[i][c];
        y[(r + i) * yr + (o + j + q) * yo] = s[q] + (bias ? bias[o + j + q] : 0.0f);
      }
    }
}

template <class W>
void denseImpl(const float* x, int64_t xs, const W* w, const float* bias, float* y, int64_t yr,
               int64_t yo, int64_t rows, int64_t in, int64_t out) {
  constexpr int64_t L = V::L;
  const int64_t inV = in / L * L;
  int64_t o = 0;
  // A single row: more outputs at once, so enough sums are in flight.
  if (rows == 1)
    for (; o + V::singleRowOutputs <= out; o += V::singleRowOutputs)
      denseBlock<V::singleRowOutputs, 1>(x, xs, w, bias, y, yr, yo, in, o, 0);
  for (; o + 4 <= out; o += 4) {
    int64_t r = 0;
    if constexpr (V::denseRows >= 5) {
      // Blocks of up to five rows: ten rows take two passes over the weights.
      for (; r < rows;) {
        const int64_t left = rows - r;
        if (left >= 5) {
          denseBlock<4, 5>(x, xs, w, bias, y, yr, yo, in, o, r);
          r += 5;
        } else if (left == 4) {
          denseBlock<4, 4>(x, xs, w, bias, y, yr, yo, in, o, r);
          r += 4;
        } else if (left == 3) {
          denseBlock<4, 3>(x, xs, w, bias, y, yr, yo, in, o, r);
          r += 3;
        } else if (left == 2) {
          denseBlock<4, 2>(x, xs, w, bias, y, yr, yo, in, o, r);
          r += 2;
        } else {
          denseBlock<4, 1>(x, xs, w, bias, y, yr, yo, in, o, r);
          r += 1;
        }
      }
    }
    for (; r + 2 <= rows; r += 2) denseBlock<4, 2>(x, xs, w, bias, y, yr, yo, in, o, r);
    for (; r < rows; ++r) denseBlock<4, 1>(x, xs, w, bias, y, yr, yo, in, o, r);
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

// R rows from row r against C vectors of half weight columns from column h
// (R·C sums in flight, each weight vector widened once for all R rows), the
// bias added at the end. A Partial block is one vector of `lanes` < L columns
// (C = 1).
template <int R, int C, bool Partial = false>
inline void halfColumnsBlock(const float* x, int64_t xs, const uint16_t* w, int64_t ws,
                             const float* bias, float* y, int64_t ys, int64_t in, int64_t r,
                             int64_t h, int64_t lanes) {
  constexpr int64_t L = V::L;
  V::T acc[R][C];
#pragma GCC unroll 32
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c) acc[i][c] = V::zero();
  for (int64_t k = 0; k < in; ++k) {
    const uint16_t* wk = w + k * ws + h;
    if constexpr (R == 1) {
      // Each weight vector goes straight into its sum: with as many sums as
      // registers allow, widening them all first would spill.
      const V::T u = V::set1(x[r * xs + k]);
#pragma GCC unroll 32
      for (int c = 0; c < C; ++c)
        acc[0][c] =
            V::fma(Partial ? V::loadHalfPartial(wk, lanes) : V::loadHalf(wk + c * L), u, acc[0][c]);
    } else {
      V::T wv[C];
#pragma GCC unroll 32
      for (int c = 0; c < C; ++c)
        wv[c] = Partial ? V::loadHalfPartial(wk, lanes) : V::loadHalf(wk + c * L);
#pragma GCC unroll 32
      for (int i = 0; i < R; ++i) {
        const V::T u = V::set1(x[(r + i) * xs + k]);
#pragma GCC unroll 32
        for (int c = 0; c < C; ++c) acc[i][c] = V::fma(wv[c], u, acc[i][c]);
      }
    }
  }
#pragma GCC unroll 32
  for (int i = 0; i < R; ++i) {
    float* yi = y + (r + i) * ys + h;
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c) {
      V::T v = acc[i][c];
      if (Partial) {
        if (bias) v = V::add(v, V::loadPartial(bias + h, lanes));
        V::storePartial(yi, v, lanes);
      } else {
        if (bias) v = V::add(v, V::load(bias + h + c * L));
        V::store(yi + c * L, v);
      }
    }
  }
}

// y[h] = bias[h] + Σ_k x[k]·w[k, h] for h < out, one row of inputs, the half
// weights packed in panels of halfPanelColumns() columns: panel j holds columns
// j·P … j·P + P − 1 of every input k as [in, P] (the last panel zero-padded), so
// the whole product reads one stream. Each output adds its inputs in order
// (as denseTransposedHalf does).
constexpr int64_t halfPanelColumns() { return V::panelVectors * V::L; }
void denseHalfPanels(const float* x, const uint16_t* panels, const float* bias, float* y,
                     int64_t in, int64_t out) {
  constexpr int C = V::panelVectors;
  constexpr int64_t P = halfPanelColumns();
  for (int64_t h = 0; h < out; h += P) {
    const uint16_t* wp = panels + h * in;
    V::T acc[C];
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c) acc[c] = V::zero();
    for (int64_t k = 0; k < in; ++k) {
      const V::T u = V::set1(x[k]);
      const uint16_t* wk = wp + k * P;
#pragma GCC unroll 32
      for (int c = 0; c < C; ++c) acc[c] = V::fma(V::loadHalf(wk + c * V::L), u, acc[c]);
    }
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c) {
      const int64_t col = h + c * V::L;
      if (col >= out) break;
      const int64_t n = out - col < V::L ? out - col : V::L;
      V::T v = acc[c];
      if (bias) v = V::add(v, V::loadPartial(bias + col, n));
      V::storePartial(y + col, v, n);
    }
  }
}

// A few rows against half weights packed in panels of rowPanelColumns()
// columns (panel j holds columns j·P … j·P + P − 1 of every input k as [in, P],
// the last zero-padded): every block of R rows reads its panel as one stream,
// the later blocks from the first-level cache, so the weights come from
// memory once per call. Each output adds its inputs in order, then its bias
// (the sums and bits of denseTransposedHalf).
constexpr int64_t rowPanelColumns() { return V::rowPanelVectors * V::L; }
template <int R>
inline void halfPanelRowsBlock(const float* x, int64_t xs, const uint16_t* wp, const float* bias,
                               float* y, int64_t ys, int64_t in, int64_t out, int64_t r,
                               int64_t h) {
  constexpr int C = V::rowPanelVectors;
  constexpr int64_t P = rowPanelColumns();
  V::T acc[R][C];
#pragma GCC unroll 32
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c) acc[i][c] = V::zero();
  for (int64_t k = 0; k < in; ++k) {
    V::T wv[C];
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c) wv[c] = V::loadHalf(wp + k * P + c * V::L);
#pragma GCC unroll 32
    for (int i = 0; i < R; ++i) {
      const V::T u = V::set1(x[(r + i) * xs + k]);
#pragma GCC unroll 32
      for (int c = 0; c < C; ++c) acc[i][c] = V::fma(wv[c], u, acc[i][c]);
    }
  }
#pragma GCC unroll 32
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c) {
      const int64_t col = h + c * V::L;
      if (col >= out) break;
      const int64_t n = out - col < V::L ? out - col : V::L;
      V::T v = acc[i][c];
      if (bias) v = V::add(v, V::loadPartial(bias + col, n));
      V::storePartial(y + (r + i) * ys + col, v, n);
    }
}

// The rows left after the full row blocks, fewer than R: one block of that many.
template <int R>
inline void halfPanelRowTail(const float* x, int64_t xs, const uint16_t* wp, const float* bias,
                             float* y, int64_t ys, int64_t in, int64_t out, int64_t r, int64_t h,
                             int64_t rows) {
  if constexpr (R > 1) {
    if (rows == R - 1) {
      halfPanelRowsBlock<R - 1>(x, xs, wp, bias, y, ys, in, out, r, h);
      return;
    }
    halfPanelRowTail<R - 1>(x, xs, wp, bias, y, ys, in, out, r, h, rows);
  }
}

// Panel by panel; within a panel, rows in blocks of panelRows, then the rest.
void denseHalfPanelRows(const float* x, int64_t xs, const uint16_t* panels, const float* bias,
                        float* y, int64_t ys, int64_t rows, int64_t in, int64_t out) {
  constexpr int R = V::panelRows;
  constexpr int64_t P = rowPanelColumns();
  for (int64_t h = 0; h < out; h += P) {
    const uint16_t* wp = panels + h * in;
    int64_t r = 0;
    for (; r + R <= rows; r += R) halfPanelRowsBlock<R>(x, xs, wp, bias, y, ys, in, out, r, h);
    if (r < rows) halfPanelRowTail<R>(x, xs, wp, bias, y, ys, in, out, r, h, rows - r);
  }
}

// R rows: columns in blocks of C vectors, then single vectors, then a last
// partial one.
template <int R, int C>
inline void halfColumnsRows(const float* x, int64_t xs, const uint16_t* w, int64_t ws,
                            const float* bias, float* y, int64_t ys, int64_t in, int64_t out,
                            int64_t r) {
  constexpr int64_t L = V::L;
  int64_t h = 0;
  for (; h + C * L <= out; h += C * L)
    halfColumnsBlock<R, C>(x, xs, w, ws, bias, y, ys, in, r, h, L);
  for (; h + L <= out; h += L) halfColumnsBlock<R, 1>(x, xs, w, ws, bias, y, ys, in, r, h, L);
  if (h < out) halfColumnsBlock<R, 1, true>(x, xs, w, ws, bias, y, ys, in, r, h, out - h);
}

// The rows left after the full row blocks, fewer than R: one block of that many.
template <int R>
inline void halfColumnsRowTail(const float* x, int64_t xs, const uint16_t* w, int64_t ws,
                               const float* bias, float* y, int64_t ys, int64_t in, int64_t out,
                               int64_t r, int64_t rows) {
  if constexpr (R > 1) {
    if (rows == R - 1) {
      halfColumnsRows<R - 1, V::halfColumns>(x, xs, w, ws, bias, y, ys, in, out, r);
      return;
    }
    halfColumnsRowTail<R - 1>(x, xs, w, ws, bias, y, ys, in, out, r, rows);
  }
}

// A single row keeps singleRowColumns vectors of outputs in flight; more rows
// go in blocks of halfRows rows by halfColumns vectors.
void denseTransposedHalf(const float* x, int64_t xs, const uint16_t* w, int64_t ws,
                         const float* bias, float* y, int64_t ys, int64_t rows, int64_t in,
                         int64_t out) {
  if (rows == 1) {
    halfColumnsRows<1, V::singleRowColumns>(x, xs, w, ws, bias, y, ys, in, out, 0);
    return;
  }
  constexpr int R = V::halfRows;
  int64_t r = 0;
  for (; r + R <= rows; r += R)
    halfColumnsRows<R, V::halfColumns>(x, xs, w, ws, bias, y, ys, in, out, r);
  if (r < rows) halfColumnsRowTail<R>(x, xs, w, ws, bias, y, ys, in, out, r, rows - r);
}

// R input rows from row r against C vectors of weight columns from column h:
// R·C accumulators, each weight vector loaded once for all R rows. A Partial
// block is one vector of `lanes` < L columns (C = 1).
template <int R, int C, bool Partial = false>
inline void transposedBlock(const float* x, int64_t xs, const float* w, int64_t ws, float* y,
                            int64_t ys, int64_t in, int64_t r, int64_t h, int64_t lanes) {
  constexpr int64_t L = V::L;
  V::T acc[R][C];
#pragma GCC unroll 32
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c) acc[i][c] = V::zero();
  for (int64_t k = 0; k < in; ++k) {
    const float* wk = w + k * ws + h;
    V::T wv[C];
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c) wv[c] = Partial ? V::loadPartial(wk, lanes) : V::load(wk + c * L);
#pragma GCC unroll 32
    for (int i = 0; i < R; ++i) {
      const V::T u = V::set1(x[(r + i) * xs + k]);
#pragma GCC unroll 32
      for (int c = 0; c < C; ++c) acc[i][c] = V::fma(wv[c], u, acc[i][c]);
    }
  }
#pragma GCC unroll 32
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c) {
      float* yi = y + (r + i) * ys + h;
      if (Partial)
        V::storePartial(yi, acc[i][c], lanes);
      else
        V::store(yi + c * L, acc[i][c]);
    }
}

// The whole vectors left after the full column blocks, fewer than C but more
// than one: one block that wide.
template <int R, int C>
inline void transposedColumnTail(const float* x, int64_t xs, const float* w, int64_t ws, float* y,
                                 int64_t ys, int64_t in, int64_t r, int64_t h, int64_t vectors) {
  if constexpr (C > 2) {
    if (vectors == C - 1) {
      transposedBlock<R, C - 1>(x, xs, w, ws, y, ys, in, r, h, V::L);
      return;
    }
    transposedColumnTail<R, C - 1>(x, xs, w, ws, y, ys, in, r, h, vectors);
  }
}

// R rows: columns in blocks of C vectors, the whole vectors left as one
// narrower block, then a last partial vector.
template <int R>
inline void transposedRows(const float* x, int64_t xs, const float* w, int64_t ws, float* y,
                           int64_t ys, int64_t in, int64_t out, int64_t r) {
  constexpr int64_t L = V::L;
  constexpr int C = V::productColumns;
  int64_t h = 0;
  for (; h + C * L <= out; h += C * L) transposedBlock<R, C>(x, xs, w, ws, y, ys, in, r, h, L);
  const int64_t vectors = (out - h) / L;
  if (vectors > 1) {
    transposedColumnTail<R, C>(x, xs, w, ws, y, ys, in, r, h, vectors);
    h += vectors * L;
  } else if (vectors == 1) {
    transposedBlock<R, 1>(x, xs, w, ws, y, ys, in, r, h, L);
    h += L;
  }
  if (h < out) transposedBlock<R, 1, true>(x, xs, w, ws, y, ys, in, r, h, out - h);
}

// The rows left after the full row blocks, fewer than R: one block of that many.
template <int R>
inline void transposedRowTail(const float* x, int64_t xs, const float* w, int64_t ws, float* y,
                              int64_t ys, int64_t in, int64_t out, int64_t r, int64_t rows) {
  if constexpr (R > 1) {
    if (rows == R - 1) {
      transposedRows<R - 1>(x, xs, w, ws, y, ys, in, out, r);
      return;
    }
    transposedRowTail<R - 1>(x, xs, w, ws, y, ys, in, out, r, rows);
  }
}

// Rows in blocks of productRows, so that many sums are in flight even when the
// output is a single vector; each output accumulates its inputs in order.
// Outputs of a single vector go in blocks of singleVectorRows rows first.
void denseTransposed(const float* x, int64_t xs, const float* w, int64_t ws, float* y, int64_t ys,
                     int64_t rows, int64_t in, int64_t out) {
  constexpr int R = V::productRows;
  int64_t r = 0;
  if (out <= V::L)
    for (; r + V::singleVectorRows <= rows; r += V::singleVectorRows)
      transposedRows<V::singleVectorRows>(x, xs, w, ws, y, ys, in, out, r);
  for (; r + R <= rows; r += R) transposedRows<R>(x, xs, w, ws, y, ys, in, out, r);
  if (r < rows) transposedRowTail<R>(x, xs, w, ws, y, ys, in, out, r, rows - r);
}

// An R × C block of the product: R weight rows against C vectors of columns
// starting at column j, R·C accumulators, each weight broadcast once per step
// of the depth. `lanes` < L makes the block's last vector a partial one.
// Each output goes through the activation S (an Activation) on its way out.
template <int R, int C, int S, class A, class B>
inline void productBlock(const A& w, const B& b, const float* bias, float* y, int64_t depth,
                         int64_t n, int64_t o, int64_t j, int64_t lanes) {
  constexpr int64_t L = V::L;
  V::T acc[R][C];
#pragma GCC unroll 32
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c) acc[r][c] = V::zero();
  for (int64_t k = 0; k < depth; ++k) {
    const float* bk = b(k) + j;
    V::T bv[C];
#pragma GCC unroll 32
    for (int c = 0; c < C; ++c)
      bv[c] = c == C - 1 && lanes < L ? V::loadPartial(bk + c * L, lanes) : V::load(bk + c * L);
#pragma GCC unroll 32
    for (int r = 0; r < R; ++r) {
      const V::T a = V::set1(w(o + r, k));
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
      V::T v = V::add(acc[r][c], z);
      if constexpr (S == kSilu) v = siluVector(v);
      if constexpr (S == kRelu) v = V::max(v, V::zero());
      if (c == C - 1 && lanes < L)
        V::storePartial(yr + c * L, v, lanes);
      else
        V::store(yr + c * L, v);
    }
  }
}

// The columns left after the full blocks, fewer than a full block: one block
// exactly `vectors` wide (vectors < C), its last vector `lanes` wide.
template <int R, int C, int S, class A, class B>
inline void productColumnTail(const A& w, const B& b, const float* bias, float* y, int64_t depth,
                              int64_t n, int64_t o, int64_t j, int64_t vectors, int64_t lanes) {
  if constexpr (C > 1) {
    if (vectors == C - 1) {
      productBlock<R, C - 1, S, A, B>(w, b, bias, y, depth, n, o, j, lanes);
      return;
    }
    productColumnTail<R, C - 1, S, A, B>(w, b, bias, y, depth, n, o, j, vectors, lanes);
  }
}

// R weight rows: columns in blocks of C vectors, then the rest (whole vectors
// and a last partial one) as one narrower block, so that a narrow product
// still keeps several vectors of sums in flight. Every output accumulates its
// depth in the same order whatever the block, so the block shapes never
// change a result.
template <int R, int S, class A, class B, int C = V::productColumns>
inline void productRows(const A& w, const B& b, const float* bias, float* y, int64_t o,
                        int64_t depth, int64_t n) {
  constexpr int64_t L = V::L;
  int64_t j = 0;
  for (; j + C * L <= n; j += C * L) productBlock<R, C, S, A, B>(w, b, bias, y, depth, n, o, j, L);
  const int64_t left = n - j;
  if (left == 0) return;
  const int64_t vectors = (left + L - 1) / L, lanes = left - (vectors - 1) * L;
  if (vectors == C)
    productBlock<R, C, S, A, B>(w, b, bias, y, depth, n, o, j, lanes);
  else
    productColumnTail<R, C, S, A, B>(w, b, bias, y, depth, n, o, j, vectors, lanes);
}

// The rows left after the full row blocks, fewer than R: one block of that many.
template <int R, int S, class A, class B>
inline void productRowTail(const A& w, const B& b, const float* bias, float* y, int64_t o,
                           int64_t depth, int64_t n, int64_t rows) {
  if constexpr (R > 1) {
    if (rows == R - 1) {
      productRows<R - 1, S, A, B>(w, b, bias, y, o, depth, n);
      return;
    }
    productRowTail<R - 1, S, A, B>(w, b, bias, y, o, depth, n, rows);
  }
}

// A product exactly C vectors wide (the last `lanes` wide), rows in blocks of R, then
// the rows left as one shorter block.
template <int R, int C, int S, class A, class B>
inline void narrowRowTail(const A& w, const B& b, const float* bias, float* y, int64_t depth,
                          int64_t n, int64_t o, int64_t rows, int64_t lanes) {
  if constexpr (R > 1) {
    if (rows == R - 1) {
      productBlock<R - 1, C, S, A, B>(w, b, bias, y, depth, n, o, 0, lanes);
      return;
    }
    narrowRowTail<R - 1, C, S, A, B>(w, b, bias, y, depth, n, o, rows, lanes);
  }
}
template <int R, int C, int S, class A, class B>
inline void narrowProduct(const A& w, const B& b, const float* bias, float* y, int64_t out,
                          int64_t depth, int64_t n) {
  const int64_t lanes = n - (C - 1) * V::L;
  int64_t o = 0;
  for (; o + R <= out; o += R) productBlock<R, C, S, A, B>(w, b, bias, y, depth, n, o, 0, lanes);
  if (o < out) narrowRowTail<R, C, S, A, B>(w, b, bias, y, depth, n, o, out - o, lanes);
}

// A full block of columns from j for the rows left, fewer than R.
template <int R, int S, class A, class B>
inline void fullBlockRowTail(const A& w, const B& b, const float* bias, float* y, int64_t depth,
                             int64_t n, int64_t o, int64_t rows, int64_t j) {
  if constexpr (R > 1) {
    if (rows == R - 1) {
      productBlock<R - 1, V::productColumns, S, A, B>(w, b, bias, y, depth, n, o, j, V::L);
      return;
    }
    fullBlockRowTail<R - 1, S, A, B>(w, b, bias, y, depth, n, o, rows, j);
  }
}

// The last single vector of columns (`lanes` wide, from column j) of every row, in blocks
// of R rows, then the rows left as one shorter block.
template <int R, int S, class A, class B>
inline void lastVectorRowTail(const A& w, const B& b, const float* bias, float* y, int64_t depth,
                              int64_t n, int64_t o, int64_t rows, int64_t j, int64_t lanes) {
  if constexpr (R > 1) {
    if (rows == R - 1) {
      productBlock<R - 1, 1, S, A, B>(w, b, bias, y, depth, n, o, j, lanes);
      return;
    }
    lastVectorRowTail<R - 1, S, A, B>(w, b, bias, y, depth, n, o, rows, j, lanes);
  }
}

// Rows in blocks of productRows; when that would leave one row alone (a
// block of one row keeps too few sums in flight), the last R + 1 rows go as
// one block of productTailColumns vectors.
template <int S, class A, class B>
void productImpl(const A& w, const B& b, const float* bias, float* y, int64_t out, int64_t depth,
                 int64_t n) {
  constexpr int R = V::productRows;
  // One vector left after the full column blocks would run with only R sums in flight:
  // it runs after them, for all rows, in blocks of lastVectorRows rows.
  if constexpr (V::lastVectorRows > 0) {
    constexpr int64_t blockColumns = V::productColumns * V::L;
    const int64_t vectors = (n + V::L - 1) / V::L;
    if (vectors > V::productColumns && vectors % V::productColumns == 1 &&
        out >= V::lastVectorRows) {
      const int64_t full = (vectors - 1) / V::productColumns * blockColumns;
      const int64_t lanes = n - full;
      for (int64_t o = 0; o < out; o += R) {
        const int64_t rows = out - o < R ? out - o : R;
        for (int64_t j = 0; j < full; j += blockColumns) {
          if (rows == R)
            productBlock<R, V::productColumns, S, A, B>(w, b, bias, y, depth, n, o, j, V::L);
          else
            fullBlockRowTail<R, S, A, B>(w, b, bias, y, depth, n, o, rows, j);
        }
      }
      constexpr int T = V::lastVectorRows;
      int64_t o = 0;
      for (; o + T <= out; o += T)
        productBlock<T, 1, S, A, B>(w, b, bias, y, depth, n, o, full, lanes);
      if (o < out) lastVectorRowTail<T, S, A, B>(w, b, bias, y, depth, n, o, out - o, full, lanes);
      return;
    }
  }
  // A product only two or three vectors wide takes taller blocks where the registers allow
  // (narrowRows2, narrowRows3: about as many sums in flight as a full block, each weight
  // broadcast feeding as few multiply-adds as the width gives), FastEnhancer's products over
  // 24 and 48 positions; the same sums in the same order.
  if constexpr (V::narrowRows3 > 0) {
    const int64_t vectors = (n + V::L - 1) / V::L;
    if (vectors == 3 && out >= V::narrowRows3) {
      narrowProduct<V::narrowRows3, 3, S, A, B>(w, b, bias, y, out, depth, n);
      return;
    }
    if (vectors == 2 && out >= V::narrowRows2) {
      narrowProduct<V::narrowRows2, 2, S, A, B>(w, b, bias, y, out, depth, n);
      return;
    }
  }
  const int64_t blocks = out > R && out % R == 1 ? out - (R + 1) : out;
  int64_t o = 0;
  for (; o + R <= blocks; o += R) productRows<R, S, A, B>(w, b, bias, y, o, depth, n);
  if (blocks != out)
    productRows<R + 1, S, A, B, V::productTailColumns>(w, b, bias, y, o, depth, n);
  else if (o < out)
    productRowTail<R, S, A, B>(w, b, bias, y, o, depth, n, out - o);
}

// The left operand: weight rows of `depth` values, or the same matrix stored
// transposed ([depth, out]: each step of the depth a run of all outputs).
struct WeightRows {
  const float* w;
  int64_t depth;
  float operator()(int64_t row, int64_t k) const { return w[row * depth + k]; }
};
struct WeightColumns {
  const float* w;
  int64_t out;
  float operator()(int64_t row, int64_t k) const { return w[k * out + row]; }
};

// The right operand's rows: a matrix of n columns, or rows found through a
// table of pointers (each n floats).
struct DenseRows {
  const float* b;
  int64_t n;
  const float* operator()(int64_t k) const { return b + k * n; }
};
struct GatheredRows {
  const float* const* rows;
  const float* operator()(int64_t k) const { return rows[k]; }
};

void product(const float* w, const float* b, const float* bias, float* y, int64_t out,
             int64_t depth, int64_t n) {
  productImpl<kNoActivation>(WeightRows{w, depth}, DenseRows{b, n}, bias, y, out, depth, n);
}

void productSilu(const float* w, const float* b, const float* bias, float* y, int64_t out,
                 int64_t depth, int64_t n) {
  productImpl<kSilu>(WeightRows{w, depth}, DenseRows{b, n}, bias, y, out, depth, n);
}

void productRelu(const float* w, const float* b, const float* bias, float* y, int64_t out,
                 int64_t depth, int64_t n) {
  productImpl<kRelu>(WeightRows{w, depth}, DenseRows{b, n}, bias, y, out, depth, n);
}

void productLeftTransposed(const float* w, const float* b, const float* bias, float* y, int64_t out,
                           int64_t depth, int64_t n) {
  productImpl<kNoActivation>(WeightColumns{w, out}, DenseRows{b, n}, bias, y, out, depth, n);
}

void productGathered(const float* w, const float* const* rows, const float* bias, float* y,
                     int64_t out, int64_t depth, int64_t n, int activation) {
  const GatheredRows b{rows};
  if (activation == kSilu)
    productImpl<kSilu>(WeightRows{w, depth}, b, bias, y, out, depth, n);
  else if (activation == kRelu)
    productImpl<kRelu>(WeightRows{w, depth}, b, bias, y, out, depth, n);
  else
    productImpl<kNoActivation>(WeightRows{w, depth}, b, bias, y, out, depth, n);
}

// The few-rows product with float weights packed at load in panels of
// floatPanelColumns() outputs (panel j: outputs j·P … j·P + P − 1 of every
// input k as [K, P], the last panel zero-padded), so that each block of
// outputs reads one stream and keeps its sums in whole vectors (no lane sums).
// Input k = t·inner + c of row r is x[r·xr + t·xt + c·xc]: a plain row
// (taps 1, xc 1), or a convolution's taps over the channels of its input read
// in place. Each output adds its inputs in order whatever the block.
constexpr int64_t floatPanelColumns() { return 4 * V::L; }

struct PanelProduct {
  const float* x;
  int64_t xr, xt, xc, taps, inner;
  const float* panels;
  const float* bias;
  float* y;
  int64_t yr, yo, out;
  int activation;
};

// R rows from row r against Q panels from panel j: R·Q·4 sums in flight. A
// single row loads each weight vector straight into its sum; more rows load
// the panels' vectors once for all R rows.
template <int R, int Q>
inline void panelBlock(const PanelProduct& a, int64_t r, int64_t j) {
  constexpr int64_t L = V::L, P = 4 * L;
  const int64_t K = a.taps * a.inner;
  V::T acc[R][Q][4];
#pragma GCC unroll 32
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 32
    for (int q = 0; q < Q; ++q)
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) acc[i][q][v] = V::zero();
  // One pointer per panel, each stepping down its own stream.
  const float* wq[Q];
#pragma GCC unroll 32
  for (int q = 0; q < Q; ++q) wq[q] = a.panels + (j + q) * K * P;
  for (int64_t t = 0; t < a.taps; ++t) {
    const float* xk = a.x + r * a.xr + t * a.xt;
    for (int64_t c = 0; c < a.inner; ++c, xk += a.xc) {
      if constexpr (R == 1) {
        const V::T u = V::set1(xk[0]);
#pragma GCC unroll 32
        for (int q = 0; q < Q; ++q)
#pragma GCC unroll 4
          for (int v = 0; v < 4; ++v)
            acc[0][q][v] = V::fma(V::load(wq[q] + v * L), u, acc[0][q][v]);
      } else {
        V::T wv[Q][4];
#pragma GCC unroll 32
        for (int q = 0; q < Q; ++q)
#pragma GCC unroll 4
          for (int v = 0; v < 4; ++v) wv[q][v] = V::load(wq[q] + v * L);
#pragma GCC unroll 32
        for (int i = 0; i < R; ++i) {
          const V::T u = V::set1(xk[i * a.xr]);
#pragma GCC unroll 32
          for (int q = 0; q < Q; ++q)
#pragma GCC unroll 4
            for (int v = 0; v < 4; ++v) acc[i][q][v] = V::fma(wv[q][v], u, acc[i][q][v]);
        }
      }
#pragma GCC unroll 32
      for (int q = 0; q < Q; ++q) wq[q] += P;
    }
  }
#pragma GCC unroll 32
  for (int i = 0; i < R; ++i) {
    float* yi = a.y + (r + i) * a.yr;
#pragma GCC unroll 32
    for (int q = 0; q < Q; ++q)
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) {
        const int64_t col = (j + q) * P + v * L;
        if (col >= a.out) break;
        const int64_t n = a.out - col < L ? a.out - col : L;
        V::T s = acc[i][q][v];
        if (a.bias) s = V::add(s, V::loadPartial(a.bias + col, n));
        if (a.activation == kRelu) s = V::max(s, V::zero());
        if (a.activation == kSilu) s = siluVector(s);
        if (a.yo == 1) {
          V::storePartial(yi + col, s, n);
        } else {
          float spill[L];
          V::store(spill, s);
          for (int64_t l = 0; l < n; ++l) yi[(col + l) * a.yo] = spill[l];
        }
      }
  }
}

// Rows r … r + R − 1 over panels from `from` on: Q panels at a time, then the
// panels left as one narrower block.
template <int R, int Q>
inline void panelRows(const PanelProduct& a, int64_t r, int64_t from, int64_t panels) {
  int64_t j = from;
  for (; j + Q <= panels; j += Q) panelBlock<R, Q>(a, r, j);
  if constexpr (Q > 1)
    if (j < panels) panelRows<R, Q - 1>(a, r, j, panels);
}

// The rows left after the full row blocks, fewer than R: one block of that many.
template <int R, int Q>
inline void panelRowTail(const PanelProduct& a, int64_t r, int64_t rows, int64_t panels) {
  if constexpr (R > 1) {
    if (rows == R - 1) {
      panelRows<R - 1, Q>(a, r, 0, panels);
      return;
    }
    panelRowTail<R - 1, Q>(a, r, rows, panels);
  }
}

// y[r·yr + o·yo] = act(bias[o] + Σ_k x_r[k]·w[o, k]) for r < rows, o < out,
// with w packed in panels (see floatPanelColumns) and x_r[k] as PanelProduct
// reads it. A single row takes several panels at once (16 vectors of sums on
// AVX-512, 12 on AVX2); more rows go in blocks of 4 (AVX-512) or 2 rows on
// one panel.
void densePanels(const float* x, int64_t xr, int64_t xt, int64_t xc, int64_t taps, int64_t inner,
                 const float* panels, const float* bias, float* y, int64_t yr, int64_t yo,
                 int64_t rows, int64_t out, int activation) {
  const PanelProduct a{x, xr, xt, xc, taps, inner, panels, bias, y, yr, yo, out, activation};
  const int64_t count = (out + floatPanelColumns() - 1) / floatPanelColumns();
  constexpr bool wide = V::L >= 16;
  constexpr int singleQ = wide ? 4 : 3, R = wide ? 4 : 2;
  if (rows == 1) {
    panelRows<1, singleQ>(a, 0, 0, count);
    return;
  }
  int64_t r = 0;
  for (; r + R <= rows; r += R) panelRows<R, 1>(a, r, 0, count);
  if (r < rows) panelRowTail<R, 1>(a, r, rows - r, count);
}

// y[i] = max(x[i], 0) for i < n (y may be x).
void relu(const float* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + V::L <= n; i += V::L) V::store(y + i, V::max(V::load(x + i), V::zero()));
  if (i < n) V::storePartial(y + i, V::max(V::loadPartial(x + i, n - i), V::zero()), n - i);
}

}  // namespace platform::coreml::detail::VEYRA_KERNEL_ISA
