#include "tools/package_signing.h"

#include <zlib.h>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <climits>
#include <stdexcept>

#include <json/value.h>

#include "crypto/signed_data.h"
#include "encoding/encoding.h"
#include "encoding/json_text.h"

namespace {

constexpr unsigned kKeyBits = 4096;
// The usual public exponent, as the openssl tool chooses it (the library's own
// default is 17).
constexpr long kPublicExponent = 65537;
// zlib's window bits: 15 writes a zlib stream; 16 more asks for a gzip wrapper.
constexpr int kZlibWindowBits = 15;
constexpr int kGzipWindowBits = 15 + 16;

using Signer = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer;

struct Pem {
  std::string label;
  std::string der;
};

Pem ReadPem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  const size_t begin = text.find(kBegin);
  const size_t labelEnd = begin == std::string_view::npos ? begin : text.find(kDashes, begin + kBegin.size());
  if (labelEnd == std::string_view::npos) throw std::runtime_error("not a PEM file");
  Pem pem;
  pem.label = text.substr(begin + kBegin.size(), labelEnd - begin - kBegin.size());
  const std::string end = "-----END " + pem.label + "-----";
  const size_t bodyBegin = labelEnd + kDashes.size();
  const size_t bodyEnd = text.find(end, bodyBegin);
  if (bodyEnd == std::string_view::npos) throw std::runtime_error("the PEM file has no \"" + end + "\"");
  const std::string_view body = text.substr(bodyBegin, bodyEnd - bodyBegin);
  // Header lines such as "Proc-Type: 4,ENCRYPTED" mark an encrypted key.
  if (body.find(':') != std::string_view::npos) {
    throw std::runtime_error("encrypted private keys are not supported");
  }
  pem.der = Base64Decode(body);
  return pem;
}

std::string PublicKeyText(const CryptoPP::RSA::PublicKey& key) {
  std::string der;
  CryptoPP::StringSink sink(der);
  key.Save(sink);
  return Base64Line(der);
}

}  // namespace

CryptoPP::RSA::PrivateKey LoadPrivateKey(std::string_view privateKeyPem) {
  const Pem pem = ReadPem(privateKeyPem);
  if (pem.label != "PRIVATE KEY" && pem.label != "RSA PRIVATE KEY") {
    throw std::runtime_error("\"" + pem.label + "\" is not an unencrypted RSA private key");
  }
  CryptoPP::RSA::PrivateKey key;
  try {
    CryptoPP::StringSource source(pem.der, true);
    if (pem.label == "PRIVATE KEY") {
      key.Load(source);
    } else {
      key.BERDecodePrivateKey(source, false, pem.der.size());
    }
  } catch (const CryptoPP::Exception& error) {
    throw std::runtime_error(std::string("the private key does not decode: ") + error.what());
  }
  return key;
}

SigningKeyPair MakeSigningKeyPair() {
  CryptoPP::AutoSeededRandomPool random;
  CryptoPP::RSA::PrivateKey key;
  key.Initialize(random, kKeyBits, CryptoPP::Integer(kPublicExponent));
  std::string der;
  CryptoPP::StringSink sink(der);
  key.Save(sink);
  return {"-----BEGIN PRIVATE KEY-----\n" + Base64Encode(der) + "-----END PRIVATE KEY-----\n",
          PublicKeyText(CryptoPP::RSA::PublicKey(key))};
}

std::string PublicKeyOfPrivateKey(std::string_view privateKeyPem) {
  return PublicKeyText(CryptoPP::RSA::PublicKey(LoadPrivateKey(privateKeyPem)));
}

std::string SignData(std::string_view privateKeyPem, std::string_view data) {
  CryptoPP::AutoSeededRandomPool random;
  const Signer signer(LoadPrivateKey(privateKeyPem));
  std::string signature(signer.MaxSignatureLength(), '\0');
  const size_t length = signer.SignMessage(random, reinterpret_cast<const CryptoPP::byte*>(data.data()),
                                           data.size(), reinterpret_cast<CryptoPP::byte*>(signature.data()));
  signature.resize(length);
  return signature;
}

std::string Base64Line(std::string_view bytes) {
  std::string text;
  CryptoPP::StringSource(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size(), true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), false));
  return text;
}

std::string CompressPackage(std::string_view text, PackageForm form) {
  if (text.size() > UINT_MAX) throw std::runtime_error("the package text is too long");
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED,
                   form == PackageForm::Gzip ? kGzipWindowBits : kZlibWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("the compressor does not start");
  }
  std::string compressed(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
  stream.avail_out = static_cast<uInt>(compressed.size());
  const int result = deflate(&stream, Z_FINISH);
  compressed.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("compressing the package failed");
  return compressed;
}

std::string MakeSignedDataPackage(std::string_view privateKeyPem, std::string_view data, PackageForm form) {
  try {
    UTF8ToWString(data);
  } catch (const std::range_error&) {
    throw std::runtime_error("the payload is not UTF-8 text");
  }
  Json::Value package(Json::objectValue);
  package["data"] = std::string(data);
  package["signature"] = Base64Line(SignData(privateKeyPem, data));
  package["signingPublicKeyDigest"] = SigningPublicKeyDigest(PublicKeyOfPrivateKey(privateKeyPem));
  return CompressPackage(WriteCompactJson(package), form);
}
