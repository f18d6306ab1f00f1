#pragma once

// PASSWORDFILE: the password read from a file of its own, such as a systemd credential, so
// KELVRA.INI need not hold it.

// Fills agent_settings.password from the file that PASSWORDFILE names, when it names one: true,
// or false after logging why the file cannot give it.
bool take_password_file();
// Warns, at level 0, when KELVRA.INI holds PASSWORD and others than its owner may read it. Under
// systemd the file looked at is the one kept in $CONFIGURATION_DIRECTORY, which the operator
// edits, not the agent's copy.
void warn_readable_password();
