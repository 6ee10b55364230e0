// tovrane3-package: makes signing key pairs, signs data packages and verifies
// them with the client's own check, and opens the envelopes the client encrypts
// for the operators. Used by the tests, the relay, whoever publishes server lists
// and upgrades, and the operators who read feedback.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/signed_data.h"
#include "diagnostics/log.h"
#include "tools/envelope_decryption.h"
#include "tools/package_signing.h"
#include "encoding/encoding.h"

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  tovrane3-package make-key --private FILE [--public FILE]\n"
    "      makes an RSA-4096 key pair: writes the private key as PEM (mode 0600, never\n"
    "      over an existing file) and prints the public key in the build's form,\n"
    "      Base64 of the DER SubjectPublicKeyInfo, also into --public\n"
    "  tovrane3-package public-key --private FILE\n"
    "      prints the public key of a PEM private key (this tool's or openssl's)\n"
    "  tovrane3-package sign --key FILE --in PAYLOAD --out PACKAGE [--gzip] [--base64]\n"
    "      signs the payload, which must be UTF-8 text unless --base64 carries it as\n"
    "      Base64 (upgrades), and writes a zlib package, or gzip with --gzip\n"
    "  tovrane3-package verify --public-key FILE --in PACKAGE [--gzip] [--base64] [--out FILE]\n"
    "      checks the package against the public key (the build's form) and writes\n"
    "      its payload to FILE or standard output, Base64-decoded with --base64\n"
    "  tovrane3-package decrypt --key FILE --in ENVELOPE [--out FILE]\n"
    "      opens an envelope the client encrypted for the public half of the PEM\n"
    "      private key and writes its plaintext to FILE or standard output; an\n"
    "      envelope with any byte changed is refused\n"
    "exit status: 0 done, 1 failed (the reason on standard error), 2 wrong usage\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Arguments {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;

  const std::string& Value(const std::string& name) const { return values.at(name); }
  bool Has(const std::string& name) const { return values.count(name) || flags.count(name); }
};

struct Command {
  const char* name;
  std::vector<std::string> required;
  std::vector<std::string> optional;
  std::vector<std::string> flags;
  int (*run)(const Arguments&);
};

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Arguments ParseArguments(const Command& command, int argc, char** argv) {
  Arguments arguments;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option.rfind("--", 0) != 0) throw UsageError("unexpected argument \"" + option + "\"");
    const std::string name = option.substr(2);
    if (Contains(command.flags, name)) {
      arguments.flags.insert(name);
    } else if (Contains(command.required, name) || Contains(command.optional, name)) {
      if (i + 1 >= argc) throw UsageError(option + " needs a value");
      arguments.values[name] = argv[++i];
    } else {
      throw UsageError(std::string(command.name) + " has no option " + option);
    }
  }
  for (const std::string& name : command.required) {
    if (!arguments.values.count(name)) throw UsageError(std::string(command.name) + " needs --" + name);
  }
  return arguments;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) throw std::runtime_error("cannot read " + path);
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path);
}

// A private key is only ever written to a new file, readable by its owner alone,
// and never through a symbolic link placed there by someone else.
void WritePrivateFile(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  bool written = fchmod(fd, 0600) == 0;
  for (size_t done = 0; written && done < bytes.size();) {
    const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    if (written) done += static_cast<size_t>(count);
  }
  const int writeError = errno;
  if (close(fd) != 0) written = false;
  if (!written) {
    unlink(path.c_str());
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(writeError));
  }
}

std::string Trimmed(const std::string& text) {
  constexpr const char* kSpace = " \t\r\n";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

// To --out when given, else to standard output.
void WriteOutput(const Arguments& arguments, const std::string& bytes) {
  if (arguments.Has("out")) {
    WriteFile(arguments.Value("out"), bytes);
  } else if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
    throw std::runtime_error("cannot write the output");
  }
}

int MakeKey(const Arguments& arguments) {
  const SigningKeyPair pair = MakeSigningKeyPair();
  WritePrivateFile(arguments.Value("private"), pair.privateKeyPem);
  if (arguments.Has("public")) WriteFile(arguments.Value("public"), pair.publicKey + "\n");
  PrintLine(pair.publicKey);
  return 0;
}

int PublicKey(const Arguments& arguments) {
  PrintLine(PublicKeyOfPrivateKey(ReadFile(arguments.Value("private"))));
  return 0;
}

int Sign(const Arguments& arguments) {
  std::string payload = ReadFile(arguments.Value("in"));
  if (arguments.Has("base64")) payload = Base64Line(payload);
  const PackageForm form = arguments.Has("gzip") ? PackageForm::Gzip : PackageForm::Zlib;
  WriteFile(arguments.Value("out"), MakeSignedDataPackage(ReadFile(arguments.Value("key")), payload, form));
  return 0;
}

int Verify(const Arguments& arguments) {
  const std::string key = Trimmed(ReadFile(arguments.Value("public-key")));
  const std::string package = ReadFile(arguments.Value("in"));
  const size_t linesBefore = GetStatusHistory().size();
  std::string payload;
  if (!verifySignedDataPackage(key, package.data(), package.size(), arguments.Has("gzip"), payload)) {
    const std::vector<StatusHistoryEntry> history = GetStatusHistory();
    for (size_t i = linesBefore; i < history.size(); ++i) {
      std::fprintf(stderr, "%s\n", NarrowForLog(history[i].message).c_str());
    }
    throw std::runtime_error("the package is not genuine");
  }
  if (arguments.Has("base64")) {
    const std::string bytes = Base64Decode(payload);
    if (bytes.empty() && !payload.empty()) throw std::runtime_error("the payload is not Base64");
    payload = bytes;
  }
  WriteOutput(arguments, payload);
  return 0;
}

int Decrypt(const Arguments& arguments) {
  WriteOutput(arguments, DecryptEnvelope(ReadFile(arguments.Value("key")), ReadFile(arguments.Value("in"))));
  return 0;
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"make-key", {"private"}, {"public"}, {}, MakeKey},
      {"public-key", {"private"}, {}, {}, PublicKey},
      {"sign", {"key", "in", "out"}, {}, {"gzip", "base64"}, Sign},
      {"verify", {"public-key", "in"}, {"out"}, {"gzip", "base64"}, Verify},
      {"decrypt", {"key", "in"}, {"out"}, {}, Decrypt},
  };
  return commands;
}

int Run(int argc, char** argv) {
  if (argc < 2) throw UsageError("no command given");
  for (const Command& command : Commands()) {
    if (argv[1] == std::string(command.name)) return command.run(ParseArguments(command, argc, argv));
  }
  throw UsageError(std::string("unknown command \"") + argv[1] + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "tovrane3-package: %s\n%s", error.what(), kUsage);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tovrane3-package: %s\n", error.what());
    return 1;
  }
}
