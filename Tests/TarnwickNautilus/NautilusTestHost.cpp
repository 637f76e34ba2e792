/*
 * Plays the file manager's side of the extension interface with GObject types registered by hand.
 * One type stands for a file and records emblems, attributes and invalidations; the other is a
 * type module that opens the library and collects the provider types it lists. loadModule gives a
 * test those types, newHostFile makes a file to ask about, and requestInfo sends the question and
 * runs the main loop if the answer is pending. The types are registered on first use and stay for
 * the life of the process.
 */
#include "NautilusTestHost.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace tarnwick::test {
namespace {

// The cast holds because GObject is the first member of HostFile, and an interface pointer is the
// address of the instance itself.
HostFile* hostFile(NautilusFileInfo* info) { return reinterpret_cast<HostFile*>(info); }

// The caller owns the new GFile, just as it owns the strings returned by the two functions below.
GFile* fileLocation(NautilusFileInfo* info) { return g_file_new_for_path(hostFile(info)->path->c_str()); }

char* fileUri(NautilusFileInfo* info) {
    return g_filename_to_uri(hostFile(info)->path->c_str(), nullptr, nullptr);
}

char* fileName(NautilusFileInfo* info) { return g_path_get_basename(hostFile(info)->path->c_str()); }

gboolean fileIsGone(NautilusFileInfo*) { return FALSE; }

void addEmblem(NautilusFileInfo* info, const char* name) { hostFile(info)->emblems->push_back(name); }

void addAttribute(NautilusFileInfo* info, const char* name, const char* value) {
    (*hostFile(info)->attributes)[name] = value;
}

// Returns a copy that the caller frees, or null when no attribute has that name.
char* getAttribute(NautilusFileInfo* info, const char* name) {
    auto found = hostFile(info)->attributes->find(name);
    return found == hostFile(info)->attributes->end() ? nullptr : g_strdup(found->second.c_str());
}

// As the file manager does: what extensions added is dropped, and it asks again.
void invalidate(NautilusFileInfo* info) {
    HostFile* file = hostFile(info);
    file->emblems->clear();
    file->attributes->clear();
    ++file->invalidations;
}

// Ties the interface to the functions above. An interface call that the host should support needs
// its own line here.
void fileInfoInit(gpointer iface, gpointer) {
    auto* i = static_cast<NautilusFileInfoInterface*>(iface);
    i->is_gone = fileIsGone;
    i->get_name = fileName;
    i->get_uri = fileUri;
    i->get_location = fileLocation;
    i->add_emblem = addEmblem;
    i->get_string_attribute = getAttribute;
    i->add_string_attribute = addAttribute;
    i->invalidate_extension_info = invalidate;
}

// GObject allocates the instance as raw memory and runs no C++ constructors, so the containers are
// held by pointer and created here.
void hostFileInit(GTypeInstance* instance, gpointer) {
    auto* file = reinterpret_cast<HostFile*>(instance);
    file->path = new std::string;
    file->emblems = new std::vector<std::string>;
    file->attributes = new std::map<std::string, std::string>;
    file->invalidations = 0;
}

GObjectClass* hostFileParent = nullptr;

// Undoes hostFileInit. The parent's finalize comes last, because the object must still be intact
// while its members are read.
void hostFileFinalize(GObject* object) {
    auto* file = reinterpret_cast<HostFile*>(object);
    delete file->path;
    delete file->emblems;
    delete file->attributes;
    hostFileParent->finalize(object);
}

void hostFileClassInit(gpointer klass, gpointer) {
    hostFileParent = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = hostFileFinalize;
}

GType hostFileType() {
    // A type name can be registered only once per process; the static initializer makes sure of
    // that, even when threads race. The interface is added before the type is handed out, so no
    // instance exists without it.
    static GType type = [] {
        static const GTypeInfo info = {sizeof(GObjectClass), nullptr, nullptr, hostFileClassInit, nullptr, nullptr,
                                       sizeof(HostFile),     0,       hostFileInit, nullptr};
        GType t = g_type_register_static(G_TYPE_OBJECT, "TarnwickTestHostFile", &info, GTypeFlags(0));
        static const GInterfaceInfo fileInfo = {fileInfoInit, nullptr, nullptr};
        g_type_add_interface_static(t, NAUTILUS_TYPE_FILE_INFO, &fileInfo);
        return t;
    }();
    return type;
}

// The module loader: a GTypeModule whose load opens the library.
struct HostModule {
    // Must stay first, so that a GTypeModule pointer can be cast to HostModule and back.
    GTypeModule parent;
    std::string* path;
    std::vector<GType>* types;
    std::string* error;
};

// Called by g_type_module_use. Returning FALSE makes that call fail, and the text left in error
// then goes into the exception thrown by loadModule.
gboolean moduleLoad(GTypeModule* typeModule) {
    auto* module = reinterpret_cast<HostModule*>(typeModule);
    void* library = dlopen(module->path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        *module->error = dlerror();
        return FALSE;
    }
    auto initialize = reinterpret_cast<void (*)(GTypeModule*)>(dlsym(library, "nautilus_module_initialize"));
    auto listTypes = reinterpret_cast<void (*)(const GType**, int*)>(dlsym(library, "nautilus_module_list_types"));
    auto shutdown = reinterpret_cast<void (*)()>(dlsym(library, "nautilus_module_shutdown"));
    if (!initialize || !listTypes || !shutdown) {
        *module->error = "an entry point is missing";
        return FALSE;
    }
    // Initialization comes before listing, because the module gets the GTypeModule it needs for
    // registering its types here.
    initialize(typeModule);
    const GType* types = nullptr;
    int count = 0;
    listTypes(&types, &count);
    // The array belongs to the module, so its contents are copied.
    module->types->assign(types, types + count);
    return TRUE;
}

// Nothing to undo: loadModule never gives up its use of a module, and the library stays open.
void moduleUnload(GTypeModule*) {}

void hostModuleClassInit(gpointer klass, gpointer) {
    G_TYPE_MODULE_CLASS(klass)->load = moduleLoad;
    G_TYPE_MODULE_CLASS(klass)->unload = moduleUnload;
}

GType hostModuleType() {
    static GType type = [] {
        static const GTypeInfo info = {sizeof(GTypeModuleClass), nullptr, nullptr, hostModuleClassInit, nullptr,
                                       nullptr, sizeof(HostModule), 0, nullptr, nullptr};
        return g_type_register_static(G_TYPE_TYPE_MODULE, "TarnwickTestHostModule", &info, GTypeFlags(0));
    }();
    return type;
}

// Only a COMPLETE result sets the flag; after any other result requestInfo keeps waiting until its
// time limit.
void onComplete(NautilusInfoProvider*, NautilusOperationHandle*, NautilusOperationResult result, gpointer data) {
    *static_cast<bool*>(data) = result == NAUTILUS_OPERATION_COMPLETE;
}

}  // namespace

HostFile* newHostFile(const std::string& path) {
    auto* file = static_cast<HostFile*>(g_object_new(hostFileType(), nullptr));
    *file->path = path;
    return file;
}

std::vector<GType> loadModule(const std::string& path) {
    static std::map<std::string, std::vector<GType>> loaded;
    // A second load of the same path returns the stored types. A path that failed is not stored,
    // so it is tried again.
    if (auto found = loaded.find(path); found != loaded.end()) return found->second;
    auto* module = static_cast<HostModule*>(g_object_new(hostModuleType(), nullptr));
    // These must be set before g_type_module_use, which runs moduleLoad and so reads the path and
    // fills the other two.
    module->path = new std::string(path);
    module->types = new std::vector<GType>;
    module->error = new std::string;
    if (!g_type_module_use(G_TYPE_MODULE(module))) throw std::runtime_error("cannot load " + path + ": " + *module->error);
    return loaded[path] = *module->types;  // kept, like the file manager keeps its modules
}

Update requestInfo(NautilusInfoProvider* provider, HostFile* file) {
    Update update;
    GClosure* closure = g_cclosure_new(G_CALLBACK(onComplete), &update.completed, nullptr);
    // A closure made by g_cclosure_new has no marshaller of its own; the generic one unpacks the
    // arguments for the callback.
    g_closure_set_marshal(closure, g_cclosure_marshal_generic);
    // A new closure starts with a floating reference. Taking one and then sinking leaves exactly
    // one that belongs to this function.
    g_closure_ref(closure);
    g_closure_sink(closure);
    NautilusOperationHandle* handle = nullptr;
    update.returned = nautilus_info_provider_update_file_info(provider, info(file), closure, &handle);
    if (update.returned == NAUTILUS_OPERATION_IN_PROGRESS) runMainLoopUntil([&] { return update.completed; });
    else update.completed = update.returned == NAUTILUS_OPERATION_COMPLETE;
    // The callback writes into the local update. After a timeout the provider may still hold the
    // closure, and an invalidated closure no longer calls back, so nothing is written to a
    // variable that is gone.
    g_closure_invalidate(closure);
    g_closure_unref(closure);
    return update;
}

}  // namespace tarnwick::test
