// ServerList::GetList (read, merge with the embedded list, write, read again) on
// a list of the size builds carry (121 entries of about 5,600 to 6,600 hex
// characters each), beside one plain ServerList::ParseServerEntries of the same
// text in the same run. Runs in a scratch HOME, so the user's store is never
// touched.
//
//   server_list_bench [runs]      (default 31; prints medians)

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "servers/server_list.h"
#include "encoding/encoding.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 121;

std::string RandomText(std::mt19937& random, size_t length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(length, 'A');
  for (char& c : text) c = kAlphabet[random() % 64];
  return text;
}

// An entry shaped like a real one: a certificate, an SSH host key and the meek
// values make up most of its text.
ServerEntry MakeEntry(std::mt19937& random, int index) {
  ServerEntry entry{
      .ipAddress = "192.0." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1),
      .region = "CA",
      .webServerPort = 8000 + index,
      .webServerSecret = Hexlify(RandomText(random, 32)),
      .webServerCertificate = RandomText(random, 760 + random() % 250),
      .sshPort = 22,
      .sshUsername = RandomText(random, 16),
      .sshPassword = RandomText(random, 32),
      .sshHostKey = RandomText(random, 370),
      .sshObfuscatedPort = 995,
      .sshObfuscatedKey = Hexlify(RandomText(random, 32)),
      .capabilities = {"handshake", "SSH", "OSSH", "VPN", "FRONTED-MEEK"},
      .meekObfuscatedKey = Hexlify(RandomText(random, 32)),
      .meekServerPort = 443,
      .meekCookieEncryptionPublicKey = RandomText(random, 44),
      .meekFrontingDomain = "front.example.invalid",
      .meekFrontingHost = "host.example.invalid",
      .meekFrontingAddressesRegex = "[a-z0-9]{1,63}\\.example\\.invalid",
  };
  return entry;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

double MedianMilliseconds(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  char scratchTemplate[] = "/tmp/server_list_bench.XXXXXX";
  const char* scratch = mkdtemp(scratchTemplate);
  if (scratch == nullptr) return 1;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
    const fs::path folder = fs::path(scratch) / name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    setenv(name, folder.c_str(), 1);
  }

  std::mt19937 random(20240521);
  ServerEntries entries;
  for (int i = 0; i < kEntries; ++i) entries.push_back(MakeEntry(random, i));
  // Builds carry lower-case digits; the store holds upper-case ones.
  const std::string embedded = Lower(ServerList::EncodeServerEntries(entries));
  size_t shortest = embedded.size();
  size_t longest = 0;
  for (const ServerEntry& entry : entries) {
    const size_t length = Hexlify(entry.ToString()).size();
    shortest = std::min(shortest, length);
    longest = std::max(longest, length);
  }

  size_t listed = 0;
  const double parse =
      MedianMilliseconds(runs, [&] { listed = ServerList::ParseServerEntries(embedded).size(); });
  ServerList list("Bench", embedded);
  list.GetList();  // the first read of a fresh installation stores the list
  const double getList = MedianMilliseconds(runs, [&] { listed = list.GetList().size(); });

  std::printf("server list: %d entries, %zu to %zu hex characters each, %zu bytes in all; %d runs\n",
              kEntries, shortest, longest, embedded.size(), runs);
  std::printf("  ParseServerEntries (peer) median %8.3f ms\n", parse);
  std::printf("  GetList                   median %8.3f ms  (%zu entries)\n", getList, listed);
  std::printf("  ratio GetList / parse             %8.2f\n", getList / parse);
  fs::remove_all(scratch);
  return 0;
}
