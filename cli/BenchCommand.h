// veyra bench: offline measures of the engines on WAV files.
#pragma once

#include <cstdio>

namespace veyra::cli {

/// `veyra bench gated|vad|rnnoise [options] <input.wav | corpus folder>...`:
/// measures the engines offline on 48 kHz WAV files and prints plain text or,
/// with --json, one JSON document. Answers the process's exit status.
int bench(int argc, char** argv);

/// The usage lines of the bench family.
void printBenchUsage(std::FILE* to);

}  // namespace veyra::cli
