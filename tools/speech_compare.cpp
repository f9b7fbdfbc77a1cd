#include "tools/speech_compare.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace talvox::tools {
namespace {

constexpr size_t kRate = 48000;
constexpr size_t kBlock = 960;
constexpr size_t kDecimation = 6;  // 48 kHz -> 8 kHz
constexpr size_t kDecimatedRate = kRate / kDecimation;
constexpr size_t kPiece = kDecimatedRate / 2;   // the sent speech is matched in half seconds
constexpr size_t kSlack = kDecimatedRate / 4;   // how far a piece may move against the one before

std::vector<double> Decimate(std::span<const int16_t> x) {
  std::vector<double> out(x.size() / kDecimation);
  for (size_t i = 0; i < out.size(); ++i) {
    double sum = 0;
    for (size_t k = 0; k < kDecimation; ++k) sum += x[i * kDecimation + k];
    out[i] = sum / (kDecimation * 32768.0);
  }
  return out;
}

struct Match {
  double Correlation = 0;
  size_t Lag = 0;
  double Energy = 0;  // of the piece, to weigh its correlation by
};

// The best normalised cross-correlation of `piece` against `heard`, the piece
// starting anywhere in [from, to].
Match BestMatch(std::span<const double> piece, std::span<const double> heard, size_t from, size_t to) {
  Match m;
  m.Lag = from;
  for (double v : piece) m.Energy += v * v;
  if (m.Energy == 0 || from > to || to + piece.size() > heard.size()) return m;
  // Running energy of the heard window.
  double hh = 0;
  for (size_t i = 0; i < piece.size(); ++i) hh += heard[from + i] * heard[from + i];
  for (size_t lag = from; lag <= to; ++lag) {
    if (lag > from) {
      const double out = heard[lag - 1];
      const double in = heard[lag + piece.size() - 1];
      hh += in * in - out * out;
    }
    if (hh <= 1e-12) continue;
    double dot = 0;
    for (size_t i = 0; i < piece.size(); ++i) dot += piece[i] * heard[lag + i];
    const double c = dot / std::sqrt(m.Energy * hh);
    if (c > m.Correlation) {
      m.Correlation = c;
      m.Lag = lag;
    }
  }
  return m;
}

}  // namespace

HeardReport CompareSpeech(std::span<const int16_t> sent, std::span<const int16_t> heard, double level) {
  HeardReport r;
  r.SentSeconds = static_cast<double>(sent.size()) / kRate;
  double total = 0;
  size_t loudBlocks = 0;
  for (size_t b = 0; b + kBlock <= heard.size(); b += kBlock) {
    double sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      const double v = heard[b + i] / 32768.0;
      sum += v * v;
    }
    total += sum;
    if (std::sqrt(sum / kBlock) > level) ++loudBlocks;
  }
  r.HeardSeconds = static_cast<double>(loudBlocks * kBlock) / kRate;
  const size_t whole = heard.size() / kBlock * kBlock;
  r.RMS = whole ? std::sqrt(total / static_cast<double>(whole)) : 0;

  const std::vector<double> s0 = Decimate(sent);
  const std::vector<double> h = Decimate(heard);
  // A long recording is matched by its first four seconds, in half-second
  // pieces: the first piece anywhere in the heard recording, each following
  // piece near where it would follow the one before. A stretch of audio the
  // far end concealed or dropped shifts everything after it by a few tens of
  // milliseconds; matched as one block, speech heard in full would score as
  // if half of it were missing.
  const size_t matched = std::min<size_t>(s0.size(), 4 * kDecimatedRate);
  if (matched == 0 || h.size() < matched) return r;
  double weighted = 0, energy = 0;
  size_t expected = 0;
  bool anchored = false;  // until a piece with sound was placed, pieces are looked for anywhere
  for (size_t begin = 0; begin < matched; begin += kPiece) {
    // A short tail joins the piece before it.
    size_t end = std::min(begin + kPiece, matched);
    if (matched - end < kPiece / 2) end = matched;
    const std::span<const double> piece(s0.data() + begin, end - begin);
    // Until a piece is placed, it may start anywhere that leaves room for
    // the rest of the matched speech after it: a loop heard in part at the
    // recording's end would otherwise take the first piece and leave the
    // next ones nowhere to go.
    size_t from = 0, to = h.size() - (matched - begin);
    if (anchored) {
      to = h.size() - piece.size();
      from = expected > kSlack ? expected - kSlack : 0;
      to = std::min(to, expected + kSlack);
    }
    const Match m = BestMatch(piece, h, from, to);
    if (!anchored) {
      r.LagSeconds = static_cast<double>(m.Lag >= begin ? m.Lag - begin : 0) / kDecimatedRate;
      anchored = m.Correlation > 0;
    }
    weighted += m.Correlation * m.Energy;
    energy += m.Energy;
    expected = m.Lag + piece.size();
    if (end == matched) break;
  }
  if (energy > 0) r.Correlation = weighted / energy;
  return r;
}

}  // namespace talvox::tools
