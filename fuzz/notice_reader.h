#pragma once
// The client's reader of the tunnel-core's output, fed lines without a program,
// and what the tunnel-core's notice writer makes of a notice. Use one reader per
// input, so that nothing it remembers (a panic seen, home pages) carries over.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "helpers/tunnel-core/notice_writer.h"
#include "transports/core_transport.h"

class NoticeReader : public CoreTransport {
 public:
  using CoreTransport::HandleCoreProcessOutputLine;

  std::vector<std::wstring> Homepages() const { return GetSessionInfo().GetHomepages(); }
};

// Everything the writer prints for the notices, in order.
class WrittenNotices {
 public:
  WrittenNotices() : file_(open_memstream(&buffer_, &size_)) {
    if (file_ == nullptr) std::abort();
  }
  WrittenNotices(const WrittenNotices&) = delete;
  WrittenNotices& operator=(const WrittenNotices&) = delete;
  ~WrittenNotices() {
    std::fclose(file_);
    std::free(buffer_);
  }

  tunnelcore::NoticeWriter& Writer() { return writer_; }
  // The writer flushes each notice, so the text is complete when it returns.
  std::string Text() const { return std::string(buffer_, size_); }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
  tunnelcore::NoticeWriter writer_{file_};
};
