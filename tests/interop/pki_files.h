// Peers that serve TLS read the test PKI from files: this writes them and
// names them in the peer's configuration text.
#pragma once

#include <string>
#include <string_view>

#include "core/component/tls/test_certs.h"
#include "core/testing/peer.h"

namespace core::test {

// Writes the PKI's chain and leaf key into dir and puts their paths into
// text wherever it says cert_mark and key_mark.
inline std::string WithPkiFiles(const TempDir& dir, const tls::test::TestPKI& pki, std::string text,
                                std::string_view cert_mark, std::string_view key_mark) {
  const std::string cert = dir.Write("chain.pem", pki.ChainPEM());
  const std::string key = dir.Write("key.pem", pki.leaf.key_pem);
  for (auto [mark, path] : {std::pair<std::string_view, const std::string&>{cert_mark, cert}, {key_mark, key}}) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
  }
  return text;
}

}  // namespace core::test
