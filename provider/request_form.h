#pragma once

#include "http/transact.h"

#include <cstddef>
#include <cstdint>

// A URL template's scheme: none (a path alone), http or https.
constexpr int TEMPLATE_NO_SCHEME = 0;
constexpr int TEMPLATE_HTTP = 1;
constexpr int TEMPLATE_HTTPS = 2;

// Why a REQUEST template cannot be used, or null when it can; host gets the host of a whole URL
// (empty for a path alone) and scheme its scheme.
const char *template_problem(const char *text, char *host, size_t host_size, int *scheme);
// The path part of a usable template: the template itself, or what follows its host.
const char *template_path(const char *text);
// True when the profile's REQUEST is a template rather than the classic path.
bool uses_template();
// The template's path for the names given (a comma list) with each placeholder replaced by its
// value, percent-encoded, in UPDATE_PATH_SIZE bytes: 1, or 0 after logging a path that does not
// fit.
int compose_template_path(char *path, const char *names, const char *address4,
                          const char *address6);
// The update's request for the names given, as the profile wants it: credentials and User-Agent.
exchange_request update_request_to(const char *host, const char *path, const char *names);
// True when the answer holds a line for each name of the request, in their order.
bool answer_per_name();
// The host names of the group-th request (from 0) as a comma list in names (HOSTNAME_SIZE
// bytes): how many there are, 0 past the last group.
int names_in_group(int group, char *names, size_t size);
// At start-up, once KELVRA.INI is read: false, after logging why, when IPV6 asks for IPv6 from a
// profile that sends none, or when the template takes each name apart from USERID's domain and
// a name of HOSTNAME is not under it.
bool profile_fits_settings();
// Percent-encodes text into out (size bytes): the letters, digits and "-._~" stay as they are.
// 1, or 0 when it does not fit.
int percent_encode(const char *text, char *out, size_t size);
// The address families a request carrying these addresses connects over: the profile's CONNECTION
// family alone, the family of the address it carries, or as the IPV6 setting has it.
int32_t update_families(const char *address4, const char *address6);
// False, after logging it, when the profile's CONNECTION family is not the one IPV6 publishes, or
// with SAME a request would carry both: the provider would read one from the connection.
bool connection_fits_families();
