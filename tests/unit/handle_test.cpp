// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// The owning handles release exactly once, and an event source released through its handle
// never fires again, even while someone else still holds a reference to it.
#include "bus/handle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "bus/error.hpp"
#include "unique_fd.hpp"

namespace pellarin::bus {
namespace {

// F_GETFD fails on a descriptor that is not open, which lets the tests see whether a handle has
// closed it.
bool is_open(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

// Pipe never closes its ends itself; each test hands them to a UniqueFd and checks that the handle
// closes them.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
};

// After the move only `moved` owns the descriptor: the moved-from `owner` tests false, and the
// descriptor stays open until `moved` leaves the inner scope.
TEST(UniqueFd, ClosesItsDescriptorOnceWhenItGoes) {
    const Pipe p;
    {
        UniqueFd owner(p.read);
        UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner);
        EXPECT_EQ(moved.get(), p.read);
        EXPECT_TRUE(is_open(p.read));
    }
    EXPECT_FALSE(is_open(p.read));
    // reset() on a temporary closes the write end immediately.
    UniqueFd(p.write).reset();
    EXPECT_FALSE(is_open(p.write));
}

// Assigning a new owner must close the descriptor held before and keep the new one open.
TEST(UniqueFd, MoveAssignmentClosesWhatWasHeld) {
    const Pipe p;
    UniqueFd target(p.read);
    target = UniqueFd(p.write);
    EXPECT_FALSE(is_open(p.read));
    EXPECT_TRUE(is_open(p.write));
    EXPECT_EQ(target.get(), p.write);
}

// Counts each dispatch through the int passed as userdata.
int count_dispatch(sd_event_source*, void* counter) {
    ++*static_cast<int*>(counter);
    return 0;
}

// Each test gets a fresh sd-event loop, created straight into the `Event` handle's slot through
// put().
class EventSourceHandle : public ::testing::Test {
protected:
    Event event;
    void SetUp() override { ASSERT_GE(sd_event_new(event.put()), 0); }
};

// The extra reference keeps the source object alive after reset(). The handle must therefore stop
// the source, not only drop its reference, or the defer source would still fire on the next run.
TEST_F(EventSourceHandle, AReleasedSourceNeverFiresAlthoughAnotherReferenceRemains) {
    int fired = 0;
    EventSource source;
    ASSERT_GE(sd_event_add_defer(event.get(), source.put(), &count_dispatch, &fired), 0);
    // Stands in for a reference sd-event or a callback may still hold.
    sd_event_source* extra = sd_event_source_ref(source.get());
    source.reset();
    EXPECT_FALSE(source);
    // A timeout of 0 runs one iteration without waiting. EXPECT_GE accepts 0, which is what
    // sd_event_run returns when nothing was dispatched.
    EXPECT_GE(sd_event_run(event.get(), 0), 0);
    EXPECT_EQ(fired, 0);
    // Adopts the extra reference so that it is released too.
    EventSource(extra).reset();
}

TEST_F(EventSourceHandle, AHeldSourceFires) {
    int fired = 0;
    EventSource source;
    ASSERT_GE(sd_event_add_defer(event.get(), source.put(), &count_dispatch, &fired), 0);
    // EXPECT_GT here because a dispatched source makes sd_event_run return a positive value.
    EXPECT_GT(sd_event_run(event.get(), 0), 0);
    EXPECT_EQ(fired, 1);
}

// The second put() on the same handle must release the first source before lending the slot. Only
// the second counter moves, since the first source never fires.
TEST_F(EventSourceHandle, PutReleasesTheOldSourceBeforeLendingTheSlot) {
    int first = 0;
    int second = 0;
    EventSource source;
    ASSERT_GE(sd_event_add_defer(event.get(), source.put(), &count_dispatch, &first), 0);
    ASSERT_GE(sd_event_add_defer(event.get(), source.put(), &count_dispatch, &second), 0);
    EXPECT_GT(sd_event_run(event.get(), 0), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

// Results of 0 and above come back unchanged.
TEST(Check, PassesResultsThatAreNotErrorsThrough) {
    for (const int r : {0, 1, 42}) EXPECT_EQ(check(r, "sd_event_add_io"), r);
}

// A negative errno throws a BusError whose causes are the given call text, then the errno message
// with "(os error N)" appended.
TEST(Check, ThrowsTheCallAndTheErrnoText) {
    const struct {
        int r;
        const char* what;
        std::string os_text;
    } cases[] = {
        {-ENOMEM, "sd_event_add_io", "Cannot allocate memory (os error 12)"},
        {-EMFILE, "sd_bus_add_filter", "Too many open files (os error 24)"},
        {-ENOENT, "I/O error: failed to connect to unix:path=/x",
         "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        try {
            check(c.r, c.what);
            ADD_FAILURE() << "no exception for " << c.r;
        } catch (const BusError& error) {
            EXPECT_EQ(error.causes(), (std::vector<std::string>{c.what, c.os_text}));
        }
    }
}

}  // namespace
}  // namespace pellarin::bus
