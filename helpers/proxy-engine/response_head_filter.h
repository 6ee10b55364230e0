#pragma once
// The start of an origin's answer to a forwarded request, rewritten on its way
// to the client: each response head (interim 1xx heads and the final one) loses
// its hop-by-hop headers and the final one says "Connection: close"; every byte
// after the final head passes untouched.

#include <string>
#include <string_view>

#include "helpers/proxy-engine/parse_status.h"

namespace proxyengine {

// Used by one connection on one thread.
class ResponseHeadFilter {
 public:
  // Takes the next bytes from the origin and appends what the client should get.
  // NeedMore while the final head is incomplete, Invalid for a head that is not
  // HTTP (nothing more may be sent then), Done once the rest passes through.
  ParseStatus Feed(std::string_view bytes, std::string& toClient);
  // True once the final head has passed.
  bool Passing() const { return passing_; }

 private:
  std::string pending_;
  bool passing_ = false;
};

}  // namespace proxyengine
