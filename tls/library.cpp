/*
 * Opens OpenSSL at run time and fills the table of function pointers that the TLS code calls
 * through, all of it or none.
 */
#include "tls/library.h"

#include "log/log.h"

#include <cstring>
#include <dlfcn.h>

tls_library_functions tls;

int load_tls_library()
{
    void *library = dlopen(TLS_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        log_format(0, "*** ERROR - TLS: cannot load %s (%s).", TLS_LIBRARY_NAME, dlerror());
        return 0;
    }
    const char *missing = nullptr;
#define TLS_LIBRARY_FIND(name)                                                                     \
    tls.name = reinterpret_cast<decltype(tls.name)>(dlsym(library, #name));                        \
    if (tls.name == nullptr && missing == nullptr)                                                 \
        missing = #name;
    TLS_LIBRARY_FUNCTIONS(TLS_LIBRARY_FIND)
#undef TLS_LIBRARY_FIND
    if (missing != nullptr) {
        log_format(0, "*** ERROR - TLS: %s has no function %s.", TLS_LIBRARY_NAME, missing);
        // Pointers already found would dangle once the library is unloaded, so all go back to null
        // first.
        memset(&tls, 0, sizeof tls);
        dlclose(library);
        return 0;
    }
    // The handle is not kept: the library stays loaded, which keeps the pointers valid.
    return 1;
}
