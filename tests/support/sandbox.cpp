/*
 * Gives a test a private folder tree and points the process environment at it. The constructor
 * makes the folders, redirects the variables and last publishes its root for SandboxRoot; the
 * destructor undoes these steps in reverse. ScopedEnvironment does the same save and restore for a
 * single variable.
 */
#include "tests/support/sandbox.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tovtest {
namespace {

const std::filesystem::path* g_current = nullptr;

// nullopt keeps an unset variable apart from one set to an empty string, so that restoring brings
// back either state.
std::optional<std::string> Variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void SetOrUnset(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace

Sandbox::Sandbox() {
  // Read before TMPDIR is redirected below. mkdtemp replaces the X's in place, hence the writable
  // string.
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
  for (const auto& [name, value] : saved_) SetOrUnset(name, value);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void Sandbox::SetVariable(const std::string& name, const std::filesystem::path& value) {
  // Only the first value is kept, so setting a name twice still restores the original.
  if (!saved_.count(name)) saved_[name] = Variable(name);
  setenv(name.c_str(), value.c_str(), 1);
}

const std::filesystem::path& SandboxRoot() {
  if (g_current == nullptr) throw std::logic_error("SandboxRoot: no test case is running");
  return *g_current;
}

ScopedEnvironment::ScopedEnvironment(const std::string& name, const std::optional<std::string>& value)
    : name_(name), old_(Variable(name)) {
  SetOrUnset(name, value);
}

ScopedEnvironment::~ScopedEnvironment() { SetOrUnset(name_, old_); }

}  // namespace tovtest
