#include "bus/machine_id.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pellarin::bus {

namespace {
// Returns 0 and the trimmed content, or the errno of the failed read.
int read_trimmed(const char* path, std::string& out) {
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) return errno ? errno : EIO;
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) return errno ? errno : EIO;
    out = content.str();
    out.erase(out.find_last_not_of(" \t\n\r\f\v") + 1);
    return 0;
}
}  // namespace

Result<std::string> read_machine_id(const char* primary, const char* fallback) {
    std::string id;
    int first = read_trimmed(primary, id);
    if (first == 0 || read_trimmed(fallback, id) == 0) return id;
    return Failure{std::string("Failed to read from /var/lib/dbus/machine-id or /etc/machine-id: ") +
                   std::strerror(first)};
}

}  // namespace pellarin::bus
