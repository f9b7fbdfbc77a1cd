#include "engine/probe/trace_reader.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "engine/probe/writer.h"

namespace talvox::probe {

namespace {

// Quotes a text for an error message; input from the file is cut at `limit`.
std::string quoted(std::string_view s, size_t limit = 200) {
  std::string out = "\"";
  out.append(s.substr(0, limit));
  if (s.size() > limit) out += "...";
  out += "\"";
  return out;
}

// Splits one line into its comma-separated values (no quoting in these files).
std::vector<std::string_view> splitValues(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

std::vector<std::string_view> columnNames(std::string_view header) { return splitValues(header); }

// Parses the values of one line into a row; each call to `next` consumes one value.
class LineParser {
 public:
  LineParser(std::vector<std::string_view> values, const std::vector<std::string_view>& columns)
      : values_(std::move(values)), columns_(columns) {}

  template <class Int>
  void next(Int& into, Int lo = std::numeric_limits<Int>::min(),
            Int hi = std::numeric_limits<Int>::max()) {
    if (!err_.empty()) return;
    const size_t i = pos_++;
    std::string_view v = values_[i];
    // Parse through the widest type of the same signedness to tell a value
    // that does not fit from one that is not a number.
    using Wide = std::conditional_t<std::is_signed_v<Int>, int64_t, uint64_t>;
    Wide w{};
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), w);
    bool negativeUnsigned = false;
    if constexpr (!std::is_signed_v<Int>) {
      negativeUnsigned = v.size() > 1 && v[0] == '-' &&
                         v.find_first_not_of("0123456789", 1) == std::string_view::npos;
    }
    if (!negativeUnsigned &&
        (v.empty() || end != v.data() + v.size() ||
         (ec != std::errc() && ec != std::errc::result_out_of_range))) {
      err_ = std::string(columns_[i]) + ": " + quoted(v) + " is not an integer";
      return;
    }
    if (negativeUnsigned || ec == std::errc::result_out_of_range || w < static_cast<Wide>(lo) ||
        w > static_cast<Wide>(hi)) {
      err_ = std::string(columns_[i]) + ": " + std::string(v) + " is out of range (" +
             std::to_string(lo) + " to " + std::to_string(hi) + ")";
      return;
    }
    into = static_cast<Int>(w);
  }

  void next(std::string& into) {
    if (!err_.empty()) return;
    into = std::string(values_[pos_++]);
  }

  const std::string& error() const { return err_; }

 private:
  std::vector<std::string_view> values_;
  const std::vector<std::string_view>& columns_;
  size_t pos_ = 0;
  std::string err_;
};

void parse(LineParser& p, SendRow& r) {
  p.next(r.Seq);
  p.next(r.TCaptureNs);
  p.next(r.TDSPStartNs);
  p.next(r.TEncodedNs);
  p.next(r.TSentNs);
  p.next(r.AECDurNs);
  p.next(r.NSDurNs);
  p.next(r.DereverbDurNs);
  p.next(r.AGCDurNs);
  p.next(r.VADDurNs);
  p.next(r.VADOnsetFrames);
  p.next(r.FrameBytes);
}

void parse(LineParser& p, RecvRow& r) {
  p.next(r.Seq);
  p.next(r.TReceivedNs);
  p.next(r.TDecodedNs);
  p.next(r.TQueuedNs);
  p.next(r.TPlayedNs);
  p.next(r.CNGLearnDurNs);
  p.next(r.JitterDepth);
  p.next(r.FrameBytes);
}

void parse(LineParser& p, PlayedRow& r) {
  p.next(r.TPlayedNs);
  p.next(r.MixDurNs);
  p.next(r.AECWriteRefDurNs);
  p.next(r.Frames);
}

void parse(LineParser& p, EchoRow& r) {
  p.next(r.Seq);
  p.next(r.PeerID);
  p.next(r.TSentNs);
  p.next(r.TRecvNs);
  p.next(r.RttNs);
}

void parse(LineParser& p, VADRow& r) {
  p.next(r.TStampNs);
  uint8_t ev = 0;
  p.next(ev, uint8_t{VADEventNonSpeech}, uint8_t{VADEventOnset});
  r.Event = static_cast<VADEvent>(ev);
  p.next(r.OnsetFrames);
  p.next(r.RmsX1000);
}

void parse(LineParser& p, DCPingRow& r) {
  p.next(r.Seq);
  p.next(r.TSentNs);
  p.next(r.TRecvNs);
  p.next(r.RttNs);
}

template <class T>
Result<std::vector<T>> readTrace(std::string_view text, std::string_view name,
                                 std::string_view header) {
  auto fail = [&](size_t line, const std::string& what) {
    return Fail(std::string(name) + ": line " + std::to_string(line) + ": " + what);
  };
  const std::vector<std::string_view> columns = columnNames(header);
  std::vector<T> rows;
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineNo;
    if (lineNo == 1) {
      if (line != header) {
        return fail(1, "header is " + quoted(line) + ", want " + quoted(header, header.size()));
      }
      continue;
    }
    if (line.empty()) return fail(lineNo, "empty line");
    auto values = splitValues(line);
    if (values.size() != columns.size()) {
      return fail(lineNo, std::to_string(values.size()) + " values, want " +
                              std::to_string(columns.size()));
    }
    LineParser p(std::move(values), columns);
    T row{};
    parse(p, row);
    if (!p.error().empty()) return fail(lineNo, p.error());
    rows.push_back(std::move(row));
  }
  if (lineNo == 0) return fail(1, "missing header, want " + quoted(header, header.size()));
  return rows;
}

}  // namespace

Result<std::vector<SendRow>> ReadSendTrace(std::string_view text, std::string_view name) {
  return readTrace<SendRow>(text, name, kSendHeader);
}
Result<std::vector<RecvRow>> ReadRecvTrace(std::string_view text, std::string_view name) {
  return readTrace<RecvRow>(text, name, kRecvHeader);
}
Result<std::vector<PlayedRow>> ReadPlayedTrace(std::string_view text, std::string_view name) {
  return readTrace<PlayedRow>(text, name, kPlayedHeader);
}
Result<std::vector<EchoRow>> ReadEchoTrace(std::string_view text, std::string_view name) {
  return readTrace<EchoRow>(text, name, kEchoHeader);
}
Result<std::vector<VADRow>> ReadVADTrace(std::string_view text, std::string_view name) {
  return readTrace<VADRow>(text, name, kVADHeader);
}
Result<std::vector<DCPingRow>> ReadDCPingTrace(std::string_view text, std::string_view name) {
  return readTrace<DCPingRow>(text, name, kDCPingHeader);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Fail(path + ": " + std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return Fail(path + ": " + std::strerror(errno));
      break;
    }
  }
  return out;
}

}  // namespace talvox::probe
