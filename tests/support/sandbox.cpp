#include "tests/support/sandbox.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tovtest {
namespace {
const std::filesystem::path* g_current = nullptr;
}

Sandbox::Sandbox() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovtest-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("Sandbox: mkdtemp failed");
  root_ = pattern;
  for (const char* folder : {"home", "config", "data", "cache", "state", "runtime", "tmp"}) {
    std::filesystem::create_directories(root_ / folder);
  }
  std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
  SetVariable("HOME", root_ / "home");
  SetVariable("XDG_CONFIG_HOME", root_ / "config");
  SetVariable("XDG_DATA_HOME", root_ / "data");
  SetVariable("XDG_CACHE_HOME", root_ / "cache");
  SetVariable("XDG_STATE_HOME", root_ / "state");
  SetVariable("XDG_RUNTIME_DIR", root_ / "runtime");
  SetVariable("TMPDIR", root_ / "tmp");
  g_current = &root_;
}

Sandbox::~Sandbox() {
  if (g_current == &root_) g_current = nullptr;
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void Sandbox::SetVariable(const std::string& name, const std::filesystem::path& value) {
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  setenv(name.c_str(), value.c_str(), 1);
}

const std::filesystem::path& SandboxRoot() {
  if (g_current == nullptr) throw std::logic_error("SandboxRoot: no test case is running");
  return *g_current;
}

}  // namespace tovtest
