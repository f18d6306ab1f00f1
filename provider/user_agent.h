#pragma once

#include <cstddef>

// A profile's USERAGENT may name the agent's release as "<version>" and the operator's contact
// (CONTACT in KELVRA.INI) as "<contact>", for a provider that asks for both.

// Why the USERAGENT cannot be used, or null when it can.
const char *user_agent_problem(const char *text);
// True when the text asks for the operator's contact.
bool user_agent_needs_contact(const char *text);
// The text with each placeholder replaced by its value, in size bytes: 1, or 0 when it does not
// fit.
int compose_user_agent(const char *text, const char *contact, char *out, size_t size);
