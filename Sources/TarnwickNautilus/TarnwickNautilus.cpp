// The entry points the file manager looks up when it loads the module.

#include <glib-object.h>

#include "TarnwickInfoProvider.hpp"

#define TARNWICK_EXPORT extern "C" __attribute__((visibility("default")))

TARNWICK_EXPORT void nautilus_module_initialize(GTypeModule* module) { tarnwick_info_provider_register(module); }

TARNWICK_EXPORT void nautilus_module_shutdown(void) {}

TARNWICK_EXPORT void nautilus_module_list_types(const GType** types, int* count) {
    static GType list[1];
    list[0] = tarnwick_info_provider_get_type();
    *types = list;
    *count = 1;
}
