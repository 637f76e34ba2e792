// Connects the file manager's GObject interfaces to the badge decider, so that a file gets an
// emblem and a column text. A cached answer is applied at once; otherwise a pending record travels
// to the worker and returns through an idle source to the file manager's thread, where the file is
// marked and the completion closure invoked. A timer has the roots re-read, and a change
// invalidates the files asked about so far. Pending records and refreshes hold a reference to the
// provider, which keeps it and its badge alive until they are back on that thread.
#define G_LOG_DOMAIN "Tarnwick"

#include "TarnwickInfoProvider.hpp"

#include <nautilus-extension.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "Foundation/Joined.hpp"
#include "NautilusBadge.hpp"
#include "Settings/BadgeScopeFile.hpp"
#include "Settings/FinderShare.hpp"

namespace {

using ClockFunction = double (*)();

// GObject allocates this struct without running C++ constructors, so the C++ objects are held by
// pointer: asked is made in instanceInit, badge in constructed, and finalize deletes both.
struct TarnwickInfoProvider {
    GObject parent;
    ClockFunction clock;
    guint refreshInterval;
    guint timer;
    tarnwick::NautilusBadge* badge;
    // Every file asked about and still alive: a change of the roots makes the
    // file manager ask for each again.
    std::unordered_set<NautilusFileInfo*>* asked;
};

struct TarnwickInfoProviderClass {
    GObjectClass parent;
};

// Ids start at 1 because GObject reserves property id 0.
enum { propClock = 1, propRefreshInterval };

GType providerType = 0;
GObjectClass* parentClass = nullptr;

TarnwickInfoProvider* asProvider(gpointer object) {
    return G_TYPE_CHECK_INSTANCE_CAST(object, providerType, TarnwickInfoProvider);
}

// One answer on its way from the worker; the handle the file manager holds.
struct PendingAnswer {
    TarnwickInfoProvider* provider;  // a reference
    NautilusFileInfo* file;          // a reference
    GClosure* complete;              // a reference
    std::string path;
    bool badge = false;
    bool cancelled = false;
};

void mark(NautilusFileInfo* file, bool badge) {
    if (!badge) return;
    nautilus_file_info_add_emblem(file, tarnwick::NautilusBadge::emblem);
    // The column reads this same attribute, so the emblem and the column text appear together.
    nautilus_file_info_add_string_attribute(file, tarnwick::NautilusBadge::attribute, tarnwick::NautilusBadge::label);
}

// The file is already going away here, so its pointer serves only as the key to erase.
void forgetFile(gpointer data, GObject* gone) {
    asProvider(data)->asked->erase(reinterpret_cast<NautilusFileInfo*>(gone));
}

// The set keeps no file alive; the weak reference removes the pointer when the file goes.
// insert().second is false for a file already present, so one asked about three times still has a
// single weak reference, and dispose has just one to undo.
void remember(TarnwickInfoProvider* self, NautilusFileInfo* file) {
    if (self->asked->insert(file).second) g_object_weak_ref(G_OBJECT(file), forgetFile, self);
}

// On the file manager's thread.
gboolean deliverAnswer(gpointer data) {
    // Takes ownership, so the record is freed on return whether it was cancelled or not, and stays
    // valid as the handle during the call below.
    std::unique_ptr<PendingAnswer> answer(static_cast<PendingAnswer*>(data));
    if (!answer->cancelled) {
        g_debug("request %s badge=%d", answer->path.c_str(), answer->badge ? 1 : 0);
        mark(answer->file, answer->badge);
        nautilus_info_provider_update_complete_invoke(answer->complete, NAUTILUS_INFO_PROVIDER(answer->provider),
                                                      reinterpret_cast<NautilusOperationHandle*>(answer.get()),
                                                      NAUTILUS_OPERATION_COMPLETE);
    }
    // Gives back the references updateFileInfo took, on the cancelled path too.
    g_closure_unref(answer->complete);
    g_object_unref(answer->file);
    g_object_unref(answer->provider);
    return G_SOURCE_REMOVE;
}

// On the file manager's thread.
gboolean rootsChanged(gpointer data) {
    auto* self = asProvider(data);
    // Invalidating may let the file manager drop a file, which changes the set.
    std::unordered_set<NautilusFileInfo*> files = *self->asked;
    for (NautilusFileInfo* file : files) nautilus_file_info_invalidate_extension_info(file);
    g_object_unref(self);
    return G_SOURCE_REMOVE;
}

void refreshRoots(TarnwickInfoProvider* self) {
    // Held until an idle callback drops it. Were the last reference dropped on the worker,
    // finalize would run there and the worker would have to join its own thread.
    g_object_ref(self);
    self->badge->refresh([self](bool changed) {
        if (!changed) {
            // The last reference is dropped on the file manager's thread.
            g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) { g_object_unref(data); return G_SOURCE_REMOVE; },
                            self, nullptr);
            return;
        }
        // watched() belongs to the worker, and this callback runs there.
        g_info("roots set: %s", tarnwick::joined(self->badge->watched(), ",").c_str());
        g_idle_add_full(G_PRIORITY_DEFAULT, rootsChanged, self, nullptr);
    });
}

gboolean refreshTick(gpointer data) {
    refreshRoots(asProvider(data));
    return G_SOURCE_CONTINUE;
}

NautilusOperationResult updateFileInfo(NautilusInfoProvider* provider, NautilusFileInfo* file, GClosure* complete,
                                       NautilusOperationHandle** handle) {
    auto* self = asProvider(provider);
    GFile* location = nautilus_file_info_get_location(file);
    char* raw = location ? g_file_get_path(location) : nullptr;
    if (location) g_object_unref(location);
    if (!raw) return NAUTILUS_OPERATION_COMPLETE;  // not a local file: never compressed by us
    std::string path(raw);
    g_free(raw);

    // Remembered before the cache is consulted, so that files answered at once are also
    // invalidated when the roots change.
    remember(self, file);
    if (std::optional<bool> known = self->badge->cached(path)) {
        mark(file, *known);
        return NAUTILUS_OPERATION_COMPLETE;
    }
    // Provider, file and closure are each referenced so that they outlive the wait. The path is
    // copied, since the call to ask() moves the local one away.
    auto* answer = new PendingAnswer{asProvider(g_object_ref(self)), NAUTILUS_FILE_INFO(g_object_ref(file)),
                                     g_closure_ref(complete), path};
    *handle = reinterpret_cast<NautilusOperationHandle*>(answer);
    // The worker writes badge before it queues the idle source, and deliverAnswer reads it only
    // after that, so the record needs no lock of its own.
    self->badge->ask(std::move(path), [answer](bool badge) {
        answer->badge = badge;
        g_idle_add_full(G_PRIORITY_DEFAULT, deliverAnswer, answer, nullptr);
    });
    return NAUTILUS_OPERATION_IN_PROGRESS;
}

// Frees nothing: the worker or the idle source still holds the pointer, and deliverAnswer releases
// the record later.
void cancelUpdate(NautilusInfoProvider*, NautilusOperationHandle* handle) {
    // The answer still arrives, and is then dropped without a word.
    reinterpret_cast<PendingAnswer*>(handle)->cancelled = true;
}

void infoProviderInit(gpointer iface, gpointer) {
    auto* info = static_cast<NautilusInfoProviderInterface*>(iface);
    info->update_file_info = updateFileInfo;
    info->cancel_update = cancelUpdate;
}

// The caller takes over the list and its column.
GList* columns(NautilusColumnProvider*) {
    NautilusColumn* column =
        nautilus_column_new("TarnwickInfoProvider::badge", tarnwick::NautilusBadge::attribute, "Tarnwick",
                            tarnwick::NautilusBadge::label);
    return g_list_append(nullptr, column);
}

void columnProviderInit(gpointer iface, gpointer) {
    static_cast<NautilusColumnProviderInterface*>(iface)->get_columns = columns;
}

// Runs before the construct-only properties are set, so these are starting values that setProperty
// may overwrite. The badge has to wait for constructed, when the clock is known.
void instanceInit(GTypeInstance* instance, gpointer) {
    auto* self = reinterpret_cast<TarnwickInfoProvider*>(instance);
    self->clock = nullptr;
    self->refreshInterval = tarnwick::NautilusBadge::refreshMilliseconds;
    self->timer = 0;
    self->badge = nullptr;
    self->asked = new std::unordered_set<NautilusFileInfo*>();
}

void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    auto* self = asProvider(object);
    switch (id) {
    case propClock:
        self->clock = reinterpret_cast<ClockFunction>(g_value_get_pointer(value));
        break;
    case propRefreshInterval:
        self->refreshInterval = g_value_get_uint(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

void logStart() {
    std::string group = tarnwick::FinderShare::directory();
    std::optional<tarnwick::BadgeScope> scope = tarnwick::BadgeScopeFile(group).read();
    g_info("init group=%s scopeRead=%d include=%s", group.c_str(), scope ? 1 : 0,
           scope ? tarnwick::joined(scope->include, ",").c_str() : "-");
}

// By now the construct-only properties are set, so clock and interval are final. Without a clock,
// now stays empty and the decider falls back to its default.
void constructed(GObject* object) {
    parentClass->constructed(object);
    auto* self = asProvider(object);
    tarnwick::BadgeDecider::Now now;
    if (self->clock) now = self->clock;
    self->badge = new tarnwick::NautilusBadge(tarnwick::NautilusBadge::makeDecider(std::move(now)));
    self->badge->post(logStart);  // reads the scope file: off this thread
    // Reads the roots straight away, as the first tick comes only after a full interval, 15
    // seconds by default.
    refreshRoots(self);
    // The timer holds no reference to the object, so dispose has to remove it.
    self->timer = g_timeout_add(self->refreshInterval, refreshTick, self);
}

// GObject may call dispose more than once; zeroing the timer and clearing the set leave a second
// call nothing to undo. The weak references must go here, or a file that outlives the provider
// would call forgetFile with a dead object.
void dispose(GObject* object) {
    auto* self = asProvider(object);
    if (self->timer) g_source_remove(self->timer);
    self->timer = 0;
    for (NautilusFileInfo* file : *self->asked) g_object_weak_unref(G_OBJECT(file), forgetFile, self);
    self->asked->clear();
    parentClass->dispose(object);
}

void finalize(GObject* object) {
    auto* self = asProvider(object);
    delete self->badge;  // every job that could still run held a reference: none is left
    delete self->asked;
    parentClass->finalize(object);
}

void classInit(gpointer klass, gpointer) {
    // Saved first, because constructed, dispose and finalize chain up through it.
    parentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
    auto* objectClass = G_OBJECT_CLASS(klass);
    objectClass->set_property = setProperty;
    objectClass->constructed = constructed;
    objectClass->dispose = dispose;
    objectClass->finalize = finalize;
    auto flags = static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(objectClass, propClock,
                                    g_param_spec_pointer("clock-function", nullptr, nullptr, flags));
    // The minimum of 1 rules out an interval of 0, which would make the timer fire without pause.
    g_object_class_install_property(
        objectClass, propRefreshInterval,
        g_param_spec_uint("refresh-interval", nullptr, nullptr, 1, G_MAXUINT, tarnwick::NautilusBadge::refreshMilliseconds,
                          flags));
}

}  // namespace

// Gives 0 until tarnwick_info_provider_register has run.
GType tarnwick_info_provider_get_type(void) { return providerType; }

// The type is registered first, since both interfaces are added to the id it yields.
void tarnwick_info_provider_register(GTypeModule* module) {
    static const GTypeInfo info = {
        sizeof(TarnwickInfoProviderClass), nullptr, nullptr, classInit, nullptr, nullptr,
        sizeof(TarnwickInfoProvider),      0,       instanceInit, nullptr};
    providerType = g_type_module_register_type(module, G_TYPE_OBJECT, "TarnwickInfoProvider", &info, GTypeFlags(0));
    static const GInterfaceInfo infoProvider = {infoProviderInit, nullptr, nullptr};
    g_type_module_add_interface(module, providerType, NAUTILUS_TYPE_INFO_PROVIDER, &infoProvider);
    static const GInterfaceInfo columnProvider = {columnProviderInit, nullptr, nullptr};
    g_type_module_add_interface(module, providerType, NAUTILUS_TYPE_COLUMN_PROVIDER, &columnProvider);
}
