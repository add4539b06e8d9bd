/*
 * Pins down the order and ownership rules of COwnedList. Payloads write their ids to a log as they
 * are destroyed, so each test can tell from the log what was deleted, when and in which order,
 * while a walk from the head shows what is still linked. A node taken off by RemoveHead or
 * RemoveTail belongs to the caller and takes its payload with it when deleted, unless the payload
 * was detached first.
 */
#include <gtest/gtest.h>

#include <vector>

#include "disk/owned_list.h"

namespace {

// A payload that records the order in which payloads are destroyed.
struct Tracked {
    Tracked(int id, std::vector<int>* log) : m_id(id), m_log(log) {}
    // The log is written during destruction, so it must outlive the list; the tests declare it
    // first for that reason.
    ~Tracked() { m_log->push_back(m_id); }
    int m_id;
    std::vector<int>* m_log;
};

// A null payload is shown as 0, which is why real ids start at 1.
std::vector<int> Ids(const COwnedList<Tracked>& list) {
    std::vector<int> ids;
    for (auto* node = list.GetHead(); node; node = list.GetNext(node))
        ids.push_back(node->GetPayload() ? node->GetPayload()->m_id : 0);
    return ids;
}

TEST(OwnedList, EmptyList) {
    COwnedList<Tracked> list;
    EXPECT_EQ(list.GetHead(), nullptr);
    EXPECT_EQ(list.GetTail(), nullptr);
    EXPECT_EQ(list.RemoveHead(), nullptr);
    EXPECT_EQ(list.RemoveTail(), nullptr);
    EXPECT_EQ(list.GetCount(), 0);
    // The result tells whether there was a node to delete.
    EXPECT_FALSE(list.DeleteTail());
    list.RemoveAll();
    EXPECT_EQ(list.GetCount(), 0);
}

TEST(OwnedList, KeepsOrderOfAddition) {
    std::vector<int> log;
    COwnedList<Tracked> list;
    for (int id = 1; id <= 3; ++id) list.AddTail(new Tracked(id, &log));
    EXPECT_EQ(Ids(list), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_EQ(list.GetTail()->GetPayload()->m_id, 3);
    EXPECT_EQ(list.GetTail()->GetNext(), nullptr);
}

TEST(OwnedList, RemoveTailUnlinksTheLastNode) {
    std::vector<int> log;
    COwnedList<Tracked> list;
    list.AddTail(new Tracked(1, &log));
    list.AddTail(new Tracked(2, &log));
    auto* second = list.RemoveTail();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetPayload()->m_id, 2);
    EXPECT_EQ(second->GetNext(), nullptr);
    EXPECT_EQ(list.GetHead()->GetNext(), nullptr);
    auto* first = list.RemoveTail();
    EXPECT_EQ(first->GetPayload()->m_id, 1);
    EXPECT_EQ(list.GetHead(), nullptr);
    EXPECT_TRUE(log.empty());  // removed nodes are the caller's now
    delete second;
    delete first;
    EXPECT_EQ(log, (std::vector<int>{2, 1}));
}

TEST(OwnedList, RemoveAllDeletesNewestFirst) {
    std::vector<int> log;
    {
        // The inner scope ends the list's life before the last check reads the log.
        COwnedList<Tracked> list;
        for (int id = 1; id <= 3; ++id) list.AddTail(new Tracked(id, &log));
        list.RemoveAll();
        EXPECT_EQ(log, (std::vector<int>{3, 2, 1}));
        EXPECT_EQ(list.GetCount(), 0);
        list.AddTail(new Tracked(4, &log));
        list.AddTail(new Tracked(5, &log));
    }
    // Destroying the list deletes what it still holds, newest first.
    EXPECT_EQ(log, (std::vector<int>{3, 2, 1, 5, 4}));
}

TEST(OwnedList, DeleteTailAndHeadRemoval) {
    std::vector<int> log;
    COwnedList<Tracked> list;
    for (int id = 1; id <= 3; ++id) list.AddTail(new Tracked(id, &log));
    EXPECT_TRUE(list.DeleteTail());
    EXPECT_EQ(log, (std::vector<int>{3}));
    // With 3 already deleted, this takes 1 and leaves 2 as both head and tail.
    auto* head = list.RemoveHead();
    EXPECT_EQ(head->GetNext(), nullptr);
    EXPECT_EQ(Ids(list), (std::vector<int>{2}));
    // A detached payload outlives its node.
    Tracked* job = head->DetachPayload();
    delete head;
    // Still only 3: deleting the node did not touch the detached payload, which needs its own
    // delete.
    EXPECT_EQ(log, (std::vector<int>{3}));
    delete job;
    EXPECT_EQ(log, (std::vector<int>{3, 1}));
    // Emptied by RemoveHead, the list takes a new head.
    delete list.RemoveHead();
    list.AddTail(new Tracked(6, &log));
    EXPECT_EQ(Ids(list), (std::vector<int>{6}));
}

TEST(OwnedList, NullPayloadIsCountedAndHarmless) {
    std::vector<int> log;
    COwnedList<Tracked> list;
    list.AddTail(nullptr);
    list.AddTail(new Tracked(7, &log));
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(Ids(list), (std::vector<int>{0, 7}));
    list.RemoveAll();
    // Both nodes are gone, but only 7 had a destructor to run.
    EXPECT_EQ(log, (std::vector<int>{7}));
}

}  // namespace
