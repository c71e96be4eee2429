// DomainTrie: a table from domain-name patterns to values that answers, for a
// concrete name, the value of the best matching pattern.
//
// A pattern is a name whose labels may include the whole-label wildcard "*"
// (exactly one label). A leading "." stands for one or more further labels
// below the rest of the name (but not the rest itself); a leading "+." for the
// rest itself and every name below it. Labels compare without regard to case.
//
// Searching prefers, at every level, an exact label to "*", and "*" to a
// leading-dot pattern; a branch that ends on a node without a value falls back
// to the next choice at its own level, then to the level above.
//
// Threading: Insert and Optimize must not overlap with anything else on the
// same trie. Once filled, Search, Data and Foreach may run on any number of
// threads at once. Every walk is iterative, so very long names cannot exhaust
// the stack.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/component/trie/domain_set.h"
#include "core/component/trie/text.h"

namespace core::trie {

// "invalid domain": Insert of a name that ValidAndSplitDomain refuses.
extern const Error ErrInvalidDomain;

// Checks and splits a pattern: lower-cased (Unicode case mapping), split at
// every ".". Refused (nullopt) when the name ends with ".", is empty, or has
// an empty label other than the first. The wildcards stand only as whole
// labels: "*" as any label, "+" only as the first; a label that holds "*" or
// "+" among other characters is refused, since the domain set would read
// them as wildcards where the trie reads plain characters. Any other
// character passes.
std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

namespace internal {

using LabelViews = boost::container::small_vector<std::string_view, 12>;

// The structural rules of ValidAndSplitDomain (no trailing dot, no empty
// label but the first) over an already lower-cased name, without copying
// the labels out; false when refused. Names asked for are checked only this
// way: in a concrete name "*" and "+" are plain characters.
bool SplitLowered(std::string_view lowered, LabelViews* labels);

struct LabelHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace internal

template <class T>
class DomainTrie;

// One node of the trie. A node keeps its first child inline and makes a map
// only for the second, since most nodes of a domain tree have one child.
template <class T>
class Node {
 public:
  // The stored value; meaningful only on a node that Search returned.
  const T& Data() const { return data; }

 private:
  friend class DomainTrie<T>;
  using ChildMap = boost::unordered_flat_map<std::string, std::unique_ptr<Node>, internal::LabelHash,
                                             std::equal_to<>>;

  Node* getChild(std::string_view label) const {
    if (childMap) {
      auto it = childMap->find(label);
      return it == childMap->end() ? nullptr : it->second.get();
    }
    if (childNode && childStr == label) return childNode.get();
    return nullptr;
  }
  bool hasChild(std::string_view label) const { return getChild(label) != nullptr; }

  void addChild(std::string_view label, std::unique_ptr<Node> child) {
    if (!childMap && !childNode) {
      childStr.assign(label);
      childNode = std::move(child);
      return;
    }
    if (!childMap) {
      // Second child: the inline one moves into a new small map.
      childMap = std::make_unique<ChildMap>();
      childMap->reserve(2);
      childMap->emplace(std::move(childStr), std::move(childNode));
      childStr.clear();
      childNode.reset();
    }
    childMap->emplace(std::string(label), std::move(child));
  }

  Node* getOrNewChild(std::string_view label) {
    if (Node* c = getChild(label)) return c;
    auto child = std::make_unique<Node>();
    Node* raw = child.get();
    addChild(label, std::move(child));
    return raw;
  }

  // Calls fn(label, child) for every child, inline or mapped.
  template <class Fn>
  void getChildren(Fn&& fn) const {
    if (childNode) fn(childStr, childNode.get());
    if (childMap) {
      for (auto& [label, child] : *childMap) {
        if (child) fn(label, child.get());
      }
    }
  }

  bool isEmpty() const { return !childNode && (!childMap || childMap->empty()); }

  void setData(T value) {
    data = std::move(value);
    inited = true;
  }

  // Compacts this node alone (children are the caller's business): drops an
  // empty map, turns a one-entry map into the inline child, and rebuilds a
  // larger map at the size it needs, leaving out entries without a node.
  void optimize() {
    childStr.shrink_to_fit();
    if (!childMap) return;
    size_t live = 0;
    for (auto& [label, child] : *childMap) live += child != nullptr;
    if (live == 0) {
      childMap.reset();
    } else if (live == 1 && !childNode) {
      for (auto& [label, child] : *childMap) {
        if (!child) continue;
        childStr = label;
        childStr.shrink_to_fit();
        childNode = std::move(child);
      }
      childMap.reset();
    } else {
      auto fresh = std::make_unique<ChildMap>();
      fresh->reserve(live);
      for (auto& [label, child] : *childMap) {
        if (!child) continue;
        std::string key = label;
        key.shrink_to_fit();
        fresh->emplace(std::move(key), std::move(child));
      }
      childMap = std::move(fresh);
    }
  }

  std::unique_ptr<ChildMap> childMap;
  std::unique_ptr<Node> childNode;
  std::string childStr;
  bool inited = false;
  T data{};
};

template <class T>
class DomainTrie {
 public:
  DomainTrie() : root(std::make_unique<Node<T>>()) {}
  DomainTrie(DomainTrie&&) noexcept = default;
  DomainTrie& operator=(DomainTrie&& other) noexcept {
    if (this != &other) {
      Release();
      root = std::move(other.root);
    }
    return *this;
  }
  ~DomainTrie() { Release(); }

  // Stores a pattern with its value; a pattern already present gets the new
  // value. ErrInvalidDomain, and nothing changed, for a refused name.
  Error Insert(std::string_view domain, T value) {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels) return ErrInvalidDomain;
    if (labels->front() == "+") {
      // +.b.c stores b.c and .b.c ("+" alone stores the root, never returned,
      // and the root's empty-label child, which matches every name).
      std::vector<std::string> rest(labels->begin() + 1, labels->end());
      insert(rest, value);
      rest.insert(rest.begin(), std::string());
      insert(rest, std::move(value));
    } else {
      insert(*labels, std::move(value));
    }
    return Error();
  }

  // The node of the best matching pattern, or nullptr when none matches. A
  // refused name and a name with a leading dot find nothing.
  const Node<T>* Search(std::string_view domain) const {
    std::string lowered = internal::ToLower(domain);
    internal::LabelViews labels;
    if (!internal::SplitLowered(lowered, &labels) || labels.front().empty()) return nullptr;
    const Node<T>* n = search(labels);
    return n && n->inited ? n : nullptr;
  }

  // Calls fn(name, value) once for every stored pattern, in no fixed order. A
  // pattern with a leading empty label is listed with "+" in front (.b.c and
  // +.b.c both as +.b.c); the root's empty-label child as the empty name.
  void Foreach(const std::function<void(const std::string& name, const T& value)>& fn) const {
    struct Item {
      const Node<T>* node;
      size_t depth;  // labels on the path from the root, this node's included
      const std::string* label;
    };
    std::vector<Item> stack;
    std::vector<const std::string*> path;  // top-level label first
    root->getChildren([&](const std::string& l, const Node<T>* c) { stack.push_back({c, 1, &l}); });
    std::string name;
    while (!stack.empty()) {
      Item it = stack.back();
      stack.pop_back();
      path.resize(it.depth - 1);
      path.push_back(it.label);
      if (it.node->inited) {
        name.clear();
        for (size_t i = path.size(); i-- > 0;) {
          name += *path[i];
          if (i > 0) name += '.';
        }
        if (!name.empty() && name.front() == '.') name.insert(name.begin(), '+');
        fn(name, it.node->data);
      }
      it.node->getChildren(
          [&](const std::string& l, const Node<T>* c) { stack.push_back({c, it.depth + 1, &l}); });
    }
  }

  // Compacts the tree; no answer of Search or Foreach changes.
  void Optimize() {
    std::vector<Node<T>*> stack{root.get()};
    while (!stack.empty()) {
      Node<T>* n = stack.back();
      stack.pop_back();
      n->optimize();
      n->getChildren([&](const std::string&, const Node<T>* c) { stack.push_back(const_cast<Node<T>*>(c)); });
    }
  }

  // The compact read-only set of the stored patterns (values ignored);
  // nullptr when the trie holds no pattern.
  std::unique_ptr<DomainSet> NewDomainSet() const {
    std::vector<std::string> names;
    Foreach([&](const std::string& name, const T&) { names.push_back(name); });
    return internal::BuildDomainSet(std::move(names));
  }

 private:
  void insert(const std::vector<std::string>& labels, T value) {
    Node<T>* n = root.get();
    for (size_t i = labels.size(); i-- > 0;) n = n->getOrNewChild(labels[i]);
    n->setData(std::move(value));
  }

  // Backtracking search with an explicit stack. At each level: the exact
  // label, then "*" (one label), then the empty label (all remaining labels).
  // A returned node that holds no value lets its caller try its next choice.
  const Node<T>* search(const internal::LabelViews& labels) const {
    struct Frame {
      const Node<T>* node;
      size_t left;  // labels still to match: labels[0, left)
      int stage;
    };
    boost::container::small_vector<Frame, 16> stack;
    stack.push_back({root.get(), labels.size(), 0});
    const Node<T>* result = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.left == 0) {
        result = f.node;
        stack.pop_back();
      } else if (f.stage == 0) {
        f.stage = 1;
        if (const Node<T>* c = f.node->getChild(labels[f.left - 1])) {
          stack.push_back({c, f.left - 1, 0});
        }
        continue;
      } else if (f.stage == 1) {
        f.stage = 2;
        // A "*" label was already tried as the exact label.
        if (labels[f.left - 1] != "*") {
          if (const Node<T>* c = f.node->getChild("*")) stack.push_back({c, f.left - 1, 0});
        }
        continue;
      } else {
        result = f.node->getChild("");
        stack.pop_back();
      }
      if (result && result->inited) return result;
    }
    return result;
  }

  // Tears the tree down without recursion, so a very deep chain of nodes
  // cannot overflow the stack in the destructors.
  void Release() {
    if (!root) return;
    std::vector<std::unique_ptr<Node<T>>> pending;
    pending.push_back(std::move(root));
    while (!pending.empty()) {
      std::unique_ptr<Node<T>> n = std::move(pending.back());
      pending.pop_back();
      if (n->childNode) pending.push_back(std::move(n->childNode));
      if (n->childMap) {
        for (auto& [label, child] : *n->childMap) {
          if (child) pending.push_back(std::move(child));
        }
      }
    }
  }

  std::unique_ptr<Node<T>> root;
};

// A new, empty trie.
template <class T>
DomainTrie<T> New() {
  return DomainTrie<T>();
}

}  // namespace core::trie
