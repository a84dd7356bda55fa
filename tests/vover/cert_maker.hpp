#pragma once

// OpenSSH keys and user certificates made with ssh-keygen, for the enrolment tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exec.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"
#include "support/process.hpp"

namespace vover::testing {

inline void Keygen(std::vector<std::string> args) {
  args.insert(args.begin(), {"ssh-keygen", "-q"});
  auto r = base::Exec(base::Context::Background(), args);
  ASSERT_FALSE(r.err) << r.err.Message() << ": " << r.OutputExcerpt();
}

// An Ed25519 key at path (public half at path + ".pub").
inline void NewEd25519Key(const std::string& path) {
  Keygen({"-t", "ed25519", "-N", "", "-C", "", "-f", path});
}

// A user certificate for the public key file, signed by the CA key, with the mesh device id and
// any further extensions ("name=value" or a bare name); its text without the trailing newline.
inline std::string SignUserCert(const std::string& caKey, const std::string& pubPath,
                                const std::string& deviceID,
                                const std::vector<std::string>& extensions = {}) {
  TempDir d("vover-cert");
  std::string pub = d.File("key.pub");
  WriteText(pub, ReadText(pubPath));
  std::vector<std::string> args = {"-s", caKey,  "-I", deviceID,
                                   "-n", "zelk", "-V", "always:forever"};
  if (!deviceID.empty()) args.insert(args.end(), {"-O", "extension:mesh-device-id=" + deviceID});
  for (const auto& e : extensions) args.insert(args.end(), {"-O", "extension:" + e});
  args.push_back(pub);
  Keygen(args);
  return std::string(base::TrimSpace(ReadText(d.File("key-cert.pub"))));
}

}  // namespace vover::testing
