// Keeps a leg's output ring at the backlog its devices need.
#include "VeyraAudioPipeline/OutputBacklog.h"

#include <algorithm>
#include <limits>

namespace veyra::pipeline {

OutputBacklogKeeper::OutputBacklogKeeper(Config config) noexcept : config_(config) {
  config_.beatHops = std::max<std::int64_t>(config_.beatHops, 1);
  config_.relaxHops = std::max<std::int64_t>(config_.relaxHops, 1);
  config_.maxExcessFrames = std::max<std::int64_t>(config_.maxExcessFrames, 0);
  restartBeat();
}

void OutputBacklogKeeper::restartBeat() noexcept {
  beatMin_ = std::numeric_limits<std::int64_t>::max();
  beatHops_ = 0;
}

void OutputBacklogKeeper::setBeat(std::int64_t beatHops, std::int64_t swingFrames,
                                  std::int64_t marginFrames, std::int64_t earlyHops) noexcept {
  config_.beatHops = std::max<std::int64_t>(beatHops, 1);
  config_.swingFrames = std::max<std::int64_t>(swingFrames, 0);
  config_.marginFrames = std::max<std::int64_t>(marginFrames, 0);
  config_.earlyHops = std::max<std::int64_t>(earlyHops, 1);
}

void OutputBacklogKeeper::inputLost(std::int64_t frames) noexcept {
  if (pending_ > 0)
    pending_ = std::max<std::int64_t>(pending_ - std::max<std::int64_t>(frames, 0), 0);
}

OutputBacklogKeeper::HopSound OutputBacklogKeeper::HopSound::of(const float* samples,
                                                                std::int64_t count) noexcept {
  if (count <= 0) return {true, true};
  // In squares: a window's mean square below the quiet level's square.
  const double quietSquare = static_cast<double>(quietRms) * quietRms;
  double total = 0;
  bool throughout = true;
  for (std::int64_t at = 0; at < count; at += millisecondFrames) {
    const auto n = std::min(millisecondFrames, count - at);
    double window = 0;
    for (std::int64_t k = at; k < at + n; ++k)
      window += static_cast<double>(samples[k]) * samples[k];
    total += window;
    // A non-finite sample makes its window's sum non-finite, and the comparison false.
    if (!(window < quietSquare * static_cast<double>(n))) throughout = false;
  }
  const bool quiet = total < quietSquare * static_cast<double>(count);
  return {quiet, quiet && throughout};
}

OutputBacklogKeeper::Cut OutputBacklogKeeper::beforeWrite(std::int64_t fill, DryCycles dry,
                                                          HopSound sound,
                                                          bool catchingUp) noexcept {
  quietRun_ = sound.quiet ? quietRun_ + 1 : 0;
  if (dry.late != dry_.late || dry.lost != dry_.lost) {
    // The output ran dry: the ring held nothing at its tightest moment, and
    // the silence the output played took the place of what it lacked. What
    // was pending is forgotten and the next beat measures afresh.
    const bool late = dry.late > dry_.late;
    dry_ = dry;
    settled_ = false;
    restartBeat();
    pending_ = 0;
    lastDeficit_ = 0;
    if (!late) return {};
    // A worker that had the hop's input and still came too late found the
    // ring tighter than any beat showed: the margin widens by a step, once
    // for a dry stretch however many of the output's cycles it spans. A
    // worker working off a backlog of input (it stalled, or the machine did)
    // needs no wider margin.
    if (catchingUp) return {};
    hopsSinceLate_ = 0;
    const bool step = hopsSinceDry_ > config_.beatHops;
    hopsSinceDry_ = 0;
    if (!step || excess_ >= config_.maxExcessFrames) return {};
    excess_ = std::min(excess_ + config_.marginStepFrames, config_.maxExcessFrames);
    return {0, 0, true};
  }
  if (hopsSinceDry_ < std::numeric_limits<std::int64_t>::max()) ++hopsSinceDry_;
  // A long stretch without running dry: half the excess is given back.
  bool givenBack = false;
  if (++hopsSinceLate_ >= config_.relaxHops) {
    hopsSinceLate_ = 0;
    givenBack = excess_ > 0;
    excess_ /= 2;
  }
  auto cut = keep(fill, sound, catchingUp);
  cut.marginGivenBack = givenBack;
  return cut;
}

OutputBacklogKeeper::Cut OutputBacklogKeeper::keep(std::int64_t fill, HopSound sound,
                                                   bool catchingUp) noexcept {
  if (pending_ > 0) {
    const auto most = sound.quiet ? config_.quietCutFrames : config_.speechCutFrames;
    const auto cut = std::min(pending_, most);
    pending_ -= cut;
    trimmed_ += cut;
    return {cut, 0};
  }
  if (pending_ < 0) {
    // Silence goes into pauses only: a hop quiet in every millisecond, with
    // two quiet hops before it; speech and the edges of words wait.
    if (!sound.quietThroughout || quietRun_ < pauseHops) return {};
    const auto pad = std::min(-pending_, config_.quietCutFrames);
    pending_ += pad;
    padded_ += pad;
    return {0, pad};
  }
  if (catchingUp) {
    restartBeat();
    return {};
  }
  beatMin_ = std::min(beatMin_, fill);
  ++beatHops_;
  const auto margin = marginFrames();
  if (beatHops_ < config_.beatHops) {
    // Far above the margin already: no later moment of the beat can be
    // tighter than the swing below what has been seen.
    if (config_.swingFrames <= 0 || beatHops_ < config_.earlyHops) return {};
    const auto surplus = beatMin_ - config_.swingFrames - margin;
    if (surplus < config_.minSurplusFrames) return {};
    pending_ = surplus;
    settled_ = false;
    restartBeat();
    return {};
  }
  // A whole beat seen: what the ring held at its tightest beyond the margin
  // can go; what it lacked two beats running (not a late moment of one) is
  // made up.
  const auto surplus = beatMin_ - margin;
  restartBeat();
  const auto deficit = std::max<std::int64_t>(-surplus, 0);
  settled_ = surplus < config_.minSurplusFrames && deficit < config_.minSurplusFrames;
  if (surplus >= config_.minSurplusFrames) pending_ = surplus;
  if (deficit >= config_.minSurplusFrames && lastDeficit_ >= config_.minSurplusFrames)
    pending_ = -std::min(deficit, lastDeficit_);
  lastDeficit_ = deficit;
  return {};
}

std::int64_t stretchQuietHop(const float* samples, std::int64_t count, std::int64_t pad,
                             float* destination, std::int64_t overlap) noexcept {
  pad = std::max<std::int64_t>(pad, 0);
  if (count <= 0) {
    std::fill(destination, destination + pad, 0.0f);
    return pad;
  }
  const auto half = count / 2;
  std::copy(samples, samples + half, destination);
  // The stretch plays on from the middle, turning back at either end of the
  // hop (the end sample played twice), so the waveform never jumps.
  float* stretch = destination + half;
  std::int64_t k = half;
  std::int64_t step = 1;
  for (std::int64_t j = 0; j < pad; ++j) {
    stretch[j] = samples[k];
    auto next = k + step;
    if (next < 0 || next >= count) {
      step = -step;
      next = k;
    }
    k = next;
  }
  std::copy(samples + half, samples + count, destination + half + pad);
  // Its last samples fade into the ones that lead up to the second half.
  overlap = std::clamp<std::int64_t>(overlap, 0, std::min(pad, half));
  for (std::int64_t j = 0; j < overlap; ++j) {
    const float w = (static_cast<float>(j) + 0.5f) / static_cast<float>(overlap);
    float& y = stretch[pad - overlap + j];
    y = y * (1.0f - w) + samples[half - overlap + j] * w;
  }
  return count + pad;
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
