#pragma once
// The outcome of one step of an incremental parser of bytes from the network.

namespace proxyengine {

enum class ParseStatus {
  NeedMore,  // the bytes so far are a valid beginning; read more and parse again
  Done,      // a whole message was found
  Invalid,   // the bytes can never become a valid message
};

}  // namespace proxyengine
