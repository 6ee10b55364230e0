// tovrane3-meek-key: makes the key pair that meek cookies are sealed to.
//
//   tovrane3-meek-key PRIVATE_FILE PUBLIC_FILE
//
// Writes the base64 of the raw private key (mode 0600) for the relay, and the
// base64 of the public key, the form of a server entry's
// meekCookieEncryptionPublicKey. Exits 1 when it cannot.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/meek_wire.h"
#include "encoding/encoding.h"

namespace {

bool WriteFile(const char* path, const std::string& text, mode_t mode) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// One line, whatever the encoder's line length.
std::string Base64Line(const std::string& bytes) {
  std::string text = Base64Encode(bytes);
  std::erase(text, '\n');
  return text + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tovrane3-meek-key PRIVATE_FILE PUBLIC_FILE\n");
    return 2;
  }
  if (!meek::Initialize()) return 1;
  const meek::CookieKeyPair keys = meek::MakeCookieKeyPair();
  if (!WriteFile(argv[1], Base64Line(keys.privateKey), 0600) ||
      !WriteFile(argv[2], Base64Line(keys.publicKey), 0644)) {
    std::fprintf(stderr, "tovrane3-meek-key: cannot write the key files\n");
    return 1;
  }
  return 0;
}
