// Makes in the private temporary folder what one run of the client makes there:
// a data-store folder with a file in it and two helper copies, the second of
// which a later run then replaces. Ends normally, or with "crash" as a crash
// would, without the process's exit handlers.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "encoding/encoding.h"
#include "platform/paths.h"
#include "util/files.h"

int main(int argc, char** argv) {
  const auto temp = platform::PrivateTempDirectory();
  std::wstring folder;
  if (!temp || !CreateUniqueTempDirectory(folder)) return 2;
  std::ofstream(std::filesystem::path(WStringToUTF8(folder)) / "data") << "a data store";
  for (const char* name : {"helper.exe", "replaced.exe"}) {
    if (ReplaceFile(*temp / name, "this run's copy", 0700) != ReplaceStage::Done) return 3;
    RemoveAtNormalExit(*temp / name);
  }
  if (ReplaceFile(*temp / "replaced.exe", "a later run's copy", 0700) != ReplaceStage::Done) return 4;
  if (argc == 2 && std::strcmp(argv[1], "crash") == 0) std::_Exit(0);
  return 0;
}
