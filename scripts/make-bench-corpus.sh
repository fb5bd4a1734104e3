#!/usr/bin/env bash
# Makes a small benchmark corpus for `veyra bench`: one 48 kHz mono clip per
# preset, laid out as the presets name them, from espeak-ng speech and sox
# noise (repeatable: the same files on every run).
#
#   scripts/make-bench-corpus.sh <folder>
#
#   <folder>/test_samples/voicebank_noisy/p232_001.wav      speech: continuous speech, light noise
#   <folder>/test_samples/chewing_lip_smack_speech_demo.wav alternating: phrases, pauses, mouth clicks
#   <folder>/test_samples/cough_noisy/snr0_000.wav          noise: bursts over steady noise, no speech
#   <folder>/test_samples/silence.wav                       silence: near-silence
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <folder>" >&2
  exit 2
fi
for tool in espeak-ng sox; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$0: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

out="$1/test_samples"
mkdir -p "$out/voicebank_noisy" "$out/cough_noisy"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 48 kHz mono 32-bit float; -R makes sox's noise repeatable.
fmt=(-r 48000 -c 1 -b 32 -e floating-point)
sox_=(sox -R -q)

speak() {  # speak <file> <words>
  espeak-ng -v en-us -s 150 -w "$work/raw.wav" "$2"
  "${sox_[@]}" "$work/raw.wav" "${fmt[@]}" "$1" gain -n -6
}
noise() {  # noise <file> <seconds> <kind> <volume>
  "${sox_[@]}" -n "${fmt[@]}" "$1" synth "$2" "$3" vol "$4"
}
silence() {  # silence <file> <seconds>
  "${sox_[@]}" -n "${fmt[@]}" "$1" trim 0 "$2"
}
under() {  # under <speech> <noise kind> <volume> <out>: speech with noise of the same length below it
  local seconds
  seconds=$(soxi -D "$1")
  noise "$work/bed.wav" "$seconds" "$2" "$3"
  "${sox_[@]}" -m -v 1 "$1" -v 1 "$work/bed.wav" "${fmt[@]}" "$4"
}

# speech: a few sentences without pauses, pink noise 30 dB or so below.
speak "$work/s1.wav" "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. \
It is easy to tell the depth of a well. These days a chicken leg is a rare dish."
under "$work/s1.wav" pinknoise 0.01 "$out/voicebank_noisy/p232_001.wav"

# alternating: two phrases with a pause between them that holds short clicks.
speak "$work/a1.wav" "Rice is often served in round bowls."
speak "$work/a2.wav" "The juice of lemons makes fine punch."
silence "$work/gap.wav" 0.6
noise "$work/click.wav" 0.015 whitenoise 0.3
"${sox_[@]}" "$work/gap.wav" "$work/click.wav" "$work/gap.wav" "$work/click.wav" "$work/gap.wav" "$work/pause.wav"
"${sox_[@]}" "$work/a1.wav" "$work/pause.wav" "$work/a2.wav" "$work/pause.wav" "$work/alt.wav"
under "$work/alt.wav" whitenoise 0.002 "$out/chewing_lip_smack_speech_demo.wav"

# noise: brown-noise bursts (about a third of a second each) over steady pink noise.
noise "$work/burst.wav" 0.3 brownnoise 0.5
"${sox_[@]}" "$work/burst.wav" "$work/burst_faded.wav" fade t 0.02 0.3 0.15
silence "$work/rest.wav" 0.7
"${sox_[@]}" "$work/burst_faded.wav" "$work/rest.wav" "$work/burst_faded.wav" "$work/rest.wav" \
  "$work/burst_faded.wav" "$work/rest.wav" "$work/burst_faded.wav" "$work/rest.wav" "$work/bursts.wav"
under "$work/bursts.wav" pinknoise 0.1 "$out/cough_noisy/snr0_000.wav"

# silence: three seconds of noise about 90 dB below full scale.
noise "$out/silence.wav" 3 whitenoise 0.00003

echo "corpus in $1: $(find "$out" -name '*.wav' | wc -l) clips"
