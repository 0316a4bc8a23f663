// Shared pieces of the listing tests: a fixed local time zone, the clock
// moved to 2026-06-15 12:00 UTC, and builders of nodes in an arena.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "listing/list_format.h"
#include "listing/list_node.h"
#include "platform/clock.h"

// Seconds since 1970 of a UTC calendar time.
inline time_t Utc(int y, int mon, int d, int h = 0, int min = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  return timegm(&tm);
}
inline uint64_t Ft(int y, int mon, int d, int h = 0, int min = 0) {
  return UnixToFileTime(Utc(y, mon, d, h, min));
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ResetClockForTest();
    AdvanceClockForTest(static_cast<long>(Utc(2026, 6, 15, 12, 0) - Now()));
  }
  void TearDown() override { ResetClockForTest(); }

  ListNode* File(std::string_view name, uint64_t size, uint64_t time) {
    ListNode* n = arena.New<ListNode>();
    n->name = arena.Copy(name);
    n->size = size;
    n->time = time;
    return n;
  }
  ListNode* Dir(std::string_view name, uint64_t time) {
    ListNode* n = File(name, 0, time);
    n->directory = true;
    n->attributes = LS_ATTR_DIRECTORY;
    return n;
  }
  ListTreeData* Tree(ListNode* n, uint32_t mode, std::string_view owner = {},
                     std::string_view cls = {}) {
    ListTreeData* t = arena.New<ListTreeData>();
    t->mode = mode;
    t->owner = arena.Copy(owner);
    t->className = arena.Copy(cls);
    n->tree = t;
    return t;
  }
  // A list of copies of the nodes, so one node can appear in several lists.
  ListNode* Chain(std::initializer_list<ListNode*> nodes) {
    ListNode* head = nullptr;
    ListNode** tail = &head;
    for (ListNode* n : nodes) {
      ListNode* copy = arena.New<ListNode>();
      *copy = *n;
      copy->next = nullptr;
      *tail = copy;
      tail = &copy->next;
    }
    return head;
  }
  std::string Format(const ListNode* list, std::string_view letters, std::string_view le = "\r\n",
                     int vfsType = 0, bool noCounter = false) {
    ListingText out;
    ListFormat f{ParseListOptions(letters, false), le, vfsType, noCounter, 0};
    FormatListing(out, "", list, f);
    return out.Take();
  }

  ListArena arena;
};
