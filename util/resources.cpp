/*
 * Finds embedded files in a generated table and gives out views of their bytes without copying
 * them. Both GetResourceBytes forms pass a test to FindResource, which takes the first matching
 * row, or logs and leaves the caller's view unchanged.
 */
#include "util/resources.h"

#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "diagnostics/log.h"

// Defined by the table generated into an executable that embeds resources; weak,
// so that a program without any links and simply finds none.
extern "C" {
extern const EmbeddedResource tov_embedded_resources[] __attribute__((weak));
extern const std::size_t tov_embedded_resource_count __attribute__((weak));
}

namespace {

std::span<const EmbeddedResource> Table() {
  // An undefined weak symbol has the address zero, so the addresses are tested before the count is
  // read.
  if (&tov_embedded_resource_count == nullptr || tov_embedded_resources == nullptr) return {};
  return {tov_embedded_resources, tov_embedded_resource_count};
}

template <typename Matches>
bool FindResource(Matches matches, std::string_view& bytes) {
  for (const auto& resource : Table()) {
    if (!matches(resource)) continue;
    bytes = std::string_view(reinterpret_cast<const char*>(resource.begin),
                             static_cast<size_t>(resource.end - resource.begin));
    return true;
  }
  PostLogMessage(LogSensitivity::Plain, false, L"GetResourceBytes - FindResource failed (%d)", ENOENT);
  return false;
}

}  // namespace

bool GetResourceBytes(int number, std::string_view& bytes) {
  // Zero marks rows known only by name, so asking for 0 must not match them.
  return FindResource([number](const EmbeddedResource& r) { return number != 0 && r.number == number; },
                      bytes);
}

bool GetResourceBytes(const std::string& name, std::string_view& bytes) {
  return FindResource(
      [&name](const EmbeddedResource& r) { return !name.empty() && strcasecmp(r.name, name.c_str()) == 0; },
      bytes);
}

void ReleaseResourcePages(std::string_view bytes) {
  // Only the pages wholly inside the resource: its neighbours may be in use.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  // Rounds the start up and the end down, which needs a page size that is a power of two. With
  // 4096-byte pages, 10000 bytes at 4112 end at 14112: first is 8192, last 12288, so one page is
  // released. A resource without a whole page gives last <= first and is left alone.
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + bytes.size()) & ~(page - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}
