// Events: reset kinds, wait-any order, names and handle lifetimes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kernel/kernel.h"

namespace {

// Closes every handle it was given at the end of a test.
struct Handles {
    // Every handle passed through Add, in the order it was added. A null from a failed creation is
    // kept too, and closing it merely returns FALSE.
    std::vector<HANDLE> all;
    // Hands the handle straight back, so a creation can be registered and used in one expression.
    // A handle given here must not also be closed by the test, since the destructor closes it.
    HANDLE Add(HANDLE h) {
        all.push_back(h);
        return h;
    }
    ~Handles() {
        // The result is ignored here, so tests that care whether a close succeeds call CloseHandle
        // themselves instead of using this struct.
        for (HANDLE h : all) CloseHandle(h);
    }
};

// Runs the same steps on both kinds of event. They differ in a single answer, the second wait
// after one SetEvent: a manual-reset event is still set, while an auto-reset event was cleared by
// the first wait.
TEST(Events, ResetKindDecidesWhetherBeingReportedConsumesTheSignal) {
    struct Case {
        BOOL manual;
        DWORD secondWait;
    };
    for (Case c : {Case{TRUE, WAIT_OBJECT_0}, Case{FALSE, WAIT_TIMEOUT}}) {
        SCOPED_TRACE(c.manual ? "manual reset" : "auto reset");
        Handles hs;
        HANDLE e = hs.Add(CreateEventA(nullptr, c.manual, FALSE, nullptr));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        ASSERT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e, 0), c.secondWait);
        // A set followed by a reset leaves no trace in either kind, even though no wait came
        // between them to see the signal.
        ASSERT_TRUE(SetEvent(e));
        ASSERT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        // The third argument is the starting state, so this event satisfies a wait without any
        // SetEvent.
        HANDLE initial = hs.Add(CreateEventA(nullptr, c.manual, TRUE, nullptr));
        EXPECT_EQ(WaitForSingleObject(initial, 0), WAIT_OBJECT_0);
    }
}

// Wait-any is checked with a zero time-out, so each call answers from the present state. The calls
// depend on one another: each consumes at most one auto-reset event, and the next expected index
// follows from what is left.
TEST(Events, WaitAnyReportsTheLowestSignalledIndexAndConsumesOnlyThatAutoEvent) {
    Handles hs;
    HANDLE slots[4];
    slots[0] = hs.Add(CreateEventA(nullptr, FALSE, FALSE, nullptr));  // auto, clear
    slots[1] = hs.Add(CreateEventA(nullptr, FALSE, TRUE, nullptr));   // auto, set
    slots[2] = hs.Add(CreateEventA(nullptr, TRUE, TRUE, nullptr));    // manual, set
    slots[3] = hs.Add(CreateEventA(nullptr, FALSE, TRUE, nullptr));   // auto, set

    // Slots 1, 2 and 3 are set and slot 0 is clear, so the lowest set index is 1.
    EXPECT_EQ(WaitForMultipleObjects(4, slots, FALSE, 0), WAIT_OBJECT_0 + 1);
    // Slot 1 was consumed; slot 3 was not looked at, slot 2 stays set.
    EXPECT_EQ(WaitForMultipleObjects(4, slots, FALSE, 0), WAIT_OBJECT_0 + 2);
    // The same answer twice in a row shows that reporting a manual-reset event does not clear it.
    // It would hide slot 3 for good without the ResetEvent that follows.
    EXPECT_EQ(WaitForMultipleObjects(4, slots, FALSE, 0), WAIT_OBJECT_0 + 2);
    ASSERT_TRUE(ResetEvent(slots[2]));
    EXPECT_EQ(WaitForMultipleObjects(4, slots, FALSE, 0), WAIT_OBJECT_0 + 3);
    EXPECT_EQ(WaitForMultipleObjects(4, slots, FALSE, 0), WAIT_TIMEOUT);
    // Slots 0 and 3 are now set together. The first wait must take 0 and leave 3 alone, and the
    // second then finds 3.
    ASSERT_TRUE(SetEvent(slots[0]));
    ASSERT_TRUE(SetEvent(slots[3]));
    EXPECT_EQ(WaitForMultipleObjects(4, slots, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(4, slots, FALSE, 0), WAIT_OBJECT_0 + 3);
}

// Uses plain handles instead of Handles, because the order of the closes is what is being tested.
TEST(Events, NamesShareOneEventUntilTheLastHandleCloses) {
    const char* name = "PelmoTestShared";
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, name);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    // Creating the name again: another handle of the same event, whose own
    // flags (manual reset, clear) stay as they were.
    SetLastError(ERROR_INVALID_FUNCTION);
    // Asks for the opposite of the first creation: auto reset and already set. Had the initial
    // state been applied, the wait on the first handle below would succeed instead of timing out.
    HANDLE second = CreateEventA(nullptr, FALSE, TRUE, name);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
    HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    ASSERT_NE(opened, nullptr);

    // The signal is set through one handle and seen through the other two. An auto-reset event
    // would have satisfied only the first of the two waits.
    ASSERT_TRUE(SetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);  // still set: manual reset

    // Closing some handles leaves the others working on the same event.
    ASSERT_TRUE(CloseHandle(first));
    ASSERT_TRUE(CloseHandle(second));
    // The event itself is still alive through the opened handle, so this failure belongs to the
    // closed handle and not to the event.
    EXPECT_EQ(SetEvent(first), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    ASSERT_TRUE(ResetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT);
    // The creating handles are gone, yet the name still resolves, because one handle obtained by
    // OpenEventA is enough to keep it.
    HANDLE again = OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(CloseHandle(again));

    // The last close takes the name with it.
    ASSERT_TRUE(CloseHandle(opened));
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Same flags as the second creation above, but now they take effect: ERROR_SUCCESS says the
    // event is new, the first wait finds it set, and the next finds it consumed.
    HANDLE fresh = CreateEventA(nullptr, FALSE, TRUE, name);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_OBJECT_0);  // its own flags this time
    EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(CloseHandle(fresh));
}

TEST(Events, UnnamedEventsAndUnknownNamesAreNeverFoundByName) {
    Handles hs;
    hs.Add(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    hs.Add(CreateEventA(nullptr, TRUE, FALSE, ""));
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "PelmoTestNeverCreated"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, ""), nullptr);
    // Two unnamed creations are two events.
    HANDLE a = hs.Add(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    HANDLE b = hs.Add(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // Setting one must not be visible through the other, which would happen if a null name were
    // treated as a shared name.
    ASSERT_TRUE(SetEvent(a));
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
}

TEST(Events, BadArgumentsFailTheWait) {
    Handles hs;
    HANDLE good = hs.Add(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    // Events made after the close do not bring the closed handle back.
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(hs.Add(CreateEventA(nullptr, TRUE, TRUE, nullptr)), closed);
    // Its address is a non-null pointer that no creation returned, so the calls have to recognise
    // their own handles and not trust the pointer.
    int notAHandle = 0;
    struct Case {
        const char* what;
        HANDLE bad;
        DWORD error;
    };
    for (Case c : {Case{"null", nullptr, ERROR_INVALID_HANDLE},
                   Case{"invalid value", INVALID_HANDLE_VALUE, ERROR_INVALID_HANDLE},
                   Case{"closed", closed, ERROR_INVALID_HANDLE},
                   Case{"stray pointer", &notAHandle, ERROR_INVALID_HANDLE}}) {
        SCOPED_TRACE(c.what);
        // The good event is set and comes first, so a wait that stopped at the first signalled
        // slot would return WAIT_OBJECT_0. WAIT_FAILED is expected instead: a bad handle in a
        // later slot fails the whole call.
        HANDLE pair[2] = {good, c.bad};
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(SetEvent(c.bad), FALSE);
        EXPECT_EQ(CloseHandle(c.bad), FALSE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // One element more than the limit, so the same array serves for a count of zero, one too many,
    // and exactly the limit. It repeats one handle throughout, so the last call also shows that
    // duplicates are accepted.
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many) h = good;
    EXPECT_EQ(WaitForMultipleObjects(0, many, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
}

TEST(Events, WaitWithATimeOutReturnsWhenAnotherThreadSetsTheEvent) {
    Handles hs;
    HANDLE e = hs.Add(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    // Nobody has set the event yet, so this wait has to run out. The thread that sets it starts
    // afterwards.
    EXPECT_EQ(WaitForSingleObject(e, 5), WAIT_TIMEOUT);
    std::atomic<bool> set{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Stored before SetEvent, so that a wait released by the event is bound to find the flag
        // true. If the wait returned early, the flag would most likely still be false.
        set = true;
        SetEvent(e);
    });
    EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(set);
    // The checks above are EXPECTs, which do not leave the test, so the join is always reached.
    // Destroying a joinable std::thread would end the process, and the thread must be done with
    // the event before Handles closes it.
    setter.join();
}

}  // namespace
