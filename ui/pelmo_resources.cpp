// The program's resources as data: the four dialog templates, the main menu
// with its prompt strings, the icons (SVG, compiled in from ui/icons/) and
// the version block.
#include "icons/fixed_16_svg.h"
#include "icons/fixed_32_svg.h"
#include "icons/pelmo_svg.h"
#include "icons/removable_16_svg.h"
#include "icons/removable_32_svg.h"
#include "icons/unknown_16_svg.h"
#include "icons/unknown_32_svg.h"
#include "platform/gui/framework.h"
#include "platform/gui/resources.h"
#include "ui/resource_ids.h"

namespace {

// All four dialogs share this font and size. Control positions are in dialog units, which scale
// with the font, so a change here resizes every window.
constexpr const char* kFont = "MS Sans Serif";
constexpr int kPointSize = 8;

// Styles shared by the templates.
constexpr DWORD kControl = WS_VISIBLE;
// Report view is required: the main window inserts columns into its lists, and they show only in
// this view.
constexpr DWORD kListView = kControl | WS_TABSTOP | WS_BORDER | LVS_REPORT;
constexpr DWORD kProgressBar = kControl | WS_BORDER | PBS_SMOOTH;
// Centres the text both ways, so a label sits in the middle of its box even where the box is
// taller than the text.
constexpr DWORD kProgressLabel = kControl | WS_GROUP | SS_CENTER | SS_CENTERIMAGE;

// Like the other builders below, this creates its template on the first call and returns the same
// object afterwards. It lives until the program ends, so its address can be given to the registry.
const DialogTemplate& AboutBox() {
    static const DialogTemplate dialog = {
        IDD_ABOUTBOX,
        "About Pelmo",
        kFont,
        kPointSize,
        0,
        0,
        138,
        58,
        WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
        0,
        0,
        {
            {-1, ControlKind::IconStatic, "#139", 7, 7, 20, 20, kControl | SS_ICON},
            {-1, ControlKind::StaticText, "Pelmo Version 1.0", 39, 7, 92, 8,
             kControl | WS_GROUP | SS_LEFT | SS_NOPREFIX | SS_CENTERIMAGE},
            {IDOK, ControlKind::PushButton, "OK", 44, 37, 50, 14,
             kControl | WS_GROUP | WS_TABSTOP | BS_DEFPUSHBUTTON},
        },
    };
    return dialog;
}

// Execute, Undo and the destination list start disabled, which matches an empty queue and no
// selected source; the dialog's code enables them later. The queue list also starts disabled, and
// FillQueueList does not change that. Exit is the default button, so Enter does not start a dump.
// From top to bottom the rows end at 86, 172, 261 and 288, within the height of 295; a taller list
// means moving everything below it.
const DialogTemplate& MainWindow() {
    static const DialogTemplate dialog = {
        IDD_DISKDUMP_DIALOG,
        "Pelmo",
        kFont,
        kPointSize,
        0,
        0,
        266,
        295,
        WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME,
        WS_EX_APPWINDOW,
        IDR_MAINMENU,
        {
            {IDOK, ControlKind::PushButton, "Execute", 7, 270, 50, 18,
             kControl | WS_TABSTOP | WS_DISABLED | BS_PUSHBUTTON},
            {IDCANCEL, ControlKind::PushButton, "Exit", 208, 270, 50, 18,
             kControl | WS_TABSTOP | BS_DEFPUSHBUTTON},
            {IDC_DEST_LIST, ControlKind::ListView, "", 7, 94, 251, 78,
             kListView | LVS_SINGLESEL | WS_DISABLED},
            {IDC_SOURCE_LIST, ControlKind::ListView, "", 7, 7, 251, 79, kListView | LVS_SINGLESEL},
            {IDC_UNDO, ControlKind::PushButton, "Undo", 73, 270, 50, 18,
             kControl | WS_TABSTOP | WS_DISABLED | BS_PUSHBUTTON},
            {IDC_QUEUE_LIST, ControlKind::ListView, "", 8, 182, 251, 79, kListView | WS_DISABLED},
            {IDC_RESTART, ControlKind::PushButton, "Re-Start", 141, 270, 50, 18,
             kControl | WS_TABSTOP | BS_PUSHBUTTON},
        },
    };
    return dialog;
}

// Controls with id -1 are fixed headings that no code addresses. The labels with ids under them
// are filled by the dialog's data exchange, which also replaces "a of b". IDC_PROGRESS_LABEL is
// not part of that exchange and keeps its text. Each heading shares its left edge and width with
// its value, for example 125 and 41 for the file system, so the two must be moved together.
const DialogTemplate& ProgressWindow() {
    static const DialogTemplate dialog = {
        IDD_PROGRESS,
        "Pelmo",
        kFont,
        kPointSize,
        0,
        0,
        221,
        137,
        WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME,
        0,
        0,
        {
            {IDCANCEL, ControlKind::PushButton, "Cancel", 86, 116, 50, 14,
             kControl | WS_TABSTOP | BS_PUSHBUTTON},
            {IDC_JOB_BAR, ControlKind::ProgressBar, "", 7, 65, 207, 14, kProgressBar},
            {IDC_PROGRESS_LABEL, ControlKind::StaticText, "Progress:", 7, 50, 207, 14,
             kProgressLabel},
            {IDC_OVERALL_BAR, ControlKind::ProgressBar, "", 7, 95, 207, 14, kProgressBar},
            {IDC_FINE_BAR, ControlKind::ProgressBar, "", 7, 38, 207, 6, kProgressBar},
            {IDC_OVERALL_LABEL, ControlKind::StaticText, "a of b", 7, 80, 207, 14, kProgressLabel},
            {-1, ControlKind::StaticText, "Source", 7, 7, 53, 9, kProgressLabel},
            {-1, ControlKind::StaticText, "File System", 125, 7, 41, 9, kProgressLabel},
            {-1, ControlKind::StaticText, "Size", 172, 7, 41, 9, kProgressLabel},
            {IDC_SOURCE_LABEL, ControlKind::StaticText, "", 7, 22, 53, 9, kProgressLabel},
            {IDC_TYPE_LABEL, ControlKind::StaticText, "", 125, 22, 41, 9, kProgressLabel},
            {IDC_SIZE_LABEL, ControlKind::StaticText, "", 172, 22, 41, 9, kProgressLabel},
            {-1, ControlKind::StaticText, "Destination", 66, 7, 53, 9, kProgressLabel},
            {IDC_DEST_LABEL, ControlKind::StaticText, "", 66, 22, 53, 9, kProgressLabel},
        },
    };
    return dialog;
}

// "Do Not Cancel" is the default button and carries IDCANCEL, the value of CancelNothing, so
// Enter, Escape and the close box all leave the dumps running. The other two buttons have ids of
// their own, which are not the CancelChoice values the dialog returns.
const DialogTemplate& CancelChoice() {
    static const DialogTemplate dialog = {
        IDD_CANCEL_CHOICE,
        "Pelmo",
        kFont,
        kPointSize,
        0,
        0,
        190,
        79,
        WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME,
        0,
        0,
        {
            {IDC_CANCEL_ALL, ControlKind::PushButton, "All", 7, 58, 50, 14,
             kControl | WS_TABSTOP | BS_PUSHBUTTON},
            {IDCANCEL, ControlKind::PushButton, "Do Not Cancel", 125, 58, 58, 14,
             kControl | WS_TABSTOP | BS_DEFPUSHBUTTON},
            {-1, ControlKind::StaticText,
             "Caution: Cancelling a Disk Dump may cause disk errors.\n\nCancel all Disk "
             "Dumps?\nOr cancel only the current Disk Dump?",
             34, 6, 149, 46, kControl | WS_GROUP | SS_LEFT},
            {IDC_CANCEL_CURRENT, ControlKind::PushButton, "Current", 66, 58, 50, 14,
             kControl | WS_TABSTOP | BS_PUSHBUTTON},
            {IDC_WARNING_ICON, ControlKind::IconStatic, "", 7, 6, 20, 20, kControl | SS_ICON},
        },
    };
    return dialog;
}

// The two entries flagged true are the ones that depend on a queued job, the same two that
// UpdateMenu greys and enables. The ids must match the main window's message map, or an item would
// do nothing there.
const MenuTemplate& MainMenu() {
    static const MenuTemplate menu = {
        IDR_MAINMENU,
        {
            {"File", {{"Re-Start", ID_FILE_RESTART, false}, {"Exit", ID_FILE_EXIT, false}}},
            {"Dump", {{"Execute", ID_DUMP_EXECUTE, true}, {"Undo", ID_DUMP_UNDO, true}}},
            {"Help", {{"About", ID_HELP_ABOUT, false}}},
        },
    };
    return menu;
}

// The version is written both as numbers and as text, and the About box has its own "Version 1.0"
// string. Nothing links them, so a new version number has to be entered in each place.
const VersionInfo& Version() {
    static const VersionInfo info = {
        {1, 0, 0, 1},
        {1, 0, 0, 1},
        {
            {"CompanyName", " "},
            {"FileDescription", "Pelmo"},
            {"FileVersion", "1, 0, 0, 1"},
            {"InternalName", "Pelmo"},
            {"OriginalFilename", "Pelmo.exe"},
            {"ProductName", "Pelmo"},
            {"ProductVersion", "1, 0, 0, 1"},
        },
        "080904b0",
    };
    return info;
}

// The application icon and the drive images: 32x32 pictures, and the three
// drive images drawn again on a 16x16 grid for the small image list.
const IconResource kIcons[] = {
    {IDR_MAINFRAME, kSvg_pelmo, 32, 32},           {IDI_FIXED_32, kSvg_fixed_32, 32, 32},
    {IDI_REMOVABLE_32, kSvg_removable_32, 32, 32}, {IDI_UNKNOWN_32, kSvg_unknown_32, 32, 32},
    {IDI_UNKNOWN_16, kSvg_unknown_16, 16, 16},     {IDI_REMOVABLE_16, kSvg_removable_16, 16, 16},
    {IDI_FIXED_16, kSvg_fixed_16, 16, 16},
};

}  // namespace

// Must run before the first dialog is constructed: the main window already loads its icon in its
// constructor, and each dialog refers to its template only by id. The registry receives pointers,
// which is why the templates, menu, icons and version block are all static data.
void RegisterPelmoResources() {
    RegisterDialogTemplate(&AboutBox());
    RegisterDialogTemplate(&MainWindow());
    RegisterDialogTemplate(&ProgressWindow());
    RegisterDialogTemplate(&CancelChoice());
    RegisterMenuTemplate(&MainMenu());
    // Each prompt is registered under the command id of its menu item, so a new menu item needs a
    // line here as well to have a prompt.
    RegisterString(ID_FILE_RESTART, "Re-start Pelmo.");
    RegisterString(ID_FILE_EXIT, "Exit Pelmo.");
    RegisterString(ID_DUMP_EXECUTE, "Execute pending Disk Dumps.");
    RegisterString(ID_DUMP_UNDO, "Remove last Pending Disk Dump from the list.");
    RegisterString(ID_HELP_ABOUT, "About Pelmo.");
    // The loop variable has to be a reference. It gives the address of the array element, which
    // stays valid; a copy would give the address of a local that is gone after each pass.
    for (const IconResource& icon : kIcons) RegisterIcon(&icon);
    RegisterVersionInfo(&Version());
}
