// A doubly linked list, generic over its value type.
//
// A sentinel root closes the ring; every element remembers the list it is in,
// so an operation handed an element of another list (or a removed one) refuses
// it cheaply. A list that was never initialised counts as empty and the push
// operations initialise it on first use.
//
// Ownership: an element belongs to its list while it is linked; the list frees
// it when it is removed, unless the caller still holds the shared pointer that
// the push and insert operations return. A removed element that the caller
// kept has no neighbours and no list.
//
// A list has no lock: its owner serialises all access.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace core::list {

template <class V>
class List;

namespace detail {
// The link part of an element; the sentinel root is only this.
struct Link {
  Link* next = nullptr;
  Link* prev = nullptr;
};
}  // namespace detail

template <class V>
class Element : private detail::Link {
 public:
  template <class U>
  explicit Element(U&& v) : Value(std::forward<U>(v)) {}
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;

  // The following element; nullptr at the end or when not in a list.
  Element* Next() const {
    if (list_ == nullptr || next == &list_->root_) return nullptr;
    return static_cast<Element*>(next);
  }
  // The preceding element; nullptr at the front or when not in a list.
  Element* Prev() const {
    if (list_ == nullptr || prev == &list_->root_) return nullptr;
    return static_cast<Element*>(prev);
  }

  V Value;

 private:
  friend class List<V>;
  List<V>* list_ = nullptr;
  // The list's ownership while linked; empty once removed.
  std::shared_ptr<Element> self_;
};

template <class V>
class List {
 public:
  using ElementPtr = std::shared_ptr<Element<V>>;

  // A zero list: empty, initialised lazily by the first push.
  List() = default;
  // Elements point at their list, so a list never moves.
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() { DetachAll(); }

  // A new, initialised list.
  static std::unique_ptr<List> New() {
    auto l = std::make_unique<List>();
    l->Init();
    return l;
  }

  // Empties the list. Elements still in it are detached (no list, no
  // neighbours) and freed unless the caller holds them.
  List& Init() {
    DetachAll();
    root_.next = &root_;
    root_.prev = &root_;
    len_ = 0;
    return *this;
  }

  int64_t Len() const { return len_; }
  Element<V>* Front() const { return len_ == 0 ? nullptr : static_cast<Element<V>*>(root_.next); }
  Element<V>* Back() const { return len_ == 0 ? nullptr : static_cast<Element<V>*>(root_.prev); }

  // Unlinks e when it is in this list. Returns e's value in every case (moved
  // out when the list held the last reference to e, copied otherwise).
  V Remove(Element<V>* e) {
    if (e->list_ != this) return e->Value;
    std::shared_ptr<Element<V>> keep = Unlink(e);
    if (keep.use_count() == 1) return std::move(e->Value);
    return e->Value;
  }

  ElementPtr PushFront(V v) {
    LazyInit();
    return InsertValue(std::move(v), &root_);
  }
  ElementPtr PushBack(V v) {
    LazyInit();
    return InsertValue(std::move(v), root_.prev);
  }
  // Nothing is inserted (nullptr) when mark is not in this list.
  ElementPtr InsertBefore(V v, Element<V>* mark) {
    if (mark->list_ != this) return nullptr;
    return InsertValue(std::move(v), mark->prev);
  }
  ElementPtr InsertAfter(V v, Element<V>* mark) {
    if (mark->list_ != this) return nullptr;
    return InsertValue(std::move(v), mark);
  }

  void MoveToFront(Element<V>* e) {
    if (e->list_ != this || root_.next == e) return;
    Move(e, &root_);
  }
  void MoveToBack(Element<V>* e) {
    if (e->list_ != this || root_.prev == e) return;
    Move(e, root_.prev);
  }
  void MoveBefore(Element<V>* e, Element<V>* mark) {
    if (e == mark || e->list_ != this || mark->list_ != this) return;
    Move(e, mark->prev);
  }
  void MoveAfter(Element<V>* e, Element<V>* mark) {
    if (e == mark || e->list_ != this || mark->list_ != this) return;
    Move(e, mark);
  }

  // Appends copies of other's values, front to back. The count is read first,
  // so a list pushed onto itself ends up holding its values twice.
  void PushBackList(const List& other) {
    LazyInit();
    int64_t n = other.Len();
    for (Element<V>* e = other.Front(); n > 0; --n) {
      InsertValue(e->Value, root_.prev);
      e = e->Next();
    }
  }
  // Prepends copies of other's values so that they keep other's order.
  void PushFrontList(const List& other) {
    LazyInit();
    int64_t n = other.Len();
    for (Element<V>* e = other.Back(); n > 0; --n) {
      InsertValue(e->Value, &root_);
      e = e->Prev();
    }
  }

 private:
  friend class Element<V>;

  void LazyInit() {
    if (root_.next == nullptr) Init();
  }

  // Links e after at and hands the list its ownership.
  ElementPtr Insert(ElementPtr e, detail::Link* at) {
    e->prev = at;
    e->next = at->next;
    at->next->prev = e.get();
    at->next = e.get();
    e->list_ = this;
    e->self_ = e;
    ++len_;
    return e;
  }
  ElementPtr InsertValue(V v, detail::Link* at) { return Insert(std::make_shared<Element<V>>(std::move(v)), at); }

  // Unlinks e, clears its links and owner and returns the list's reference.
  std::shared_ptr<Element<V>> Unlink(Element<V>* e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = nullptr;
    e->prev = nullptr;
    e->list_ = nullptr;
    --len_;
    return std::move(e->self_);
  }

  void Move(Element<V>* e, detail::Link* at) {
    if (e == at) return;
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->prev = at;
    e->next = at->next;
    at->next->prev = e;
    at->next = e;
  }

  // Detaches every element; iterative, so a long list cannot overflow the stack.
  void DetachAll() {
    if (root_.next == nullptr) return;
    while (len_ > 0) Unlink(static_cast<Element<V>*>(root_.next));
  }

  detail::Link root_;
  int64_t len_ = 0;
};

}  // namespace core::list
