#include "engine/probe/trace_reader.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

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

// Splits records into values, line by line. An unquoted value is taken as
// it is (a quote inside it is an ordinary character, as old files wrote
// peer ids); a value that starts with a quote runs to the matching closing
// quote, with "" standing for one quote and line feeds kept, and must be
// followed by a comma or the end of the record.
class RecordSplitter {
 public:
  // Starts a new record.
  void reset() {
    values_.clear();
    cur_.clear();
    size_ = 0;
    fieldStart_ = true;
    inQuotes_ = false;
    closed_ = false;
    err_.clear();
  }

  // Feeds the next line (without its line feed). True when the record is
  // complete (or broken: see error); false when a quoted value goes on.
  bool feed(std::string_view line) {
    size_ += line.size();
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (inQuotes_) {
        if (c != '"') {
          cur_.push_back(c);
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
          cur_.push_back('"');
          ++i;
        } else {
          inQuotes_ = false;
          closed_ = true;
        }
      } else if (c == ',') {
        values_.push_back(std::move(cur_));
        cur_.clear();
        fieldStart_ = true;
        closed_ = false;
      } else if (closed_) {
        err_ = "value " + std::to_string(values_.size() + 1) + ": text after the closing quote";
        return true;
      } else if (fieldStart_ && c == '"') {
        fieldStart_ = false;
        inQuotes_ = true;
      } else {
        fieldStart_ = false;
        cur_.push_back(c);
      }
    }
    if (inQuotes_) {
      cur_.push_back('\n');
      return false;
    }
    values_.push_back(std::move(cur_));
    cur_.clear();
    return true;
  }

  // Bytes of the record so far, line feeds not counted.
  size_t size() const { return size_; }
  const std::string& error() const { return err_; }
  std::vector<std::string> take() { return std::move(values_); }

 private:
  std::vector<std::string> values_;
  std::string cur_;
  size_t size_ = 0;
  bool fieldStart_ = true;
  bool inQuotes_ = false;
  bool closed_ = false;
  std::string err_;
};

std::vector<std::string_view> columnNames(std::string_view header) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(header.substr(start));
      return out;
    }
    out.push_back(header.substr(start, comma - start));
    start = comma + 1;
  }
}

// Parses the values of one line into a row; each call to `next` consumes one value.
class LineParser {
 public:
  LineParser(std::vector<std::string> values, const std::vector<std::string_view>& columns)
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
    into = std::move(values_[pos_++]);
  }

  const std::string& error() const { return err_; }

 private:
  std::vector<std::string> values_;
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

void parse(LineParser& p, RecvRow& r, bool olderFormat) {
  p.next(r.Seq);
  p.next(r.TReceivedNs);
  p.next(r.TDecodedNs);
  p.next(r.TQueuedNs);
  p.next(r.TPlayedNs);
  p.next(r.CNGLearnDurNs);
  p.next(r.JitterDepth);
  p.next(r.FrameBytes);
  if (olderFormat) return;
  p.next(r.PeerID);
  p.next(r.TSenderCaptureNs);
  p.next(r.TSenderEncodedNs);
}

// Kinds with a single format ignore the flag.
template <class T>
void parse(LineParser& p, T& r, bool) {
  parse(p, r);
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

// Lines of an in-memory text. next: true with the next line (without its
// line feed), false at the end; a line over the bound sets `tooLong` instead.
class TextLines {
 public:
  explicit TextLines(std::string_view text) : text_(text) {}
  Result<bool> next(std::string_view& line, bool& tooLong) {
    if (pos_ >= text_.size()) return false;
    const size_t nl = text_.find('\n', pos_);
    const size_t end = nl == std::string_view::npos ? text_.size() : nl;
    if (end - pos_ > kMaxTraceLineBytes) {
      tooLong = true;
      return true;
    }
    line = text_.substr(pos_, end - pos_);
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Lines of a file, read through a fixed buffer; a line longer than the bound
// is refused as soon as the bound is passed, so memory stays bounded whatever
// the file holds (/dev/zero included). Errors are the system's text.
class FileLines {
 public:
  explicit FileLines(std::FILE* f) : f_(f) {}
  Result<bool> next(std::string_view& line, bool& tooLong) {
    line_.clear();
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        if (eof_) break;
        len_ = std::fread(buf_, 1, sizeof buf_, f_);
        pos_ = 0;
        if (len_ < sizeof buf_) {
          if (std::ferror(f_)) return std::unexpected(Error(std::strerror(errno)));
          eof_ = true;
        }
        if (len_ == 0) break;
      }
      any = true;
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const size_t n = nl ? static_cast<const char*>(nl) - start : len_ - pos_;
      if (line_.size() + n > kMaxTraceLineBytes) {
        tooLong = true;
        return true;
      }
      line_.append(start, n);
      pos_ += n;
      if (nl) {
        ++pos_;
        break;
      }
    }
    line = line_;
    return any;
  }

 private:
  std::FILE* f_;
  char buf_[16384];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  std::string line_;
};

template <class T>
constexpr std::string_view headerOf() {
  if constexpr (std::is_same_v<T, SendRow>) return kSendHeader;
  if constexpr (std::is_same_v<T, RecvRow>) return kRecvHeader;
  if constexpr (std::is_same_v<T, PlayedRow>) return kPlayedHeader;
  if constexpr (std::is_same_v<T, EchoRow>) return kEchoHeader;
  if constexpr (std::is_same_v<T, VADRow>) return kVADHeader;
  if constexpr (std::is_same_v<T, DCPingRow>) return kDCPingHeader;
}

// The header of an older format still read, or empty.
template <class T>
constexpr std::string_view olderHeaderOf() {
  if constexpr (std::is_same_v<T, RecvRow>) return kRecvHeaderWithoutSender;
  return {};
}

template <class T, class Lines>
Result<std::vector<T>> readTrace(Lines& lines, std::string_view name) {
  constexpr std::string_view header = headerOf<T>();
  constexpr std::string_view olderHeader = olderHeaderOf<T>();
  auto fail = [&](size_t line, const std::string& what) {
    return Fail(std::string(name) + ": line " + std::to_string(line) + ": " + what);
  };
  const std::string tooLongText = "longer than " + std::to_string(kMaxTraceLineBytes) + " bytes";
  std::vector<std::string_view> columns = columnNames(header);
  bool olderFormat = false;
  std::vector<T> rows;
  RecordSplitter split;
  size_t lineNo = 0;
  std::string_view line;
  bool tooLong = false;
  for (;;) {
    auto more = lines.next(line, tooLong);
    if (!more) return Fail(std::string(name) + ": " + more.error().Text());
    if (!*more) break;
    ++lineNo;
    if (tooLong) return fail(lineNo, tooLongText);
    if (lineNo == 1) {
      if (!olderHeader.empty() && line == olderHeader) {
        olderFormat = true;
        columns = columnNames(olderHeader);
      } else if (line != header) {
        return fail(1, "header is " + quoted(line) + ", want " + quoted(header, header.size()));
      }
      continue;
    }
    if (line.empty()) return fail(lineNo, "empty line");
    const size_t first = lineNo;
    split.reset();
    while (!split.feed(line)) {
      if (split.size() > kMaxTraceLineBytes) return fail(first, tooLongText);
      more = lines.next(line, tooLong);
      if (!more) return Fail(std::string(name) + ": " + more.error().Text());
      if (!*more) return fail(first, "quoted value not closed at the end of the file");
      ++lineNo;
      if (tooLong) return fail(lineNo, tooLongText);
    }
    if (split.size() > kMaxTraceLineBytes) return fail(first, tooLongText);
    if (!split.error().empty()) return fail(first, split.error());
    auto values = split.take();
    if (values.size() != columns.size()) {
      return fail(first, std::to_string(values.size()) + " values, want " + std::to_string(columns.size()));
    }
    LineParser p(std::move(values), columns);
    T row{};
    parse(p, row, olderFormat);
    if (!p.error().empty()) return fail(first, p.error());
    rows.push_back(std::move(row));
  }
  if (lineNo == 0) return fail(1, "missing header, want " + quoted(header, header.size()));
  return rows;
}

template <class T>
Result<std::vector<T>> readText(std::string_view text, std::string_view name) {
  TextLines lines(text);
  return readTrace<T>(lines, name);
}

}  // namespace

Result<std::vector<SendRow>> ReadSendTrace(std::string_view text, std::string_view name) {
  return readText<SendRow>(text, name);
}
Result<std::vector<RecvRow>> ReadRecvTrace(std::string_view text, std::string_view name) {
  return readText<RecvRow>(text, name);
}
Result<std::vector<PlayedRow>> ReadPlayedTrace(std::string_view text, std::string_view name) {
  return readText<PlayedRow>(text, name);
}
Result<std::vector<EchoRow>> ReadEchoTrace(std::string_view text, std::string_view name) {
  return readText<EchoRow>(text, name);
}
Result<std::vector<VADRow>> ReadVADTrace(std::string_view text, std::string_view name) {
  return readText<VADRow>(text, name);
}
Result<std::vector<DCPingRow>> ReadDCPingTrace(std::string_view text, std::string_view name) {
  return readText<DCPingRow>(text, name);
}

template <class Row>
Result<std::vector<Row>> ReadTraceFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Fail(path + ": " + std::strerror(errno));
  FileLines lines(f.get());
  return readTrace<Row>(lines, path);
}

template Result<std::vector<SendRow>> ReadTraceFile<SendRow>(const std::string&);
template Result<std::vector<RecvRow>> ReadTraceFile<RecvRow>(const std::string&);
template Result<std::vector<PlayedRow>> ReadTraceFile<PlayedRow>(const std::string&);
template Result<std::vector<EchoRow>> ReadTraceFile<EchoRow>(const std::string&);
template Result<std::vector<VADRow>> ReadTraceFile<VADRow>(const std::string&);
template Result<std::vector<DCPingRow>> ReadTraceFile<DCPingRow>(const std::string&);

}  // namespace talvox::probe
