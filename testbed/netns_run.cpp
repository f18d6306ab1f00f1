// kelvra-netns --hosts FILE -- CMD ARGS...: runs CMD in a private network namespace.
#include "testbed/netns.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{

constexpr size_t REASON_SIZE = 256;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_NAMESPACE = 77;
constexpr int EXIT_NO_COMMAND = 127;

int usage()
{
    fprintf(stderr, "usage: kelvra-netns --hosts FILE -- CMD [ARGS...]\n");
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv)
{
    // The command sits at argv[4], so the shortest valid call has five entries, the program name
    // included.
    if (argc < 5 || strcmp(argv[1], "--hosts") != 0 || strcmp(argv[3], "--") != 0)
        return usage();
    const char *hosts_file = argv[2];
    // Checked before the namespaces are entered, so an unreadable file gives EXIT_USAGE and not
    // EXIT_NO_NAMESPACE.
    if (access(hosts_file, R_OK) != 0) {
        fprintf(stderr, "kelvra-netns: cannot read %s: %s\n", hosts_file, strerror(errno));
        return EXIT_USAGE;
    }
    char why[REASON_SIZE] = "";
    if (!enter_private_netns(hosts_file, why, sizeof why)) {
        fprintf(stderr, "kelvra-netns: private network namespace not available: %s\n", why);
        return EXIT_NO_NAMESPACE;
    }
    // The command takes over this process and with it the namespaces. argv ends with a null
    // pointer, as execvp() needs, and control comes back only on failure.
    execvp(argv[4], argv + 4);
    fprintf(stderr, "kelvra-netns: cannot run %s: %s\n", argv[4], strerror(errno));
    return EXIT_NO_COMMAND;
}
