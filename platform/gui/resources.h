// Resources held as data: dialog templates (ids, texts, positions and sizes in
// dialog units, styles), menus, prompt strings, icons (SVG) and the version
// block. The program's own resources live in ui/ and register themselves
// here; the dialog classes find them by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"

// ---- Styles -----------------------------------------------------------------------
constexpr DWORD WS_POPUP = 0x80000000u;
constexpr DWORD WS_VISIBLE = 0x10000000u;
constexpr DWORD WS_DISABLED = 0x08000000u;
constexpr DWORD WS_CAPTION = 0x00C00000u;
constexpr DWORD WS_BORDER = 0x00800000u;
constexpr DWORD WS_SYSMENU = 0x00080000u;
constexpr DWORD WS_GROUP = 0x00020000u;
constexpr DWORD WS_TABSTOP = 0x00010000u;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000u;  // on a dialog; WS_GROUP on a control
constexpr DWORD DS_MODALFRAME = 0x00000080u;
constexpr DWORD WS_EX_APPWINDOW = 0x00040000u;

constexpr DWORD BS_PUSHBUTTON = 0x0000u;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001u;

constexpr DWORD SS_LEFT = 0x0000u;
constexpr DWORD SS_CENTER = 0x0001u;
constexpr DWORD SS_ICON = 0x0003u;
constexpr DWORD SS_NOPREFIX = 0x0080u;
constexpr DWORD SS_CENTERIMAGE = 0x0200u;

constexpr DWORD LVS_REPORT = 0x0001u;
constexpr DWORD LVS_SINGLESEL = 0x0004u;

constexpr DWORD PBS_SMOOTH = 0x0001u;

// ---- Dialog templates --------------------------------------------------------------
enum class ControlKind { PushButton, StaticText, IconStatic, ListView, ProgressBar };

struct ControlTemplate {
    int id;  // -1 for a control without an id of its own
    ControlKind kind;
    const char* text;  // label, or for an icon static the icon id as "#139" (may be empty)
    int x, y, cx, cy;  // dialog units
    DWORD style;       // WS_*, BS_*, SS_*, LVS_*, PBS_*
};

struct DialogTemplate {
    UINT id;
    const char* caption;
    const char* fontName;  // the font the design asked for
    int pointSize;
    int x, y, cx, cy;  // dialog units
    DWORD style;
    DWORD exStyle;
    UINT menuId;                            // 0 for none
    std::vector<ControlTemplate> controls;  // template order = tab order
};

// ---- Menus and strings -------------------------------------------------------------
struct MenuItemTemplate {
    const char* text;
    UINT id;
    bool grayed;
};

struct MenuTemplate {
    UINT id;
    struct Popup {
        const char* text;
        std::vector<MenuItemTemplate> items;
    };
    std::vector<Popup> popups;
};

// ---- Icons -------------------------------------------------------------------------
struct IconResource {
    UINT id;
    const char* svg;  // SVG document, rendered at the size asked for
    int width;        // the size it is designed for
    int height;
};

// ---- Version block -----------------------------------------------------------------
struct VersionInfo {
    WORD fileVersion[4];
    WORD productVersion[4];
    std::vector<std::pair<std::string, std::string>> strings;  // name, value
    const char* translation;                                   // "080904b0"
};

// Registration, done once by the resource module before anything is shown.
void RegisterDialogTemplate(const DialogTemplate* dialog);
void RegisterMenuTemplate(const MenuTemplate* menu);
void RegisterString(UINT id, const char* text);
void RegisterIcon(const IconResource* icon);
void RegisterVersionInfo(const VersionInfo* info);

const DialogTemplate* FindDialogTemplate(UINT id);
const MenuTemplate* FindMenuTemplate(UINT id);
const char* FindString(UINT id);  // null when absent
const IconResource* FindIcon(UINT id);
const VersionInfo* GetVersionInfo();
