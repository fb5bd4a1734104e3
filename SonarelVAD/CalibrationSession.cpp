// Read-aloud calibration of the gate for one microphone: texts, scoring and the session.
#include "SonarelVAD/CalibrationSession.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "SonarelCore/SonarelError.h"

namespace sonarel::vad {

// ---- Session

CalibrationSession::CalibrationSession(std::unique_ptr<StreamingVADGate> gate)
    : vadGate_(std::move(gate)) {}

// Feeds one hop to the gate and logs it for scoring. probabilities_ and probabilityHopIndices_
// grow together, so entry i of one always belongs to entry i of the other.
VADGateDecision CalibrationSession::process(std::span<const float> hop) {
  if (static_cast<int64_t>(hop.size()) != hopSize_) {
    // The gate refuses the hop with its own error and changes nothing.
    return vadGate_->processReportingUpdate(hop).first;
  }
  // Audio and hop number are recorded before the gate runs, so a hop on which the gate throws
  // still takes its place in the recording and later hop numbers stay in step with the audio.
  audioBuffer_.insert(audioBuffer_.end(), hop.begin(), hop.end());
  const int64_t hopIndex = hopCount_++;
  std::pair<VADGateDecision, bool> result;
  try {
    result = vadGate_->processReportingUpdate(hop);
  } catch (...) {
    // The engine lost the chunk it was given: keep one entry for it.
    probabilities_.push_back(0.0f);
    probabilityHopIndices_.push_back(hopIndex);
    throw;
  }
  // A hop can pass without a new probability. Storing the hop number with each one lets score()
  // place it in time without assuming one probability per hop.
  if (result.second) {
    probabilities_.push_back(result.first.probability);
    probabilityHopIndices_.push_back(hopIndex);
  }
  return result.first;
}

// The duration assumes 48 kHz audio, so 96000 buffered samples give 2.0 seconds.
CalibrationSnapshot CalibrationSession::snapshot() const {
  return {probabilities_, audioBuffer_, static_cast<double>(audioBuffer_.size()) / 48000.0,
          probabilityHopIndices_};
}

void CalibrationSession::reset() {
  probabilities_.clear();
  probabilityHopIndices_.clear();
  audioBuffer_.clear();
  hopCount_ = 0;
  vadGate_->reset();
}

// ---- Texts

namespace {

// Built once, on first use. Each word list is the sentence in spoken order, already in the form
// normalizeWord() yields: lower case, outer punctuation gone, inner apostrophes kept as in "it's".
// The "en" entry must stay, because text() falls back to it without a check.
const std::vector<CalibrationText>& textTable() {
  static const std::vector<CalibrationText> table = {
      {"de",
       "Victor jagt zwölf Boxkämpfer quer über den großen Sylter Deich. Fischers Fritz fischt "
       "frische Fische, frische Fische fischt Fischers Fritz.",
       {"victor", "jagt",    "zwölf",  "boxkämpfer", "quer",     "über",   "den",
        "großen", "sylter",  "deich",  "fischers",   "fritz",    "fischt", "frische",
        "fische", "frische", "fische", "fischt",     "fischers", "fritz"}},
      {"en",
       "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background. "
       "It's easy to tell the depth of a well.",
       {"the", "birch", "canoe", "slid",  "on",   "the",  "smooth",     "planks", "glue",
        "the", "sheet", "to",    "the",   "dark", "blue", "background", "it's",   "easy",
        "to",  "tell",  "the",   "depth", "of",   "a",    "well"}},
      {"es",
       "El veloz murciélago hindú comía feliz cardillo y kiwi. La cigüeña tocaba el saxofón detrás "
       "del palenque de paja.",
       {"el", "veloz", "murciélago", "hindú", "comía", "feliz", "cardillo", "y", "kiwi", "la",
        "cigüeña", "tocaba", "el", "saxofón", "detrás", "del", "palenque", "de", "paja"}},
      {"fr",
       "Portez ce vieux whisky au juge blond qui fume. Le chat gris mange sa pâtée près de "
       "l'aquarium. Jacques rêve d'un peu de chocolat.",
       {"portez", "ce",         "vieux",   "whisky", "au",    "juge", "blond", "qui",
        "fume",   "le",         "chat",    "gris",   "mange", "sa",   "pâtée", "près",
        "de",     "l'aquarium", "jacques", "rêve",   "d'un",  "peu",  "de",    "chocolat"}},
      {"it",
       "Quel fez sgargiante copre davanti allo specchio un bimbo. La volpe grigia saltò "
       "rapidamente sul cane pigro vicino al muro.",
       {"quel", "fez",   "sgargiante", "copre",  "davanti", "allo",  "specchio",
        "un",   "bimbo", "la",         "volpe",  "grigia",  "saltò", "rapidamente",
        "sul",  "cane",  "pigro",      "vicino", "al",      "muro"}},
      {"pt",
       "À noite, vovô Kowalsky vê o ímã cair no pé do pinguim queixoso. A brisa fresca soprava na "
       "janela aberta do café.",
       {"à",       "noite", "vovô",   "kowalsky", "vê",       "o",   "ímã",   "cair",
        "no",      "pé",    "do",     "pinguim",  "queixoso", "a",   "brisa", "fresca",
        "soprava", "na",    "janela", "aberta",   "do",       "café"}},
      {"ru",
       "Съешь ещё этих мягких французских булок, да выпей же чаю. Широкая электрификация южных "
       "губерний даст мощный толчок подъёму сельского хозяйства.",
       {"съешь", "ещё",    "этих",   "мягких",  "французских",    "булок",    "да",
        "выпей", "же",     "чаю",    "широкая", "электрификация", "южных",    "губерний",
        "даст",  "мощный", "толчок", "подъёму", "сельского",      "хозяйства"}},
  };
  return table;
}

}  // namespace

std::vector<std::string> CalibrationTextProvider::availableLanguages() {
  std::vector<std::string> out;
  for (const auto& t : textTable()) out.push_back(t.language);
  std::sort(out.begin(), out.end());
  return out;
}

// Only the first two bytes count, lowered as ASCII: "PT-br" becomes "pt". An empty or unlisted
// language gets the English text.
CalibrationText CalibrationTextProvider::text(std::string_view languageIdentifier) {
  std::string code;
  for (char c : languageIdentifier.substr(0, 2)) {
    code.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  const CalibrationText* english = nullptr;
  for (const auto& t : textTable()) {
    if (t.language == code) return t;
    if (t.language == "en") english = &t;
  }
  return *english;
}

// ---- Unicode helpers (UTF-8 in and out; the scripts of the calibration texts)

namespace {

// Turns UTF-8 into code points without ever failing: malformed bytes become U+FFFD. For é (C3 A9)
// the lead byte gives 3, and (3 << 6) | 0x29 is 0xE9.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c >> 5) == 0x6) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c >> 4) == 0xE) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c >> 3) == 0x1E) {
      cp = c & 0x07;
      len = 4;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end cannot read
    // past the string.
    if (i + len > s.size()) {
      out.push_back(0xFFFD);
      break;
    }
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Skips just the lead byte, so decoding picks up again at the very next byte, which may start
    // a valid character.
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The inverse of decode(), with the length chosen by the size of the code point. A U+FFFD put in
// by decode() comes out as EF BF BD, so malformed input ends up as valid UTF-8.
std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Maps one code point to one code point, which lets normalizeWord() lower a word in place. Covers
// Latin, Greek and Cyrillic letters; anything else is returned unchanged.
char32_t toLower(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    // These two capitals have their lower case outside the block's pairing; the parity rule below
    // would turn them into unrelated letters.
    if (c == 0x130) return U'i';
    if (c == 0x178) return 0xFF;
    // Most of this block pairs an even capital with the odd small letter after it (0x100 to
    // 0x101). In these two stretches the capital is odd instead (0x139 to 0x13A).
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddUpper) return (c % 2 == 1) ? c + 1 : c;
    // Small letters without a capital in this block. 0x138 is even, so the parity rule would
    // otherwise turn it into 0x139.
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // This row of Cyrillic capitals lies 80 below its small letters, not 32: Ё 0x401 becomes ё
  // 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

bool isCombiningMark(char32_t c) { return c >= 0x300 && c <= 0x36F; }

bool isWhiteSpace(char32_t c) {
  return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// ASCII symbols such as $, + and = are not listed, so trimming leaves them on a word. The ranges
// beyond ASCII take in typographic quotes, dashes and the ellipsis.
bool isPunctuation(char32_t c) {
  if (c < 0x80) {
    return c == U'!' || c == U'"' || c == U'#' || c == U'%' || c == U'&' || c == U'\'' ||
           c == U'(' || c == U')' || c == U'*' || c == U',' || c == U'-' || c == U'.' ||
           c == U'/' || c == U':' || c == U';' || c == U'?' || c == U'@' || c == U'[' ||
           c == U'\\' || c == U']' || c == U'_' || c == U'{' || c == U'}';
  }
  return c == 0xA1 || c == 0xA7 || c == 0xAB || c == 0xB6 || c == 0xB7 || c == 0xBB || c == 0xBF ||
         (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205E) ||
         (c >= 0x3001 && c <= 0x3003);
}

// Base letters of the Latin-1 letters 0xC0 ... 0xFF and Latin Extended-A 0x100 ... 0x17F
// that decompose canonically; '.' keeps the letter.
constexpr std::string_view kLatin1Base =
    "AAAAAA.CEEEEIIII.NOOOOO..UUUUY..aaaaaa.ceeeeiiii.nooooo..uuuuy.y";
// Indexed by code point minus 0x100, so it must hold exactly 128 characters; adding or dropping
// one shifts every letter after it.
constexpr std::string_view kLatinABase =
    "AaAaAaCcCcCcCcDd..EeEeEeEeEeGgGgGgGgHh..IiIiIiIiI...JjKk.LlLlLl....NnNnNn...OoOoOo.."
    "RrRrRrSsSsSsSsTtTt..UuUuUuUuUuUuWwYyYZzZzZz.";

// Strips the accent from a precomposed letter and keeps its case. é is 0xE9, index 41 in the
// Latin-1 table, which holds 'e'. Letters marked '.' there, such as ø and ß, stay themselves.
char32_t foldChar(char32_t c) {
  if (c >= 0xC0 && c <= 0xFF) {
    const char b = kLatin1Base[c - 0xC0];
    return b == '.' ? c : static_cast<char32_t>(b);
  }
  if (c >= 0x100 && c <= 0x17F) {
    const char b = kLatinABase[c - 0x100];
    return b == '.' ? c : static_cast<char32_t>(b);
  }
  switch (c) {
    case 0x419: return 0x418;  // Й
    case 0x439: return 0x438;  // й
    case 0x401: return 0x415;  // Ё
    case 0x451: return 0x435;  // ё
    case 0x407: return 0x406;  // Ї
    case 0x457: return 0x456;  // ї
    case 0x40E: return 0x423;  // Ў
    case 0x45E: return 0x443;  // ў
    default: return c;
  }
}

// User-perceived characters: a base character with the combining marks after it.
std::vector<std::u32string> characters(std::string_view s) {
  std::vector<std::u32string> out;
  for (char32_t c : decode(s)) {
    if (isCombiningMark(c) && !out.empty())
      out.back().push_back(c);
    else
      out.emplace_back(1, c);
  }
  return out;
}

// Decides whether a recognized word counts as the expected one: equal, equal without accents, or
// at least 60% similar. "canoe" and "canal" differ by 2 edits in 5 characters, which gives 0.6 and
// still matches; 2 edits in 4 give 0.5 and do not.
bool wordsMatch(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::string fa = CalibrationScorer::foldDiacritics(a);
  const std::string fb = CalibrationScorer::foldDiacritics(b);
  if (fa == fb) return true;
  const auto longer = static_cast<double>(std::max(characters(fa).size(), characters(fb).size()));
  if (longer < 1) return true;
  const double similarity =
      1.0 - static_cast<double>(CalibrationScorer::levenshteinDistance(fa, fb)) / longer;
  return similarity >= 0.6;
}

}  // namespace

// ---- Scorer

std::string CalibrationScorer::normalizeWord(std::string_view word) {
  // Expected and recognized words both go through here before they are compared. "Planks." becomes
  // "planks", while the apostrophe in "It's" stays because trimming works only from the ends.
  std::u32string s = decode(word);
  for (auto& c : s) c = toLower(c);
  // Both scans stop where they meet, so a word made up only of trimmed characters becomes empty.
  auto trim = [&s](auto pred) {
    std::size_t b = 0, e = s.size();
    while (b < e && pred(s[b])) ++b;
    while (e > b && pred(s[e - 1])) --e;
    s = s.substr(b, e - b);
  };
  trim(isPunctuation);
  trim(isWhiteSpace);
  return encode(s);
}

// Dropping combining marks and folding precomposed letters brings both spellings of é, the single
// code point and e followed by U+0301, to a plain "e".
std::string CalibrationScorer::foldDiacritics(std::string_view word) {
  std::u32string out;
  for (char32_t c : decode(word)) {
    if (isCombiningMark(c)) continue;
    out.push_back(foldChar(c));
  }
  return encode(out);
}

// Counts edits in user-perceived characters, not bytes, so replacing "ö" with "o" costs 1 although
// the byte lengths differ. Only two rows of the table are kept.
int64_t CalibrationScorer::levenshteinDistance(std::string_view a, std::string_view b) {
  const auto ca = characters(a);
  const auto cb = characters(b);
  if (ca.empty()) return static_cast<int64_t>(cb.size());
  if (cb.empty()) return static_cast<int64_t>(ca.size());
  std::vector<int64_t> prev(cb.size() + 1), cur(cb.size() + 1);
  // Row zero is the cost of building the first j characters of b from nothing.
  for (std::size_t j = 0; j <= cb.size(); ++j) prev[j] = static_cast<int64_t>(j);
  for (std::size_t i = 1; i <= ca.size(); ++i) {
    cur[0] = static_cast<int64_t>(i);
    for (std::size_t j = 1; j <= cb.size(); ++j) {
      const int64_t cost = ca[i - 1] == cb[j - 1] ? 0 : 1;
      // The cheapest of dropping a character of a, inserting one of b, or pairing the two, which
      // is free when they are equal.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // After the swap the finished row is in prev, which is why the result is read from there.
    std::swap(prev, cur);
  }
  return prev[cb.size()];
}

// Length of the longest common subsequence under wordsMatch(): words must match in order, and each
// is used at most once. {glue, the, sheet} against {the, sheet} gives 2, so one missed word does
// not spoil the words after it.
int64_t CalibrationScorer::alignWords(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return 0;
  std::vector<int64_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (const auto& wa : a) {
    cur[0] = 0;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // A match can always take the diagonal: one more word on each side raises the best count by
      // at most one, so skipping either word cannot do better.
      cur[j] = wordsMatch(wa, b[j - 1]) ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// The share of expected words found in order, from 0 to 1. Extra recognized words cost nothing,
// except that with nothing expected any recognized word gives 0.
double CalibrationScorer::wordAccuracy(const std::vector<std::string>& expected,
                                       const std::vector<std::string>& recognized) {
  std::vector<std::string> e, r;
  for (const auto& w : expected) e.push_back(normalizeWord(w));
  for (const auto& w : recognized) r.push_back(normalizeWord(w));
  if (e.empty()) return r.empty() ? 1.0 : 0.0;
  return static_cast<double>(alignWords(e, r)) / static_cast<double>(e.size());
}

// Builds the search grid: every opening threshold with the closing thresholds below it, each
// combined with the nine pairs of close count and hangover.
std::vector<VADThresholdProfile> CalibrationScorer::defaultCandidates() {
  static const std::pair<int64_t, int64_t> kCounts[] = {{2, 3}, {2, 4}, {2, 6}, {3, 3}, {3, 4},
                                                        {3, 6}, {4, 3}, {4, 4}, {4, 6}};
  std::vector<VADThresholdProfile> out;
  for (float open : singlePrecisionStride(0.50f, 0.85f, 0.05f)) {
    // Keeps the closing threshold at least one step under the opening one and never above 0.5:
    // opening at 0.50 allows up to 0.45, opening at 0.70 up to 0.50.
    const float limit = std::min(open + -0.05f, 0.5f);
    for (float close : singlePrecisionStride(0.15f, limit, 0.05f)) {
      for (const auto& [minClose, hangover] : kCounts) {
        // A combination that make() rejects is left out of the grid and the search goes on.
        try {
          out.push_back(VADThresholdProfile::make(open, close, 2, minClose, hangover));
        } catch (const VADThresholdProfileError&) {
        }
      }
    }
  }
  return out;
}

// Labels each probability as speech or not, lets the calibrator pick a profile from the grid
// against those labels, and judges the reading by its words. Labels come from word timings when
// there are some, otherwise from the probabilities themselves.
CalibrationResult CalibrationScorer::score(
    const CalibrationSnapshot& snapshot, const std::vector<std::string>& expectedWords,
    const std::vector<std::string>& recognizedWords,
    const std::optional<std::vector<WordTiming>>& wordTimings,
    const std::optional<std::vector<VADThresholdProfile>>& candidates) {
  const double accuracy = wordAccuracy(expectedWords, recognizedWords);
  const auto& probs = snapshot.probabilities;
  const std::size_t count = probs.size();
  std::optional<std::vector<bool>> mask;
  if (wordTimings && !wordTimings->empty()) {
    // Without a matching list of hop numbers, entry i is taken to belong to hop i.
    const bool hasHops = snapshot.probabilityHopIndices.size() == count;
    // Starts as all non-speech. If no timing covers a probability, this mask still stands and the
    // confidence-based labels below are not tried.
    mask.emplace(count, false);
    for (const auto& t : *wordTimings) {
      // Seconds become 10 ms hops, and both ends are included: a word from 0.237 to 0.512 s marks
      // hops 23 to 51. The values stay doubles, so a huge time never has to fit an integer.
      const double first = t.startTime / 0.01;
      const double last = t.endTime / 0.01;
      if (!std::isfinite(first) || !std::isfinite(last)) continue;  // marks nothing
      const double firstHop = std::max(0.0, std::trunc(first));
      const double lastHop = std::trunc(last);
      for (std::size_t i = 0; i < count; ++i) {
        const double hop = hasHops ? static_cast<double>(snapshot.probabilityHopIndices[i])
                                   : static_cast<double>(i);
        if (hop >= firstHop && hop <= lastHop) (*mask)[i] = true;
      }
    }
  } else if (count > 0) {
    // With no timings, the model's own output serves as labels, but only if more than half of it
    // is clear-cut: 3 of 4 is enough, 2 of 4 is not. Otherwise the trace goes to the calibrator
    // without a mask.
    std::size_t confident = 0;
    for (float p : probs) confident += (p > 0.85f || p < 0.15f) ? 1 : 0;
    if (static_cast<double>(confident) / static_cast<double>(count) > 0.5) {
      mask.emplace(count);
      // Values in the uncertain middle, from 0.15 to 0.85, are labelled non-speech along with the
      // low ones.
      for (std::size_t i = 0; i < count; ++i) (*mask)[i] = probs[i] > 0.85f;
    }
  }
  // A list given by the caller is used as it is, even when empty; the default grid stands in only
  // when none is given.
  const std::vector<VADThresholdProfile> grid = candidates ? *candidates : defaultCandidates();
  CalibrationResult result;
  result.report =
      VADThresholdCalibrator::calibrate({VADCalibrationTrace(probs, std::move(mask))}, grid);
  result.recommended = result.report.recommended;
  result.wordAccuracy = accuracy;
  // A poor reading still returns its recommendation, and the flag and warning leave the choice to
  // the caller. Of the 25 English words, 20 found gives exactly 0.8 and passes, while 19 gives
  // 0.76 and asks for a retry.
  result.needsRetry = accuracy < 0.8;
  result.warnings = result.report.warnings;
  if (result.needsRetry) {
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.0f%%", accuracy * 100.0);
    result.warnings.push_back(std::string("Word accuracy ") + pct + " is below " + "80" + "%. " +
                              "Try speaking closer to the microphone.");
  }
  return result;
}

}  // namespace sonarel::vad
