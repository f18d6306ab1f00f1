/*
 * Asks one page and keeps the failure kind with its answer.
 */
#include "source/page.h"

#include "platform/watch_state.h"

void page_check(const char *host, source_result &result)
{
    transact(ROLE_CHECK, host, "/", &result.answer);
    result.failure = exchange_failure;
}
