// Stands in for a new version of the client: records that it ran by writing
// "ran" into a file named after itself with ".ran" appended.

#include <fstream>
#include <string>

int main(int, char** argv) {
  std::ofstream(std::string(argv[0]) + ".ran") << "ran\n";
  return 0;
}
