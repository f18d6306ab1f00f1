#pragma once

#include <cstdint>

constexpr int USERID_SIZE = 256;
constexpr int PASSWORD_SIZE = 256;
constexpr int SYSTEM_SIZE = 16;
constexpr int HOSTNAME_SIZE = 256;
constexpr int WILDCARD_SIZE = 8;
constexpr int MX_SIZE = 256;
constexpr int BACKMX_SIZE = 8;
constexpr int OFFLINE_SIZE = 4;

constexpr int SETTINGS_LINE_SIZE = 256;
constexpr int SETTINGS_KEY_SIZE = 64;
constexpr int SETTINGS_VALUE_SIZE = 128;

// Filled from "KELVRA.INI" by load_settings() alone; VERBOSE goes to verbose_level (log/log.h).
struct agent_settings_record {
    char userid[USERID_SIZE];
    char password[PASSWORD_SIZE];
    char system[SYSTEM_SIZE];
    char hostname[HOSTNAME_SIZE];
    char wildcard[WILDCARD_SIZE];
    char mx[MX_SIZE];
    char backmx[BACKMX_SIZE];
    char offline[OFFLINE_SIZE];
    int32_t period_hours;
};

extern agent_settings_record agent_settings;

int parse_setting_line(const char *line, char *key, int key_size, char *value, int value_size);
int load_settings();
// True for the bytes that a setting keeps: "!" to "~".
bool is_graphic(unsigned char c);
