/*
 * Opens the JSON library at run time and fills the shared table of function pointers; the handle
 * stays open on success because those pointers lead into the library.
 */
#include "provider/json_library.h"

#include "log/log.h"

#include <cstring>
#include <dlfcn.h>

json_library_functions json;

int load_json_library()
{
    // The first pointer doubles as the loaded mark, so a repeated call costs nothing.
    if (json.json_loadb != nullptr)
        return 1;
    void *library = dlopen(JSON_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        log_format(0, "*** ERROR - JSON: cannot load %s (%s).", JSON_LIBRARY_NAME, dlerror());
        return 0;
    }
    const char *missing = nullptr;
#define JSON_LIBRARY_FIND(name)                                                                    \
    json.name = reinterpret_cast<decltype(json.name)>(dlsym(library, #name));                      \
    if (json.name == nullptr && missing == nullptr)                                                \
        missing = #name;
    JSON_LIBRARY_FUNCTIONS(JSON_LIBRARY_FIND)
#undef JSON_LIBRARY_FIND
    if (missing != nullptr) {
        log_format(0, "*** ERROR - JSON: %s has no function %s.", JSON_LIBRARY_NAME, missing);
        // Clearing that mark too lets a later call try again.
        memset(&json, 0, sizeof json);
        dlclose(library);
        return 0;
    }
    return 1;
}
