// The hand-written dense kernels of every width this processor runs, against
// plain loops, over sizes that exercise each blocked path and every tail; and
// the run-time choice of the width.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestModels.h"
#include "platform/coreml/detail/Half.h"
#include "platform/coreml/detail/Kernels.h"

namespace platform::coreml::detail {
namespace {

std::vector<const KernelSet*> sets() {
  std::vector<const KernelSet*> s{&baselineKernels()};
  if (const KernelSet* wider = widerKernels()) s.push_back(wider);
  return s;
}

void expectClose(const std::vector<float>& got, const std::vector<double>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 1e-4 * (1 + std::fabs(want[i]))) << what << " element " << i;
}

TEST(Kernels, DenseRowsMatchPlainLoopsInEveryWidth) {
  for (const KernelSet* k : sets())
    for (bool half : {false, true})
      // Row blocks of up to 5 (or 2), single rows in blocks of 8 (or 4)
      // outputs, then blocks of 4 and single outputs.
      for (int64_t rows : {1, 2, 3, 4, 5, 7, 10})
        for (int64_t in : {1, 7, 8, 17, 33, 256})
          for (int64_t out : {1, 3, 4, 9, 13}) {
            const std::string what = std::string(k->isa) + (half ? " half" : "") + " rows " +
                                     std::to_string(rows) + " in " + std::to_string(in) + " out " +
                                     std::to_string(out);
            const int64_t xs = in + 3;  // rows of x are strided
            auto x = testmodels::randomValues(size_t(rows * xs), 1);
            auto w = testmodels::randomValues(size_t(out * in), 2);
            auto bias = testmodels::randomValues(size_t(out), 3);
            std::vector<uint16_t> wh(w.size());
            for (size_t i = 0; i < w.size(); ++i) {
              wh[i] = floatToHalf(w[i]);
              if (half) w[i] = halfToFloat(wh[i]);
            }
            // Output transposed ([out, rows]) to check both output strides.
            std::vector<float> y(size_t(rows * out), NAN);
            if (half)
              k->denseHalf(x.data(), xs, wh.data(), bias.data(), y.data(), 1, rows, rows, in, out);
            else
              k->dense(x.data(), xs, w.data(), bias.data(), y.data(), 1, rows, rows, in, out);
            std::vector<double> want(y.size());
            for (int64_t r = 0; r < rows; ++r)
              for (int64_t o = 0; o < out; ++o) {
                double s = bias[size_t(o)];
                for (int64_t i = 0; i < in; ++i)
                  s += double(w[size_t(o * in + i)]) * x[size_t(r * xs + i)];
                want[size_t(o * rows + r)] = s;
              }
            expectClose(y, want, what);
          }
}

TEST(Kernels, TransposedRowsAndProductsMatchPlainLoopsInEveryWidth) {
  for (const KernelSet* k : sets()) {
    // Row blocks of 6 (or 4) and every remainder; a single vector of outputs
    // in blocks of 10 (or 8) rows first; the whole vectors after the column
    // blocks (1, 2 or 3) as one block, then a partial one.
    for (int64_t rows : {1, 3, 4, 5, 6, 7, 10, 13})
      for (int64_t in : {1, 5, 40})
        for (int64_t out : {1, 5, 16, 24, 37, 55, 70}) {
          const std::string what = std::string(k->isa) + " transposed rows " +
                                   std::to_string(rows) + " in " + std::to_string(in) + " out " +
                                   std::to_string(out);
          const int64_t ws = out + 2, ys = out + 1;
          auto x = testmodels::randomValues(size_t(rows * in), 4);
          auto w = testmodels::randomValues(size_t(in * ws), 5);
          std::vector<float> y(size_t(rows * ys), 7.0f);
          k->denseTransposed(x.data(), in, w.data(), ws, y.data(), ys, rows, in, out);
          std::vector<double> want(y.size(), 7.0);  // the gaps between rows stay untouched
          for (int64_t r = 0; r < rows; ++r)
            for (int64_t h = 0; h < out; ++h) {
              double s = 0;
              for (int64_t i = 0; i < in; ++i)
                s += double(x[size_t(r * in + i)]) * w[size_t(i * ws + h)];
              want[size_t(r * ys + h)] = s;
            }
          expectClose(y, want, what);
        }
    for (bool withBias : {false, true})
      // Every remainder of the row block (6 or 4 rows) and of the column
      // block (4 or 3 vectors), with and without a last partial vector; products
      // two or three vectors wide also in the taller blocks of the wider set (12
      // and 8 rows) and every remainder of those.
      for (int64_t out : {1, 2, 4, 5, 7, 9, 11, 13, 20, 23, 24})
        for (int64_t depth : {1, 5, 64})
          for (int64_t n : {1, 7, 8, 17, 24, 32, 48, 50, 100}) {
            const std::string what = std::string(k->isa) + " product out " + std::to_string(out) +
                                     " depth " + std::to_string(depth) + " n " + std::to_string(n) +
                                     (withBias ? " bias" : "");
            auto w = testmodels::randomValues(size_t(out * depth), 6);
            auto b = testmodels::randomValues(size_t(depth * n), 7);
            auto bias = testmodels::randomValues(size_t(out), 8);
            // One float past the end must stay untouched.
            std::vector<float> y(size_t(out * n) + 1, 7.0f);
            k->product(w.data(), b.data(), withBias ? bias.data() : nullptr, y.data(), out, depth,
                       n);
            std::vector<double> want(y.size(), 7.0);
            for (int64_t o = 0; o < out; ++o)
              for (int64_t j = 0; j < n; ++j) {
                double s = withBias ? bias[size_t(o)] : 0.0;
                for (int64_t d = 0; d < depth; ++d)
                  s += double(w[size_t(o * depth + d)]) * b[size_t(d * n + j)];
                want[size_t(o * n + j)] = s;
              }
            expectClose(y, want, what);
            // The same product with the left operand stored transposed.
            std::vector<float> wt(w.size());
            for (int64_t o = 0; o < out; ++o)
              for (int64_t d = 0; d < depth; ++d)
                wt[size_t(d * out + o)] = w[size_t(o * depth + d)];
            std::vector<float> yt(y.size(), 7.0f);
            k->productLeftTransposed(wt.data(), b.data(), withBias ? bias.data() : nullptr,
                                     yt.data(), out, depth, n);
            expectClose(yt, want, what + " left transposed");
          }
  }
}

// SiLU over arrays of every tail length, across the rational part, the
// exponential part below -9 and saturation; NaN stays NaN, infinities stay
// infinite, and nothing past the end is written. In place as well.
TEST(Kernels, SiluMatchesThePlainFormulaInEveryWidth) {
  for (const KernelSet* k : sets())
    for (int64_t n : {1, 5, 8, 16, 17, 40}) {
      std::vector<float> x(size_t(n) + 1, 3.0f);
      for (int64_t i = 0; i < n; ++i) x[size_t(i)] = -95.0f + 190.0f * float(i) / float(n);
      if (n >= 5) {
        x[1] = NAN;
        x[2] = INFINITY;
        x[3] = -8.99f;
        x[4] = -9.01f;
      }
      std::vector<float> y(x.size(), 7.0f);
      k->silu(x.data(), y.data(), n);
      const std::string what = std::string(k->isa) + " n " + std::to_string(n);
      for (int64_t i = 0; i < n; ++i) {
        const double v = x[size_t(i)];
        if (std::isnan(v)) {
          EXPECT_TRUE(std::isnan(y[size_t(i)])) << what;
        } else if (std::isinf(v)) {
          EXPECT_EQ(y[size_t(i)], v) << what;
        } else {
          const double want = v / (1.0 + std::exp(-v));
          EXPECT_NEAR(y[size_t(i)], want, 1e-6 * (1 + std::fabs(want))) << what << " x " << v;
        }
      }
      EXPECT_EQ(y[size_t(n)], 7.0f) << what;
      std::vector<float> z = x;
      k->silu(z.data(), z.data(), n);
      for (int64_t i = 0; i < n; ++i) {
        if (!std::isnan(y[size_t(i)])) {
          EXPECT_EQ(z[size_t(i)], y[size_t(i)]) << what;
        }
      }
    }
}

// The activations the products apply in their stores (SiLU, ReLU; the plain and the
// gathered-rows forms) give, value for value, what a separate pass of the array kernel gives
// over the plain product: over widths with every tail of the vector and of the column block,
// row counts with every remainder of the row block, and inputs spread across SiLU's rational
// and exponential parts, with a NaN, +∞ and −∞ each reaching a column of their own. Finite
// SiLU outputs are also within 1e-6 (relative) of x / (1 + e^−x) in double precision.
TEST(Kernels, ProductActivationsInTheStoreMatchTheArrayKernelsInEveryWidth) {
  for (const KernelSet* k : sets())
    for (int64_t n : {1, 7, 8, 17, 24, 48, 53, 128})
      for (int64_t out : {5, 13})
        for (int64_t depth : {3, 20}) {
          const std::string what = std::string(k->isa) + " n " + std::to_string(n) + " out " +
                                   std::to_string(out) + " depth " + std::to_string(depth);
          auto w = testmodels::randomValues(size_t(out * depth), 11);
          auto b = testmodels::randomValues(size_t(depth * n), 12, 4.0f);
          auto bias = testmodels::randomValues(size_t(out), 13);
          if (n >= 7) {
            b[size_t(n + 2)] = NAN;            // column 2
            b[size_t(4)] = INFINITY;           // column 4
            b[size_t(2 * n + 6)] = -INFINITY;  // column 6
          }
          std::vector<const float*> rows(static_cast<size_t>(depth));
          for (int64_t d = 0; d < depth; ++d) rows[size_t(d)] = b.data() + d * n;
          // One float past the end must stay untouched.
          std::vector<float> plain(size_t(out * n) + 1, 7.0f);
          k->product(w.data(), b.data(), bias.data(), plain.data(), out, depth, n);
          struct Form {
            const char* name;
            int activation;
            ProductFn fused;
            UnaryFn array;
          };
          const Form forms[] = {{"silu", kSilu, k->productSilu, k->silu},
                                {"relu", kRelu, k->productRelu, k->relu}};
          for (const Form& f : forms) {
            std::vector<float> want = plain;
            f.array(want.data(), want.data(), out * n);
            std::vector<float> got(plain.size(), 7.0f), gathered(plain.size(), 7.0f);
            f.fused(w.data(), b.data(), bias.data(), got.data(), out, depth, n);
            k->productGathered(w.data(), rows.data(), bias.data(), gathered.data(), out, depth, n,
                               f.activation);
            for (size_t i = 0; i < want.size(); ++i) {
              if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(got[i]) && std::isnan(gathered[i]))
                    << what << " " << f.name << " element " << i;
                continue;
              }
              ASSERT_EQ(got[i], want[i]) << what << " " << f.name << " element " << i;
              ASSERT_EQ(gathered[i], want[i]) << what << " " << f.name << " gathered element " << i;
              if (f.activation == kSilu && i < plain.size() - 1 && std::isfinite(plain[i])) {
                const double v = plain[i], exact = v / (1.0 + std::exp(-v));
                ASSERT_NEAR(got[i], exact, 1e-6 * (1 + std::fabs(exact)))
                    << what << " element " << i << " x " << v;
              }
            }
            EXPECT_EQ(got.back(), 7.0f) << what << " " << f.name;
          }
        }
}

// Softmax down columns of every tail width, with spreads wide enough that
// terms underflow; a NaN poisons its own column only.
TEST(Kernels, SoftmaxColumnsMatchPlainLoopsInEveryWidth) {
  for (const KernelSet* k : sets())
    for (int64_t n : {1, 7, 48})
      for (int64_t cols : {1, 5, 16, 17, 48}) {
        const std::string what =
            std::string(k->isa) + " n " + std::to_string(n) + " cols " + std::to_string(cols);
        auto s = testmodels::randomValues(size_t(n * cols), 9, 40.0f);
        if (n > 1 && cols > 1) s[size_t(cols + 1)] = NAN;  // column 1
        std::vector<float> got = s;
        k->softmaxColumns(got.data(), n, cols, 0.5f);
        std::vector<double> want(s.size());
        for (int64_t c = 0; c < cols; ++c) {
          double mx = -1e300, total = 0;
          for (int64_t j = 0; j < n; ++j) mx = std::max(mx, 0.5 * s[size_t(j * cols + c)]);
          for (int64_t j = 0; j < n; ++j) total += std::exp(0.5 * s[size_t(j * cols + c)] - mx);
          for (int64_t j = 0; j < n; ++j)
            want[size_t(j * cols + c)] = std::exp(0.5 * s[size_t(j * cols + c)] - mx) / total;
        }
        for (size_t i = 0; i < s.size(); ++i) {
          const bool poisoned = n > 1 && cols > 1 && int64_t(i) % cols == 1;
          if (poisoned) {
            EXPECT_TRUE(std::isnan(got[i])) << what << " element " << i;
          } else {
            ASSERT_NEAR(got[i], want[i], 1e-6) << what << " element " << i;
          }
        }
      }
}

TEST(Kernels, TransposedHalfWeightsMatchPlainLoopsInEveryWidth) {
  for (const KernelSet* k : sets())
    for (bool withBias : {false, true})
      // A single row in blocks of 16 (or 8) vectors; row blocks of 5 and every
      // remainder; then single vectors and a last partial one. From panels:
      // row blocks of 10 (or 5), every remainder, partial last panels.
      for (int64_t rows : {1, 2, 3, 4, 5, 6, 9, 10, 11, 21})
        for (int64_t in : {1, 3, 40})
          for (int64_t out : {1, 7, 16, 23, 64, 100, 256, 300}) {
            const std::string what = std::string(k->isa) + " half rows " + std::to_string(rows) +
                                     " in " + std::to_string(in) + " out " + std::to_string(out) +
                                     (withBias ? " bias" : "");
            const int64_t xs = in + 2, ws = out + 5, ys = out + 1;  // strided rows
            auto x = testmodels::randomValues(size_t(rows * xs), 9);
            auto w = testmodels::randomValues(size_t(in * ws), 10);
            auto bias = testmodels::randomValues(size_t(out), 11);
            std::vector<uint16_t> wh(w.size());
            for (size_t i = 0; i < w.size(); ++i) wh[i] = floatToHalf(w[i]);
            // The gaps between rows and one float past the end stay untouched.
            std::vector<float> y(size_t(rows * ys) + 1, 7.0f);
            k->denseTransposedHalf(x.data(), xs, wh.data(), ws, withBias ? bias.data() : nullptr,
                                   y.data(), ys, rows, in, out);
            std::vector<double> want(y.size(), 7.0);
            for (int64_t r = 0; r < rows; ++r)
              for (int64_t h = 0; h < out; ++h) {
                double s = withBias ? bias[size_t(h)] : 0.0;
                for (int64_t i = 0; i < in; ++i)
                  s += double(halfToFloat(wh[size_t(i * ws + h)])) * x[size_t(r * xs + i)];
                want[size_t(r * ys + h)] = s;
              }
            expectClose(y, want, what);
            {
              // The same rows from the weights packed in row panels: the same
              // sums in the same order, so the same bits; the gaps between
              // rows and the float past the end untouched.
              const int64_t p = k->rowPanel;
              std::vector<uint16_t> panels(size_t((out + p - 1) / p * p * in), 0);
              for (int64_t h = 0; h < out; ++h)
                for (int64_t i = 0; i < in; ++i)
                  panels[size_t(h / p * p * in + i * p + h % p)] = wh[size_t(i * ws + h)];
              std::vector<float> yr(y.size(), 7.0f);
              k->denseHalfPanelRows(x.data(), xs, panels.data(), withBias ? bias.data() : nullptr,
                                    yr.data(), ys, rows, in, out);
              for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(yr[i], y[i]) << what << " " << i;
            }
            if (rows != 1) continue;
            // The same single row from the weights packed in panels: the same
            // sums in the same order, so the same bits, and nothing past out.
            const int64_t p = k->halfPanel;
            std::vector<uint16_t> panels(size_t((out + p - 1) / p * p * in), 0);
            for (int64_t h = 0; h < out; ++h)
              for (int64_t i = 0; i < in; ++i)
                panels[size_t(h / p * p * in + i * p + h % p)] = wh[size_t(i * ws + h)];
            std::vector<float> yp(size_t(out) + 1, 7.0f);
            k->denseHalfPanels(x.data(), panels.data(), withBias ? bias.data() : nullptr, yp.data(),
                               in, out);
            for (int64_t h = 0; h < out; ++h) ASSERT_EQ(yp[size_t(h)], y[size_t(h)]) << what;
            EXPECT_EQ(yp[size_t(out)], 7.0f) << what;
          }
}

// The few-rows product from float weights packed in panels: a single row over
// blocks of 4 (AVX-512) or 3 panels and each narrower rest; row blocks of 4 (or
// 2) and every remainder; outputs ending on, just short of and just past a
// panel or a vector; inputs read as rows (one tap) or as a convolution's taps
// over channels, each output in either layout; each activation. Nothing
// outside the outputs is written.
TEST(Kernels, FloatPanelsMatchPlainLoopsInEveryWidth) {
  struct Reading {
    int64_t taps, inner, xr, xt, xc;  // x_r[t·inner + c] = x[r·xr + t·xt + c·xc]
  };
  const Reading readings[] = {
      {1, 1, 3, 0, 1},
      {1, 37, 40, 0, 1},
      {1, 256, 256, 0, 1},
      // Taps over channels of 6 values each: stride 2 between positions, dilation 2.
      {3, 5, 2, 2, 6},
      {3, 129, 1, 1, 8}};
  for (const KernelSet* k : sets())
    for (const Reading& rd : readings)
      for (int64_t rows : {1, 2, 3, 4, 5, 9})
        for (int64_t out : {1, 15, 16, 17, 63, 64, 65, 128, 200, 300, 512})
          for (int act : {int(kNoActivation), int(kRelu), int(kSilu)})
            for (bool transposedOut : {false, true}) {
              if (transposedOut && act == kSilu) continue;  // one layout suffices there
              const int64_t depth = rd.taps * rd.inner, p = k->floatPanel;
              const std::string what = std::string(k->isa) + " panels rows " +
                                       std::to_string(rows) + " taps " + std::to_string(rd.taps) +
                                       " inner " + std::to_string(rd.inner) + " out " +
                                       std::to_string(out) + " activation " + std::to_string(act) +
                                       (transposedOut ? " transposed" : "");
              const int64_t xLen =
                  (rows - 1) * rd.xr + (rd.taps - 1) * rd.xt + (rd.inner - 1) * rd.xc + 1;
              auto x = testmodels::randomValues(size_t(xLen), 12);
              auto w = testmodels::randomValues(size_t(out * depth), 13, 0.3f);
              auto bias = testmodels::randomValues(size_t(out), 14);
              std::vector<float> panels(size_t((out + p - 1) / p * p * depth), 0.0f);
              for (int64_t o = 0; o < out; ++o)
                for (int64_t i = 0; i < depth; ++i)
                  panels[size_t(o / p * p * depth + i * p + o % p)] = w[size_t(o * depth + i)];
              // Rows of out + 1 (or a column per row of rows + 1): the gaps stay untouched.
              const int64_t yr = transposedOut ? 1 : out + 1, yo = transposedOut ? rows + 1 : 1;
              std::vector<float> y(size_t(transposedOut ? out * yo : rows * yr) + 1, 7.0f);
              k->densePanels(x.data(), rd.xr, rd.xt, rd.xc, rd.taps, rd.inner, panels.data(),
                             bias.data(), y.data(), yr, yo, rows, out, act);
              std::vector<double> want(y.size(), 7.0);
              for (int64_t r = 0; r < rows; ++r)
                for (int64_t o = 0; o < out; ++o) {
                  double s = bias[size_t(o)];
                  for (int64_t t = 0; t < rd.taps; ++t)
                    for (int64_t c = 0; c < rd.inner; ++c)
                      s += double(w[size_t(o * depth + t * rd.inner + c)]) *
                           x[size_t(r * rd.xr + t * rd.xt + c * rd.xc)];
                  if (act == kRelu) s = std::max(s, 0.0);
                  if (act == kSilu) s = s / (1 + std::exp(-s));
                  want[size_t(r * yr + o * yo)] = s;
                }
              expectClose(y, want, what);
            }
}

// GRU gates over every tail length, across tanh's small-argument and
// saturated ranges and the logistic's exponential range: the plain formulas
// within 1e-6, and nothing past the end written.
TEST(Kernels, GruGatesMatchThePlainFormulasInEveryWidth) {
  for (const KernelSet* k : sets())
    for (int64_t hid : {1, 5, 8, 16, 17, 40}) {
      const std::string what = std::string(k->isa) + " hid " + std::to_string(hid);
      auto gx = testmodels::randomValues(size_t(3 * hid), 12);
      auto gh = testmodels::randomValues(size_t(3 * hid), 13);
      auto h = testmodels::randomValues(size_t(hid), 14);
      for (int64_t i = 0; i < hid; ++i) {
        // Candidate arguments from −12 to 12 (past tanh's clamp) and a tiny one.
        gx[size_t(2 * hid + i)] = -12.0f + 24.0f * float(i) / float(hid);
        gx[size_t(i)] = -20.0f + 3.0f * float(i);  // z through e^x below −9
      }
      if (hid >= 5) {
        gx[size_t(2 * hid + 3)] = 1e-4f;
        gh[size_t(2 * hid + 3)] = 0.0f;
      }
      std::vector<float> y(size_t(hid) + 1, 7.0f);
      k->gruGates(gx.data(), gh.data(), h.data(), y.data(), hid);
      for (int64_t i = 0; i < hid; ++i) {
        const auto at = [&](const std::vector<float>& v, int64_t gate) {
          return double(v[size_t(gate * hid + i)]);
        };
        const double z = 1.0 / (1.0 + std::exp(-(at(gx, 0) + at(gh, 0))));
        const double r = 1.0 / (1.0 + std::exp(-(at(gx, 1) + at(gh, 1))));
        const double n = std::tanh(at(gx, 2) + r * at(gh, 2));
        const double want = n + z * (double(h[size_t(i)]) - n);
        EXPECT_NEAR(y[size_t(i)], want, 1e-6) << what << " unit " << i;
      }
      EXPECT_EQ(y[size_t(hid)], 7.0f) << what;
    }
}

// The widest set runs unless VEYRA_RUNTIME_ISA=avx2 asks for the build's own
// width (the test suite runs once each way).
TEST(Kernels, EnvironmentSwitchChoosesTheWidth) {
  const char* asked = std::getenv("VEYRA_RUNTIME_ISA");
  // Both narrower names fall back to the build's own width for these kernels.
  if (asked && (std::string(asked) == "avx2" || std::string(asked) == "portable")) {
    EXPECT_EQ(&kernels(), &baselineKernels());
  } else if (const KernelSet* wider = widerKernels()) {
    EXPECT_EQ(&kernels(), wider);
  } else {
    EXPECT_EQ(&kernels(), &baselineKernels());
  }
  std::printf("kernels in use: %s\n", kernels().isa);
}

}  // namespace
}  // namespace platform::coreml::detail
