// The registry of resources held as data. Registration stores pointers to
// the resource module's static tables; a later registration under the same
// id replaces the earlier one, so registering twice is harmless.
#include "platform/gui/resources.h"

#include <map>

namespace {

struct Registry {
    std::map<UINT, const DialogTemplate*> dialogs;
    std::map<UINT, const MenuTemplate*> menus;
    std::map<UINT, const char*> strings;
    std::map<UINT, const IconResource*> icons;
    const VersionInfo* version = nullptr;
};

// Built on first use and never destroyed, so that lookups from static
// destructors still find a valid registry.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

template <class T>
T Find(const std::map<UINT, T>& table, UINT id) {
    const auto it = table.find(id);
    return it == table.end() ? nullptr : it->second;
}

}  // namespace

void RegisterDialogTemplate(const DialogTemplate* dialog) {
    if (dialog) TheRegistry().dialogs[dialog->id] = dialog;
}

void RegisterMenuTemplate(const MenuTemplate* menu) {
    if (menu) TheRegistry().menus[menu->id] = menu;
}

void RegisterString(UINT id, const char* text) {
    if (text) TheRegistry().strings[id] = text;
}

void RegisterIcon(const IconResource* icon) {
    if (icon) TheRegistry().icons[icon->id] = icon;
}

void RegisterVersionInfo(const VersionInfo* info) {
    TheRegistry().version = info;
}

const DialogTemplate* FindDialogTemplate(UINT id) {
    return Find(TheRegistry().dialogs, id);
}
const MenuTemplate* FindMenuTemplate(UINT id) {
    return Find(TheRegistry().menus, id);
}
const char* FindString(UINT id) {
    return Find(TheRegistry().strings, id);
}
const IconResource* FindIcon(UINT id) {
    return Find(TheRegistry().icons, id);
}
const VersionInfo* GetVersionInfo() {
    return TheRegistry().version;
}
