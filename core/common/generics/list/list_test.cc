/*
 * Exercises the list's links, ownership and refusal of foreign elements. Most tests build a short
 * list, apply operations and compare the contents through Values, which also checks the backward
 * links and the length. Tests that look at an element after its removal keep the shared pointer
 * from the push, since the list drops its own reference then.
 */
#include "core/common/generics/list/list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace core::list {
namespace {

using IntList = List<int>;
using E = Element<int>;

// Walks the list both ways and checks that the ring, owners and length agree.
std::vector<int> Values(const IntList& l) {
  std::vector<int> fwd, back;
  for (E* e = l.Front(); e != nullptr; e = e->Next()) fwd.push_back(e->Value);
  // Inserting at the front turns the backward walk into front-to-back order, so the two vectors
  // can be compared directly.
  for (E* e = l.Back(); e != nullptr; e = e->Prev()) back.insert(back.begin(), e->Value);
  EXPECT_EQ(fwd, back);
  EXPECT_EQ(static_cast<int64_t>(fwd.size()), l.Len());
  return fwd;
}

TEST(ListTest, ZeroListIsEmptyAndPushesWithoutInit) {
  IntList l;
  EXPECT_EQ(l.Len(), 0);
  EXPECT_EQ(l.Front(), nullptr);
  EXPECT_EQ(l.Back(), nullptr);
  // The root's links are still null here; the first push closes the ring before it inserts.
  l.PushBack(1);
  l.PushFront(0);
  l.PushBack(2);
  EXPECT_EQ(Values(l), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(l.Front()->Prev(), nullptr);
  EXPECT_EQ(l.Back()->Next(), nullptr);
}

TEST(ListTest, ZeroListPushOfEmptyListInitialises) {
  IntList l, empty;
  // Nothing is copied, but the call still closes the ring, so the root now points at itself. Front
  // must go by the length and return nullptr, not the root.
  l.PushBackList(empty);
  EXPECT_EQ(l.Len(), 0);
  EXPECT_EQ(l.Front(), nullptr);
  l.PushFrontList(empty);
  EXPECT_EQ(Values(l), std::vector<int>{});
}

TEST(ListTest, RemoveOnlyFromOwnListAndKeepsRemovedElementInert) {
  IntList a, b;
  auto a1 = a.PushBack(1);
  auto a2 = a.PushBack(2);
  auto b1 = b.PushBack(9);

  EXPECT_EQ(a.Remove(b1.get()), 9);  // other list: no change
  EXPECT_EQ(Values(b), std::vector<int>{9});
  EXPECT_EQ(a.Len(), 2);

  // The test still holds a1, so the list's reference is not the last one and Remove copies the
  // value out. That is why a1->Value is still 1 further down.
  EXPECT_EQ(a.Remove(a1.get()), 1);
  EXPECT_EQ(Values(a), std::vector<int>{2});
  EXPECT_EQ(a1->Next(), nullptr);
  EXPECT_EQ(a1->Prev(), nullptr);
  EXPECT_EQ(a.Remove(a1.get()), 1);  // already removed: no change, value still there
  EXPECT_EQ(a.Len(), 1);
  EXPECT_EQ(a1->Value, 1);

  // A removed element is refused as a mark and as a subject.
  EXPECT_EQ(a.InsertBefore(5, a1.get()), nullptr);
  EXPECT_EQ(a.InsertAfter(5, b1.get()), nullptr);
  a.MoveToFront(a1.get());
  a.MoveAfter(a1.get(), a2.get());
  // Here the subject belongs to the list and only the mark is foreign; either one is enough to
  // refuse the move.
  a.MoveBefore(a2.get(), b1.get());
  EXPECT_EQ(Values(a), std::vector<int>{2});
}

TEST(ListTest, InsertAroundMark) {
  IntList l;
  auto m = l.PushBack(5);
  EXPECT_EQ(l.InsertBefore(4, m.get())->Value, 4);
  EXPECT_EQ(l.InsertAfter(7, m.get())->Value, 7);
  // Goes between 5 and the 7 inserted before, giving 4 5 6 7. The next insert, before the front
  // element, has the root as its predecessor and makes 3 the new front.
  l.InsertAfter(6, m.get());
  l.InsertBefore(3, l.Front());
  EXPECT_EQ(Values(l), (std::vector<int>{3, 4, 5, 6, 7}));
}

TEST(ListTest, Moves) {
  // Each case starts from 0 1 2 3 and applies one move by element index.
  struct Case {
    std::string name;
    // Gets the elements by their starting index. A move only relinks them, so the pointers stay
    // valid throughout.
    std::function<void(IntList&, std::vector<E*>&)> op;
    std::vector<int> want;
  };
  // In "before next" the place to link after is the element itself, as 1 already stands before 2;
  // Move has to return early there, or the element would be linked to itself. "After later" takes
  // 0 out and links it behind 2, giving 1 2 0 3.
  const std::vector<Case> cases = {
      {"front of first", [](IntList& l, auto& e) { l.MoveToFront(e[0]); }, {0, 1, 2, 3}},
      {"front of last", [](IntList& l, auto& e) { l.MoveToFront(e[3]); }, {3, 0, 1, 2}},
      {"back of last", [](IntList& l, auto& e) { l.MoveToBack(e[3]); }, {0, 1, 2, 3}},
      {"back of first", [](IntList& l, auto& e) { l.MoveToBack(e[0]); }, {1, 2, 3, 0}},
      {"before itself", [](IntList& l, auto& e) { l.MoveBefore(e[2], e[2]); }, {0, 1, 2, 3}},
      {"after itself", [](IntList& l, auto& e) { l.MoveAfter(e[2], e[2]); }, {0, 1, 2, 3}},
      {"before next", [](IntList& l, auto& e) { l.MoveBefore(e[1], e[2]); }, {0, 1, 2, 3}},
      {"after previous", [](IntList& l, auto& e) { l.MoveAfter(e[2], e[1]); }, {0, 1, 2, 3}},
      {"before earlier", [](IntList& l, auto& e) { l.MoveBefore(e[3], e[1]); }, {0, 3, 1, 2}},
      {"after later", [](IntList& l, auto& e) { l.MoveAfter(e[0], e[2]); }, {1, 2, 0, 3}},
      {"after last", [](IntList& l, auto& e) { l.MoveAfter(e[1], e[3]); }, {0, 2, 3, 1}},
      {"before first", [](IntList& l, auto& e) { l.MoveBefore(e[2], e[0]); }, {2, 0, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntList l;
    std::vector<E*> els;
    // Raw pointers are enough, because the list holds a reference to each element while it is
    // linked.
    for (int i = 0; i < 4; ++i) els.push_back(l.PushBack(i).get());
    c.op(l, els);
    EXPECT_EQ(Values(l), c.want);
  }
}

TEST(ListTest, MovesWithForeignElementChangeNothing) {
  IntList a, b;
  auto a0 = a.PushBack(0);
  auto a1 = a.PushBack(1);
  auto b0 = b.PushBack(10);
  a.MoveToFront(b0.get());
  a.MoveToBack(b0.get());
  a.MoveBefore(b0.get(), a0.get());
  a.MoveAfter(a0.get(), b0.get());
  // Both elements are in one list, but not in b, the list being asked, so b refuses.
  b.MoveAfter(a0.get(), a1.get());
  EXPECT_EQ(Values(a), (std::vector<int>{0, 1}));
  EXPECT_EQ(Values(b), std::vector<int>{10});
}

TEST(ListTest, PushListOntoItselfDoublesIt) {
  IntList back;
  back.PushBack(1);
  back.PushBack(2);
  // The count of 2 is read before the first insert. Without it the walk would keep meeting the
  // copies it appends and never reach the end.
  back.PushBackList(back);
  EXPECT_EQ(Values(back), (std::vector<int>{1, 2, 1, 2}));

  IntList front;
  front.PushBack(1);
  front.PushBack(2);
  // Walks from the back and prepends: 1 2 becomes 2 1 2, then 1 2 1 2. The walk follows the
  // original elements, as the copies go in before them.
  front.PushFrontList(front);
  EXPECT_EQ(Values(front), (std::vector<int>{1, 2, 1, 2}));
}

TEST(ListTest, PushOtherListCopiesValuesInOrder) {
  IntList l, other;
  l.PushBack(0);
  other.PushBack(1);
  other.PushBack(2);
  l.PushBackList(other);
  l.PushFrontList(other);
  EXPECT_EQ(Values(l), (std::vector<int>{1, 2, 0, 1, 2}));
  // Changing the copy must leave the source list as it was.
  l.Front()->Value = 42;  // copies, not shared elements
  EXPECT_EQ(Values(other), (std::vector<int>{1, 2}));
}

TEST(ListTest, InitAndDestructionDetachKeptElements) {
  auto l = IntList::New();
  auto kept = l->PushBack(1);
  l->PushBack(2);
  // Drops the list's references: the element 2 is freed, while kept survives through the test's
  // pointer.
  l->Init();
  EXPECT_EQ(l->Len(), 0);
  EXPECT_EQ(kept->Next(), nullptr);
  // The element no longer names a list, so Remove only returns its value; the length must not fall
  // below zero.
  EXPECT_EQ(l->Remove(kept.get()), 1);  // no longer its element
  EXPECT_EQ(l->Len(), 0);
  auto other = l->PushBack(3);
  // Destroying the list detaches what it still holds, so Prev on the surviving element returns
  // nullptr without touching the destroyed root.
  l.reset();
  EXPECT_EQ(other->Prev(), nullptr);
  EXPECT_EQ(other->Value, 3);
}

}  // namespace
}  // namespace core::list
