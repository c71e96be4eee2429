// Test support: MaxMind DB files written by the Perl writer of Debian's
// libmaxmind-db-writer-perl, and read back by mmdblookup (mmdb-bin), so the
// reader is checked against independent tools. For tests only.
#pragma once

#include <string>
#include <vector>

namespace core::mmdb::test {

// One network and its record as a Perl expression: 'CN', ['CN', 'HK', 7],
// { country => { iso_code => 'CN' } }. Texts stay texts, digit strings
// become numbers, array refs arrays and hash refs maps.
struct Network {
  std::string cidr;
  std::string value;
};

// Writes an IPv6 database of the given database type to path; "" on
// success, else what perl printed.
std::string WriteMMDB(const std::string& path, const std::string& databaseType, const std::vector<Network>& nets);

// mmdblookup's answer for ip, blanks and line ends removed
// ("{"country":{"iso_code":"CN"<utf8_string>}}"), or its error text.
std::string MMDBLookup(const std::string& path, const std::string& ip);

}  // namespace core::mmdb::test
