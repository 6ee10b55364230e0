#pragma once
// The program's notices: one compact JSON object a line on standard output,
// {"data": {...}, "noticeType": "...", "timestamp": "<ISO-8601 UTC>"}, each line
// flushed at once, since the client acts on them as they come.

#include <cstdio>
#include <mutex>
#include <string>

#include <json/value.h>

namespace tunnelcore {

// May be called from any thread; lines never interleave.
class NoticeWriter {
 public:
  explicit NoticeWriter(std::FILE* output = stdout) : output_(output) {}
  NoticeWriter(const NoticeWriter&) = delete;
  NoticeWriter& operator=(const NoticeWriter&) = delete;

  void Notice(const std::string& noticeType, const Json::Value& data);
  // Progress for people reading the output: {"message": text}.
  void Info(const std::string& message);
  // A failure that ends the program: {"message": text}.
  void Error(const std::string& message);
  // Shorthand for the notices that carry a port: {"port": port}.
  void Port(const std::string& noticeType, int port);

 private:
  std::mutex mutex_;
  std::FILE* output_;
};

}  // namespace tunnelcore
