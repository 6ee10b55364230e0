// The package tool as a real process, checked against the openssl tool.

#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "config/build_values.h"
#include "crypto/public_key_encryption.h"
#include "crypto/signed_data.h"
#include "tests/support/files.h"
#include "tests/support/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_keys.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait_for.h"
#include "tools/package_signing.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace {

namespace fs = std::filesystem;
using tovtest::ReadFile;
using tovtest::SigningKey;

struct ProgramRun {
  int exitCode = -1;
  std::string output;
  std::string errors;
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Files of the test, apart from the sandbox's own folders.
fs::path Scratch(const std::string& name) {
  const fs::path folder = tovtest::SandboxRoot() / "scratch";
  fs::create_directories(folder);
  return folder / name;
}

// Runs the program with its output and errors caught in files and its input
// ended at once.
ProgramRun RunProgram(const std::vector<std::string>& arguments) {
  tovtest::Progress("running " + arguments.front() + " " + (arguments.size() > 1 ? arguments[1] : ""));
  tovtest::ChildOptions options;
  options.inputPipe = true;
  options.outputFile = Scratch("run.out");
  options.errorFile = Scratch("run.err");
  ProgramRun run;
  tovtest::ChildProcess child(arguments, options);
  child.CloseInput();
  run.exitCode = child.Wait().value_or(-1);
  run.output = ReadFile(options.outputFile);
  run.errors = ReadFile(options.errorFile);
  return run;
}

ProgramRun Tool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TOV_PACKAGE_TOOL);
  return RunProgram(arguments);
}

ProgramRun Openssl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), TOV_OPENSSL);
  return RunProgram(arguments);
}

// The public key of a PEM private key as openssl sees it, in the build's form.
std::string OpensslPublicKey(const fs::path& privateKeyFile) {
  const fs::path der = Scratch("public.der");
  EXPECT_EQ(Openssl({"pkey", "-in", privateKeyFile, "-pubout", "-outform", "DER", "-out", der}).exitCode, 0);
  return Base64Line(ReadFile(der));
}

std::vector<std::string> FormFlags(bool gzip, bool base64) {
  std::vector<std::string> flags;
  if (gzip) flags.push_back("--gzip");
  if (base64) flags.push_back("--base64");
  return flags;
}

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

TEST(PackageToolTest, MakesKeysThatSignAndVerifyInBothForms) {
  const fs::path privateKey = Scratch("key.pem");
  const fs::path publicKey = Scratch("key.pub");
  const ProgramRun made = Tool({"make-key", "--private", privateKey, "--public", publicKey});
  ASSERT_EQ(made.exitCode, 0) << made.errors;
  EXPECT_EQ(fs::status(privateKey).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadFile(publicKey), made.output);
  const std::string key = made.output.substr(0, made.output.size() - 1);
  EXPECT_EQ(key.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(OpensslPublicKey(privateKey), key);

  struct Case {
    std::string name;
    std::string payload;
    bool base64;
  };
  const std::vector<Case> cases = {
      {"server list", "0a1b2c\n3d4e5f\n", false},
      {"upgrade",
       std::string("\x7F"
                   "ELF\x00\x01\xFF\xFE",
                   8) +
           std::string(70000, 'x'),
       true},
  };
  for (const Case& c : cases) {
    for (const bool gzip : {false, true}) {
      SCOPED_TRACE(c.name + (gzip ? " (gzip)" : " (zlib)"));
      WriteFile(Scratch("payload"), c.payload);
      const ProgramRun signing =
          Tool(Joined({"sign", "--key", privateKey, "--in", Scratch("payload"), "--out", Scratch("package")},
                      FormFlags(gzip, c.base64)));
      ASSERT_EQ(signing.exitCode, 0) << signing.errors;
      const ProgramRun verified = Tool(Joined(
          {"verify", "--public-key", publicKey, "--in", Scratch("package")}, FormFlags(gzip, c.base64)));
      EXPECT_EQ(verified.exitCode, 0) << verified.errors;
      EXPECT_TRUE(verified.output == c.payload);
      const ProgramRun wrongForm = Tool(Joined(
          {"verify", "--public-key", publicKey, "--in", Scratch("package")}, FormFlags(!gzip, c.base64)));
      EXPECT_EQ(wrongForm.exitCode, 1);
      EXPECT_NE(wrongForm.errors.find(gzip ? "inflate failed" : "Gunzip exception"), std::string::npos)
          << wrongForm.errors;
    }
  }
}

// What the tool writes is checked by the openssl tool: the signature over the
// data and the digest of the key's text.
TEST(PackageToolTest, WritesStandardSignaturesAndDigests) {
  const std::string payload = "0a1b2c\n3d4e5f\n";
  WriteFile(Scratch("payload"), payload);
  ASSERT_EQ(Tool({"sign", "--key", SigningKey().privateKeyFile, "--in", Scratch("payload"), "--out",
                  Scratch("package")})
                .exitCode,
            0);
  const std::string package = ReadFile(Scratch("package"));
  std::string text(1 << 20, '\0');
  uLongf length = text.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &length,
                       reinterpret_cast<const Bytef*>(package.data()), package.size()),
            Z_OK);
  text.resize(length);
  Json::Value members;
  ASSERT_TRUE(ParseJsonLenient(text, members));
  EXPECT_EQ(members["data"].asString(), payload);

  WriteFile(Scratch("data"), members["data"].asString());
  WriteFile(Scratch("signature"), Base64Decode(members["signature"].asString()));
  ASSERT_EQ(Openssl({"pkey", "-in", SigningKey().privateKeyFile, "-pubout", "-out", Scratch("public.pem")})
                .exitCode,
            0);
  const ProgramRun checked = Openssl({"dgst", "-sha256", "-verify", Scratch("public.pem"), "-signature",
                                      Scratch("signature"), Scratch("data")});
  EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errors;

  WriteFile(Scratch("key.txt"), OpensslPublicKey(SigningKey().privateKeyFile));
  const ProgramRun digest = Openssl({"dgst", "-sha256", "-binary", Scratch("key.txt")});
  EXPECT_EQ(members["signingPublicKeyDigest"].asString(), Base64Line(digest.output));
}

TEST(PackageToolTest, SignsWithPrivateKeysTheOpensslToolWrote) {
  const fs::path traditional = Scratch("traditional.pem");
  ASSERT_EQ(
      Openssl({"rsa", "-in", SigningKey().privateKeyFile, "-traditional", "-out", traditional}).exitCode, 0);
  ASSERT_NE(ReadFile(traditional).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  const std::string expected = OpensslPublicKey(SigningKey().privateKeyFile);
  WriteFile(Scratch("key.pub"), expected + "\n");
  WriteFile(Scratch("payload"), "0a1b2c\n");
  for (const fs::path& key : {SigningKey().privateKeyFile, traditional}) {
    SCOPED_TRACE(key.filename().string());
    const ProgramRun shown = Tool({"public-key", "--private", key});
    EXPECT_EQ(shown.exitCode, 0) << shown.errors;
    EXPECT_EQ(shown.output, expected + "\n");
    ASSERT_EQ(Tool({"sign", "--key", key, "--in", Scratch("payload"), "--out", Scratch("package"), "--gzip"})
                  .exitCode,
              0);
    const ProgramRun verified = Tool({"verify", "--public-key", Scratch("key.pub"), "--in",
                                      Scratch("package"), "--gzip", "--out", Scratch("verified")});
    EXPECT_EQ(verified.exitCode, 0) << verified.errors;
    EXPECT_EQ(ReadFile(Scratch("verified")), "0a1b2c\n");
  }
}

TEST(PackageToolTest, RefusesWhatItCannotDo) {
  const std::string key = SigningKey().privateKeyFile;
  WriteFile(Scratch("existing.pem"), "keep");
  WriteFile(Scratch("payload"), "0a1b2c\n");
  WriteFile(Scratch("binary"), std::string("\xFF\xFE\x00", 3));
  WriteFile(Scratch("signing.pub"), SigningKey().publicKey);
  WriteFile(Scratch("other.pub"), tovtest::OtherKey().publicKey);
  ASSERT_EQ(Tool({"sign", "--key", key, "--in", Scratch("payload"), "--out", Scratch("package")}).exitCode,
            0);
  Json::Value tampered(Json::objectValue);
  tampered["data"] = "0a1b2d\n";
  tampered["signature"] = Base64Line(SignData(SigningKey().privateKeyPem, "0a1b2c\n"));
  tampered["signingPublicKeyDigest"] = SigningPublicKeyDigest(SigningKey().publicKey);
  WriteFile(Scratch("tampered"), CompressPackage(WriteCompactJson(tampered), PackageForm::Zlib));

  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string error;      // a part of what it writes to standard error
    std::string untouched;  // a file that must not be written
  };
  const std::vector<Case> cases = {
      {"no command", {}, 2, "no command given", ""},
      {"unknown command", {"frobnicate"}, 2, "unknown command \"frobnicate\"", ""},
      {"missing option", {"sign", "--key", key}, 2, "sign needs --in", ""},
      {"unknown option",
       {"make-key", "--private", Scratch("new.pem"), "--bits", "512"},
       2,
       "make-key has no option --bits",
       "new.pem"},
      {"option without value", {"public-key", "--private"}, 2, "--private needs a value", ""},
      {"key over an existing file",
       {"make-key", "--private", Scratch("existing.pem")},
       1,
       "cannot create",
       ""},
      {"payload not UTF-8",
       {"sign", "--key", key, "--in", Scratch("binary"), "--out", Scratch("out")},
       1,
       "the payload is not UTF-8 text",
       "out"},
      {"public key as private key",
       {"sign", "--key", Scratch("signing.pub"), "--in", Scratch("payload"), "--out", Scratch("out")},
       1,
       "not a PEM file",
       "out"},
      {"another build's key",
       {"verify", "--public-key", Scratch("other.pub"), "--in", Scratch("package"), "--out", Scratch("out")},
       1,
       "verifySignedDataPackage: public key mismatch.  This build must be too old.",
       "out"},
      {"not genuine",
       {"verify", "--public-key", Scratch("signing.pub"), "--in", Scratch("tampered"), "--out",
        Scratch("out")},
       1,
       "the package is not genuine",
       "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = Tool(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_NE(run.errors.find(c.error), std::string::npos) << run.errors;
    EXPECT_EQ(run.output, "");
    if (!c.untouched.empty()) {
      EXPECT_FALSE(fs::exists(Scratch(c.untouched)));
    }
  }
  EXPECT_EQ(ReadFile(Scratch("existing.pem")), "keep");
}

// The operators' way to read feedback: the build's encryption key, and the
// private half the channel keeps in the build tree.
TEST(PackageToolTest, DecryptsWhatTheClientEncryptedForTheChannelKey) {
  const fs::path channelKey = fs::path(TOV_CHANNEL_KEYS_DIR) / "feedback_encryption_key.pem";
  const std::string feedback = "{\"feedback\":{\"text\":\"" + std::string(3000, 'z') + "\"}}";
  std::string envelope;
  ASSERT_TRUE(PublicKeyEncryptData(FEEDBACK_ENCRYPTION_KEY, feedback.c_str(), envelope));
  WriteFile(Scratch("envelope"), envelope);

  const ProgramRun printed = Tool({"decrypt", "--key", channelKey, "--in", Scratch("envelope")});
  EXPECT_EQ(printed.exitCode, 0) << printed.errors;
  EXPECT_TRUE(printed.output == feedback);
  const ProgramRun written =
      Tool({"decrypt", "--key", channelKey, "--in", Scratch("envelope"), "--out", Scratch("plaintext")});
  EXPECT_EQ(written.exitCode, 0) << written.errors;
  EXPECT_TRUE(ReadFile(Scratch("plaintext")) == feedback);

  envelope[envelope.find("\"contentMac\": \"") + 20] ^= 1;
  WriteFile(Scratch("tampered"), envelope);
  const ProgramRun refused =
      Tool({"decrypt", "--key", channelKey, "--in", Scratch("tampered"), "--out", Scratch("refused")});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.errors.find("the envelope is refused: "), std::string::npos) << refused.errors;
  EXPECT_EQ(refused.output, "");
  EXPECT_FALSE(fs::exists(Scratch("refused")));
}

}  // namespace
