// The relay's cloud storage as a real process on loopback: downloads from its
// storage folder, uploads into its upload folder, and nothing outside either.

#include <httplib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/relay_process.h"

namespace relaytest {
namespace {

using tovtest::ReadFile;

// Every file below the folder, by path relative to it.
std::vector<std::string> FilesBelow(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  // The iterator would throw on a folder that does not exist, which may be so before the first
  // upload.
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // Folders are walked but not listed. The relative path is worked out from the text alone:
    // folder/dir/b gives dir/b. The order is whatever the file system yields, so callers must
    // sort.
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(folder).string());
  }
  return files;
}

class StorageServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // relay without a port.
    ASSERT_GT(relay_.Port(), 0) << relay_.Output();
    // What a way out of the folders would reach.
    std::ofstream(relay_.Folder() / "outside") << "outside";
  }

  // A raw client: requests go out exactly as written, ".." included.
  std::unique_ptr<httplib::SSLClient> Client() {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", relay_.Port());
    // These tests are about paths and files, so any certificate will do; pinning is covered in
    // relay_test.cpp.
    client->enable_server_certificate_verification(false);
    return client;
  }

  // Each test gets a new fixture object, and with it a relay of its own.
  tovtest::RelayProcess relay_{tovtest::RelayOptions{}};
};

TEST_F(StorageServiceTest, GetServesTheStorageFolderOnly) {
  // The length is given because the data holds a zero byte: 2 bytes, the zero and "list" make 7.
  // Without it the string would end after 2.
  relay_.PutStorageFile("/bucket/server_list_compressed", std::string("\x78\x9c\0list", 7));
  relay_.PutStorageFile("/top", "top");
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // A well-formed key without a file behind it, a folder included, gives 404. A key with an empty,
  // "." or ".." part gives 400, also when it is encoded: /..%2foutside decodes to /../outside.
  const std::vector<Case> cases = {
      {"/bucket/server_list_compressed", 200, std::string("\x78\x9c\0list", 7)},
      {"/top", 200, "top"},
      {"/bucket/missing", 404, ""},
      {"/bucket", 404, ""},
      {"/bucket/../../outside", 400, ""},
      {"/bucket/%2e%2e/%2E%2E/outside", 400, ""},
      {"/..%2foutside", 400, ""},
      {"/bucket//server_list_compressed", 400, ""},
      {"/./top", 400, ""},
      {"/", 400, ""},
  };
  const auto client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const httplib::Result result = client->Get(c.target);
    // The result is empty only when no answer came at all; a 400 still counts as one. It must be
    // checked before it is dereferenced.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
  }
}

TEST_F(StorageServiceTest, PutStoresUnderTheUploadPrefixOnlyWithTheAclHeader) {
  const httplib::Headers acl = {{"x-amz-acl", "bucket-owner-full-control"}};
  struct Case {
    std::string name;
    std::string target;
    httplib::Headers headers;
    int status;
    std::vector<std::string> filesAfter;  // below the upload folder
  };
  // The cases share one upload folder and run in order, so filesAfter grows: nothing, then "a",
  // then "a" and "dir/b". A new case that stores a file must be added to the lists after it. A
  // missing or wrong header and a foreign prefix give 403, a malformed key under the right prefix
  // 400.
  const std::vector<Case> cases = {
      {"no header", "/tovupload/a", {}, 403, {}},
      {"another acl", "/tovupload/a", {{"x-amz-acl", "public-read"}}, 403, {}},
      {"outside the prefix", "/bucket/a", acl, 403, {}},
      {"prefix without its slash", "/tovuploadx", acl, 403, {}},
      {"up and out", "/tovupload/../outside", acl, 400, {}},
      {"encoded up and out", "/tovupload/%2e%2e/outside", acl, 400, {}},
      {"absolute component", "/tovupload//etc/outside", acl, 400, {}},
      {"no name", "/tovupload/", acl, 400, {}},
      {"stored", "/tovupload/a", acl, 200, {"a"}},
      {"header name in another case",
       "/tovupload/dir/b",
       {{"X-Amz-Acl", "bucket-owner-full-control"}},
       200,
       {"a", "dir/b"}},
  };
  const auto client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body names its case, so a stored file tells which request wrote it.
    const httplib::Result result =
        client->Put(c.target, c.headers, "body of " + c.name, "application/octet-stream");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    std::vector<std::string> files = FilesBelow(relay_.UploadFolder());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.filesAfter);
  }
  EXPECT_EQ(ReadFile(relay_.UploadFolder() / "dir" / "b"), "body of header name in another case");
  EXPECT_EQ(ReadFile(relay_.Folder() / "outside"), "outside");
  // Joining a folder with an absolute path drops the folder, so a key whose rest is /etc/outside
  // would land here.
  EXPECT_FALSE(std::filesystem::exists("/etc/outside"));

  // A second upload of a name replaces the first whole; uploads are not served.
  ASSERT_TRUE(client->Put("/tovupload/a", acl, "second", "application/octet-stream"));
  // "second" is shorter than "body of stored", so bytes left over from the first upload would
  // show.
  EXPECT_EQ(ReadFile(relay_.UploadFolder() / "a"), "second");
  // Downloads look in the storage folder only, so even a stored upload is not found.
  const httplib::Result download = client->Get("/tovupload/a");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 404);
}

// Uploads are the users' feedback: no other user may read them or list their
// names, at any depth.
TEST_F(StorageServiceTest, UploadsAre0600InFolders0700AllTheWayDown) {
  std::filesystem::create_directories(relay_.UploadFolder() / "open");
  // Sets the mode explicitly, since the umask may have narrowed it at creation. The upload into
  // this folder must then tighten 0777 to 0700.
  std::filesystem::permissions(relay_.UploadFolder() / "open", std::filesystem::perms::all);
  const httplib::Headers acl = {{"x-amz-acl", "bucket-owner-full-control"}};
  const auto client = Client();
  // One key needs three new folders, one uses the open folder made above, and one lies directly in
  // the upload folder.
  for (const std::string key : {"dir/sub/deeper/feedback", "open/feedback", "top"}) {
    SCOPED_TRACE(key);
    const httplib::Result result = client->Put("/tovupload/" + key, acl, "body", "application/octet-stream");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    const std::filesystem::path file = relay_.UploadFolder() / key;
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Climbs from the file to the upload folder itself and stops at its parent. For the first key
    // that is deeper, sub, dir and the upload folder.
    for (std::filesystem::path folder = file.parent_path(); folder != relay_.UploadFolder().parent_path();
         folder = folder.parent_path()) {
      EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;
    }
  }
  // A key through a stored upload is refused, and leaves that upload as it was.
  const httplib::Result through = client->Put("/tovupload/top/x", acl, "body", "application/octet-stream");
  ASSERT_TRUE(through);
  // The key is well formed, so it is not a 400; it fails because "top" is a file and cannot hold
  // "x".
  EXPECT_EQ(through->status, 500);
  // Still 0600, so the attempt did not give the file the 0700 meant for folders.
  EXPECT_EQ(std::filesystem::status(relay_.UploadFolder() / "top").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace relaytest
