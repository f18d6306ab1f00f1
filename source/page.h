#pragma once

#include "source/sources.h"

// One check page: a GET of "/" on the host, whose reply fills the family's current address.
void page_check(const char *host, source_result &result);
