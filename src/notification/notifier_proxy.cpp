#include "notification/notifier_proxy.hpp"

#include "bus/method_call.hpp"

namespace pellarin::notification {

bus::Result<NotifierProxy> NotifierProxy::create(bus::Connection connection) {
    if (!connection) return bus::Failure{"no bus connection"};
    return NotifierProxy(std::move(connection));
}

bus::Task<bus::Result<std::uint32_t>> NotifierProxy::notify(const NotifyArguments& a) const {
    bus::MethodCall call(connection_, kDestination, kPath, kInterface, "Notify");
    call.arg(a.app_name).arg(a.replaces_id).arg(a.app_icon).arg(a.summary).arg(a.body);
    call.arg(a.actions).arg(a.hints).arg(a.expire_timeout);
    auto reply = co_await std::move(call).send();
    if (!reply.ok()) co_return bus::Failure{reply.failure()};
    co_return reply.value().read_u32();
}

bus::Task<bus::Result<bus::Done>> NotifierProxy::close_notification(std::uint32_t daemon_id) const {
    bus::MethodCall call(connection_, kDestination, kPath, kInterface, "CloseNotification");
    call.arg(daemon_id);
    auto reply = co_await std::move(call).send();
    if (!reply.ok()) co_return bus::Failure{reply.failure()};
    co_return reply.value().read_empty();
}

}  // namespace pellarin::notification
