// u9_pointer_list<T>: an ordered list of non-owning T* values, the list that the
// subsystems walk. A doubly linked ring with one sentinel node owned by the list; the
// sentinel's value is null, so null is never stored (add ignores it).
//
// Iteration uses a cursor held by the caller: a fresh cursor stands on the sentinel;
// next(cursor) moves to the following node and yields its value, or null at the end.
//
//   u9_pointer_list<Job>::cursor at;
//   while (Job* job = jobs.next(at)) ...
//
// The list does not own the values and carries no lock: the owner guards it.
// A cursor stays valid while other nodes are removed; removing the node a cursor stands
// on is done with remove_current(cursor), which steps the cursor back first.
#pragma once

#include <cstddef>

template <typename T>
class u9_pointer_list {
  struct node {
    T* value;
    node* prev;
    node* next;
  };

 public:
  class cursor {
   public:
    cursor() = default;

   private:
    friend class u9_pointer_list;
    node* at_ = nullptr;  // null: the sentinel
  };

  u9_pointer_list() { sentinel_.prev = sentinel_.next = &sentinel_; }
  ~u9_pointer_list() { clear(); }
  u9_pointer_list(const u9_pointer_list&) = delete;
  u9_pointer_list& operator=(const u9_pointer_list&) = delete;

  // Appends at the end. A null value is not stored.
  void add(T* value) { insert_before(&sentinel_, value); }
  void add_first(T* value) { insert_before(sentinel_.next, value); }

  // Removes the first node holding `value`; false when it is not in the list.
  bool remove(const T* value) {
    for (node* n = sentinel_.next; n != &sentinel_; n = n->next) {
      if (n->value == value) {
        unlink(n);
        return true;
      }
    }
    return false;
  }

  // Removes the node the cursor stands on; the cursor moves to the node before, so the
  // next step yields the node that followed. Returns the removed value (null at the sentinel).
  T* remove_current(cursor& c) {
    node* n = c.at_;
    if (!n || n == &sentinel_) return nullptr;
    c.at_ = n->prev;
    T* value = n->value;
    unlink(n);
    return value;
  }

  // Removes and returns the first value, null when empty.
  T* take_first() {
    if (empty()) return nullptr;
    node* n = sentinel_.next;
    T* value = n->value;
    unlink(n);
    return value;
  }

  T* first() const { return sentinel_.next->value; }  // null when empty
  T* last() const { return sentinel_.prev->value; }   // null when empty

  bool contains(const T* value) const {
    for (const node* n = sentinel_.next; n != &sentinel_; n = n->next)
      if (n->value == value) return true;
    return false;
  }

  int count() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Unlinks every node; the values are not touched.
  void clear() {
    while (!empty()) unlink(sentinel_.next);
  }

  // Moves the cursor to the following node and yields its value; null at the end, after
  // which the cursor stands on the sentinel again.
  T* next(cursor& c) const {
    const node* from = c.at_ ? c.at_ : &sentinel_;
    node* to = from->next;
    c.at_ = to == &sentinel_ ? nullptr : to;
    return to->value;
  }

  // Range-for over the values, in order. Do not remove nodes while iterating this way.
  class iterator {
   public:
    explicit iterator(const node* n) : n_(n) {}
    T* operator*() const { return n_->value; }
    iterator& operator++() {
      n_ = n_->next;
      return *this;
    }
    bool operator!=(const iterator& o) const { return n_ != o.n_; }

   private:
    const node* n_;
  };
  iterator begin() const { return iterator(sentinel_.next); }
  iterator end() const { return iterator(&sentinel_); }

 private:
  void insert_before(node* at, T* value) {
    if (!value) return;
    node* n = new node{value, at->prev, at};
    at->prev->next = n;
    at->prev = n;
    ++count_;
  }

  void unlink(node* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    delete n;
    --count_;
  }

  node sentinel_{nullptr, nullptr, nullptr};
  int count_ = 0;
};
