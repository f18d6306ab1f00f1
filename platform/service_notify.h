#pragma once

namespace plat
{

// Takes $NOTIFY_SOCKET out of the environment, so no program the agent starts is handed it,
// and keeps the address for notify_service(). Called before any thread starts. 1 when the
// service manager gave one, else 0.
int take_notify_socket();
// Sends text, lines of KEY=VALUE, as one datagram to the service manager's socket: a path, or
// an abstract name after "@". 0 when sent or when no service manager asked for it, else the
// errno of the failure.
int notify_service(const char *text);

} // namespace plat
