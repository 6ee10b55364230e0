/*
 * Copies a forwarded request's body towards the origin through a state machine that can be fed in
 * pieces of any size. Feed picks a step by stage_; each step takes bytes from the front, returns
 * the rest and may set another stage. A chunked body cycles through SizeLine, Data and DataEnd
 * until a zero size leads to Trailer and Done, while a body with a length passes through Data
 * alone. A line split between reads waits in line_, which must be empty again before the next line
 * starts.
 */
#include "helpers/proxy-engine/request_body_filter.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace proxyengine {
namespace {

// A size has at most 16 significant digits; extensions, which are dropped, get
// some room.
constexpr size_t kMaxSizeLine = 4096;

// "1a" or "1a;name=value": the size, or nullopt for anything else (a missing
// or over-long size, control characters).
std::optional<uint64_t> ChunkSize(std::string_view line) {
  uint64_t size = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
  if (error != std::errc()) return std::nullopt;
  // Parsing stops at the first character that is no hex digit: "1g" gives size 1 and rest "g",
  // which is refused below.
  std::string_view rest = line.substr(static_cast<size_t>(end - line.data()));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  const bool printable = std::all_of(rest.begin(), rest.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
  if (!printable) return std::nullopt;
  return size;
}

}  // namespace

// stage_ is chosen from chunked_, so chunked_ has to stay declared before it. A length of zero
// starts at Done.
RequestBodyFilter::RequestBodyFilter(const BodyFraming& framing)
    : chunked_(framing.kind == BodyFraming::Kind::Chunked),
      stage_(chunked_             ? Stage::SizeLine
             : framing.length > 0 ? Stage::Data
                                  : Stage::Done),
      left_(chunked_ ? 0 : framing.length) {}

ParseStatus RequestBodyFilter::Feed(std::string_view bytes, std::string& toOrigin) {
  while (!bytes.empty() && stage_ != Stage::Done && stage_ != Stage::Broken) {
    switch (stage_) {
      case Stage::SizeLine:
        bytes = TakeSizeLine(bytes, toOrigin);
        break;
      case Stage::Data:
        bytes = TakeData(bytes, toOrigin);
        break;
      case Stage::DataEnd:
        bytes = TakeDataEnd(bytes, toOrigin);
        break;
      case Stage::Trailer:
        bytes = TakeTrailerLine(bytes, toOrigin);
        break;
      case Stage::Done:
      case Stage::Broken:
        break;
    }
  }
  if (stage_ == Stage::Done) return ParseStatus::Done;
  return stage_ == Stage::Broken ? ParseStatus::Invalid : ParseStatus::NeedMore;
}

std::string_view RequestBodyFilter::TakeData(std::string_view bytes, std::string& toOrigin) {
  // Data is entered only with left_ above zero. With left_ 5 and 8 bytes, 5 go on and 3 are
  // returned: the chunk's line end and what follows, or, after a body with a length, bytes that
  // Feed drops.
  const auto take = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
  toOrigin.append(bytes.substr(0, take));
  left_ -= take;
  if (left_ == 0) stage_ = chunked_ ? Stage::DataEnd : Stage::Done;
  return bytes.substr(take);
}

std::string_view RequestBodyFilter::TakeDataEnd(std::string_view bytes, std::string& toOrigin) {
  // The limit of 2 has room for CR LF alone, so a chunk longer than its announced size ends in
  // Broken.
  if (!TakeLine(bytes, 2)) return bytes;
  if (!line_.empty()) {
    stage_ = Stage::Broken;
    return bytes;
  }
  toOrigin += "\r\n";
  stage_ = Stage::SizeLine;
  return bytes;
}

std::string_view RequestBodyFilter::TakeSizeLine(std::string_view bytes, std::string& toOrigin) {
  if (!TakeLine(bytes, kMaxSizeLine)) return bytes;
  const std::optional<uint64_t> size = ChunkSize(line_);
  line_.clear();
  if (!size) {
    stage_ = Stage::Broken;
  } else if (*size == 0) {
    stage_ = Stage::Trailer;
  } else {
    // Sixteen hex digits hold any uint64_t, so the conversion cannot fail. "001A;x=y" goes on as
    // "1a".
    char digits[16];
    const auto [end, error] = std::to_chars(digits, digits + sizeof(digits), *size, 16);
    toOrigin.append(digits, end).append("\r\n");
    left_ = *size;
    stage_ = Stage::Data;
  }
  return bytes;
}

std::string_view RequestBodyFilter::TakeTrailerLine(std::string_view bytes, std::string& toOrigin) {
  // Each line had to fit what the earlier ones left of the limit, so the subtraction cannot go
  // below zero.
  if (!TakeLine(bytes, kMaxHttpHeadBytes - trailerBytes_)) return bytes;
  trailerBytes_ += line_.size() + 2;
  const bool last = line_.empty();
  line_.clear();
  // The trailer fields are dropped: the origin gets the last chunk alone.
  if (last) {
    toOrigin += "0\r\n\r\n";
    stage_ = Stage::Done;
  }
  return bytes;
}

// maxLength counts the CR LF. The CR is looked for in line_, not in bytes, since it may have come
// with an earlier read.
bool RequestBodyFilter::TakeLine(std::string_view& bytes, size_t maxLength) {
  const size_t newline = bytes.find('\n');
  const size_t take = newline == std::string_view::npos ? bytes.size() : newline + 1;
  line_.append(bytes.substr(0, take));
  bytes.remove_prefix(take);
  // A bare line feed, which some readers take for a line end and others not,
  // is refused.
  if (line_.size() > maxLength ||
      (newline != std::string_view::npos && (line_.size() < 2 || line_[line_.size() - 2] != '\r'))) {
    stage_ = Stage::Broken;
    return false;
  }
  if (newline == std::string_view::npos) return false;
  line_.resize(line_.size() - 2);
  return true;
}

}  // namespace proxyengine
