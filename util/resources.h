#pragma once
// Files compiled into the program (resources/EmbedResources.cmake): the helper
// programs (131 the tunnel-core program, 132 the local HTTP proxy), the page
// files, the dialing-code table. A resource is found by its number or its name.
// A program that embeds nothing has no resources.
//
// Every function here may be called from any thread; the bytes are read-only and
// stay valid for the life of the process.

#include <cstddef>
#include <string>
#include <string_view>

// One row of the table that the build generates for an executable.
struct EmbeddedResource {
  int number;        // 0 for a resource known only by name
  const char* name;  // empty for a resource known only by number
  const unsigned char* begin;
  const unsigned char* end;
};

inline constexpr int kTunnelCoreResource = 131;
inline constexpr int kLocalHttpProxyResource = 132;

// The bytes of the resource with this number. False, with the log line
// "GetResourceBytes - FindResource failed (%d)", when there is none.
bool GetResourceBytes(int number, std::string_view& bytes);

// The same by name, compared without regard to ASCII case.
bool GetResourceBytes(const std::string& name, std::string_view& bytes);

// Lets the system take the resource's pages out of this process's memory until
// they are read again. The bytes stay valid: they come back from the program
// file on the next read. For resources read once now and then, such as the
// carried programs, which would otherwise stay resident for the life of the run.
void ReleaseResourcePages(std::string_view bytes);
