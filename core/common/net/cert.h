// Loading a server's certificate and key from configuration text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"

struct x509_st;
struct evp_pkey_st;

namespace core::net {

// A certificate chain (leaf first) and the leaf's private key.
struct CertificatePair {
  std::vector<std::shared_ptr<x509_st>> chain;
  std::shared_ptr<evp_pkey_st> key;
};

// Each argument is PEM text or the path of a PEM file; the key must belong to
// the chain's first certificate. Both empty: a fresh self-signed pair.
// Fails with "parse certificate failed, maybe format error:<text error>, or
// path error: <file error>".
Result<CertificatePair> ParseCert(const std::string& certificate, const std::string& private_key);

// A fresh pair: an RSA 2048 key and a certificate it signed itself, serial 1,
// no names, no extensions, both validity bounds at 0001-01-01T00:00:00Z.
Result<CertificatePair> newRandomTLSKeyPair();

}  // namespace core::net
