#include "settings/last_address6.h"

char current_address6[ADDRESS6_SIZE];
char last_address6[ADDRESS6_SIZE];
