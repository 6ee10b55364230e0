#pragma once
// A file that lines are appended to, each written whole and at once, so that
// tests and operators can read it while the relay runs. Created 0600.
// May be used from any thread.

#include <filesystem>
#include <mutex>
#include <string>

class LineFile {
 public:
  // Throws std::runtime_error when the file cannot be opened.
  explicit LineFile(const std::filesystem::path& path);
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;
  ~LineFile();

  // Appends the text, with a line feed added when it has none.
  void Append(std::string line);

 private:
  std::mutex mutex_;
  int fd_ = -1;
};
