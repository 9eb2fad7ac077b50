// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// End to end: the installed xdg-desktop-portal front end on a private bus reads the build
// tree's portal description, activates the service through the build tree's activation file,
// and routes an application's notifications through it to a notification daemon.
//
// The front end answers the application before it calls the backend, and keeps the backend's
// errors to itself, so what arrives is checked where it lands: in the daemon's records and in
// the service's log (which the bus daemon passes on, as the service is its child).
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "activated_process.hpp"
#include "front_end_setup.hpp"
#include "support/bus_client.hpp"
#include "support/child_process.hpp"
#include "support/fake_notification_daemon_process.hpp"
#include "support/portal_calls.hpp"
#include "support/service_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {
namespace {

const std::string kNotificationTarget = "INFO " + std::string(kPortalEventPrefix);
constexpr const char* kShutdownLine = "shutdown signal received, exiting cleanly";

// A session with the notification daemon and the service's activation file; each test starts
// the front end the way it needs.
class FrontEndSession : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(front_end_path().c_str(), X_OK), 0)
            << front_end_path() << " cannot be run; it comes with the package xdg-desktop-portal";
        ASSERT_TRUE(set_activation_environment(client_, {{"NO_COLOR", "1"}}));
        install_build_tree_activation_file(bus_);
        // An id of its own, so that a CloseNotification for it cannot match by accident.
        daemon_.emplace(bus_, std::vector<std::string>{"--ids", "7"});
    }

    void start_front_end(const ChildOptions& options) {
        front_end_.emplace(options);
        ASSERT_TRUE(client_.wait_for_name(kFrontEndBusName)) << front_end_output();
    }

    // The front end activates the backends it picked when it starts; nothing else asks for ours.
    void wait_for_the_activated_service() {
        ASSERT_TRUE(client_.wait_for_name(kPortalBusName)) << front_end_output();
        service_.emplace(static_cast<pid_t>(client_.connection_unix_pid(kPortalBusName)));
        ASSERT_TRUE(bus_.daemon().wait_for_stdout(kOnlineLine));
    }

    // Ends every process by its pid: the front end; the service, which the bus daemon started
    // and which would outlive the bus; the daemon. The bus goes with the fixture.
    void TearDown() override {
        if (front_end_) {
            front_end_->send_signal(SIGTERM);
            EXPECT_TRUE(front_end_->wait_exit()) << "the front end did not end on SIGTERM";
        }
        if (!service_ && client_.name_has_owner(kPortalBusName)) {
            service_.emplace(static_cast<pid_t>(client_.connection_unix_pid(kPortalBusName)));
        }
        if (service_) {
            service_->send_signal(SIGINT);
            EXPECT_TRUE(service_->wait_end());
            EXPECT_TRUE(bus_.daemon().wait_for_stdout(kShutdownLine));
        }
        if (daemon_) {
            daemon_->process().send_signal(SIGTERM);
            EXPECT_TRUE(daemon_->process().wait_exit());
        }
    }

    CallResult call_front_end(const std::string& member, std::vector<Value> args) {
        return client_.call(MethodCall{
            .destination = kFrontEndBusName,
            .path = kFrontEndPath,
            .interface = kFrontEndNotification,
            .member = member,
            .args = std::move(args),
        });
    }

    // The daemon writes its record before it answers, so a record alone does not mean that the
    // service holds the daemon's id yet, and a RemoveNotification sent now could overtake the
    // reply and find nothing. The bus passes each connection's messages on in order: once the
    // daemon has answered a Ping, its Notify reply is queued for the service ahead of anything
    // sent later; once the service has answered a Ping, it has taken that reply.
    void wait_until_the_service_has_the_notify_reply() {
        ASSERT_TRUE(is_method_return(
            ping("org.freedesktop.Notifications", "/org/freedesktop/Notifications"), ""));
        ASSERT_TRUE(is_method_return(ping(kPortalBusName, kPortalPath), ""));
    }

    CallResult ping(const std::string& destination, const std::string& path) {
        return client_.call(MethodCall{.destination = destination,
                                       .path = path,
                                       .interface = "org.freedesktop.DBus.Peer",
                                       .member = "Ping"});
    }

    // Waits for the service's log line that contains `needle` and returns it whole.
    std::string wait_for_log_line(const std::string& needle) {
        EXPECT_TRUE(bus_.daemon().wait_for_stdout(needle)) << front_end_output();
        return line_containing(bus_.daemon().stdout_text(), needle);
    }

    std::string front_end_output() const {
        return front_end_ ? "front end stderr:\n" + front_end_->stderr_text() : "";
    }

    TestBus bus_;
    BusClient client_{bus_.address()};
    std::optional<FakeNotificationDaemon> daemon_;
    std::optional<ChildProcess> front_end_;
    std::optional<ActivatedProcess> service_;
};

// The build tree's portal description alone, picked by the desktop in its UseIn= line.
class PortalFrontEnd : public FrontEndSession {
protected:
    void SetUp() override {
        FrontEndSession::SetUp();
        if (HasFatalFailure()) return;
        start_front_end(front_end_options(bus_));
        if (HasFatalFailure()) return;
        wait_for_the_activated_service();
    }
};

TEST_F(PortalFrontEnd, picks_the_portal_description_by_the_current_desktop) {
    // With no UseIn= match the front end still falls back to the only description that has
    // the interface ("Falling back to ..."), so only this line shows that UseIn= matched.
    EXPECT_TRUE(front_end_->wait_for_stderr(
        "XDP: Using pellarin.portal for org.freedesktop.impl.portal.Notification in pellarin\n"));
}

TEST_F(PortalFrontEnd, an_application_notification_reaches_the_daemon_and_is_withdrawn_again) {
    const auto added = call_front_end(
        "AddNotification",
        {Value::s("e2e-1"),
         Value::vardict({
             {"title", Value::s("Build finished")},
             {"body", Value::s("All 12 targets are up to date.")},
             {"priority", Value::s("high")},
             {"icon", Value::sv("themed", Value::strings({"emblem-ok", "emblem-ok-symbolic"}))},
         })});
    EXPECT_TRUE(is_method_return(added, ""));

    ASSERT_TRUE(daemon_->wait_for_records(1)) << front_end_output();
    // An unsandboxed application has the empty app id. The front end passes the serialized
    // themed icon on as it is, a structure, which is not an icon name the daemon could use.
    EXPECT_EQ(daemon_->records().at(0),
              R"(Notify sig=susssasa{sv}i app_name="" replaces_id=0 app_icon="")"
              R"( summary="Build finished" body="All 12 targets are up to date." actions=[])"
              R"( hints={"urgency":y:2} expire_timeout=-1 -> 7)");
    const auto add_line =
        wait_for_log_line(std::string(kNotificationTarget) + "AddNotification app_id= id=e2e-1 ");
    EXPECT_EQ(logged_keys(add_line),
              (std::vector<std::string>{"body", "icon", "priority", "title"}))
        << add_line;

    wait_until_the_service_has_the_notify_reply();
    EXPECT_TRUE(is_method_return(call_front_end("RemoveNotification", {Value::s("e2e-1")}), ""));
    ASSERT_TRUE(daemon_->wait_for_records(2)) << front_end_output();
    EXPECT_EQ(daemon_->records().at(1), "CloseNotification sig=u id=7 -> ok");
    wait_for_log_line(std::string(kNotificationTarget) + "RemoveNotification app_id= id=e2e-1\n");
}

TEST_F(PortalFrontEnd, an_icon_name_sent_as_plain_text_reaches_the_daemon_as_app_icon) {
    EXPECT_TRUE(is_method_return(
        call_front_end("AddNotification",
                       {Value::s("e2e-icon"), Value::vardict({
                                                  {"title", Value::s("Backup complete")},
                                                  {"icon", Value::s("drive-harddisk")},
                                              })}),
        ""));

    ASSERT_TRUE(daemon_->wait_for_records(1)) << front_end_output();
    EXPECT_EQ(daemon_->records().at(0),
              R"(Notify sig=susssasa{sv}i app_name="" replaces_id=0 app_icon="drive-harddisk")"
              R"( summary="Backup complete" body="" actions=[] hints={"urgency":y:1})"
              R"( expire_timeout=-1 -> 7)");
    const auto line = wait_for_log_line(std::string(kNotificationTarget) +
                                        "AddNotification app_id= id=e2e-icon ");
    EXPECT_EQ(logged_keys(line), (std::vector<std::string>{"icon", "title"})) << line;
}

TEST_F(PortalFrontEnd, notify_send_forced_onto_the_portal_reaches_the_daemon) {
    ChildOptions options{
        .argv = {"notify-send", "--urgency=critical", "--icon=dialog-warning", "Disk almost full",
                 "Only 2 GB are left on /home."},
        .env = session_environment(bus_),
    };
    options.env["NOTIFY_FORCE_PORTAL"] = "1";
    ChildProcess notify_send(options);
    const auto status = notify_send.wait_exit();
    ASSERT_TRUE(status) << "notify-send did not end";
    EXPECT_EQ(*status, ExitStatus::exited(0)) << notify_send.stderr_text();

    ASSERT_TRUE(daemon_->wait_for_records(1)) << front_end_output();
    // libnotify sends "urgent" for critical and a serialized themed icon.
    EXPECT_EQ(daemon_->records().at(0),
              R"(Notify sig=susssasa{sv}i app_name="" replaces_id=0 app_icon="")"
              R"( summary="Disk almost full" body="Only 2 GB are left on /home." actions=[])"
              R"( hints={"urgency":y:2} expire_timeout=-1 -> 7)");
    // libnotify makes up the notification id; it names itself in it.
    const auto line = wait_for_log_line(std::string(kNotificationTarget) +
                                        "AddNotification app_id= id=libnotify-");
    EXPECT_EQ(logged_keys(line), (std::vector<std::string>{"body", "icon", "priority", "title"}))
        << line;
}

// How xdg-desktop-portal 1.16 picks the Notification backend when another installed backend
// offers it too, as a desktop's own backend does: each way the README documents, and the two
// ways it does not work. The other backend's description sorts first, so it is also the one the
// front end falls back to when no UseIn= matches.
struct Selection {
    const char* name;
    const char* desktop;  // XDG_CURRENT_DESKTOP
    std::filesystem::path (*portal_file)();
    bool linked;  // a symbolic link in the front end's directory, as for an install in /opt
    const char* picked_line;
    bool picks_this_backend;
};

constexpr const char* kOtherBackend =
    "[portal]\n"
    "DBusName=org.freedesktop.impl.portal.desktop.other\n"
    "Interfaces=org.freedesktop.impl.portal.Notification;\n"
    "UseIn=gnome;\n";

const Selection kSelections[] = {
    {"pellarin_first_in_the_desktop_list", "pellarin:sway", build_tree_portal_file, false,
     "XDP: Using pellarin.portal for org.freedesktop.impl.portal.Notification in pellarin\n", true},
    {"use_in_names_the_desktop", "sway", build_tree_portal_file_use_in_sway, false,
     "XDP: Using pellarin.portal for org.freedesktop.impl.portal.Notification in sway\n", true},
    {"linked_into_the_front_ends_directory", "pellarin:sway", build_tree_portal_file, true,
     "XDP: Using pellarin.portal for org.freedesktop.impl.portal.Notification in pellarin\n", true},
    {"desktop_alone_falls_back_to_the_other_backend", "sway", build_tree_portal_file, false,
     "XDP: Falling back to other.portal for org.freedesktop.impl.portal.Notification\n", false},
    {"pellarin_after_a_desktop_with_its_own_backend", "GNOME:pellarin", build_tree_portal_file,
     false, "XDP: Using other.portal for org.freedesktop.impl.portal.Notification in GNOME\n",
     false},
};

void PrintTo(const Selection& way, std::ostream* out) {
    *out << way.name;
}

class BackendSelection : public FrontEndSession, public testing::WithParamInterface<Selection> {};

TEST_P(BackendSelection, notifications_reach_the_backend_it_picks) {
    const Selection& way = GetParam();
    const auto portal_dir = bus_.directory() / "portals";
    std::filesystem::create_directories(portal_dir);
    std::ofstream(portal_dir / "other.portal") << kOtherBackend;
    if (way.linked) {
        std::filesystem::create_symlink(way.portal_file(), portal_dir / "pellarin.portal");
    } else {
        std::filesystem::copy_file(way.portal_file(), portal_dir / "pellarin.portal");
    }

    start_front_end(front_end_options(bus_, portal_dir, way.desktop));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(front_end_->wait_for_stderr(way.picked_line));
    if (!way.picks_this_backend) return;

    wait_for_the_activated_service();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(is_method_return(
        call_front_end("AddNotification",
                       {Value::s("picked"), Value::vardict({{"title", Value::s(way.name)}})}),
        ""));
    ASSERT_TRUE(daemon_->wait_for_records(1)) << front_end_output();
    EXPECT_NE(daemon_->records().at(0).find(std::string("summary=\"") + way.name + "\""),
              std::string::npos)
        << daemon_->records().at(0);
}

INSTANTIATE_TEST_SUITE_P(Ways, BackendSelection, testing::ValuesIn(kSelections),
                         [](const testing::TestParamInfo<Selection>& way) {
                             return std::string(way.param.name);
                         });

}  // namespace
}  // namespace pellarin::test
