/*
 * Derives the keystreams and check values from a keyword and a seed, runs either side of the
 * handshake, and then carries the SSH bytes. A StreamCipher is a running position in its stream,
 * so both peers must pass the same bytes through it in the same order: header, padding, SSH data.
 * The handshake's ciphers end up in Pump, where two Lanes, one for each direction, share one
 * thread and one poll. Failures of the crypto setup are thrown, while a peer that does not match,
 * closes or fails shows as nullopt or false.
 */
#include "helpers/tunnel-core/obfuscation_layer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace obfuscation {
namespace {

constexpr size_t kKeyAndNonceBytes = 32 + 12;
constexpr size_t kPumpChunk = 128 * 1024;
// The pump pair's buffers: the pump and the SSH side may each run ahead by this much.
constexpr int kPairBufferBytes = 1 << 20;

// Each label goes in as the HKDF info, so one keyword and seed give four different outputs. Both
// sides must use the same texts, or their checks never match.
constexpr const char kClientKeyLabel[] = "ossh client to server";
constexpr const char kServerKeyLabel[] = "ossh server to client";
constexpr const char kClientCheckLabel[] = "ossh client check";
constexpr const char kServerCheckLabel[] = "ossh server check";

// The OpenSSL calls form one chain that stops at the first failure, a missing context included; a
// caller gets exactly `size` bytes or an exception.
std::string Derive(std::string_view keyword, std::string_view seed, std::string_view label, size_t size) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), &EVP_PKEY_CTX_free);
  std::string out(size, '\0');
  size_t length = size;
  const auto* secret = reinterpret_cast<const unsigned char*>(keyword.data());
  const auto* salt = reinterpret_cast<const unsigned char*>(seed.data());
  const auto* info = reinterpret_cast<const unsigned char*>(label.data());
  if (!context || EVP_PKEY_derive_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(context.get(), salt, static_cast<int>(seed.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), secret, static_cast<int>(keyword.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(context.get(), info, static_cast<int>(label.size())) <= 0 ||
      EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length) <= 0 ||
      length != size) {
    throw std::runtime_error("the obfuscation keys cannot be derived");
  }
  return out;
}

// The two keystreams, from the side's own point of view.
Ciphers MakeCiphers(std::string_view keyword, std::string_view seed, bool client) {
  StreamCipher clientToServer(Derive(keyword, seed, kClientKeyLabel, kKeyAndNonceBytes));
  StreamCipher serverToClient(Derive(keyword, seed, kServerKeyLabel, kKeyAndNonceBytes));
  // The same two streams for both sides, swapped: what the client sends with, the server receives
  // with.
  if (client) return Ciphers{std::move(clientToServer), std::move(serverToClient)};
  return Ciphers{std::move(serverToClient), std::move(clientToServer)};
}

// Check, padding length and padding, encrypted with the side's send stream.
std::string EncryptedHead(const std::string& check, StreamCipher& send) {
  const uint32_t padding = RandomUpTo(kMaxPadding);
  std::string head = check;
  // High byte first: a padding of 300 goes out as 0x01 0x2c, and PaddingOf reads it back as (1 <<
  // 8) | 44 = 300.
  head.push_back(static_cast<char>(padding >> 8));
  head.push_back(static_cast<char>(padding & 0xff));
  head += RandomBytes(padding);
  send.Apply(head);
  return head;
}

// The padding length of a decrypted header whose check matches.
std::optional<size_t> PaddingOf(const std::string& header, const std::string& check) {
  // The size is tested first because the comparison reads kCheckBytes whatever the string holds.
  // CRYPTO_memcmp takes as long wherever the bytes differ, so the time does not tell how much of a
  // check was right.
  if (header.size() != kHeaderBytes || CRYPTO_memcmp(header.data(), check.data(), kCheckBytes) != 0) {
    return std::nullopt;
  }
  // The casts through unsigned char matter where char is signed: a low byte of 0x90 would
  // otherwise be extended to a huge number.
  const size_t padding = (static_cast<size_t>(static_cast<unsigned char>(header[kCheckBytes])) << 8) |
                         static_cast<unsigned char>(header[kCheckBytes + 1]);
  // Two bytes can announce up to 65535; anything over kMaxPadding is refused just like a wrong
  // check.
  if (padding > kMaxPadding) return std::nullopt;
  return padding;
}

// One direction of the pump: bytes read from `from`, transformed, not yet all
// written to `to`. The lane remembers whether its source may hold more and its
// destination may take more, so that it makes no call in vain: a short read
// empties the source and a short write fills the destination, until the poll
// says otherwise.
struct Lane {
  int from;
  int to;
  // Refers to a cipher that Pump holds, which must outlive the lane.
  StreamCipher& cipher;
  std::vector<char> buffer = std::vector<char>(kPumpChunk);
  // The bytes from begin up to end are transformed but unsent. The buffer is refilled only when
  // none are left, so a new chunk may start at 0.
  size_t begin = 0;
  size_t end = 0;
  bool readable = true;
  bool writable = true;
  // After `ended` the pending bytes are still sent; `failed` gives them up at once.
  bool ended = false;
  bool failed = false;

  bool Pending() const { return begin < end; }
  // Moves what it can without waiting; true when anything moved.
  bool Step() {
    // Reads one chunk at most, and before sending, so that a fresh chunk can leave in the same
    // step.
    const bool received = !Pending() && readable && !ended && Receive();
    return Send() || received;
  }
  // SSH needs no half-closed stream: once a side has ended and its last bytes
  // are through, the whole pipe ends.
  bool Finished() const { return failed || (ended && !Pending()); }
  // What the lane waits for before it can move again.
  short WantedOn(int fd) const {
    // Pending bytes make the lane wait for room alone and not for input, so a slow destination
    // stops the reading and, in time, holds back whoever fills the source.
    if (Pending()) return fd == to ? POLLOUT : 0;
    return fd == from && !ended ? POLLIN : 0;
  }
  // Each socket is the source of one lane and the destination of the other, so a bare POLLOUT must
  // not mark it readable, nor a bare POLLIN writable.
  void Polled(int fd, short revents) {
    if (revents == 0) return;
    // A hang-up or an error counts as ready: the next call reports it.
    if (fd == from && (revents & ~POLLOUT) != 0) readable = true;
    if (fd == to && (revents & ~POLLIN) != 0) writable = true;
  }

 private:
  bool Receive() {
    const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
    if (got > 0) {
      // Transformed once, on arrival; a send that takes only part goes on later from begin without
      // moving the keystream again.
      cipher.Apply(buffer.data(), static_cast<size_t>(got));
      begin = 0;
      end = static_cast<size_t>(got);
      readable = end == buffer.size();
      return true;
    }
    if (got == 0) {
      ended = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable = false;
    } else if (errno != EINTR) {
      failed = true;
    }
    return false;
  }
  bool Send() {
    bool moved = false;
    while (Pending() && writable && !failed) {
      // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends
      // the process; this way it is an error that fails the lane.
      const ssize_t sent = ::send(to, buffer.data() + begin, end - begin, MSG_NOSIGNAL);
      if (sent > 0) {
        // Compared before begin moves: with 1000 bytes pending and 600 taken, writable turns false
        // and the last 400 wait for POLLOUT.
        writable = static_cast<size_t>(sent) == end - begin;
        begin += static_cast<size_t>(sent);
        moved = true;
      } else if (sent == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        writable = false;
      } else if (errno != EINTR) {
        failed = true;
      }
    }
    return moved;
  }
};

// Both lanes run on one thread, so a call that blocked in one would stall the other. The present
// flags are read first so that they are kept.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

struct StreamCipher::Context {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher{EVP_CIPHER_CTX_new(),
                                                                         &EVP_CIPHER_CTX_free};
};

StreamCipher::StreamCipher(std::string_view keyAndNonce) : context_(std::make_unique<Context>()) {
  if (keyAndNonce.size() != kKeyAndNonceBytes) throw std::invalid_argument("wrong key size");
  // OpenSSL's ChaCha20 takes a 16-byte IV: the block counter, then the nonce.
  unsigned char iv[16] = {};
  // IV bytes 0 to 3 stay zero, so the block counter starts at 0; bytes 32 to 43 of the input fill
  // IV bytes 4 to 15. The size test above has to come first, since OpenSSL is given the key
  // without a length.
  for (size_t i = 0; i < 12; ++i) iv[4 + i] = static_cast<unsigned char>(keyAndNonce[32 + i]);
  if (!context_->cipher ||
      EVP_EncryptInit_ex(context_->cipher.get(), EVP_chacha20(), nullptr,
                         reinterpret_cast<const unsigned char*>(keyAndNonce.data()), iv) != 1) {
    throw std::runtime_error("the obfuscation cipher cannot be set up");
  }
}

// Defaulted here and not in the header, because destroying the unique_ptr needs Context to be a
// complete type.
StreamCipher::StreamCipher(StreamCipher&&) noexcept = default;
StreamCipher& StreamCipher::operator=(StreamCipher&&) noexcept = default;
StreamCipher::~StreamCipher() = default;

void StreamCipher::Apply(char* bytes, size_t size) {
  auto* data = reinterpret_cast<unsigned char*>(bytes);
  while (size > 0) {
    // OpenSSL takes the length as an int, so a larger buffer goes in pieces of at most 1 GiB, and
    // the stream runs on across them. ChaCha20 XORs its keystream in, so the same call encrypts
    // and decrypts.
    const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
    int written = 0;
    EVP_EncryptUpdate(context_->cipher.get(), data, &written, data, chunk);
    data += chunk;
    size -= static_cast<size_t>(chunk);
  }
}

std::string RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  // A padding may be 0 bytes long; that gives an empty string without asking the generator.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("no random bytes to be had");
  }
  return bytes;
}

uint32_t RandomUpTo(uint32_t most) {
  // Held in 64 bits because the largest `most` makes the range 2^32, which 32 bits cannot hold.
  const uint64_t range = static_cast<uint64_t>(most) + 1;
  // Draws past the last whole multiple of the range are redrawn, so that no
  // value is likelier than another.
  const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % range);
  // For most = 4096 the range is 4097 and 2^32 leaves a remainder of 256, so the limit is
  // 4294967040 and the 256 draws from there up are repeated.
  for (;;) {
    const std::string bytes = RandomBytes(4);
    uint64_t value = 0;
    for (char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
    if (value < limit) return static_cast<uint32_t>(value % range);
  }
}

ClientHandshake::ClientHandshake(std::string_view keyword) {
  const std::string seed = RandomBytes(kSeedBytes);
  serverCheck_ = Derive(keyword, seed, kServerCheckLabel, kCheckBytes);
  // The ciphers must exist before the next line, which encrypts the head with their send stream.
  // The seed goes in front unencrypted, since the server needs it to derive the same keys.
  ciphers_.emplace(MakeCiphers(keyword, seed, true));
  firstFlight_ = seed + EncryptedHead(Derive(keyword, seed, kClientCheckLabel, kCheckBytes), ciphers_->send);
}

std::optional<size_t> ClientHandshake::ReadServerHeader(std::string header) {
  // Decrypting moves the receive stream on, so a header can be read once, and before the padding.
  ciphers_->receive.Apply(header);
  return PaddingOf(header, serverCheck_);
}

void ClientHandshake::ReadServerPadding(std::string padding) { ciphers_->receive.Apply(padding); }

// Moves the streams out, so nothing else of the handshake may be used afterwards. They fit the SSH
// bytes only once the header and padding have gone through.
Ciphers ClientHandshake::TakeCiphers() { return std::move(*ciphers_); }

ServerHandshake::ServerHandshake(std::string keyword) : keyword_(std::move(keyword)) {}

std::optional<size_t> ServerHandshake::ReadClientHeader(std::string_view header) {
  // 50 bytes: 32 of seed and 18 encrypted. The ciphers come into being here, so this call has to
  // precede the other steps of the server's side.
  if (header.size() != kClientHeaderBytes) return std::nullopt;
  seed_ = std::string(header.substr(0, kSeedBytes));
  ciphers_.emplace(MakeCiphers(keyword_, seed_, false));
  serverCheck_ = Derive(keyword_, seed_, kServerCheckLabel, kCheckBytes);
  std::string encrypted(header.substr(kSeedBytes));
  ciphers_->receive.Apply(encrypted);
  return PaddingOf(encrypted, Derive(keyword_, seed_, kClientCheckLabel, kCheckBytes));
}

void ServerHandshake::ReadClientPadding(std::string padding) { ciphers_->receive.Apply(padding); }

// Draws new padding and moves the send stream on at each call, so it is to be called once, before
// TakeCiphers.
std::string ServerHandshake::FirstFlight() { return EncryptedHead(serverCheck_, ciphers_->send); }

Ciphers ServerHandshake::TakeCiphers() { return std::move(*ciphers_); }

bool SendWhole(int fd, std::string_view bytes, const SocketWait& wait) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // An interrupted send comes through here too, so a stop or a deadline is noticed before the
    // next try.
    if (!wait(fd, POLLOUT)) return false;
  }
  return true;
}

std::optional<std::string> ReceiveExactly(int fd, size_t count, const SocketWait& wait) {
  std::string bytes(count, '\0');
  size_t have = 0;
  // A count of 0, for a peer without padding, returns an empty string without touching the socket,
  // so callers must test for nullopt and not for emptiness.
  while (have < count) {
    const ssize_t n = ::recv(fd, bytes.data() + have, count - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
      continue;
    }
    // A close in the middle drops what has arrived; errno is looked at only when recv returned a
    // negative number.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return std::nullopt;
    if (!wait(fd, POLLIN)) return std::nullopt;
  }
  return bytes;
}

bool MakePumpPair(int ends[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    // The results are not checked: a pair with smaller buffers still carries the bytes, with more
    // waiting.
    setsockopt(ends[i], SOL_SOCKET, SO_SNDBUF, &kPairBufferBytes, sizeof(kPairBufferBytes));
    setsockopt(ends[i], SOL_SOCKET, SO_RCVBUF, &kPairBufferBytes, sizeof(kPairBufferBytes));
  }
  return true;
}

void Pump(int plain, int network, Ciphers ciphers, int stopFd) {
  SetNonBlocking(plain);
  SetNonBlocking(network);
  Lane out{plain, network, ciphers.send};
  Lane in{network, plain, ciphers.receive};
  while (!out.Finished() && !in.Finished()) {
    const bool moved = out.Step();
    // in.Step() stands before `moved` so that it runs even when the other lane has moved; the poll
    // is reached only when neither did.
    if (in.Step() || moved) continue;
    // A step can end or fail a lane without moving a byte. Without this test the poll, which has
    // no timeout, could then wait for the other side alone.
    if (out.Finished() || in.Finished()) break;
    pollfd entries[3] = {{plain, static_cast<short>(out.WantedOn(plain) | in.WantedOn(plain)), 0},
                         {network, static_cast<short>(out.WantedOn(network) | in.WantedOn(network)), 0},
                         {stopFd, POLLIN, 0}};
    // A descriptor neither lane waits on is left out, or its hang-up would
    // wake the poll again and again.
    for (pollfd& entry : entries) {
      if (entry.events == 0) entry.fd = -1;
    }
    if (::poll(entries, stopFd >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) break;
    // A stop takes effect at once, even with bytes still pending in a lane.
    if (stopFd >= 0 && entries[2].revents != 0) break;
    // An entry left out above comes back with revents 0, which Polled ignores.
    for (const pollfd& entry : {entries[0], entries[1]}) {
      out.Polled(entry.fd, entry.revents);
      in.Polled(entry.fd, entry.revents);
    }
  }
  ::close(plain);
  ::close(network);
}

}  // namespace obfuscation
