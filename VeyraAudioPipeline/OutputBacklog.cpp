// Keeps a leg's output ring at the backlog its devices need.
#include "VeyraAudioPipeline/OutputBacklog.h"

#include <algorithm>
#include <limits>

namespace veyra::pipeline {

OutputBacklogKeeper::OutputBacklogKeeper(Config config) noexcept
    : config_(config), margin_(config.marginFrames) {
  config_.beatHops = std::max<std::int64_t>(config_.beatHops, 1);
  restartBeat();
}

void OutputBacklogKeeper::restartBeat() noexcept {
  beatMin_ = std::numeric_limits<std::int64_t>::max();
  beatHops_ = 0;
}

OutputBacklogKeeper::Cut OutputBacklogKeeper::beforeWrite(std::int64_t fill,
                                                          std::uint64_t underruns,
                                                          bool quietHop) noexcept {
  if (underruns != underruns_) {
    // The output ran dry: the worker came later than any beat showed. The
    // silence it played is latency now, which the next beat finds as surplus
    // against the wider margin.
    if (underruns > underruns_)
      margin_ = std::min(margin_ + config_.marginStepFrames,
                         std::max(config_.maxMarginFrames, config_.marginFrames));
    underruns_ = underruns;
    pending_ = 0;
    restartBeat();
    return {};
  }
  if (pending_ > 0) {
    const auto most = quietHop ? config_.quietCutFrames : config_.speechCutFrames;
    const auto cut = std::min(pending_, most);
    pending_ -= cut;
    trimmed_ += cut;
    return {cut};
  }
  beatMin_ = std::min(beatMin_, fill);
  if (++beatHops_ < config_.beatHops) return {};
  // A whole beat seen: what the ring held at its tightest beyond the margin
  // can go.
  const auto surplus = beatMin_ - margin_;
  restartBeat();
  if (surplus >= config_.minSurplusFrames) pending_ = surplus;
  return {};
}

std::int64_t cutWithCrossfade(float* samples, std::int64_t count, std::int64_t cut,
                              std::int64_t overlap) noexcept {
  overlap = std::max<std::int64_t>(overlap, 1);
  cut = std::clamp<std::int64_t>(cut, 0, std::max<std::int64_t>(count - 2 * overlap, 0));
  if (cut == 0) return count;
  // The seam sits in the middle: samples [seam, seam + overlap) fade out as
  // [seam + cut, seam + cut + overlap) fade in, and everything after moves up
  // by `cut`. Written front to back, no sample is read after it was written.
  const auto seam = (count - cut - overlap) / 2;
  for (std::int64_t j = 0; j < overlap; ++j) {
    const float w = (static_cast<float>(j) + 0.5f) / static_cast<float>(overlap);
    samples[seam + j] = samples[seam + j] * (1.0f - w) + samples[seam + cut + j] * w;
  }
  std::copy(samples + seam + cut + overlap, samples + count, samples + seam + overlap);
  return count - cut;
}

}  // namespace veyra::pipeline
