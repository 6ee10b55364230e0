/*
 * Checks verifySignedDataPackage from compressed bytes to output text and log lines. The helpers
 * build a JSON package, sign its data, compress it as zlib or gzip and, for the refusals, damage
 * it at one chosen stage. Verify runs the call and collects the verdict, the output and the lines
 * logged, which the tests compare directly or through ExpectRefused. The last two tests cover the
 * size limit: a text exactly at it, one byte over it, and a huge stream that must be refused
 * without its output being held in memory.
 */
#include "crypto/signed_data.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <json/value.h>

#include "diagnostics/log.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_keys.h"
#include "tools/package_signing.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace {

using tovtest::OtherKey;
using tovtest::SigningKey;

constexpr char kPayload[] = "0a1b2c3d\n4e5f6a7b\n";

struct Outcome {
  bool genuine = false;
  std::string output;
  std::vector<std::string> lines;  // logged during the call
};

Outcome Verify(const std::string& package, bool gzip, const std::string& key = SigningKey().publicKey) {
  const tovtest::LogLines log;
  Outcome outcome;
  // Refusals must clear this text, since ExpectRefused wants an empty output; a genuine package
  // must replace it.
  outcome.output = "left from before";
  outcome.genuine = verifySignedDataPackage(key, package.data(), package.size(), gzip, outcome.output);
  for (const std::wstring& line : log.Lines()) outcome.lines.push_back(NarrowForLog(line));
  return outcome;
}

// The members of a genuine package for the data, signed with `signer`, naming
// the key `named`.
Json::Value Members(const std::string& data, const tovtest::TestKey& signer = SigningKey(),
                    const tovtest::TestKey& named = SigningKey()) {
  // The signature covers the data alone, not the other members. With signer and named apart, a
  // package can pass the key check and fail on its signature, or carry a good signature and fail
  // the key check.
  Json::Value members(Json::objectValue);
  members["data"] = data;
  members["signature"] = Base64Line(SignData(signer.privateKeyPem, data));
  members["signingPublicKeyDigest"] = SigningPublicKeyDigest(named.publicKey);
  return members;
}

// The members come in by value, so the caller's package stays unchanged and one genuine package
// can serve many cases. Nothing is signed again, so a changed "data" no longer fits its signature.
Json::Value With(Json::Value members, const char* name, const Json::Value& value) {
  members[name] = value;
  return members;
}

Json::Value Without(Json::Value members, const char* name) {
  members.removeMember(name);
  return members;
}

std::string Zlib(const std::string& text) { return CompressPackage(text, PackageForm::Zlib); }
std::string Gzip(const std::string& text) { return CompressPackage(text, PackageForm::Gzip); }
std::string Text(const Json::Value& members) { return WriteCompactJson(members); }

// A zlib stream ends with its checksum and a gzip stream with the length of the plain data, so the
// same flip damages a different check in each form. The bytes must not be empty.
std::string FlipLastByte(std::string bytes) {
  bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
  return bytes;
}

std::string Half(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

// A compressed stream of `size` zero bytes, made without holding them.
std::string CompressedZeros(size_t size, PackageForm form) {
  z_stream stream{};
  // Window bits of 15 ask for a zlib wrapper; adding 16, which makes 31, asks for a gzip wrapper.
  EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, form == PackageForm::Gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string zeros(1 << 20, '\0');
  std::string out;
  std::string chunk(1 << 16, '\0');
  // Here done counts the bytes handed to deflate, not those it has consumed, so the loop also runs
  // on while input is left over.
  for (size_t done = 0; done < size || stream.avail_in > 0;) {
    if (stream.avail_in == 0) {
      stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
      stream.avail_in = static_cast<uInt>(std::min(zeros.size(), size - done));
      done += stream.avail_in;
    }
    // A completely filled chunk may mean that more output is waiting, so deflate is called again
    // until it leaves room in the chunk.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
      stream.avail_out = static_cast<uInt>(chunk.size());
      deflate(&stream, done == size && stream.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(chunk.data(), chunk.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  // Only Z_STREAM_END shows that the last block and the trailer are written. This loop also
  // completes the stream when size is 0 and the loop above never ran.
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    result = deflate(&stream, Z_FINISH);
    out.append(chunk.data(), chunk.size() - stream.avail_out);
  }
  deflateEnd(&stream);
  return out;
}

// Server-list-like text: lines of hexadecimal digits that do not repeat, so
// that they compress about as well as a real list.
std::string HexLines(size_t size) {
  std::string text;
  text.reserve(size);
  // The fixed start value gives the same text on each run; the unsigned arithmetic below is
  // allowed to wrap.
  unsigned state = 12345;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    // The digit comes from bits 16 to 19, because the lowest bits of such a generator repeat after
    // a few steps. Sixteen equally likely digits carry four bits per byte, so the text shrinks to
    // about half.
    text += "0123456789abcdef"[(state >> 16) & 0xF];
    // The line feed replaces the digit just added, so a line is 5999 digits and a line feed, and
    // the text still ends at exactly the size asked for.
    if (text.size() % 6000 == 0) text.back() = '\n';
  }
  return text;
}

// An empty pattern means that nothing may be logged. Any other pattern must match the whole of the
// single line, not just a part of it.
void ExpectRefused(const Outcome& outcome, const std::string& linePattern) {
  EXPECT_FALSE(outcome.genuine);
  EXPECT_TRUE(outcome.output.empty()) << outcome.output.size() << " bytes";
  if (linePattern.empty()) {
    // The text after << is evaluated only when the check fails, and then there is a first line to
    // show.
    EXPECT_TRUE(outcome.lines.empty()) << outcome.lines.front();
    return;
  }
  ASSERT_EQ(outcome.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(outcome.lines.front(), std::regex(linePattern))) << outcome.lines.front();
}

TEST(SignedDataTest, AcceptsGenuinePackagesInBothForms) {
  struct Case {
    std::string name;
    std::string data;
    Json::Value extra;  // another member, ignored
  };
  // The length is given because the first byte is a NUL: four bytes and the eight of " upgrade"
  // make 12.
  const std::string binary("\x00\x01\xFE\xFF upgrade", 12);
  // The non-ASCII literal is split before its "e", since that letter is a hexadecimal digit and
  // would be read as part of the escape before it.
  const std::vector<Case> cases = {
      {"server list", kPayload, Json::Value()},
      {"empty payload", "", Json::Value()},
      {"escapes and non-ASCII text",
       "Gr\xC3\xBC\xC3\x9F"
       "e \"q\" \\ \t\x01 \xE2\x82\xAC\n",
       Json::Value()},
      {"Base64 of an executable", Base64Line(binary), Json::Value()},
      {"another member", kPayload, Json::Value(Json::arrayValue)},
  };
  for (const Case& c : cases) {
    Json::Value members = Members(c.data);
    // The member is added after signing, which shows that it is outside the signature. A null
    // value stands for no extra member.
    if (!c.extra.isNull()) members["comment"] = c.extra;
    for (const bool gzip : {false, true}) {
      SCOPED_TRACE(c.name + (gzip ? " (gzip)" : " (zlib)"));
      const Outcome outcome = Verify(gzip ? Gzip(Text(members)) : Zlib(Text(members)), gzip);
      EXPECT_TRUE(outcome.genuine);
      EXPECT_EQ(outcome.output, c.data);
      EXPECT_TRUE(outcome.lines.empty());
    }
  }
}

TEST(SignedDataTest, RefusesBadPackagesWithTheirLine) {
  const std::string name = "verifySignedDataPackage: ";
  // Matches a space and a number in parentheses, such as " (-3)", without fixing the value.
  const std::string code = " \\(-?[0-9]+\\)";
  const Json::Value genuine = Members(kPayload);
  const std::string signature = SignData(SigningKey().privateKeyPem, kPayload);
  struct Case {
    std::string name;
    bool gzip;
    std::string package;
    std::string line;  // a pattern for the one line logged; empty: none
    // It stands last with a default, so that only a row that needs a different key has to give
    // one.
    std::string key = SigningKey().publicKey;
  };
  // The rows follow the order of the checks, and the expected line shows which one refused. Parse
  // errors use [\s\S]+ because a dot does not match the line breaks they may contain. A null root
  // behaves like an object without members and so fails at the key check. The last row names the
  // digest of its own bad key, which takes it past that check to the signature.
  const std::vector<Case> cases = {
      // Decompression
      {"zlib: plain JSON", false, Text(genuine), name + "inflate failed" + code},
      {"zlib: no bytes", false, "", name + "inflate failed" + code},
      {"zlib: cut short", false, Half(Zlib(Text(genuine))), name + "inflate failed" + code},
      {"zlib: damaged checksum", false, FlipLastByte(Zlib(Text(genuine))), name + "inflate failed" + code},
      {"zlib: a gzip package", false, Gzip(Text(genuine)), name + "inflate failed" + code},
      {"gzip: a zlib package", true, Zlib(Text(genuine)), name + "Gunzip exception: .+"},
      {"gzip: plain JSON", true, Text(genuine), name + "Gunzip exception: .+"},
      {"gzip: nothing compressed", true, Gzip(""), name + "unzipper.MaxRetrievable returned 0" + code},
      {"gzip: cut short", true, Half(Gzip(Text(genuine))), name + "Gunzip exception: .+"},
      {"gzip: damaged length", true, FlipLastByte(Gzip(Text(genuine))), name + "Gunzip exception: .+"},
      // JSON
      {"not JSON", false, Zlib("{\"data\": "), name + "JSON parse failed: [\\s\\S]+"},
      {"empty text", false, Zlib(""), name + "JSON parse failed: [\\s\\S]+"},
      {"not JSON (gzip)", true, Gzip("<html>"), name + "JSON parse failed: [\\s\\S]+"},
      {"data is an array", false, Zlib(Text(With(genuine, "data", Json::arrayValue))),
       name + "JSON parse exception: .+"},
      {"data is an object", true, Gzip(Text(With(genuine, "data", Json::objectValue))),
       name + "JSON parse exception: .+"},
      {"signature is an array", false, Zlib(Text(With(genuine, "signature", Json::arrayValue))),
       name + "JSON parse exception: .+"},
      {"digest is an object", false, Zlib(Text(With(genuine, "signingPublicKeyDigest", Json::objectValue))),
       name + "JSON parse exception: .+"},
      {"root is an array", false, Zlib("[" + Text(genuine) + "]"), name + "JSON parse exception: .+"},
      {"root is a text", false, Zlib("\"data\""), name + "JSON parse exception: .+"},
      // The key check
      {"root is null", false, Zlib("null"), name + "public key mismatch.  This build must be too old."},
      {"no digest", false, Zlib(Text(Without(genuine, "signingPublicKeyDigest"))),
       name + "public key mismatch.  This build must be too old."},
      {"digest of another key, good signature", false,
       Zlib(Text(Members(kPayload, SigningKey(), OtherKey()))),
       name + "public key mismatch.  This build must be too old."},
      {"digest with a line break", false,
       Zlib(Text(With(genuine, "signingPublicKeyDigest",
                      Base64Encode(Base64Decode(SigningPublicKeyDigest(SigningKey().publicKey)))))),
       name + "public key mismatch.  This build must be too old."},
      // The signature check: no line
      {"signed by another key", false, Zlib(Text(Members(kPayload, OtherKey(), SigningKey()))), ""},
      {"data changed after signing", true, Gzip(Text(With(genuine, "data", "0a1b2c3d\n"))), ""},
      {"data is a number", false, Zlib(Text(With(genuine, "data", 5))), ""},
      {"data is null", false, Zlib(Text(With(genuine, "data", Json::nullValue))), ""},
      {"no data", false, Zlib(Text(Without(genuine, "data"))), ""},
      {"no signature", false, Zlib(Text(Without(genuine, "signature"))), ""},
      {"signature not Base64", false, Zlib(Text(With(genuine, "signature", "!!!!"))), ""},
      {"signature of the Base64 text", false,
       Zlib(Text(With(genuine, "signature", Base64Line(Base64Line(signature))))), ""},
      {"signature moved to the end of the data, none given", false,
       Zlib(Text(With(With(genuine, "data", kPayload + signature), "signature", ""))), ""},
      {"signature split between data and signature", false,
       Zlib(Text(With(With(genuine, "data", kPayload + signature.substr(0, 100)), "signature",
                      Base64Line(signature.substr(100))))),
       ""},
      {"a key that does not decode", false,
       Zlib(Text(With(genuine, "signingPublicKeyDigest", SigningPublicKeyDigest("bm90IGEga2V5")))), "",
       "bm90IGEga2V5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(Verify(c.package, c.gzip, c.key), c.line);
  }
}

TEST(SignedDataTest, AcceptsExactlyTenMebibytesInBothForms) {
  // A payload near the limit, padded with white space after the object so that
  // the text has exactly the size wanted.
  const std::string data = HexLines(kSignedDataPackageMaxSize - 4096);
  // The 4096 bytes kept free must hold the signature, the digest, the member names and one more
  // byte for each line feed, which JSON writes as \n. At ten mebibytes there are 1746 line feeds.
  const std::string text = Text(Members(data));
  // Without this, a text over the limit would make the subtraction below wrap to a huge count.
  ASSERT_LT(text.size(), kSignedDataPackageMaxSize);
  const std::string atLimit = text + std::string(kSignedDataPackageMaxSize - text.size(), ' ');
  struct Case {
    PackageForm form;
    std::string overflowLine;
  };
  for (const Case& c :
       {Case{PackageForm::Zlib, "inflate overflow"}, Case{PackageForm::Gzip, "Gunzip overflow"}}) {
    const bool gzip = c.form == PackageForm::Gzip;
    SCOPED_TRACE(gzip ? "gzip" : "zlib");
    const Outcome accepted = Verify(CompressPackage(atLimit, c.form), gzip);
    EXPECT_TRUE(accepted.genuine);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text; only the size
    // is shown.
    EXPECT_TRUE(accepted.output == data) << accepted.output.size();
    EXPECT_TRUE(accepted.lines.empty());
    // One more space changes neither the JSON nor the signed data, so the size alone decides.
    ExpectRefused(Verify(CompressPackage(atLimit + " ", c.form), gzip),
                  "verifySignedDataPackage: " + c.overflowLine + " \\(-?[0-9]+\\)");
  }
}

size_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number follows the six characters of "VmHWM:"; stoul skips the blanks before it and
    // stops at the unit. The result is 0 if no such line is found.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

TEST(SignedDataTest, RefusesAnInflationBombWithoutHoldingItsOutput) {
  constexpr size_t kBombSize = size_t(512) << 20;
  // 128 << 10 is 131072 KiB, or 128 MiB, a quarter of the 512 MiB that the stream expands to.
  // Holding the whole output would go past it.
  constexpr size_t kAllowedGrowthKiB = 128 << 10;
  struct Case {
    PackageForm form;
    std::string line;
  };
  for (const Case& c :
       {Case{PackageForm::Zlib, "inflate overflow"}, Case{PackageForm::Gzip, "Gunzip overflow"}}) {
    const bool gzip = c.form == PackageForm::Gzip;
    SCOPED_TRACE(gzip ? "gzip" : "zlib");
    const std::string bomb = CompressedZeros(kBombSize, c.form);
    // Restart the peak count, so that only this call's memory shows.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Read after the bomb is built, so its compressed bytes are already part of the starting
    // value.
    const size_t before = PeakResidentKiB();
    ExpectRefused(Verify(bomb, gzip), "verifySignedDataPackage: " + c.line + " \\(-?[0-9]+\\)");
    EXPECT_LT(PeakResidentKiB(), before + kAllowedGrowthKiB);
  }
}

}  // namespace
