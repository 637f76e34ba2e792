#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

// The extension's one object: an info provider (the emblem and the label
// attribute) and a column provider (the label as a list column).
//
// Construct-only properties, for hosts that drive the clock:
//   "clock-function"   (gpointer) a `double (*)(void)` giving seconds; the
//                      uptime when unset
//   "refresh-interval" (guint) milliseconds between re-reads of the roots
GType tarnwick_info_provider_get_type(void);

void tarnwick_info_provider_register(GTypeModule* module);

G_END_DECLS
