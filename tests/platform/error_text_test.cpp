/*
 * Checks the two helpers that make system errors and paths fit for messages. Both tests walk a
 * table and compare whole strings, and a failure prints the errno value or the path it belongs to.
 */
#include "platform/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace {

using platform::PathForLog;
using platform::SystemErrorText;

TEST(SystemErrorText, ReadsInsideALineAndKeepsCapitalsOfAbbreviations) {
  struct Case {
    int error;
    const char* text;
  };
  // The first letter is lowered so that the text can follow other words, but a leading
  // abbreviation such as RFS stays as it is.
  const std::vector<Case> cases = {
      {ENOSPC, "no space left on device"}, {EROFS, "read-only file system"}, {EACCES, "permission denied"},
      {EIO, "input/output error"},         {EDOTDOT, "RFS specific error"},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemErrorText(c.error), c.text) << c.error;
}

TEST(PathForLog, WritesTheHomeFolderAsATilde) {
  struct Case {
    std::optional<std::string> home;
    const char* path;
    const char* shown;
  };
  // The home must match whole path components: /home/ann leaves /home/anne/file alone. A trailing
  // slash in HOME changes nothing, and without HOME the path comes back as given.
  const std::vector<Case> cases = {
      {"/home/ann", "/home/ann/.config/tovrane3/registry.db", "~/.config/tovrane3/registry.db"},
      {"/home/ann/", "/home/ann/.local/share/Tovrane3", "~/.local/share/Tovrane3"},
      {"/home/ann", "/home/ann", "~"},
      {"/home/ann", "/home/anne/file", "/home/anne/file"},
      {"/home/ann", "/run/user/1000/tovrane3-tmp", "/run/user/1000/tovrane3-tmp"},
      {"/home/ann", "relative/file", "relative/file"},
      {std::nullopt, "/home/ann/file", "/home/ann/file"},
  };
  for (const Case& c : cases) {
    tovtest::ScopedEnvironment home("HOME", c.home);
    EXPECT_EQ(PathForLog(c.path), c.shown) << c.path;
  }
}

}  // namespace
