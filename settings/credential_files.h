#pragma once

#include <cstddef>

// What systemd hands the agent as credentials ($CREDENTIALS_DIRECTORY): the settings, and the
// password that PASSWORDFILE names, so KELVRA.INI need not hold it.

// The settings file to read: "KELVRA.INI" in the current folder, or under a unit that hands it
// over (LoadCredential=KELVRA.INI:...), the credential of that name.
void settings_file_path(char *path, size_t size);
// Fills agent_settings.password from the file that PASSWORDFILE names, when it names one: true,
// or false after logging why the file cannot give it.
bool take_password_file();
// Warns, at level 0, when KELVRA.INI holds PASSWORD and others than its owner may read it. Under
// systemd the file looked at is the one kept in $CONFIGURATION_DIRECTORY, which the operator
// edits, not the copy systemd hands over; settings_path is the file the settings were read from.
void warn_readable_password(const char *settings_path);
