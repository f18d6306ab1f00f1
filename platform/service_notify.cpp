#include "platform/service_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace plat
{

namespace
{

constexpr size_t SOCKET_NAME_SIZE = sizeof(sockaddr_un::sun_path) + 1;
const char NOTIFY_VARIABLE[] = "NOTIFY_SOCKET";

// Empty when not run by a service manager that waits for word from the agent.
char notify_name[SOCKET_NAME_SIZE];
// Set when the name given does not fit an AF_UNIX address.
bool notify_name_cut;

} // namespace

int take_notify_socket()
{
    memset(notify_name, 0, sizeof notify_name);
    notify_name_cut = false;
    const char *given = getenv(NOTIFY_VARIABLE);
    if (given == nullptr || given[0] == '\0')
        return 0;
    size_t length = strlen(given);
    notify_name_cut = length >= SOCKET_NAME_SIZE;
    memcpy(notify_name, given, notify_name_cut ? SOCKET_NAME_SIZE - 1 : length);
    unsetenv(NOTIFY_VARIABLE);
    return 1;
}

int notify_service(const char *text)
{
    if (notify_name[0] == '\0')
        return 0;
    if (notify_name_cut)
        return ENAMETOOLONG;
    if (notify_name[0] != '/' && notify_name[0] != '@')
        return EAFNOSUPPORT;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t length = strlen(notify_name);
    memcpy(address.sun_path, notify_name, length);
    // An abstract name starts with a zero byte and is exactly as long as given.
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    socklen_t address_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    size_t size = strlen(text);
    // The agent never waits on its service manager: a full queue loses the word, not the agent.
    ssize_t sent = sendto(fd, text, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr *>(&address), address_size);
    int error = sent < 0 ? errno : 0;
    if (sent >= 0 && static_cast<size_t>(sent) != size)
        error = EMSGSIZE;
    close(fd);
    return error;
}

} // namespace plat
