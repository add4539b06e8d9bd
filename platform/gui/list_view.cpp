// The list view of the dialogs and the details of its rows.
//
// The details are the toolkit's own tooltips: the rows' widget answers the
// toolkit's tooltip query with the row under the pointer, and the toolkit
// decides when they open (after its hover delay, sooner while the user
// moves from one tooltip to the next) and when they go (a click, a key, the
// wheel, the pointer leaving the row or the window). The program adds three
// things to that. It places them above the row, where a tooltip below the
// pointer would cover the next list. It makes them let the pointer's clicks
// through to the window beneath: a click meant for what they cover reaches
// it. And it keeps them away while a box or another dialog is up, and after
// a click until the pointer moves.
//
// The program is not linked against GTK itself (the toolkit is, and has
// loaded it): the calls used here are looked up at run time, and without
// them no details show.
#include "platform/gui/list_view.h"

#include <dlfcn.h>
#include <wx/display.h>
#include <wx/imaglist.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include <algorithm>

#include "platform/gui/toolkit.h"

namespace pelmo_wx {

namespace {

// The calls of GTK, GDK, GLib and cairo used here, with their C types
// spelled out: a widget, a tooltip, a window and a region are pointers, a
// gboolean an int.
struct GdkRect {
    int x, y, width, height;
};
using QueryFunc = int (*)(void* widget, int x, int y, int keyboard, void* tooltip, void* data);
using WidgetFunc = void (*)(void* widget, void* data);

struct Gtk {
    unsigned long (*signalConnect)(void*, const char*, void (*)(), void*, void*, int);
    void (*signalDisconnect)(void*, unsigned long);
    void* (*refSink)(void*);
    void (*setHasTooltip)(void*, int);
    void (*triggerQuery)(void*);
    void (*setCustom)(void*, void*);
    void (*setTipArea)(void*, const GdkRect*);
    void* (*labelNew)(const char*);
    void (*labelSetText)(void*, const char*);
    void (*labelSetLineWrap)(void*, int);
    void (*labelSetMaxWidthChars)(void*, int);
    void (*show)(void*);
    void (*hide)(void*);
    int (*isVisible)(void*);
    void* (*toplevel)(void*);
    void* (*widgetWindow)(void*);
    int (*width)(void*);
    int (*height)(void*);
    void (*windowMove)(void*, int, int);
    void (*inputShape)(void*, const void*, int, int);
    void* (*regionCreate)();
    void (*regionDestroy)(void*);
    bool ok = false;

    static const Gtk& Get() {
        static const Gtk gtk = Load();
        return gtk;
    }

  private:
    template <typename T>
    static bool Find(T& function, const char* name) {
        function = reinterpret_cast<T>(dlsym(RTLD_DEFAULT, name));
        return function != nullptr;
    }
    static Gtk Load() {
        Gtk g{};
        g.ok = Find(g.signalConnect, "g_signal_connect_data") &&
               Find(g.signalDisconnect, "g_signal_handler_disconnect") &&
               Find(g.refSink, "g_object_ref_sink") &&
               Find(g.setHasTooltip, "gtk_widget_set_has_tooltip") &&
               Find(g.triggerQuery, "gtk_widget_trigger_tooltip_query") &&
               Find(g.setCustom, "gtk_tooltip_set_custom") &&
               Find(g.setTipArea, "gtk_tooltip_set_tip_area") &&
               Find(g.labelNew, "gtk_label_new") && Find(g.labelSetText, "gtk_label_set_text") &&
               Find(g.labelSetLineWrap, "gtk_label_set_line_wrap") &&
               Find(g.labelSetMaxWidthChars, "gtk_label_set_max_width_chars") &&
               Find(g.show, "gtk_widget_show") && Find(g.hide, "gtk_widget_hide") &&
               Find(g.isVisible, "gtk_widget_get_visible") &&
               Find(g.toplevel, "gtk_widget_get_toplevel") &&
               Find(g.widgetWindow, "gtk_widget_get_window") &&
               Find(g.width, "gtk_widget_get_allocated_width") &&
               Find(g.height, "gtk_widget_get_allocated_height") &&
               Find(g.windowMove, "gdk_window_move") &&
               Find(g.inputShape, "gdk_window_input_shape_combine_region") &&
               Find(g.regionCreate, "cairo_region_create") &&
               Find(g.regionDestroy, "cairo_region_destroy");
        return g;
    }
};

constexpr int kConnectAfter = 1;  // G_CONNECT_AFTER

// The gap between a row and its details, and the room left right of the
// pointer for its arrow where they open beside it.
constexpr int kDetailsGap = 4;
constexpr int kPointerRoom = 16;

// The details as the toolkit shows them: one label, in the toolkit's
// tooltip window, which is made anew from time to time.
struct Details {
    void* label = nullptr;
    void* window = nullptr;  // the tooltip window the label was last put in
    // What the last query answered: the list, its text, the row on the screen.
    const ListView* list = nullptr;
    std::string text;
    wxRect row;
    // On screen now.
    bool shown = false;
    wxRect screen;
};
Details& TheDetails() {
    static auto* details = new Details;  // lives as long as the toolkit's windows
    return *details;
}

// The tooltip window opens: above the row, across from the pointer, so that
// the rest of the window below the row stays in view (the next list, the
// row the pointer is on). Where the screen has no room above the row, they
// open at its top edge, beside the pointer: as high as they can, so that
// they reach down the window as little as they can.
void OnDetailsShown(void* window, void*) {
    const Gtk& gtk = Gtk::Get();
    Details& details = TheDetails();
    if (!details.list || window != details.window) return;
    const wxSize size(gtk.width(window), gtk.height(window));
    const int display = wxDisplay::GetFromWindow(details.list);
    const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0 : display).GetClientArea();
    const wxPoint pointer = wxGetMousePosition();
    int x = pointer.x - size.x / 2;
    int y = details.row.GetTop() - kDetailsGap - size.y;
    if (y < area.GetTop()) {
        x = pointer.x + kPointerRoom;
        y = area.GetTop();
    }
    x = std::max(area.GetLeft(), std::min(x, area.GetRight() + 1 - size.x));
    y = std::max(area.GetTop(), std::min(y, area.GetBottom() + 1 - size.y));
    if (void* gdkWindow = gtk.widgetWindow(window)) {
        gtk.windowMove(gdkWindow, x, y);
        // An empty input shape: the pointer's events go to the window beneath.
        void* nothing = gtk.regionCreate();
        gtk.inputShape(gdkWindow, nothing, 0, 0);
        gtk.regionDestroy(nothing);
    }
    details.shown = true;
    details.screen = wxRect(wxPoint(x, y), size);
}

void OnDetailsHidden(void* window, void*) {
    Details& details = TheDetails();
    if (window == details.window) details.shown = false;
}

void OnDetailsWindowGone(void* window, void*) {
    Details& details = TheDetails();
    if (window != details.window) return;
    details.window = nullptr;
    details.shown = false;
}

int OnQueryTooltip(void*, int x, int y, int keyboard, void* tooltip, void* data) {
    return static_cast<ListView*>(data)->QueryDetails(x, y, keyboard != 0, tooltip) ? 1 : 0;
}

// The list control of this toolkit shows its rows in a child window of its
// own, beside the column header.
bool IsListRows(const wxListCtrl* list, const wxWindow* child) {
    return static_cast<const void*>(list->m_mainWin) == static_cast<const void*>(child);
}

// The toolkit widget of a window that receives the pointer's events.
void* EventWidget(wxWindow* window) {
    return window->m_wxwindow ? static_cast<void*>(window->m_wxwindow)
                              : static_cast<void*>(window->m_widget);
}

}  // namespace

wxWindow* ListRows(wxListCtrl* list) {
    for (wxWindow* child : list->GetChildren()) {
        if (IsListRows(list, child)) return child;
    }
    return nullptr;
}

ShownRowDetails CurrentRowDetails() {
    const Details& details = TheDetails();
    if (!details.shown || !details.list) return {};
    return ShownRowDetails{details.list, details.text, details.screen};
}

void HideRowDetails() {
    const Gtk& gtk = Gtk::Get();
    Details& details = TheDetails();
    if (!gtk.ok || !details.window || !gtk.isVisible(details.window)) return;
    gtk.hide(details.window);
}

// ---- List view -------------------------------------------------------------------------
ListView::ListView(wxWindow* parent, wxWindowID id, const wxRect& rect, long style)
    : wxListCtrl(parent, id, rect.GetPosition(), rect.GetSize(), style) {
    if (wxWindow* rows = ListRows(this)) {
        rows->Bind(wxEVT_LEFT_DOWN, &ListView::OnRowsMouse, this);
        rows->Bind(wxEVT_LEFT_UP, &ListView::OnRowsMouse, this);
        rows->Bind(wxEVT_LEFT_DCLICK, &ListView::OnRowsMouse, this);
        rows->Bind(wxEVT_RIGHT_DOWN, &ListView::OnRowsMouse, this);
        rows->Bind(wxEVT_RIGHT_UP, &ListView::OnRowsMouse, this);
        rows->Bind(wxEVT_MIDDLE_DOWN, &ListView::OnRowsMouse, this);
        rows->Bind(wxEVT_MIDDLE_UP, &ListView::OnRowsMouse, this);
        rows->Bind(wxEVT_KEY_DOWN, &ListView::OnRowsKey, this);
        rows->Bind(wxEVT_CHAR, &ListView::OnRowsKey, this);
        // Coming back onto a row asks for its details again.
        rows->Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent& event) {
            event.Skip();
            m_askedRow = -1;
        });
    }
}

ListView::~ListView() {
    SetRowDetails(nullptr);
    Details& details = TheDetails();
    if (details.list == this) details.list = nullptr;
}

void ListView::SetUsable(bool usable) {
    m_usable = usable;
    if (!usable && HasFocus() && GetParent()) GetParent()->SetFocus();
}

void ListView::OnRowsMouse(wxMouseEvent& event) {
    if (event.ButtonDown()) {
        // A click may change what a row stands for: its details are asked again.
        if (wxWindow* rows = ListRows(this))
            m_pressedAt = rows->ClientToScreen(event.GetPosition());
        m_askedRow = -1;
    }
    if (m_usable) {
        event.Skip();
        return;
    }
    // A press gives the rows the focus, for the scrolling keys, and nothing else.
    if (event.GetEventType() == wxEVT_LEFT_DOWN) {
        if (wxWindow* rows = ListRows(this)) rows->SetFocus();
    }
}

void ListView::OnRowsKey(wxKeyEvent& event) {
    if (m_usable) {
        event.Skip();
        return;
    }
    // Tab moves on and the dialog's own keys reach it; every other key of the
    // list (arrows, letters that find a row) would move or make a selection.
    const int key = event.GetKeyCode();
    if (key == WXK_TAB || key == WXK_ESCAPE || key == WXK_RETURN || key == WXK_NUMPAD_ENTER) {
        event.Skip();
        return;
    }
    if (event.GetEventType() != wxEVT_KEY_DOWN || GetItemCount() == 0) return;
    wxRect first;
    GetItemRect(0, first);
    const int line = std::max(1, first.height);
    const int page = std::max(1, GetCountPerPage() - 1) * line;
    switch (event.GetKeyCode()) {
        case WXK_UP:
            ScrollList(0, -line);
            break;
        case WXK_DOWN:
            ScrollList(0, line);
            break;
        case WXK_PAGEUP:
            ScrollList(0, -page);
            break;
        case WXK_PAGEDOWN:
            ScrollList(0, page);
            break;
        case WXK_HOME:
            EnsureVisible(0);
            break;
        case WXK_END:
            EnsureVisible(GetItemCount() - 1);
            break;
        default:
            event.Skip();  // its character, if any, arrives next and is dropped
            break;
    }
}

wxWindow* ListView::Heading() const {
    for (wxWindow* child : GetChildren()) {
        if (!IsListRows(this, child)) return child;
    }
    return nullptr;
}

long ListView::AddColumn(long column, const wxString& heading, wxListColumnFormat align,
                         int width) {
    const long index = InsertColumn(column, heading, align, width);
    if (index < 0) return index;
    m_widths.insert(m_widths.begin() + std::min<size_t>(index, m_widths.size()),
                    GetColumnWidth(index));
    if (const wxWindow* header = Heading())
        Widen(static_cast<int>(index), header->GetTextExtent(heading).x + kHeadingMargin);
    return index;
}

void ListView::FitCell(long row, int column) {
    const wxWindow* rows = ListRows(this);
    if (!rows || row < 0 || row >= GetItemCount() || column < 0 || column >= GetColumnCount())
        return;
    int need = rows->GetTextExtent(GetItemText(row, column)).x + kCellMargin;
    if (column == 0) {
        wxListItem item;
        item.SetId(row);
        item.SetMask(wxLIST_MASK_IMAGE);
        int cx = 0;
        int cy = 0;
        const wxImageList* images = GetImageList(wxIMAGE_LIST_SMALL);
        if (GetItem(item) && item.GetImage() >= 0 && images && images->GetSize(0, cx, cy))
            need += cx + kImageMargin;
    }
    Widen(column, need);
}

void ListView::FitHeadings() {
    const wxWindow* header = Heading();
    for (int column = 0; column < GetColumnCount(); ++column) {
        if (static_cast<size_t>(column) >= m_widths.size()) break;
        SetColumnWidth(column, m_widths[column]);
        wxListItem item;
        item.SetMask(wxLIST_MASK_TEXT);
        GetColumn(column, item);
        if (header) Widen(column, header->GetTextExtent(item.GetText()).x + kHeadingMargin);
    }
}

void ListView::Widen(int column, int width) {
    if (width > GetColumnWidth(column)) SetColumnWidth(column, width);
}

// ---- Row details -----------------------------------------------------------------------
void ListView::SetRowDetails(std::function<std::string(int)> details) {
    const Gtk& gtk = Gtk::Get();
    wxWindow* rows = ListRows(this);
    m_details = std::move(details);
    RowsChanged();
    if (!gtk.ok || !rows) return;
    void* widget = EventWidget(rows);
    if (m_details && !m_queryHandler) {
        m_queryHandler =
            gtk.signalConnect(widget, "query-tooltip",
                              reinterpret_cast<void (*)()>(&OnQueryTooltip), this, nullptr, 0);
        gtk.setHasTooltip(widget, 1);
    } else if (!m_details && m_queryHandler) {
        gtk.signalDisconnect(widget, m_queryHandler);
        m_queryHandler = 0;
        gtk.setHasTooltip(widget, 0);
    }
}

void ListView::RowsChanged() {
    m_askedRow = -1;
    if (TheDetails().list == this) HideRowDetails();
}

std::string ListView::ShownDetails() const {
    const ShownRowDetails shown = CurrentRowDetails();
    return shown.list == this ? shown.text : std::string();
}

bool ListView::DetailsAllowed() const {
    const wxWindow* top = wxGetTopLevelParent(const_cast<ListView*>(this));
    return top && top->IsShown() && top->IsEnabled() && !top->IsBeingDeleted() &&
           !IsUnderModalLoop(top);
}

bool ListView::QueryDetails(int x, int y, bool keyboard, void* tooltip) {
    const Gtk& gtk = Gtk::Get();
    wxWindow* rows = ListRows(this);
    if (keyboard || !m_details || !rows || !DetailsAllowed()) return false;
    const wxPoint pointer = wxGetMousePosition();
    if (pointer == m_pressedAt) return false;
    m_pressedAt = wxDefaultPosition;
    int flags = 0;
    const long row = HitTest(wxPoint(x, y), flags);
    if (row == wxNOT_FOUND) return false;
    // The toolkit asks at every move of the pointer; the details are asked
    // for once each time the pointer comes onto a row.
    if (row != m_askedRow) {
        const std::function<std::string(int)> ask = m_details;  // may be replaced meanwhile
        m_askedText = ask(static_cast<int>(row));
        m_askedRow = row;
    }
    const std::string text = m_askedText;
    if (text.empty()) return false;

    // The row as the rows' window shows it: the item's rectangle is the
    // list control's, header included.
    wxRect rect;
    if (!GetItemRect(row, rect)) return false;
    rect.y -= rows->GetPosition().y;
    rect.Intersect(wxRect(rows->GetClientSize()));

    Details& details = TheDetails();
    if (!details.label) {
        details.label = gtk.refSink(gtk.labelNew(""));
        gtk.labelSetLineWrap(details.label, 1);
        gtk.labelSetMaxWidthChars(details.label, 70);
    }
    gtk.labelSetText(details.label, text.c_str());
    gtk.show(details.label);
    gtk.setCustom(tooltip, details.label);
    // The details go as soon as the pointer leaves the row.
    const GdkRect area{rect.x, rect.y, rect.width, rect.height};
    gtk.setTipArea(tooltip, &area);
    details.list = this;
    details.text = text;
    details.row = wxRect(rows->ClientToScreen(rect.GetPosition()), rect.GetSize());
    void* window = gtk.toplevel(details.label);
    if (window && window != details.label && window != details.window) {
        details.window = window;
        gtk.signalConnect(window, "show", reinterpret_cast<void (*)()>(&OnDetailsShown), nullptr,
                          nullptr, kConnectAfter);
        gtk.signalConnect(window, "hide", reinterpret_cast<void (*)()>(&OnDetailsHidden), nullptr,
                          nullptr, 0);
        gtk.signalConnect(window, "destroy", reinterpret_cast<void (*)()>(&OnDetailsWindowGone),
                          nullptr, nullptr, 0);
    }
    return true;
}

bool IsUsable(const wxWindow* window) {
    if (!window || !window->IsThisEnabled()) return false;
    const auto* list = dynamic_cast<const ListView*>(window);
    return !list || list->IsUsable();
}

}  // namespace pelmo_wx
