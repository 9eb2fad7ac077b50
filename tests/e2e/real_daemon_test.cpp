// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// End to end on a real notification daemon: dunst on a virtual X display, behind the real
// front end, each test with its own display, bus and daemon. What dunst shows is read back from
// dunst: how many notifications it displays, and the texts of those it has closed.
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "dunst.hpp"
#include "portal_session.hpp"
#include "support/call_result.hpp"
#include "support/portal_calls.hpp"

namespace pellarin::test {
namespace {

const std::string kAddLine = std::string(kPortalEventPrefix) + "AddNotification app_id= id=";

class OnDunst : public testing::Test {
protected:
    void SetUp() override {
        dunst_.emplace(session_.bus(), display_, session_.client());
        ASSERT_TRUE(session_.start());
    }

    static Entries texts(const std::string& title, const std::string& body) {
        return {{"title", Value::s(title)}, {"body", Value::s(body)}};
    }

    // Adds through the front end and waits until the service has dunst's answer.
    void add(const std::string& id, const std::string& title, const std::string& body) {
        ASSERT_TRUE(is_method_return(session_.add_notification(id, texts(title, body)), ""));
        ASSERT_TRUE(session_.wait_for_backend_answers("AddNotification", ++adds_))
            << session_.front_end_output();
    }

    void remove(const std::string& id) {
        ASSERT_TRUE(is_method_return(session_.remove_notification(id), ""));
        ASSERT_TRUE(session_.wait_for_backend_answers("RemoveNotification", ++removes_))
            << session_.front_end_output();
    }

    // What dunst shows, closed so that its history lists the texts (newest first).
    std::vector<ClosedNotification> close_what_is_shown() {
        EXPECT_TRUE(dunst_->history().empty()) << "closed before the test looked";
        dunst_->close_all();
        EXPECT_EQ(dunst_->displayed(), 0u);
        return dunst_->history();
    }

    PortalSession session_;
    VirtualDisplay display_;
    std::optional<Dunst> dunst_;
    std::size_t adds_ = 0;
    std::size_t removes_ = 0;
};

TEST_F(OnDunst, a_notification_is_shown_with_its_title_and_body) {
    add("shown", "Build finished", "All 12 targets are up to date.");

    EXPECT_EQ(dunst_->displayed(), 1u);
    EXPECT_EQ(dunst_->waiting(), 0u);
    EXPECT_EQ(close_what_is_shown(),
              (std::vector<ClosedNotification>{
                  {"", "Build finished", "All 12 targets are up to date."}}));
}

TEST_F(OnDunst, adding_the_same_id_again_leaves_one_notification_with_the_new_text) {
    add("download", "Downloading", "10 %");
    add("download", "Downloading", "90 %");

    EXPECT_EQ(dunst_->displayed(), 1u);
    EXPECT_EQ(close_what_is_shown(),
              (std::vector<ClosedNotification>{{"", "Downloading", "90 %"}}));
}

// The second update reaches the service while dunst has not answered the first one's Notify:
// dunst is stopped until both have arrived.
TEST_F(OnDunst, two_quick_updates_leave_one_notification_that_remove_withdraws) {
    dunst_->process().send_signal(SIGSTOP);
    ASSERT_TRUE(
        is_method_return(session_.add_notification("quick", texts("Copying", "1 of 2")), ""));
    ASSERT_TRUE(session_.wait_for_log_lines(kAddLine + "quick ", 1));
    ASSERT_TRUE(
        is_method_return(session_.add_notification("quick", texts("Copying", "2 of 2")), ""));
    ASSERT_TRUE(session_.wait_for_log_lines(kAddLine + "quick ", 2));
    dunst_->process().send_signal(SIGCONT);
    ASSERT_TRUE(session_.wait_for_backend_answers("AddNotification", adds_ += 2));

    EXPECT_EQ(dunst_->displayed(), 1u);
    remove("quick");
    EXPECT_EQ(dunst_->displayed(), 0u);
    EXPECT_EQ(dunst_->history(), (std::vector<ClosedNotification>{{"", "Copying", "2 of 2"}}));
}

TEST_F(OnDunst, remove_notification_leaves_none) {
    add("withdrawn", "Meeting in 5 minutes", "Room 4");
    remove("withdrawn");

    EXPECT_EQ(dunst_->displayed(), 0u);
    EXPECT_EQ(dunst_->waiting(), 0u);
    // Closed by the service's CloseNotification, which moves it to the history.
    EXPECT_EQ(dunst_->history(),
              (std::vector<ClosedNotification>{{"", "Meeting in 5 minutes", "Room 4"}}));
}

// dunst numbers its notifications from 2 each time it starts, so the id the first dunst gave
// names the second one's first notification.
TEST_F(OnDunst, a_restarted_daemon_is_not_sent_the_old_id) {
    add("before", "Before the restart", "");
    ASSERT_TRUE(dunst_->quit());
    dunst_.emplace(session_.bus(), display_, session_.client());
    add("after", "After the restart", "");

    remove("before");
    EXPECT_EQ(session_.monitor().calls(session_.service_name(), "CloseNotification"), 0u);
    EXPECT_EQ(dunst_->displayed(), 1u);
    EXPECT_EQ(close_what_is_shown(),
              (std::vector<ClosedNotification>{{"", "After the restart", ""}}));
}

}  // namespace
}  // namespace pellarin::test
