// Dialogs built from templates held as data.
//
// A dialog's toolkit window is a frame, so that a template with a menu gets a
// real menu bar; the controls sit on a panel filling its client area, created
// in template order, which is also the tab order. Positions and sizes come
// from dialog units converted with the dialog's own font: the templates ask
// for 8-point "MS Sans Serif", for which the nearest font here is the 8-point
// sans serif of the system.
//
// Every handler reaches the CDialog through the window's owner pointer, which
// is cut when the dialog lets go of its window; the window is deleted at once
// when none of its handlers runs, otherwise by the toolkit after the handler
// has returned. A modal run is a nested event loop with the other windows
// disabled.
#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/utils.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/gui/framework.h"
#include "platform/gui/toolkit.h"
#include "platform/kernel/report.h"

namespace pelmo_wx {

namespace {

// The desktop font size for which a template's point size is meant: the
// toolkit's own default font, "Sans 10".
constexpr double kDefaultDesktopPoints = 10;

// Four horizontal dialog units of the template font (the 8-point sans serif)
// at scale 1 and with the default desktop font, in pixels: the pixel lengths
// the program gives are meant for a dialog of this size.
constexpr int kTemplateBaseX = 7;

wxFont DialogFont(const DialogTemplate& dialog) {
    // The design's Windows font names stand for the system's sans serif.
    const char* face = dialog.fontName;
    if (!face || !*face || std::strcmp(face, "MS Sans Serif") == 0 ||
        std::strcmp(face, "MS Shell Dlg") == 0 || std::strcmp(face, "MS Shell Dlg 2") == 0) {
        face = "Sans";
    }
    const int points = dialog.pointSize > 0 ? dialog.pointSize : 8;
    // A desktop font chosen larger than the default makes the dialogs larger
    // in proportion, as it makes every other window's text larger.
    double desktop = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT).GetFractionalPointSize();
    if (desktop <= 0) desktop = kDefaultDesktopPoints;
    const double size = std::round(points * desktop / kDefaultDesktopPoints * 4) / 4;
    return wxFont(wxFontInfo(size).Family(wxFONTFAMILY_SWISS).FaceName(face));
}

// Scroll bars that keep their room and are always drawn where a list has more
// rows than fit. The overlay kind shows only while the pointer moves over the
// list, and without a desktop that draws it leaves a blank strip instead.
void UseClassicScrollBars() {
    static const bool done = setenv("GTK_OVERLAY_SCROLLING", "0", 1) == 0;
    (void)done;
}

long FrameStyle(const DialogTemplate& dialog, wxWindow* parent) {
    long style = wxCAPTION;
    if (dialog.style & WS_SYSMENU) style |= wxSYSTEM_MENU | wxCLOSE_BOX;
    if (dialog.style & WS_MINIMIZEBOX) style |= wxMINIMIZE_BOX;
    if (parent) {
        style |= wxFRAME_FLOAT_ON_PARENT;
        if (!(dialog.exStyle & WS_EX_APPWINDOW)) style |= wxFRAME_NO_TASKBAR;
    }
    return style;
}

HICON IconFromText(const char* text) {
    // "#139" names icon 139.
    if (!text || text[0] != '#') return nullptr;
    return LoadIconResource(static_cast<UINT>(std::atoi(text + 1)));
}

}  // namespace

// ---- Static text -----------------------------------------------------------------------
StaticLabel::StaticLabel(wxWindow* parent, wxWindowID id, const ControlTemplate& control,
                         const wxRect& rect)
    : wxStaticText(parent, id, wxString(), rect.GetPosition(), rect.GetSize(),
                   ((control.style & SS_CENTER) ? wxALIGN_CENTRE_HORIZONTAL : wxALIGN_LEFT) |
                       wxST_NO_AUTORESIZE),
      m_rect(rect),
      m_style(control.style) {}

void StaticLabel::SetText(const std::string& text) {
    if (text == m_text && !GetLabel().empty()) return;
    m_text = text;
    if (m_style & SS_NOPREFIX) {
        SetLabelText(ToWx(text));
    } else {
        SetLabel(ToWx(text));
    }
    if (m_style & SS_CENTERIMAGE) {
        // One line, centred vertically in the control's rectangle.
        const int height = std::min(GetBestSize().y, m_rect.height);
        SetSize(m_rect.x, m_rect.y + (m_rect.height - height) / 2, m_rect.width, height);
    } else {
        Wrap(m_rect.width);
        SetSize(m_rect);
    }
}

// ---- Dialog window -------------------------------------------------------------------
DialogWindow::DialogWindow(CDialog* owner, const DialogTemplate& dialog, wxWindow* parent)
    : wxFrame(parent, wxID_ANY, ToWx(dialog.caption), wxDefaultPosition, wxDefaultSize,
              FrameStyle(dialog, parent)),
      m_owner(owner) {
    UseClassicScrollBars();
    const wxFont font = DialogFont(dialog);
    SetFont(font);
    m_base = ConvertDialogToPixels(wxSize(4, 8));

    if (dialog.menuId != 0) {
        if (const MenuTemplate* menu = FindMenuTemplate(dialog.menuId)) {
            auto* bar = new wxMenuBar;
            for (const auto& popup : menu->popups) {
                auto* items = new wxMenu;
                for (const auto& item : popup.items) {
                    const int itemId = MenuItemId(item.id);
                    items->Append(itemId, ToWx(item.text));
                    if (item.grayed) items->Enable(itemId, false);
                }
                bar->Append(items, ToWx(popup.text));
            }
            SetMenuBar(bar);
        }
    }

    m_panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    m_panel->SetFont(font);
    m_controls.reserve(dialog.controls.size());
    for (const auto& control : dialog.controls) CreateControl(control);

    const wxRect client = ToPixels(0, 0, dialog.cx, dialog.cy);
    SetClientSize(client.GetSize());
    m_panel->SetSize(client.GetSize());
    CentreOnScreen();

    Bind(wxEVT_BUTTON, &DialogWindow::OnButton, this);
    Bind(wxEVT_MENU, &DialogWindow::OnMenu, this);
    Bind(wxEVT_CLOSE_WINDOW, &DialogWindow::OnClose, this);
    Bind(wxEVT_CHAR_HOOK, &DialogWindow::OnCharHook, this);
    Bind(wxEVT_MENU_OPEN, &DialogWindow::OnMenuOpen, this);
    Bind(wxEVT_MENU_CLOSE, &DialogWindow::OnMenuClose, this);
}

DialogWindow::~DialogWindow() {
    // Destroyed by the toolkit while the dialog still holds it (its parent
    // went away, or the toolkit shuts down).
    if (CDialog* owner = m_owner) {
        Disown();
        owner->HandleDestroyed();
    }
}

bool DialogWindow::Show(bool show) {
    if (show) HideRowDetails();
    return wxFrame::Show(show);
}

wxRect DialogWindow::ToPixels(int x, int y, int cx, int cy) const {
    // Rounded as the dialog manager of the design rounds.
    const auto h = [this](int units) { return (units * m_base.x + (units < 0 ? -2 : 2)) / 4; };
    const auto v = [this](int units) { return (units * m_base.y + (units < 0 ? -4 : 4)) / 8; };
    return wxRect(h(x), v(y), h(cx), v(cy));
}

int DialogWindow::ScalePixels(int pixels) const {
    return (pixels * m_base.x + kTemplateBaseX / 2) / kTemplateBaseX;
}

void DialogWindow::CreateControl(const ControlTemplate& control) {
    const wxRect rect = ToPixels(control.x, control.y, control.cx, control.cy);
    const wxWindowID id = control.id > 0 ? control.id : wxID_ANY;
    wxWindow* window = nullptr;
    switch (control.kind) {
        case ControlKind::PushButton: {
            auto* button =
                new wxButton(m_panel, id, ToWx(control.text), rect.GetPosition(), rect.GetSize());
            if (control.style & BS_DEFPUSHBUTTON) {
                button->SetDefault();
                m_defaultId = control.id;
            }
            window = button;
            break;
        }
        case ControlKind::StaticText: {
            auto* label = new StaticLabel(m_panel, id, control, rect);
            label->SetFont(GetFont());
            label->SetText(control.text ? control.text : "");
            window = label;
            break;
        }
        case ControlKind::IconStatic: {
            // An icon static takes the size of the icon it shows.
            const HICON icon = IconFromText(control.text);
            const int size = ScalePixels(kIconSize);
            window = new wxStaticBitmap(m_panel, id, RenderIcon(icon, size, size, ScreenScale()),
                                        rect.GetPosition(), wxSize(size, size));
            break;
        }
        case ControlKind::ListView: {
            long style = wxLC_REPORT;
            if (control.style & LVS_SINGLESEL) style |= wxLC_SINGLE_SEL;
            style |= (control.style & WS_BORDER) ? wxBORDER_SUNKEN : wxBORDER_NONE;
            auto* list = new ListView(m_panel, id, rect, style);
            WatchListClicks(list, control.id);
            window = list;
            break;
        }
        case ControlKind::ProgressBar: {
            window = new ProgressBar(m_panel, id, rect);
            break;
        }
    }
    window->SetFont(GetFont());
    if (control.style & WS_DISABLED) {
        if (auto* list = dynamic_cast<ListView*>(window))
            list->SetUsable(false);
        else
            window->Disable();
    }
    m_controls.push_back(ControlInfo{control.id, control.kind, control.style, window});
}

ControlInfo* DialogWindow::FindControl(int id) {
    for (auto& control : m_controls) {
        if (control.id == id) return &control;
    }
    return nullptr;
}

ControlInfo* DialogWindow::FindControl(const wxWindow* window) {
    for (auto& control : m_controls) {
        if (control.window == window) return &control;
    }
    return nullptr;
}

void DialogWindow::ForgetWrapper(const CWnd* wrapper) {
    for (auto& control : m_controls) {
        if (control.external == wrapper) control.external = nullptr;
    }
}

void DialogWindow::Disown() {
    m_owner = nullptr;
    for (auto& control : m_controls) {
        if (control.kind == ControlKind::ListView) {
            // The image lists belong to the program, which may delete them
            // before the toolkit deletes this window.
            auto* list = static_cast<wxListCtrl*>(control.window);
            list->SetImageList(nullptr, wxIMAGE_LIST_NORMAL);
            list->SetImageList(nullptr, wxIMAGE_LIST_SMALL);
            control.images[0] = control.images[1] = nullptr;
            // So does whatever the details function refers to.
            if (auto* view = dynamic_cast<ListView*>(list)) view->SetRowDetails(nullptr);
        }
        if (control.external) {
            control.external->Detach();
            control.external = nullptr;
        }
    }
}

void DialogWindow::FocusFirstTabStop() {
    for (const auto& control : m_controls) {
        if ((control.style & WS_TABSTOP) && IsUsable(control.window) && control.window->IsShown() &&
            control.window->CanAcceptFocus()) {
            control.window->SetFocus();
            return;
        }
    }
}

void DialogWindow::SetWindowIcon(HICON icon, bool big) {
    m_icons[big ? 1 : 0] = icon;
    wxIconBundle bundle;
    for (int i = 0; i < 2; ++i) {
        if (!m_icons[i]) continue;
        const int size = i == 1 ? kIconSize : kSmallIconSize;
        const wxBitmap bitmap = RenderIcon(m_icons[i], size, size, ScreenScale());
        if (!bitmap.IsOk()) continue;
        wxIcon picture;
        picture.CopyFromBitmap(bitmap);
        bundle.AddIcon(picture);
    }
    SetIcons(bundle);
}

template <class F>
void DialogWindow::Dispatch(F&& handler) {
    if (!m_owner) return;
    // A command's reasons go under its own boxes, or nowhere.
    const platform::ReasonScope reasons;
    ++m_handlerDepth;
    handler(m_owner);
    --m_handlerDepth;
}

void DialogWindow::OnButton(wxCommandEvent& event) {
    const ControlInfo* control = FindControl(static_cast<wxWindow*>(event.GetEventObject()));
    if (!control) {
        event.Skip();
        return;
    }
    const UINT id = static_cast<UINT>(control->id);
    Dispatch([id](CDialog* dialog) { dialog->HandleCommand(id); });
}

void DialogWindow::OnMenu(wxCommandEvent& event) {
    const UINT id = MenuCommand(event.GetId());
    if (id == 0) return;
    Dispatch([id](CDialog* dialog) { dialog->HandleCommand(id); });
}

void DialogWindow::OnClose(wxCloseEvent& event) {
    if (!m_owner || !event.CanVeto()) {
        event.Skip();
        return;
    }
    // The close box is the Cancel command; only the program closes the window.
    event.Veto();
    Dispatch([](CDialog* dialog) { dialog->HandleCommand(IDCANCEL); });
}

void DialogWindow::OnMenuOpen(wxMenuEvent& event) {
    event.Skip();
    ++m_openMenus;
}

void DialogWindow::OnMenuClose(wxMenuEvent& event) {
    event.Skip();
    m_openMenus = std::max(0, m_openMenus - 1);
}

void DialogWindow::OnCharHook(wxKeyEvent& event) {
    // The hook sees keys before an open menu does; while one is open, Escape
    // closes it and Return activates its highlighted item, as in any menu.
    if (!m_owner || event.HasAnyModifiers() || IsMenuOpen()) {
        event.Skip();
        return;
    }
    // The command of a key acts only when its button (if there is one) is enabled.
    const auto usable = [this](int id) {
        const ControlInfo* control = FindControl(id);
        return !control || IsUsable(control->window);
    };
    switch (event.GetKeyCode()) {
        case WXK_ESCAPE:
            if (usable(IDCANCEL)) {
                Dispatch([](CDialog* dialog) { dialog->HandleCommand(IDCANCEL); });
            }
            return;
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER: {
            // Enter clicks the focused push button, otherwise the default one
            // (IDOK when the template names none).
            int id = m_defaultId != 0 ? m_defaultId : IDOK;
            const ControlInfo* focused = FindControl(wxWindow::FindFocus());
            if (focused && focused->kind == ControlKind::PushButton) id = focused->id;
            if (usable(id)) {
                const UINT command = static_cast<UINT>(id);
                Dispatch([command](CDialog* dialog) { dialog->HandleCommand(command); });
            }
            return;
        }
        default:
            event.Skip();
            return;
    }
}

void DialogWindow::WatchListClicks(wxListCtrl* list, int id) {
    if (wxWindow* rows = ListRows(list)) {
        rows->Bind(wxEVT_LEFT_DOWN, [this, list](wxMouseEvent& event) {
            event.Skip();
            m_pressedList = list;
        });
        rows->Bind(wxEVT_LEFT_UP, [this, list, id](wxMouseEvent& event) {
            event.Skip();
            if (m_pressedList != list) return;
            m_pressedList = nullptr;
            // Read once the list has handled the click and moved its selection.
            const wxPoint where = event.GetPosition();
            list->CallAfter([this, list, where, id] { ListClicked(list, where, id); });
        });
    }
}

void DialogWindow::ListClicked(wxListCtrl* list, wxPoint where, int id) {
    if (!m_owner || !list->IsEnabled() || !IsUsable(list)) return;
    int flags = 0;
    if (list->HitTest(where, flags) == wxNOT_FOUND) {
        // A click beside the rows leaves no row selected.
        for (long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
             row = list->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
            list->SetItemState(row, 0, wxLIST_STATE_SELECTED);
        }
    }
    const UINT control = static_cast<UINT>(id);
    Dispatch([control](CDialog* dialog) { dialog->HandleNotify(control, NM_CLICK); });
}

}  // namespace pelmo_wx

// ---- CDialog -------------------------------------------------------------------------
using pelmo_wx::DialogWindow;

namespace {
DialogWindow* GlueOf(const CWnd* wnd) {
    return dynamic_cast<DialogWindow*>(wnd->GetWx());
}
}  // namespace

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() {
    // The object goes first: its window goes with it, without PostNcDestroy.
    if (m_pWx) {
        const CWnd* self = this;
        ReleaseWindow();
        pelmo_wx::NoteWindowDestroyed(self);
    }
}

BOOL CDialog::BuildWindow(CWnd* pParentWnd, bool modal) {
    if (m_pWx || !wxTheApp) return FALSE;
    const DialogTemplate* dialog = FindDialogTemplate(m_nIDTemplate);
    if (!dialog) return FALSE;
    wxWindow* parent =
        pParentWnd && pParentWnd->GetWx() ? wxGetTopLevelParent(pParentWnd->GetWx()) : nullptr;
    m_pWx = new DialogWindow(this, *dialog, parent);
    m_bModal = modal;
    m_bEnding = false;
    m_nModalResult = -1;
    return TRUE;
}

void CDialog::ReleaseWindow() {
    DialogWindow* window = GlueOf(this);
    if (!window) return;
    window->Disown();
    for (auto& entry : m_wrappers) entry.second->Detach();
    m_pMenu.reset();
    m_pWx = nullptr;
    if (m_pModalLoop) m_pModalLoop->ScheduleExit(0);
    window->Hide();
    if (window->InHandler() || pelmo_wx::IsPossibleOwner(window)) {
        window->Destroy();  // deleted by the toolkit once the handler returned
    } else {
        delete window;
    }
}

INT_PTR CDialog::DoModal() {
    if (!BuildWindow(m_pParentWnd, true)) return -1;
    DialogWindow* window = GlueOf(this);
    {
        // The modal run begins with the window's creation: no idle call
        // happens from here on until the window is gone.
        pelmo_wx::ModalScope modal(window);
        BOOL focus;
        {
            const platform::ReasonScope reasons;
            focus = OnInitDialog();
        }
        if (GlueOf(this) == window && !m_bEnding) {
            wxWindowDisabler others(window);
            window->Show();
            window->Raise();
            if (focus) window->FocusFirstTabStop();
            wxGUIEventLoop loop;
            m_pModalLoop = &loop;
            loop.Run();
            m_pModalLoop = nullptr;
        }
    }
    const INT_PTR result = m_nModalResult;
    if (GlueOf(this) == window) DestroyWindow();
    return result;
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd) {
    m_nIDTemplate = nIDTemplate;
    m_pParentWnd = pParentWnd;
    if (!BuildWindow(pParentWnd, false)) return FALSE;
    DialogWindow* window = GlueOf(this);
    BOOL focus;
    {
        const platform::ReasonScope reasons;
        focus = OnInitDialog();
    }
    if (GlueOf(this) != window) return FALSE;
    const DialogTemplate* dialog = FindDialogTemplate(m_nIDTemplate);
    if (dialog && (dialog->style & WS_VISIBLE)) {
        window->Show();
        if (focus) window->FocusFirstTabStop();
    }
    return TRUE;
}

BOOL CDialog::DestroyWindow() {
    if (!m_pWx) return CWnd::DestroyWindow();
    ReleaseWindow();
    m_bModal = false;
    pelmo_wx::NoteWindowDestroyed(this);
    // Nothing touches the object after PostNcDestroy, which may delete it.
    PostNcDestroy();
    return TRUE;
}

void CDialog::HandleDestroyed() {
    // The toolkit window is already going away.
    for (auto& entry : m_wrappers) entry.second->Detach();
    m_pMenu.reset();
    m_pWx = nullptr;
    if (m_pModalLoop) m_pModalLoop->ScheduleExit(0);
    pelmo_wx::NoteWindowDestroyed(this);
    PostNcDestroy();
}

void CDialog::EndDialog(int nResult) {
    m_nModalResult = nResult;
    if (!m_bModal) return;  // a modeless dialog stays until it is destroyed
    m_bEnding = true;
    if (m_pModalLoop) m_pModalLoop->ScheduleExit(0);
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

void CDialog::DoDataExchange(CDataExchange*) {}

void CDialog::PostNcDestroy() {}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate) {
    if (!m_pWx) return FALSE;
    CDataExchange exchange(this, bSaveAndValidate);
    DoDataExchange(&exchange);
    return TRUE;
}

BOOL CDialog::OnCommand(UINT nID) {
    if (nID == static_cast<UINT>(IDOK)) {
        OnOK();
        return TRUE;
    }
    if (nID == static_cast<UINT>(IDCANCEL)) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

BOOL CDialog::OnNotify(UINT, UINT, LRESULT*) {
    return FALSE;
}

void CDialog::OnPaint() {}

void CDialog::HandleCommand(UINT nID) {
    OnCommand(nID);
}

void CDialog::HandleNotify(UINT nID, UINT nCode) {
    LRESULT result = 0;
    OnNotify(nID, nCode, &result);
}

CWnd* CDialog::WrapperFor(int id) const {
    DialogWindow* window = GlueOf(this);
    if (!window) return nullptr;
    pelmo_wx::ControlInfo* control = window->FindControl(id);
    if (!control) return nullptr;
    if (control->external) return control->external;
    auto& wrapper = m_wrappers[id];
    const auto fits = [&](const CWnd* w) {
        switch (control->kind) {
            case ControlKind::ListView:
                return dynamic_cast<const CListCtrl*>(w) != nullptr;
            case ControlKind::ProgressBar:
                return dynamic_cast<const CProgressCtrl*>(w) != nullptr;
            case ControlKind::PushButton:
                return dynamic_cast<const CButton*>(w) != nullptr;
            case ControlKind::StaticText:
            case ControlKind::IconStatic:
                return dynamic_cast<const CStatic*>(w) != nullptr;
        }
        return false;
    };
    if (!wrapper || !fits(wrapper.get())) {
        switch (control->kind) {
            case ControlKind::ListView:
                wrapper = std::make_unique<CListCtrl>();
                break;
            case ControlKind::ProgressBar:
                wrapper = std::make_unique<CProgressCtrl>();
                break;
            case ControlKind::PushButton:
                wrapper = std::make_unique<CButton>();
                break;
            case ControlKind::StaticText:
            case ControlKind::IconStatic:
                wrapper = std::make_unique<CStatic>();
                break;
        }
    }
    if (wrapper->GetWx() != control->window) wrapper->Attach(control->window);
    return wrapper.get();
}

// ---- Data exchange ----------------------------------------------------------------
void DDX_Text(CDataExchange* pDX, int nIDC, CString& value) {
    if (!pDX || !pDX->m_pDlgWnd) return;
    CWnd* control = pDX->m_pDlgWnd->GetDlgItem(nIDC);
    if (!control) return;
    if (pDX->m_bSaveAndValidate) {
        value = control->GetWindowText();
    } else {
        control->SetWindowText(value.c_str());
    }
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& control) {
    if (!pDX || !pDX->m_pDlgWnd || control.GetWx()) return;  // bound already
    DialogWindow* window = GlueOf(pDX->m_pDlgWnd);
    if (!window) return;
    pelmo_wx::ControlInfo* info = window->FindControl(nIDC);
    if (!info) return;
    info->external = &control;
    control.Attach(info->window);
}
