// The chain of proxy names a connection passed. The adapter that opened the
// outbound connection starts it; each group that hands the connection on
// appends its own name. So the first element is the proxy that really carried
// the connection and the last is the outermost group.
#pragma once

#include <string>
#include <vector>

namespace core::constant {

class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;

  // The first element; "" for an empty chain.
  std::string Last() const;
  // "" when empty, the only name for one, else "<outermost>[<first>]" such as
  // balance[node-1]; the names between them are not printed.
  std::string String() const;
};

}  // namespace core::constant
