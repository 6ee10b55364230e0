#pragma once
// Every test case runs in a sandbox of its own: a fresh folder that becomes HOME,
// the XDG folders and TMPDIR, removed afterwards. The test main sets it up around
// each case, so tests never see each other's files or the user's settings.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tovtest {

class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // Restores the environment and removes the folder.
  ~Sandbox();

  const std::filesystem::path& Root() const { return root_; }

 private:
  void SetVariable(const std::string& name, const std::filesystem::path& value);

  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The sandbox of the running test case.
const std::filesystem::path& SandboxRoot();

// Sets or unsets an environment variable for a scope and puts the old value back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const std::string& name, const std::optional<std::string>& value);
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tovtest
