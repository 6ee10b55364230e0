/*
 * Checks the build values compiled into this test against the forms the client needs: identifiers,
 * version, paths, page addresses, URL arrays and public keys. Texts are checked by their
 * characters and endings, the URL arrays by parsing them and decoding each address. The key test
 * decodes each public key from Base64 to DER and loads it; where the build tree keeps a pair under
 * the matching file name, it loads that too and compares the two halves. The tests share no state
 * and can run in any order.
 */
#include "config/build_values.h"

#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "encoding/encoding.h"
#include "tests/support/test_paths.h"

namespace {

// Empty text is refused explicitly, because std::all_of is true for an empty range. The lambda
// takes unsigned char since the <cctype> functions are undefined for negative char values.
bool AllOf(const std::string& text, int (*isKind)(int)) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [isKind](unsigned char c) { return isKind(c) != 0; });
}

TEST(BuildValues, IdentifiersAndVersionHaveTheirForms) {
  for (const std::string id : {PROPAGATION_CHANNEL_ID, SPONSOR_ID}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(id.size(), 16u);
    // Together with the length this demands exactly sixteen upper-case hexadecimal digits.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  }
  EXPECT_TRUE(AllOf(CLIENT_VERSION, std::isdigit));
  EXPECT_EQ(std::string(FEEDBACK_PATH_PREFIX), "/tovupload/");
  EXPECT_EQ(std::string(FEEDBACK_HEADERS), "x-amz-acl: bucket-owner-full-control");
  EXPECT_TRUE(std::string(SERVER_LIST_FETCH_PATH).ends_with("server_list_compressed"));
  EXPECT_TRUE(std::string(UPGRADE_FETCH_PATH).ends_with("tovrane3.exe.upgrade"));
  EXPECT_TRUE(std::string(ROUTES_URL_FORMAT).ends_with(".route.zlib.json"));
  EXPECT_NE(std::string(ROUTES_URL_FORMAT).find("%s"), std::string::npos);
  EXPECT_EQ(UTF8ToWString(INFO_PAGE_URL), INFO_PAGE_URL_W);
  for (const std::string url : {INFO_PAGE_URL, DOWNLOAD_PAGE_URL, FAQ_PAGE_URL, PRIVACY_PAGE_URL}) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
  }
  // An empty list passes as well, since find_first_not_of then finds nothing.
  EXPECT_EQ(BUILTIN_SERVER_LIST.find_first_not_of("0123456789abcdef\n"), std::string::npos);
}

TEST(BuildValues, UrlArraysAreArraysOfThreeMemberObjects) {
  for (const char* text : {SERVER_LIST_FETCH_URLS, OSL_ROOT_URLS, UPGRADE_FETCH_URLS}) {
    SCOPED_TRACE(text);
    Json::Value array;
    std::istringstream stream(text);
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &array, &errors)) << errors;
    ASSERT_TRUE(array.isArray());
    ASSERT_GE(array.size(), 1u);
    for (const Json::Value& item : array) {
      // Three members in total, and the three names checked next, leave no room for another. The
      // item is const, so looking up a missing name gives null instead of adding it.
      EXPECT_EQ(item.size(), 3u);
      EXPECT_TRUE(item["OnlyAfterAttempts"].isInt());
      EXPECT_TRUE(item["SkipVerify"].isBool());
      ASSERT_TRUE(item["URL"].isString());
      EXPECT_TRUE(Base64Decode(item["URL"].asString()).starts_with("https://"));
    }
  }
}

// Load reads the X.509 SubjectPublicKeyInfo structure and throws on malformed input, which
// GoogleTest reports as a failure of the calling test.
CryptoPP::RSA::PublicKey LoadPublicKey(const std::string& der) {
  CryptoPP::ByteQueue queue;
  queue.Put(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size());
  CryptoPP::RSA::PublicKey key;
  key.Load(queue);
  return key;
}

// The private half kept in the build tree, for tests and the relay.
CryptoPP::RSA::PrivateKey LoadKeyPair(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line, base64;
  // The armour lines of the PEM file start with five dashes; the lines between them join into one
  // Base64 text. A file that cannot be opened gives an empty text, and Load then throws.
  while (std::getline(file, line)) {
    if (!line.starts_with("-----")) {
      base64 += line;
    }
  }
  std::string der = Base64Decode(base64);
  CryptoPP::ByteQueue queue;
  queue.Put(reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size());
  CryptoPP::RSA::PrivateKey key;
  key.Load(queue);
  return key;
}

TEST(BuildValues, PublicKeysAreRsa4096AndMatchTheKeptPairs) {
  struct Case {
    const char* fileName;
    const char* base64;
  };
  const Case cases[] = {
      {"server_list_signing_key.pem", SERVER_LIST_SIGNING_KEY},
      {"upgrade_signing_key.pem", UPGRADE_SIGNING_KEY},
      {"routes_signing_key.pem", ROUTES_SIGNING_KEY},
      {"feedback_encryption_key.pem", FEEDBACK_ENCRYPTION_KEY},
  };
  // Collects the decoded keys, so that one key used for two purposes shows up as fewer than four
  // entries at the end.
  std::set<std::string> distinct;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName);
    std::string der = Base64Decode(c.base64);
    ASSERT_FALSE(der.empty());
    // A DER-encoded key is a SEQUENCE, whose tag byte is 0x30.
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
    distinct.insert(der);
    CryptoPP::RSA::PublicKey publicKey = LoadPublicKey(der);
    EXPECT_EQ(publicKey.GetModulus().BitCount(), 4096u);

    std::filesystem::path pair = std::filesystem::path(TOV_CHANNEL_KEYS_DIR) / c.fileName;
    if (!std::filesystem::exists(pair)) {
      continue;  // a channel with a fixed key keeps no pair
    }
    // Masking with perms::all leaves the nine access bits, which must be exactly 0600: any access
    // for group or others fails.
    EXPECT_EQ(std::filesystem::status(pair).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    CryptoPP::RSA::PrivateKey privateKey = LoadKeyPair(pair);
    // Modulus and public exponent make up the whole RSA public key, so equality of both means the
    // pair belongs to the compiled value.
    EXPECT_EQ(privateKey.GetModulus(), publicKey.GetModulus());
    EXPECT_EQ(privateKey.GetPublicExponent(), publicKey.GetPublicExponent());
  }
  EXPECT_EQ(distinct.size(), 4u);
}

}  // namespace
