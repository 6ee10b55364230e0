// The unpacking of upgrade packages, which the client's own download and the
// tunnel-core transport share.

#include "crypto/upgrade_package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_keys.h"
#include "tests/support/log_lines.h"
#include "tools/package_signing.h"

namespace {

using tovtest::LogLines;

TEST(UnpackUpgradePackageTest, OnlyAGenuineGzipPackageGivesItsProgram) {
  const tovtest::TestKey& key = tovtest::SigningKey();
  const tovtest::TestKey& otherKey = tovtest::OtherKey();
  // The length is passed because the literal holds a zero byte, at which a plain conversion would
  // stop after four bytes. The literal is split because a hex escape takes in every hex digit
  // after it, and E is one.
  const std::string program(
      "\x7f"
      "ELF\0\1binary",
      11);
  const std::string payload = Base64Line(program);
  struct Case {
    std::string name;
    std::string package;
    // Says whether the package was accepted, not whether a program came out: a signed payload that
    // is not Base64 returns true with an empty executable.
    bool genuine;
    std::string executable;
    std::wstring line;  // empty: none
  };
  const std::vector<Case> cases = {
      {"genuine", MakeSignedDataPackage(key.privateKeyPem, payload, PackageForm::Gzip), true, program, L""},
      {"payload not Base64", MakeSignedDataPackage(key.privateKeyPem, "not base64!", PackageForm::Gzip), true,
       "", L""},
      {"another key", MakeSignedDataPackage(otherKey.privateKeyPem, payload, PackageForm::Gzip), false, "",
       L"verifySignedDataPackage: public key mismatch.  This build must be too old."},
      // Refused by the gzip decoder, never parsed.
      {"zlib form", MakeSignedDataPackage(key.privateKeyPem, payload, PackageForm::Zlib), false, "", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogLines mark;
    // Starts filled so that a call which leaves the output untouched fails the comparison with an
    // empty string.
    std::string executable = "left over";
    EXPECT_EQ(UnpackUpgradePackage(c.package, executable, key.publicKey), c.genuine);
    EXPECT_EQ(executable, c.executable);
    if (!c.line.empty()) {
      EXPECT_EQ(mark.Count(c.line), 1);
    }
  }
}

}  // namespace
