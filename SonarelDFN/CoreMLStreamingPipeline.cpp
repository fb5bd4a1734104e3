// The DeepFilterNet streaming pipeline: STFT, features, batched inference, deep filter.
#include "SonarelDFN/CoreMLStreamingPipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "SonarelCore/SonarelError.h"
#include "SonarelDFN/DFConstants.h"

namespace sonarel::dfn {

using core::SonarelError;

namespace {

// The clock is monotonic, so differences between two readings stay valid when the wall clock is
// adjusted. The origin is arbitrary; only differences mean anything.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr std::size_t kHop = DFConstants::hopSize;
constexpr std::size_t kFFT = DFConstants::fftSize;
constexpr std::size_t kBins = DFConstants::freqBins;
constexpr std::size_t kERB = DFConstants::erbBins;
constexpr std::size_t kDF = DFConstants::nbDF;
// Ten values for each deep-filtered bin, so 96 bins give the 960 coefficients a prediction carries
// per frame.
constexpr std::size_t kCoefs = DFConstants::nbDF * 10;
constexpr std::size_t kMaxHopTimings = 10000;

// No NaN or infinity (an all-ones exponent) among the values: a branch-free
// pass the compiler turns into vector code.
bool allFinite(std::span<const float> values) {
  std::uint32_t bad = 0;
  for (const float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Works on the bit pattern, so options that let the compiler assume there are no NaNs cannot
    // remove the test. 1.0f is 0x3f800000 and passes; infinity is 0x7f800000 and sets the flag, as
    // does a NaN, whose exponent bits are the same.
    bad |= (bits & 0x7f800000u) == 0x7f800000u ? 1u : 0u;
  }
  return bad == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// FrameRing

FrameRing::FrameRing(std::size_t width, std::size_t reserveFrames)
    : width_(width), storage_(width * reserveFrames) {}

// Frames lie packed, oldest first, from the start of the storage. Going past the reserved size
// grows the vector, which can move it and leave earlier frame() views dangling, so take views only
// after the last append.
void FrameRing::append(std::span<const float> frame) {
  if ((count_ + 1) * width_ > storage_.size()) storage_.resize((count_ + 1) * width_);
  std::copy_n(frame.begin(), width_,
              storage_.begin() + static_cast<std::ptrdiff_t>(count_ * width_));
  count_ += 1;
}

// The index is not checked and must be below count(); runBatch substitutes zero frames for indices
// past the end. The view lasts only until the next append or removeFirst.
std::span<const float> FrameRing::frame(std::size_t index) const noexcept {
  return {storage_.data() + index * width_, width_};
}

void FrameRing::removeFirst(std::size_t count) noexcept {
  if (count >= count_) {
    count_ = 0;
    return;
  }
  // Moves the remaining frames to the front; copying forwards is valid because the destination
  // starts before the source. With width 481 and 6 frames, removing 4 moves floats 1924 to 2885 to
  // offset 0. The storage keeps its size for later appends.
  std::copy(storage_.begin() + static_cast<std::ptrdiff_t>(count * width_),
            storage_.begin() + static_cast<std::ptrdiff_t>(count_ * width_), storage_.begin());
  count_ -= count;
}

// ---------------------------------------------------------------------------
// CoreMLStreamingPipeline

CoreMLStreamingPipeline::CoreMLStreamingPipeline(std::shared_ptr<CoreMLPredicting> predictor,
                                                 bool enableProfiling,
                                                 ClosedBatchPolicy closedBatchPolicy,
                                                 const platform::foundation::Bundle* bundle)
    : CoreMLStreamingPipeline(std::move(predictor), loadERBInverseFilterbank(bundle),
                              enableProfiling, closedBatchPolicy) {}

// Members initialise in the order the class declares them, not the order written here. predictor_
// must therefore be declared before the three contract values read through it, and those before
// the rings and batch buffers sized from them.
CoreMLStreamingPipeline::CoreMLStreamingPipeline(std::shared_ptr<CoreMLPredicting> predictor,
                                                 std::vector<float> erbInvFB, bool enableProfiling_,
                                                 ClosedBatchPolicy closedBatchPolicy)
    : enableProfiling(enableProfiling_),
      predictor_(std::move(predictor)),
      dfOp_(std::move(erbInvFB)),
      N_(predictor_->modelContract().batchFrames),
      convLookahead_(predictor_->modelContract().convLookahead),
      dfLookahead_(predictor_->modelContract().dfLookahead),
      slidingInputBuffer_(kFFT, 0.0f),
      specRealRing_(kBins, static_cast<std::size_t>(N_ + convLookahead_ + 1)),
      specImagRing_(kBins, static_cast<std::size_t>(N_ + convLookahead_ + 1)),
      featERBRing_(kERB, static_cast<std::size_t>(N_ + convLookahead_ + 1)),
      featSpecRealRing_(kDF, static_cast<std::size_t>(N_ + convLookahead_ + 1)),
      featSpecImagRing_(kDF, static_cast<std::size_t>(N_ + convLookahead_ + 1)),
      zeroERB_(kERB, 0.0f),
      zeroSpecF_(kDF, 0.0f),
      zeroSpec_(kBins, 0.0f),
      unityMask_(kERB, 1.0f),
      identityDFCoefs_(kCoefs, 0.0f),
      closedBatchPolicy_(closedBatchPolicy),
      hopReal_(kBins, 0.0f),
      hopImag_(kBins, 0.0f),
      hopERB_(kERB, 0.0f),
      hopFeatReal_(kDF, 0.0f),
      hopFeatImag_(kDF, 0.0f),
      workReal_(kBins, 0.0f),
      workImag_(kBins, 0.0f),
      batchSpecReal_(static_cast<std::size_t>(N_)),
      batchSpecImag_(static_cast<std::size_t>(N_)),
      batchERB_(static_cast<std::size_t>(N_)),
      batchFeatReal_(static_cast<std::size_t>(N_)),
      batchFeatImag_(static_cast<std::size_t>(N_)),
      batchOutput_(static_cast<std::size_t>(N_) * kHop, 0.0f) {
  if (N_ < 1 || convLookahead_ < 0 || dfLookahead_ < 0) {
    throw SonarelError::invalidConfiguration("Predictor reports batchFrames " + std::to_string(N_) +
                                             ", convLookahead " + std::to_string(convLookahead_) +
                                             ", dfLookahead " + std::to_string(dfLookahead_));
  }
  scheduler_ = CoreMLBatchScheduler{N_, convLookahead_, 0, true};
  // Sets slot 4 of each bin's ten values to one and leaves the others zero, so bin 2 has its one
  // at index 24. runBatch pairs this set with the unity mask for identity frames.
  for (std::size_t k = 0; k < kDF; ++k) identityDFCoefs_[k * 10 + 4] = 1.0f;
  frameModeRing_.reserve(static_cast<std::size_t>(N_ + convLookahead_ + 1));
  if (enableProfiling) hopTimingsMs_.reserve(kMaxHopTimings);
}

// The five rings and the mode list must grow and shrink together, because runBatch uses one index
// to find the same hop in all six. Go through this method and consumeFrames rather than touching
// one ring alone.
void CoreMLStreamingPipeline::appendFrame(std::span<const float> specReal,
                                          std::span<const float> specImag,
                                          std::span<const float> erb,
                                          std::span<const float> featReal,
                                          std::span<const float> featImag, PipelineFrameMode mode) {
  specRealRing_.append(specReal);
  specImagRing_.append(specImag);
  featERBRing_.append(erb);
  featSpecRealRing_.append(featReal);
  featSpecImagRing_.append(featImag);
  frameModeRing_.push_back(mode);
}

// Takes kHop samples and returns an empty span until a batch is due, then N hops of audio at once.
// The returned span views batchOutput_, which the next batch overwrites, so the caller must use or
// copy it before then.
std::span<const float> CoreMLStreamingPipeline::processHop(std::span<const float> hop,
                                                           PipelineFrameMode mode) {
  // Read once per hop, so that a flag changed midway cannot pair a zero start time with a real end
  // time.
  const bool profiling = enableProfiling;
  const double t0 = profiling ? nowSeconds() : 0.0;

  // Drops the oldest kHop samples and writes the new hop at offset kHop. This fills the window
  // exactly because it relies on kFFT being twice kHop.
  std::copy(slidingInputBuffer_.begin() + kHop, slidingInputBuffer_.end(),
            slidingInputBuffer_.begin());
  std::copy_n(hop.begin(), kHop, slidingInputBuffer_.begin() + kHop);

  stft_.analyze(slidingInputBuffer_, hopReal_, hopImag_);
  if (!allFinite(hopReal_) || !allFinite(hopImag_))
    failClearingStreamState("the spectrum of the hop overflows");
  double t1 = 0.0;
  if (profiling) {
    t1 = nowSeconds();
    analysisTimeMs_ += (t1 - t0) * 1000.0;
  }

  std::fill(hopERB_.begin(), hopERB_.end(), 0.0f);
  features_.computeERB(hopReal_, hopImag_, hopERB_);
  features_.normalizeERB(hopERB_);
  features_.complexFeatures(hopReal_, hopImag_, hopFeatReal_, hopFeatImag_);
  // Checked before the frame is queued, so a hop that overflows never reaches the rings or the
  // model. The normalisation has already seen it by now, which is why the failure path resets that
  // as well.
  if (!allFinite(hopERB_) || !allFinite(hopFeatReal_) || !allFinite(hopFeatImag_)) {
    failClearingStreamState("the features of the hop overflow");
  }
  if (profiling) featureTimeMs_ += (nowSeconds() - t1) * 1000.0;

  appendFrame(hopReal_, hopImag_, hopERB_, hopFeatReal_, hopFeatImag_, mode);
  scheduler_.newFramesSinceLastBatch += 1;
  totalHops_ += 1;

  std::span<const float> output;
  if (scheduler_.isBatchDue()) {
    try {
      output = runBatch();
    } catch (...) {
      // The same two updates runBatch makes on success. The queued frames stay in the rings, since
      // runBatch consumes them only at its end.
      scheduler_.newFramesSinceLastBatch = 0;
      scheduler_.isFirstBatch = false;
      throw;
    }
    // Outside the try block, so the catch above cannot overwrite the first-batch flag that the
    // reset sets back to true.
    if (!allFinite(output)) failClearingStreamState("the batch output is not finite");
  }

  if (profiling) {
    // At 10000 entries the oldest 5000 go in one step, leaving 5001 after the push. This bounds
    // memory without shifting the whole list on each hop.
    if (hopTimingsMs_.size() >= kMaxHopTimings) {
      hopTimingsMs_.erase(
          hopTimingsMs_.begin(),
          hopTimingsMs_.begin() + static_cast<std::ptrdiff_t>(hopTimingsMs_.size() / 2));
    }
    hopTimingsMs_.push_back((nowSeconds() - t0) * 1000.0);
  }
  return output;
}

// A batch may be skipped only if every queued frame the model would read is an identity frame,
// lookahead included. With N = 4 and a convolution lookahead of 2, those are frames 0 to 5, and
// one other mode among them forces the model to run.
bool CoreMLStreamingPipeline::shouldSkipBatch(std::size_t ringCount) const {
  if (closedBatchPolicy_ != ClosedBatchPolicy::skipIfAllReferencedFramesClosed) return false;
  const std::size_t r =
      std::min({static_cast<std::size_t>(N_ + convLookahead_), ringCount, frameModeRing_.size()});
  // all_of is true for an empty range, so without this an empty ring would count as skippable.
  if (r == 0) return false;
  return std::all_of(frameModeRing_.begin(),
                     frameModeRing_.begin() + static_cast<std::ptrdiff_t>(r),
                     [](PipelineFrameMode m) { return m == PipelineFrameMode::identity; });
}

// Produces N output hops from the oldest queued frames in three stages: gather the model inputs,
// predict or skip, then filter and synthesise frame by frame. Frames are consumed only at the end,
// because the input views point into the rings until then.
std::span<const float> CoreMLStreamingPipeline::runBatch() {
  const std::size_t R = specRealRing_.count();
  const auto n = static_cast<std::size_t>(N_);
  const auto look = static_cast<std::size_t>(convLookahead_);
  const bool profiling = enableProfiling;

  for (std::size_t i = 0; i < n; ++i) {
    batchSpecReal_[i] = i < R ? specRealRing_.frame(i) : std::span<const float>(zeroSpec_);
    batchSpecImag_[i] = i < R ? specImagRing_.frame(i) : std::span<const float>(zeroSpec_);
    // Features run ahead of the spectrum by the convolution lookahead. With N = 4 and a lookahead
    // of 2, the spectra are frames 0 to 3 and the features frames 2 to 5, so 6 queued frames fill
    // the batch without zeros.
    const std::size_t f = i + look;
    if (f < R) {
      batchERB_[i] = featERBRing_.frame(f);
      batchFeatReal_[i] = featSpecRealRing_.frame(f);
      batchFeatImag_[i] = featSpecImagRing_.frame(f);
    } else {
      batchERB_[i] = zeroERB_;
      batchFeatReal_[i] = zeroSpecF_;
      batchFeatImag_[i] = zeroSpecF_;
    }
  }

  // Counted before the outcome is known, so a batch whose prediction throws is in this total but
  // in neither the skipped nor the executed count.
  totalBatches_ += 1;
  const bool skipped = shouldSkipBatch(R);
  if (skipped) {
    skippedPredictBatchCount_ += 1;
  } else {
    const double ti = profiling ? nowSeconds() : 0.0;
    // prediction_ is reused from batch to batch to save allocations. After a skipped batch it
    // still holds older results, so the loop below must not read it then.
    predictor_->predictBatchInto(batchSpecReal_, batchSpecImag_, batchERB_, batchFeatReal_,
                                 batchFeatImag_, prediction_);
    if (profiling) inferenceTimeMs_ += (nowSeconds() - ti) * 1000.0;
    executedPredictBatchCount_ += 1;
    // A predictor that returns too little would make the filter read past its
    // data; refuse it instead.
    bool complete = prediction_.masks.size() >= n && prediction_.coefs.size() >= n;
    for (std::size_t i = 0; complete && i < n; ++i) {
      complete = prediction_.masks[i].size() >= kERB && prediction_.coefs[i].size() >= kCoefs;
    }
    if (!complete) {
      throw SonarelError::predictionFailed(
          "Predictor returned " + std::to_string(prediction_.masks.size()) + " masks and " +
          std::to_string(prediction_.coefs.size()) + " coefficient sets for a batch of " +
          std::to_string(n) + " frames");
    }
  }

  const double t2 = profiling ? nowSeconds() : 0.0;
  for (std::size_t p = 0; p < n; ++p) {
    // Hands the filter unmodified spectra up to dfLookahead_ frames past p, each one once. With N
    // = 4, both lookaheads 2 and 6 frames queued, p = 0 pushes frames 0 to 2 and each later p
    // pushes one more. When the ring runs out, the filter gets fewer future frames.
    while (dfOpPushedCount_ <= p + static_cast<std::size_t>(dfLookahead_) && dfOpPushedCount_ < R) {
      dfOp_.pushFrame(specRealRing_.frame(dfOpPushedCount_), specImagRing_.frame(dfOpPushedCount_));
      dfOpPushedCount_ += 1;
    }
    // Identity is decided per frame, so one batch can mix both modes. An identity frame in a batch
    // that ran was still seen by the model; only its mask and coefficients are replaced, and it
    // takes the same path through filter and synthesis.
    const bool identity =
        skipped || p >= frameModeRing_.size() || frameModeRing_[p] == PipelineFrameMode::identity;
    const std::span<const float> mask = identity ? std::span<const float>(unityMask_)
                                                 : std::span<const float>(prediction_.masks[p]);
    const std::span<const float> coefs = identity ? std::span<const float>(identityDFCoefs_)
                                                  : std::span<const float>(prediction_.coefs[p]);

    const std::span<const float> srcReal =
        p < R ? specRealRing_.frame(p) : std::span<const float>(zeroSpec_);
    const std::span<const float> srcImag =
        p < R ? specImagRing_.frame(p) : std::span<const float>(zeroSpec_);
    std::copy(srcReal.begin(), srcReal.end(), workReal_.begin());
    std::copy(srcImag.begin(), srcImag.end(), workImag_.begin());
    dfOp_.applyERBGains(mask, workReal_, workImag_);
    dfOp_.applyDeepFilter(coefs, workReal_, workImag_);

    const double ts = profiling ? nowSeconds() : 0.0;
    const std::span<const float> frame = stft_.synthesize(workReal_, workImag_);
    // Frames must be synthesised in order, since each overlap-add builds on the tail left by the
    // frame before, including the last frame of the previous batch.
    stft_.overlapAdd(frame, std::span<float>(batchOutput_).subspan(p * kHop, kHop));
    if (profiling) synthesisTimeMs_ += (nowSeconds() - ts) * 1000.0;
  }
  // This span covers the whole loop, so it includes the synthesis time that is also counted
  // separately. Do not add the two.
  if (profiling) postProcessTimeMs_ += (nowSeconds() - t2) * 1000.0;

  // The hop count at the first completed batch, counting from 1; it keeps that value until
  // reset().
  if (!firstOutputHopIndex_) firstOutputHopIndex_ = totalHops_;

  if (n < R) {
    consumeFrames(n);
    // Ring indices shift down by n, and the pushed count with them. If 6 frames were pushed and 4
    // are consumed, the 2 that remain are already in the filter's history and must not be pushed
    // again.
    dfOpPushedCount_ = dfOpPushedCount_ > n ? dfOpPushedCount_ - n : 0;
  } else {
    consumeFrames(R);
    dfOpPushedCount_ = 0;
  }
  scheduler_.newFramesSinceLastBatch = 0;
  scheduler_.isFirstBatch = false;
  return batchOutput_;
}

void CoreMLStreamingPipeline::consumeFrames(std::size_t count) {
  specRealRing_.removeFirst(count);
  specImagRing_.removeFirst(count);
  featERBRing_.removeFirst(count);
  featSpecRealRing_.removeFirst(count);
  featSpecImagRing_.removeFirst(count);
  frameModeRing_.erase(
      frameModeRing_.begin(),
      frameModeRing_.begin() + static_cast<std::ptrdiff_t>(std::min(count, frameModeRing_.size())));
}

// Drains the queue and returns one hop of audio per queued frame, or nothing if the queue is
// empty. Overlap, normalisation, filter history and the predictor's state carry on afterwards, so
// call reset() before an unrelated stream.
std::vector<float> CoreMLStreamingPipeline::flush() {
  std::vector<float> result;
  if (specRealRing_.count() == 0) return result;
  const auto n = static_cast<std::size_t>(N_);
  while (specRealRing_.count() > 0) {
    const std::size_t real = std::min(n, specRealRing_.count());
    // Pads a short last batch to N frames. With N = 4 and 6 frames queued, the first round takes 4
    // and the second pads the other 2 with 2 zero frames. Marking the padding as identity keeps it
    // from preventing a skip.
    for (std::size_t i = real; i < n; ++i) {
      appendFrame(zeroSpec_, zeroSpec_, zeroERB_, zeroSpecF_, zeroSpecF_,
                  PipelineFrameMode::identity);
    }
    scheduler_.newFramesSinceLastBatch =
        std::max(scheduler_.newFramesSinceLastBatch, scheduler_.dueThreshold());
    std::span<const float> output;
    try {
      output = runBatch();
    } catch (...) {
      // Empties the queue before rethrowing, so later hops do not start behind frames left over
      // from the failed flush.
      consumeFrames(specRealRing_.count());
      dfOpPushedCount_ = 0;
      throw;
    }
    if (!allFinite(output)) failClearingStreamState("the batch output is not finite");
    // Keeps only the hops of real frames and drops those made from padding: 2 of the 4 in the
    // example above.
    const std::size_t keep = std::min(output.size(), real * kHop);
    result.insert(result.end(), output.begin(), output.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  return result;
}

// Never returns normally. Clearing the input window matters because half of it would be analysed
// again with the next hop, and the overlap and histories could carry bad values further. Hop and
// batch counters and timings are kept, unlike in reset().
void CoreMLStreamingPipeline::failClearingStreamState(const char* what) {
  std::fill(slidingInputBuffer_.begin(), slidingInputBuffer_.end(), 0.0f);
  consumeFrames(specRealRing_.count());
  dfOpPushedCount_ = 0;
  scheduler_.newFramesSinceLastBatch = 0;
  scheduler_.isFirstBatch = true;
  stft_.resetOverlap();
  features_.resetNormalization();
  dfOp_.resetHistory();
  stateResetCount_ += 1;
  // Done last, so that if it throws, the pipeline's own state is already cleared.
  predictor_->resetState();  // its own failure is the one reported
  throw SonarelError::predictionFailed(std::string("DeepFilterNet: ") + what +
                                       "; the stream state was reset");
}

// Prepares for a new stream and also clears the counters, timings and first-output mark.
// stateResetCount_ is left alone, so it keeps counting failures across streams.
void CoreMLStreamingPipeline::reset() {
  std::fill(slidingInputBuffer_.begin(), slidingInputBuffer_.end(), 0.0f);
  consumeFrames(specRealRing_.count());
  dfOpPushedCount_ = 0;
  scheduler_.newFramesSinceLastBatch = 0;
  scheduler_.isFirstBatch = true;
  stft_.resetOverlap();
  features_.resetNormalization();
  predictor_->resetState();
  dfOp_.resetHistory();
  totalHops_ = 0;
  totalBatches_ = 0;
  executedPredictBatchCount_ = 0;
  skippedPredictBatchCount_ = 0;
  hopTimingsMs_.clear();
  analysisTimeMs_ = featureTimeMs_ = inferenceTimeMs_ = postProcessTimeMs_ = synthesisTimeMs_ = 0.0;
  firstOutputHopIndex_.reset();
}

}  // namespace sonarel::dfn
