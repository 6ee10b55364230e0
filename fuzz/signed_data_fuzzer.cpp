// Feeds fuzzed bytes to the signed data package check as a downloaded package.
// The first byte chooses the form (its lowest bit set: gzip) and, with its next
// bit set, has the rest compressed in that form first, so that mutations also
// reach the JSON and the checks behind the decompressor; otherwise the rest is
// the package as it stands. Whatever the bytes, the check must not crash, and
// since no one holds the private key of the fixed public key below, nothing may
// ever pass.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <cryptopp/filters.h>
#include <cryptopp/gzip.h>
#include <cryptopp/zlib.h>

#include "crypto/signed_data.h"

namespace {

// The public half of a key pair made for this target; the private half was
// thrown away.
constexpr char kPublicKey[] =
    "MIICIjANBgkqhkiG9w0BAQEFAAOCAg8AMIICCgKCAgEA78n58zl76G8HqxshFl7CuRjh5gEfX60x"
    "E5llKnmctN3uCkmzTte8Wkwi7l23BibNLEQRUrMJB6UzVJPcKeXLIaiYa8KCJH/l2TuJBBsNo5/L"
    "5CaS5R1JdHmBCRLVpMOlkw/fliQW1VCNPyiqZIghXcuj3I/salJ2RNMSpxkgB38hrVSdZBL4Hj05"
    "2kqx36I7yEkTuUa6TkAuKEBeXRm9xoDTPAiRcGon1L1EQIlSsnQcV9JG+cXTyPDDZw2WPcf0cW5L"
    "ZJvGAAkJYsWrRYhDaD0QIQKV7MONe/dZuaHGm+BrnuS3IftU20kJwGU33+zlRjIwXVoDZbj3ADYs"
    "gqMJtmUr+0MF7KUZRiMn5qSomNzTO7zr2PeHz509gIjclLqhFJ6SSKgn+3WjtyFDKTc/ZUKg4rIR"
    "shEKz3XWyLMsLtheQt3HH6Vls8hAFiIF56mj6zmwAVxzmRPDK5Bf/XLsNaMXI6bpm7DMxXmJe2on"
    "ylWm1k1l8vJoPH1r7OH+/O4+c2ZsYul10sz7Iy5RgZXhIdlyMVZI42Bfk+ojn2kMVL+3AT7ERieI"
    "2R766B76RStmxFqCBB9VomYZeeQ4C7foAMM4R2wJcqTGb03qUZb3sGuwyPoW07vsQtiiTy3i1I+B"
    "wlibaMCORHX9eyrgJ8srIY36oF3iiWDBZOKA5mKbhB0CAwEAAQ==";

std::string Compressed(const std::string& text, bool gzip) {
  std::string package;
  auto* sink = new CryptoPP::StringSink(package);
  CryptoPP::BufferedTransformation* compressor = nullptr;
  if (gzip) {
    compressor = new CryptoPP::Gzip(sink);
  } else {
    compressor = new CryptoPP::ZlibCompressor(sink);
  }
  // The source owns the compressor, which owns the sink.
  CryptoPP::StringSource(text, true, compressor);
  return package;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool gzip = (data[0] & 1) != 0;
  std::string package(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 2) != 0) package = Compressed(package, gzip);
  std::string output = "stale";
  const bool genuine = verifySignedDataPackage(kPublicKey, package.data(), package.size(), gzip, output);
  if (genuine || !output.empty()) std::abort();
  return 0;
}
