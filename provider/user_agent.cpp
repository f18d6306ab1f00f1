#include "provider/user_agent.h"

#include "version.h"

#include <cstring>

namespace
{

const char *const placeholder_names[] = {"<version>", "<contact>"};
constexpr int PLACEHOLDER_COUNT = sizeof placeholder_names / sizeof placeholder_names[0];

int placeholder_at(const char *at)
{
    for (int i = 0; i < PLACEHOLDER_COUNT; i++)
        if (strncmp(at, placeholder_names[i], strlen(placeholder_names[i])) == 0)
            return i;
    return -1;
}

} // namespace

const char *user_agent_problem(const char *text)
{
    for (const char *c = strchr(text, '<'); c != nullptr; c = strchr(c + 1, '<'))
        if (placeholder_at(c) < 0)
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
    size_t length = 0;
    for (const char *c = text; *c != '\0';) {
        int which = *c == '<' ? placeholder_at(c) : -1;
        const char *piece = which >= 0 ? values[which] : c;
        size_t n = which >= 0 ? strlen(piece) : 1;
        if (length + n >= size) {
            out[length] = '\0';
            return 0;
        }
        memcpy(out + length, piece, n);
        length += n;
        c += which >= 0 ? strlen(placeholder_names[which]) : 1;
    }
    out[length] = '\0';
    return 1;
}
