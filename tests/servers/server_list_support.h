/*
 * Builds server entries and turns them into the forms the list tests compare: hex lines, entry
 * texts, addresses and stored values. Entry passes its fields through Canonical, so an expected
 * entry has the same text as one that went through a list. Store and StoredText use the registry
 * functions directly, so a test can plant a value before a ServerList reads it and inspect the
 * result afterwards.
 */
#pragma once
// Entries and stored texts for the server list tests.

#include <string>
#include <vector>

#include "config/registry_functions.h"
#include "servers/server_entry.h"
#include "servers/server_list.h"
#include "encoding/encoding.h"

namespace serverstest {

// An entry as reading a list gives it back, so that entries compare by text.
inline ServerEntry Canonical(const ServerEntry& entry) {
  ServerEntry read;
  read.FromString(entry.ToString());
  return read;
}

// The other fields are fixed, so two entries with one address differ in key or region alone, as
// the merge cases need.
inline ServerEntry Entry(const std::string& address, const std::string& obfuscatedKey = "",
                         const std::string& region = "") {
  return Canonical({.ipAddress = address,
                    .region = region,
                    .webServerPort = 443,
                    .webServerSecret = "secret",
                    .webServerCertificate = "cert",
                    .sshObfuscatedKey = obfuscatedKey,
                    .capabilities = {"handshake"}});
}

inline std::string Line(const ServerEntry& entry) { return Hexlify(entry.ToString()); }

inline std::string Lower(std::string text) {
  // Shifts ASCII letters by range, 'C' - 'A' + 'a' giving 'c'; digits and line feeds pass
  // unchanged.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

inline std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

inline std::vector<std::string> Addresses(const ServerEntries& entries) {
  std::vector<std::string> addresses;
  for (const ServerEntry& entry : entries) addresses.push_back(entry.ipAddress);
  return addresses;
}

inline std::vector<std::string> Texts(const ServerEntries& entries) {
  std::vector<std::string> texts;
  for (const ServerEntry& entry : entries) texts.push_back(entry.ToString());
  return texts;
}

// The stored text of a value; "(missing)" when it cannot be read.
inline std::string StoredText(const std::string& valueName) {
  std::string text;
  return ReadRegistryStringValue(valueName, text) ? text : "(missing)";
}

inline void Store(const std::string& valueName, const std::string& text) {
  bool tooLarge = false;
  WriteRegistryStringValue(valueName, text, tooLarge);
}

}  // namespace serverstest
