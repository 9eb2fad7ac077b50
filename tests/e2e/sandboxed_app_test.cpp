// SPDX-FileCopyrightText: 2026 The xdg-desktop-portal-pellarin authors
// SPDX-License-Identifier: MIT

// End to end from a sandboxed application, the one the portal exists for: `gdbus call` run by
// bwrap in a root of its own that holds /.flatpak-info, as Flatpak gives each application, with
// only the bus socket bound in. The front end reads the application id from that file and
// hands it to the service, which passes it to the daemon as app_name.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "front_end_setup.hpp"
#include "portal_session.hpp"
#include "support/fake_notification_daemon_process.hpp"
#include "support/portal_calls.hpp"

namespace pellarin::test {
namespace {

constexpr const char* kAppId = "org.example.Sandboxed";
constexpr const char* kInstance = "1";
constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";
constexpr const char* kPermissionStoreName = "org.freedesktop.impl.portal.PermissionStore";

// Front end 1.16 reads the [Application] name alone. Later ones also find the sandbox's bwrap
// through [Instance]: $XDG_RUNTIME_DIR/.flatpak/<instance-id>/bwrapinfo.json, which bwrap
// writes itself with --info-fd, as Flatpak has it do.
const std::string kFlatpakInfo = std::string("[Application]\nname=") + kAppId +
                                 "\n\n[Instance]\ninstance-id=" + kInstance + "\n";

class SandboxedApp : public testing::Test {
protected:
    void SetUp() override {
        // Without the permission store the front end logs an error for every sandboxed call.
        permission_store_.emplace(
            ChildOptions{.argv = {kPermissionStore}, .env = session_environment(session_.bus())});
        ASSERT_TRUE(session_.client().wait_for_name(kPermissionStoreName))
            << permission_store_->stderr_text();
        daemon_.emplace(session_.bus(), std::vector<std::string>{"--ids", "7"});
        ASSERT_TRUE(session_.start());
    }

    void TearDown() override {
        if (permission_store_) {
            permission_store_->send_signal(SIGTERM);
            EXPECT_TRUE(permission_store_->wait_exit());
        }
        if (daemon_) {
            daemon_->process().send_signal(SIGTERM);
            EXPECT_TRUE(daemon_->process().wait_exit());
        }
    }

    // Runs `gdbus call` on the front end's Notification interface inside the sandbox and waits
    // for it to end.
    void call_from_the_sandbox(const std::string& method, const std::vector<std::string>& args) {
        const auto dir = session_.bus().directory();
        const auto info = dir / "flatpak-info";
        std::ofstream(info) << kFlatpakInfo;
        const auto env = session_environment(session_.bus());
        const auto instance_dir =
            std::filesystem::path(env.at("XDG_RUNTIME_DIR")) / ".flatpak" / kInstance;
        std::filesystem::create_directories(instance_dir);
        const auto socket = (dir / "bus").native();

        ChildOptions options{
            .argv = {"sh", "-c", R"(exec 3>"$0" && exec bwrap --info-fd 3 "$@")",
                     (instance_dir / "bwrapinfo.json").native(),
                     // A root of its own: the system read-only, nothing else.
                     "--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib", "--symlink",
                     "usr/lib64", "/lib64", "--symlink", "usr/bin", "/bin", "--proc", "/proc",
                     "--dev", "/dev", "--ro-bind", info.native(), "/.flatpak-info", "--bind",
                     socket, socket, "--unshare-all", "--die-with-parent", "--", "gdbus", "call",
                     "--session", "--dest", kFrontEndBusName, "--object-path", kFrontEndPath,
                     "--method", std::string(kFrontEndNotification) + "." + method},
            .env = env};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        ChildProcess client(options);
        const auto status = client.wait_exit();
        ASSERT_TRUE(status) << "the sandboxed client did not end";
        EXPECT_EQ(*status, ExitStatus::exited(0)) << client.stderr_text();
    }

    PortalSession session_;
    std::optional<ChildProcess> permission_store_;
    std::optional<FakeNotificationDaemon> daemon_;
};

TEST_F(SandboxedApp, adds_and_removes_a_notification_under_its_app_id) {
    call_from_the_sandbox("AddNotification", {"sandboxed", "{'title': <'From the sandbox'>}"});

    ASSERT_TRUE(daemon_->wait_for_records(1)) << session_.front_end_output();
    EXPECT_EQ(daemon_->records().at(0),
              R"(Notify sig=susssasa{sv}i app_name="org.example.Sandboxed" replaces_id=0)"
              R"( app_icon="" summary="From the sandbox" body="" actions=[])"
              R"( hints={"urgency":y:1} expire_timeout=-1 -> 7)");
    const auto add_line =
        session_.wait_for_log_line("AddNotification app_id=org.example.Sandboxed id=sandboxed ");
    EXPECT_EQ(logged_keys(add_line), std::vector<std::string>{R"("title")"}) << add_line;
    // Withdrawn only once the service holds the daemon's id; the front end may pass a quick
    // Remove on ahead of the Add.
    ASSERT_TRUE(session_.wait_for_backend_answers("AddNotification", 1));

    call_from_the_sandbox("RemoveNotification", {"sandboxed"});

    ASSERT_TRUE(daemon_->wait_for_records(2)) << session_.front_end_output();
    EXPECT_EQ(daemon_->records().at(1), "CloseNotification sig=u id=7 -> ok");
    session_.wait_for_log_line("RemoveNotification app_id=org.example.Sandboxed id=sandboxed\n");
}

}  // namespace
}  // namespace pellarin::test
