// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// End to end: the installed xdg-desktop-portal front end on a private bus reads the build
// tree's portal description, activates the service through the build tree's activation file,
// and routes an application's notifications through it to a notification daemon.
//
// The front end answers the application before it calls the backend, and keeps the backend's
// errors to itself, so what arrives is checked where it lands: in the daemon's records and in
// the service's log (which the bus daemon passes on, as the service is its child).
//
// The same cases run against whichever front end is installed (1.16 on Debian 12, 1.20 on
// Debian 13): where versions differ, each case says what it expects of which version.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "front_end_setup.hpp"
#include "portal_session.hpp"
#include "support/bus_client.hpp"
#include "support/child_process.hpp"
#include "support/fake_notification_daemon_process.hpp"
#include "support/portal_calls.hpp"
#include "support/service_process.hpp"
#include "support/test_bus.hpp"

namespace pellarin::test {
namespace {

const std::string kNotificationTarget = "INFO " + std::string(kPortalEventPrefix);
constexpr const char* kBackendInterface = "org.freedesktop.impl.portal.Notification";

// How the front end picks a backend for the Notification interface, as its --verbose output
// says it.
enum class Way {
    use_in,      // a desktop listed in a .portal file's UseIn= (deprecated from 1.17 on)
    any,         // none listed: the first description with the interface (1.16 and older)
    config,      // named in the portals.conf that the front end reads (1.17 and later)
    no_backend,  // none at all: the front end offers no Notification interface (1.17 and later)
};

struct Pick {
    Way way;
    const char* portal = "";   // "pellarin" or "other"
    const char* desktop = "";  // for Way::use_in, as in XDG_CURRENT_DESKTOP
};

std::string lower_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The line of the front end's --verbose output that tells the pick; "" for Way::no_backend,
// which it does not log. 1.16 names the desktop as given; 1.17 and later lower-case it and
// mark UseIn= as the fallback.
std::string picked_line(const Pick& pick) {
    const std::string portal = std::string(pick.portal) + ".portal for " + kBackendInterface;
    switch (pick.way) {
        case Way::use_in:
            return front_end_reads_portals_conf()
                       ? "Using " + portal + " in " + lower_case(pick.desktop) + " (fallback)\n"
                       : "Using " + portal + " in " + pick.desktop + "\n";
        case Way::any:
            return "Falling back to " + portal + "\n";
        case Way::config:
            return "Using " + portal + " (config)\n";
        case Way::no_backend:
            break;
    }
    return "";
}

// Whether notify-send passes its --icon on to the portal as the notification's icon, whose
// first name the daemon gets: libnotify before 0.8.5 does (a themed icon); 0.8.5 to 0.8.7 take
// it for the application's icon, which they do not send to the portal at all; from 0.8.8 on it
// is the notification's icon again.
bool notify_send_sends_the_icon(const Version& libnotify) {
    return libnotify < Version{0, 8, 5} || libnotify >= Version{0, 8, 8};
}

// The session with the fake notification daemon; each test starts the front end the way it
// needs.
class FrontEndSession : public testing::Test {
protected:
    void SetUp() override {
        // An id of its own, so that a CloseNotification for it cannot match by accident.
        daemon_.emplace(session_.bus(), std::vector<std::string>{"--ids", "7"});
    }

    void TearDown() override {
        if (daemon_) {
            daemon_->process().send_signal(SIGTERM);
            EXPECT_TRUE(daemon_->process().wait_exit());
        }
    }

    PortalSession session_;
    std::optional<FakeNotificationDaemon> daemon_;
};

// The build tree's portal description alone, picked by the desktop in its UseIn= line.
class PortalFrontEnd : public FrontEndSession {
protected:
    void SetUp() override {
        FrontEndSession::SetUp();
        ASSERT_TRUE(session_.start());
    }
};

TEST_F(PortalFrontEnd, picks_the_portal_description_by_the_current_desktop) {
    // 1.16 would fall back to the only description with the interface even without a UseIn=
    // match ("Falling back to ..."), so only this line shows that UseIn= matched.
    EXPECT_TRUE(
        session_.front_end().wait_for_stderr(picked_line({Way::use_in, "pellarin", "pellarin"})));
}

TEST_F(PortalFrontEnd, an_application_notification_reaches_the_daemon_and_is_withdrawn_again) {
    const auto added = session_.add_notification(
        "e2e-1",
        {
            {"title", Value::s("Build finished")},
            {"body", Value::s("All 12 targets are up to date.")},
            {"priority", Value::s("high")},
            {"icon", Value::sv("themed", Value::strings({"emblem-ok", "emblem-ok-symbolic"}))},
        });
    EXPECT_TRUE(is_method_return(added, ""));

    ASSERT_TRUE(daemon_->wait_for_records(1)) << session_.front_end_output();
    // An unsandboxed application has the empty app id. Every front end passes the themed icon
    // on as it is; its first name becomes the daemon's app_icon.
    EXPECT_EQ(daemon_->records().at(0),
              R"(Notify sig=susssasa{sv}i app_name="" replaces_id=0 app_icon="emblem-ok")"
              R"( summary="Build finished" body="All 12 targets are up to date." actions=[])"
              R"( hints={"urgency":y:2} expire_timeout=-1 -> 7)");
    const auto add_line = session_.wait_for_log_line(std::string(kNotificationTarget) +
                                                     "AddNotification app_id= id=e2e-1 ");
    EXPECT_EQ(logged_keys(add_line),
              (std::vector<std::string>{R"("body")", R"("icon")", R"("priority")", R"("title")"}))
        << add_line;

    // The daemon writes its record before it answers: withdraw only once the service holds the
    // daemon's id, or the RemoveNotification could overtake the answer and find nothing.
    ASSERT_TRUE(session_.wait_for_backend_answers("AddNotification", 1));
    EXPECT_TRUE(is_method_return(session_.remove_notification("e2e-1"), ""));
    ASSERT_TRUE(daemon_->wait_for_records(2)) << session_.front_end_output();
    EXPECT_EQ(daemon_->records().at(1), "CloseNotification sig=u id=7 -> ok");
    session_.wait_for_log_line(std::string(kNotificationTarget) +
                               "RemoveNotification app_id= id=e2e-1\n");
}

// 1.16 passes the plain string on; 1.20 turns it into ('themed', ['drive-harddisk',
// 'drive-harddisk-symbolic']). Either way the daemon gets the name.
TEST_F(PortalFrontEnd, an_icon_name_sent_as_plain_text_reaches_the_daemon_as_app_icon) {
    EXPECT_TRUE(is_method_return(
        session_.add_notification("e2e-icon", {{"title", Value::s("Backup complete")},
                                               {"icon", Value::s("drive-harddisk")}}),
        ""));

    ASSERT_TRUE(daemon_->wait_for_records(1)) << session_.front_end_output();
    EXPECT_EQ(daemon_->records().at(0),
              R"(Notify sig=susssasa{sv}i app_name="" replaces_id=0 app_icon="drive-harddisk")"
              R"( summary="Backup complete" body="" actions=[] hints={"urgency":y:1})"
              R"( expire_timeout=-1 -> 7)");
    const auto line = session_.wait_for_log_line(std::string(kNotificationTarget) +
                                                 "AddNotification app_id= id=e2e-icon ");
    EXPECT_EQ(logged_keys(line), (std::vector<std::string>{R"("icon")", R"("title")"})) << line;
}

TEST_F(PortalFrontEnd, notify_send_forced_onto_the_portal_reaches_the_daemon) {
    ChildOptions options{
        .argv = {"notify-send", "--urgency=critical", "--icon=dialog-warning", "Disk almost full",
                 "Only 2 GB are left on /home."},
        .env = session_environment(session_.bus()),
    };
    options.env["NOTIFY_FORCE_PORTAL"] = "1";
    ChildProcess notify_send(options);
    const auto status = notify_send.wait_exit();
    ASSERT_TRUE(status) << "notify-send did not end";
    EXPECT_EQ(*status, ExitStatus::exited(0)) << notify_send.stderr_text();

    ASSERT_TRUE(daemon_->wait_for_records(1)) << session_.front_end_output();
    // libnotify sends "urgent" for critical, and --icon as the installed version does it.
    const bool sends_the_icon = notify_send_sends_the_icon(installed_version("notify-send"));
    EXPECT_EQ(daemon_->records().at(0),
              std::string(R"(Notify sig=susssasa{sv}i app_name="" replaces_id=0 app_icon=")") +
                  (sends_the_icon ? "dialog-warning" : "") +
                  R"(" summary="Disk almost full" body="Only 2 GB are left on /home." actions=[])"
                  R"( hints={"urgency":y:2} expire_timeout=-1 -> 7)");
    // libnotify makes up the notification id; it names itself in it.
    const auto line = session_.wait_for_log_line(std::string(kNotificationTarget) +
                                                 "AddNotification app_id= id=libnotify-");
    EXPECT_EQ(
        logged_keys(line),
        sends_the_icon
            ? (std::vector<std::string>{R"("body")", R"("icon")", R"("priority")", R"("title")"})
            : (std::vector<std::string>{R"("body")", R"("priority")", R"("title")"}))
        << line;
}

// How the front end picks the Notification backend when another installed backend offers it
// too, as a desktop's own backend does: each way the README documents, and where none picks
// this one. Every case runs on every front end and says what it expects of 1.16 and of 1.17 and
// later. The front end runs as installed, in a private mount namespace where the test's
// directories are /etc/xdg-desktop-portal and /usr/share/xdg-desktop-portal. The other
// backend's description sorts first, so it is also the one 1.16 falls back to.
struct Selection {
    const char* name;
    const char* desktop;  // XDG_CURRENT_DESKTOP
    void (*lay_out)(const PortalPlaces& places);
    Pick on_1_16;
    Pick from_1_17;
};

constexpr const char* kOtherBackendName = "org.freedesktop.impl.portal.desktop.other";
constexpr const char* kOtherBackend =
    "[portal]\n"
    "DBusName=org.freedesktop.impl.portal.desktop.other\n"
    "Interfaces=org.freedesktop.impl.portal.Notification;\n"
    "UseIn=gnome;\n";

// The README's lines for sway, and variations of them.
constexpr const char* kPortalsConfNamingPellarin =
    "[preferred]\n"
    "default=wlr;gtk\n"
    "org.freedesktop.impl.portal.Notification=pellarin\n";
constexpr const char* kPortalsConfDefaultOther =
    "[preferred]\n"
    "default=other\n";
constexpr const char* kPortalsConfNamingAMissingBackend =
    "[preferred]\n"
    "org.freedesktop.impl.portal.Notification=gtk\n";
constexpr const char* kPortalsConfNone =
    "[preferred]\n"
    "default=*\n"
    "org.freedesktop.impl.portal.Notification=none\n";

void write_file(const std::filesystem::path& path, const char* text) {
    std::ofstream(path) << text;
}

std::filesystem::path installed_portals(const PortalPlaces& places) {
    return places.share / "portals";
}

// The other backend and this one (UseIn=pellarin;), both in /usr/share.
void both_installed(const PortalPlaces& places) {
    write_file(installed_portals(places) / "other.portal", kOtherBackend);
    std::filesystem::copy_file(build_tree_portal_file(),
                               installed_portals(places) / "pellarin.portal");
}

const Selection kSelections[] = {
    {"pellarin_first_in_the_desktop_list",
     "pellarin:sway",
     both_installed,
     {Way::use_in, "pellarin", "pellarin"},
     {Way::use_in, "pellarin", "pellarin"}},
    {"use_in_names_the_desktop",
     "sway",
     [](const PortalPlaces& places) {
         write_file(installed_portals(places) / "other.portal", kOtherBackend);
         std::filesystem::copy_file(build_tree_portal_file_use_in_sway(),
                                    installed_portals(places) / "pellarin.portal");
     },
     {Way::use_in, "pellarin", "sway"},
     {Way::use_in, "pellarin", "sway"}},
    // As for an install below /opt, which the README tells to link.
    {"linked_into_the_front_ends_directory",
     "pellarin:sway",
     [](const PortalPlaces& places) {
         write_file(installed_portals(places) / "other.portal", kOtherBackend);
         std::filesystem::create_symlink(build_tree_portal_file(),
                                         installed_portals(places) / "pellarin.portal");
     },
     {Way::use_in, "pellarin", "pellarin"},
     {Way::use_in, "pellarin", "pellarin"}},
    // As for an install below /usr/local: 1.17 and later read $XDG_DATA_DIRS, 1.16 only its own.
    {"portal_file_in_xdg_data_dirs",
     "pellarin:sway",
     [](const PortalPlaces& places) {
         write_file(installed_portals(places) / "other.portal", kOtherBackend);
         std::filesystem::copy_file(
             build_tree_portal_file(),
             places.data_dir / "xdg-desktop-portal" / "portals" / "pellarin.portal");
     },
     {Way::any, "other"},
     {Way::use_in, "pellarin", "pellarin"}},
    {"no_use_in_names_the_desktop", "sway", both_installed, {Way::any, "other"}, {Way::no_backend}},
    {"pellarin_after_a_desktop_with_its_own_backend",
     "GNOME:pellarin",
     both_installed,
     {Way::use_in, "other", "GNOME"},
     {Way::use_in, "other", "GNOME"}},
    // portals.conf in each of its three places; 1.16 reads none of them.
    {"portals_conf_in_the_users_config",
     "sway",
     [](const PortalPlaces& places) {
         both_installed(places);
         write_file(places.user_config / "portals.conf", kPortalsConfNamingPellarin);
     },
     {Way::any, "other"},
     {Way::config, "pellarin"}},
    {"desktop_portals_conf_in_etc",
     "sway",
     [](const PortalPlaces& places) {
         both_installed(places);
         write_file(places.etc / "sway-portals.conf", kPortalsConfNamingPellarin);
     },
     {Way::any, "other"},
     {Way::config, "pellarin"}},
    {"desktop_portals_conf_in_usr_share",
     "sway",
     [](const PortalPlaces& places) {
         both_installed(places);
         write_file(places.share / "sway-portals.conf", kPortalsConfNamingPellarin);
     },
     {Way::any, "other"},
     {Way::config, "pellarin"}},
    // Read as a whole, the first file found wins: the user's default=other, not the line for
    // the interface in /etc.
    {"the_first_portals_conf_found_wins_whole",
     "sway",
     [](const PortalPlaces& places) {
         both_installed(places);
         write_file(places.user_config / "portals.conf", kPortalsConfDefaultOther);
         write_file(places.etc / "sway-portals.conf", kPortalsConfNamingPellarin);
     },
     {Way::any, "other"},
     {Way::config, "other"}},
    // In one place the desktop's own file comes before portals.conf.
    {"desktop_portals_conf_before_portals_conf",
     "sway",
     [](const PortalPlaces& places) {
         both_installed(places);
         write_file(places.etc / "portals.conf", kPortalsConfDefaultOther);
         write_file(places.etc / "sway-portals.conf", kPortalsConfNamingPellarin);
     },
     {Way::any, "other"},
     {Way::config, "pellarin"}},
    // A portals.conf that names no installed backend leaves the choice to UseIn=.
    {"use_in_where_portals_conf_names_no_installed_backend",
     "sway",
     [](const PortalPlaces& places) {
         write_file(installed_portals(places) / "other.portal", kOtherBackend);
         std::filesystem::copy_file(build_tree_portal_file_use_in_sway(),
                                    installed_portals(places) / "pellarin.portal");
         write_file(places.user_config / "sway-portals.conf", kPortalsConfNamingAMissingBackend);
     },
     {Way::use_in, "pellarin", "sway"},
     {Way::use_in, "pellarin", "sway"}},
    {"none_in_portals_conf",
     "pellarin:sway",
     [](const PortalPlaces& places) {
         both_installed(places);
         write_file(places.etc / "portals.conf", kPortalsConfNone);
     },
     {Way::use_in, "pellarin", "pellarin"},
     {Way::no_backend}},
};

void PrintTo(const Selection& way, std::ostream* out) {
    *out << way.name;
}

class BackendSelection : public FrontEndSession, public testing::WithParamInterface<Selection> {};

TEST_P(BackendSelection, notifications_reach_the_backend_it_picks) {
    const Selection& way = GetParam();
    const Pick& expected = front_end_reads_portals_conf() ? way.from_1_17 : way.on_1_16;
    const auto places = portal_places(session_.bus());
    way.lay_out(places);

    ASSERT_TRUE(
        session_.start_front_end(front_end_in_places_options(session_.bus(), places, way.desktop)));
    if (expected.way == Way::no_backend) {
        // Not even UseIn= or a fallback: the application finds no Notification portal, and
        // nothing starts the service.
        const auto added = session_.add_notification("picked", {{"title", Value::s(way.name)}});
        EXPECT_TRUE(is_error_reply(added, "org.freedesktop.DBus.Error.UnknownMethod",
                                   "No such interface “org.freedesktop.portal.Notification” on "
                                   "object at path /org/freedesktop/portal/desktop"))
            << session_.front_end_output();
        EXPECT_FALSE(session_.client().name_has_owner(kPortalBusName));
        return;
    }
    // Which backend the front end passes the application's call to, as the bus saw it: the
    // front end's log words its reasons differently from version to version.
    // The front end addresses a backend that runs by its unique name.
    const bool picks_pellarin = std::string(expected.portal) == "pellarin";
    std::vector<std::string> picked{picks_pellarin ? kPortalBusName : kOtherBackendName};
    const std::vector<std::string> passed_over{picks_pellarin ? kOtherBackendName : kPortalBusName};
    if (picks_pellarin) {
        ASSERT_TRUE(session_.wait_for_service());
        picked.push_back(session_.client().get_name_owner(kPortalBusName).value_or(kPortalBusName));
    }
    EXPECT_TRUE(
        is_method_return(session_.add_notification("picked", {{"title", Value::s(way.name)}}), ""));
    EXPECT_TRUE(session_.monitor().wait_for_call_to(picked, "AddNotification"))
        << session_.front_end_output();
    EXPECT_EQ(session_.monitor().calls_to(passed_over, "AddNotification"), 0u);
    if (!picks_pellarin) {
        // Nothing started the service: the front end never called it.
        EXPECT_FALSE(session_.client().name_has_owner(kPortalBusName));
        return;
    }
    ASSERT_TRUE(daemon_->wait_for_records(1)) << session_.front_end_output();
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
