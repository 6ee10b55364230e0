// Verifying 10 MiB signed data packages, zlib and gzip, beside the standard
// tools doing the same work: inflating with zlib (python3's zlib module) or
// gzip -dc, then checking the signature with openssl dgst -sha256 -verify. The
// peer's figure includes starting its processes, as a user of those tools pays
// it; the peer's signature check is given the data already taken out of the JSON.
//
//   signed_data_bench [runs]      (default 7; prints medians)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "crypto/signed_data.h"
#include "tools/package_signing.h"
#include "encoding/encoding.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kInflateZlib[] =
    "import sys, zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))";

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program with standard input and output on files; its exit code.
int RunProgram(const std::vector<std::string>& arguments, const std::string& input,
               const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (error != 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// The median time of `runs` calls, after one call to warm the caches.
double MedianMilliseconds(int runs, const std::function<void()>& work) {
  work();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point start = Clock::now();
    work();
    times.push_back(Milliseconds(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Server-list-like text that compresses about as well as a real list.
std::string HexLines(size_t size) {
  std::string text;
  text.reserve(size);
  unsigned state = 2463534242u;
  while (text.size() < size) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    text += "0123456789abcdef"[state & 0xF];
    if (text.size() % 6000 == 0) text.back() = '\n';
  }
  return text;
}

struct Form {
  const char* name;
  PackageForm form;
  std::vector<std::string> inflater;  // reads the package on standard input
  const char* inflaterName;
};

void Compare(const Form& form, const std::string& publicKey, const std::string& package,
             const std::string& payload, const fs::path& folder, int runs) {
  const fs::path packageFile = folder / (std::string("package.") + form.name);
  WriteFile(packageFile, package);
  const bool gzip = form.form == PackageForm::Gzip;

  std::string output;
  const double ours = MedianMilliseconds(runs, [&] {
    if (!verifySignedDataPackage(publicKey, package.data(), package.size(), gzip, output) ||
        output != payload) {
      std::fprintf(stderr, "signed_data_bench: our check refused the %s package\n", form.name);
      std::exit(1);
    }
  });

  const std::string json = (folder / "peer.json").string();
  const std::vector<std::string> verifier = {"openssl",
                                             "dgst",
                                             "-sha256",
                                             "-verify",
                                             (folder / "public.pem").string(),
                                             "-signature",
                                             (folder / "signature").string(),
                                             (folder / "data").string()};
  double inflate = 0;
  double check = 0;
  const double peer = MedianMilliseconds(runs, [&] {
    const Clock::time_point start = Clock::now();
    const int inflated = RunProgram(form.inflater, packageFile.string(), json);
    const Clock::time_point middle = Clock::now();
    const int verified = RunProgram(verifier, "/dev/null", "/dev/null");
    inflate = Milliseconds(middle - start);
    check = Milliseconds(Clock::now() - middle);
    if (inflated != 0 || verified != 0) {
      std::fprintf(stderr, "signed_data_bench: the peer failed on the %s package\n", form.name);
      std::exit(1);
    }
  });
  std::printf(
      "%s package (%zu bytes): ours %.1f ms; peer %.1f ms (%s %.1f + openssl dgst -verify %.1f,"
      " last run); ratio = ours / peer = %.2f\n",
      form.name, package.size(), ours, peer, form.inflaterName, inflate, check, ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path folder = fs::temp_directory_path() / ("signed_data_bench." + std::to_string(getpid()));
  fs::create_directories(folder);

  std::printf("making an RSA-4096 key pair and the packages...\n");
  const SigningKeyPair key = MakeSigningKeyPair();
  // Room for the escaped line feeds and the other members below the limit.
  const std::string payload = HexLines(kSignedDataPackageMaxSize - 8192);
  WriteFile(folder / "data", payload);
  WriteFile(folder / "signature", SignData(key.privateKeyPem, payload));
  WriteFile(folder / "public.pem", "-----BEGIN PUBLIC KEY-----\n" +
                                       Base64Encode(Base64Decode(key.publicKey)) +
                                       "-----END PUBLIC KEY-----\n");

  const std::vector<Form> forms = {
      {"zlib", PackageForm::Zlib, {"/usr/bin/python3", "-c", kInflateZlib}, "python3 zlib"},
      {"gzip", PackageForm::Gzip, {"gzip", "-dc"}, "gzip -dc"},
  };
  std::printf("payload %zu bytes; median of %d runs\n", payload.size(), runs);
  for (const Form& form : forms) {
    Compare(form, key.publicKey, MakeSignedDataPackage(key.privateKeyPem, payload, form.form), payload,
            folder, runs);
  }
  fs::remove_all(folder);
  return 0;
}
