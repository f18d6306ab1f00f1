/*
 * Checks a USERAGENT text and fills in its placeholders, with one name table behind the check, the
 * contact test and the filling.
 */
#include "provider/user_agent.h"

#include "provider/placeholders.h"
#include "version.h"

#include <cstring>

namespace
{

// The order matters: compose_user_agent() lists its values in it, and user_agent_needs_contact()
// takes entry 1 as the contact.
const char *const placeholder_names[] = {"<version>", "<contact>"};
constexpr int PLACEHOLDER_COUNT = sizeof placeholder_names / sizeof placeholder_names[0];

} // namespace

const char *user_agent_problem(const char *text)
{
    // A "<" that starts no known name is refused, even one meant literally.
    for (const char *c = strchr(text, '<'); c != nullptr; c = strchr(c + 1, '<'))
        if (placeholder_at(c, placeholder_names, PLACEHOLDER_COUNT) < 0)
            return "it holds a placeholder other than <version> and <contact>";
    return nullptr;
}

bool user_agent_needs_contact(const char *text)
{
    return strstr(text, placeholder_names[1]) != nullptr;
}

int compose_user_agent(const char *text, const char *contact, char *out, size_t size)
{
    const char *values[PLACEHOLDER_COUNT] = {KELVRA_VERSION, contact};
    return fill_placeholders(text, placeholder_names, values, PLACEHOLDER_COUNT, out, size);
}
