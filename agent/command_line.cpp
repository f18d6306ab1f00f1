#include "agent/agent.h"

#include "version.h"

#include <cstdio>
#include <cstring>

agent_command command_of(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0)
            return COMMAND_HELP;
        if (strcmp(argv[i], "--version") == 0)
            return COMMAND_VERSION;
        if (strcmp(argv[i], "--check") == 0)
            return COMMAND_CHECK;
    }
    return COMMAND_RUN;
}

void print_help()
{
    fputs("kelvra " KELVRA_VERSION
          ": an unattended dynamic-DNS update agent. Every PERIOD hours it\n"
          "checks the machine's public address and, when it has changed, updates the provider.\n"
          "It works in its current folder: it reads KELVRA.INI there and keeps KELVRA.LOG,\n"
          "LASTIP.TXT and its other files beside it (the service runs it in /var/lib/kelvra).\n"
          "\n"
          "  kelvra            run in this folder until stopped (one check with PERIOD 0)\n"
          "  kelvra --check    read KELVRA.INI as a start would and say what the agent would do;\n"
          "                    nothing is sent and no file is written; exit code 0 or 8\n"
          "  kelvra --version  print the version\n"
          "  kelvra --help     print this text\n"
          "\n"
          "Settings, files, messages and exit codes: kelvra(8), and the README\n"
          "(" KELVRA_README_PATH ").\n",
          stdout);
}

void print_version()
{
    fputs("kelvra " KELVRA_VERSION "\n", stdout);
}
