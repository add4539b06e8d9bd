// Windows and controls: the CWnd base, buttons and statics, the list view,
// the progress bar, image lists, menus and icons.
#include <wx/artprov.h>
#include <wx/bmpbndl.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/image.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "platform/gui/framework.h"
#include "platform/gui/toolkit.h"

using pelmo_wx::DialogWindow;
using pelmo_wx::ToWx;

// ---- Icons ---------------------------------------------------------------------------
namespace {

// The system's icons: no picture of their own, the toolkit draws them.
const IconResource kSystemIcons[] = {
    {IDI_ERROR, nullptr, 32, 32},
    {IDI_QUESTION, nullptr, 32, 32},
    {IDI_WARNING, nullptr, 32, 32},
    {IDI_INFORMATION, nullptr, 32, 32},
};

// An id that is not a system icon gives an empty art id, which RenderIcon takes as having no
// picture to fetch.
wxArtID SystemArt(UINT id) {
    switch (id) {
        case IDI_ERROR:
            return wxART_ERROR;
        case IDI_QUESTION:
            return wxART_QUESTION;
        case IDI_WARNING:
            return wxART_WARNING;
        case IDI_INFORMATION:
            return wxART_INFORMATION;
        default:
            return wxArtID();
    }
}

}  // namespace

// The program's own icons are searched first, so one of them hides a system icon with the same id.
// The system entries are static, so a handle to one stays valid for the whole process. Null means
// that neither table knows the id.
HICON LoadIconResource(UINT id) {
    if (const IconResource* icon = FindIcon(id)) return icon;
    for (const auto& icon : kSystemIcons) {
        if (icon.id == id) return &icon;
    }
    return nullptr;
}

namespace pelmo_wx {

// A factor below 1 counts as 1, so icons are not rendered smaller than their logical size.
double ScreenScale() {
    const double scale = wxDisplay().GetScaleFactor();
    return scale >= 1 ? scale : 1.0;
}

// Sizes are logical; the picture is made in physical pixels and then marked with the scale, so it
// still occupies the logical size. For example, a 32 x 32 icon at scale 1.5 becomes a 48 x 48
// pixel bitmap that is laid out as 32 x 32. A null icon, a size of zero or less, or a picture that
// can't be made gives an invalid bitmap, so callers have to check IsOk where it matters.
wxBitmap RenderIcon(HICON icon, int logicalX, int logicalY, double scale) {
    if (!icon || logicalX <= 0 || logicalY <= 0) return wxBitmap();
    if (scale < 1) scale = 1;
    // Rendered once per icon, size and scale; kept for the life of the process.
    static auto* cache = new std::map<std::tuple<HICON, int, int, double>, wxBitmap>;
    // Built after the scale is clamped, so 0.5 and 1 share one entry. The icon counts by its
    // address, not by its id.
    const auto key = std::make_tuple(icon, logicalX, logicalY, scale);
    const auto found = cache->find(key);
    if (found != cache->end()) return found->second;
    const int cx = static_cast<int>(std::lround(logicalX * scale));
    const int cy = static_cast<int>(std::lround(logicalY * scale));

    wxBitmap bitmap;
    if (icon->svg) {
        // Rendered for the size asked as the bundle's own size, so that the
        // bitmap is not marked as a scaled version of the design size.
        bitmap = wxBitmapBundle::FromSVG(icon->svg, wxSize(cx, cy)).GetBitmap(wxSize(cx, cy));
    } else {
        // Without SVG data the picture comes from the toolkit's art, chosen by the icon's id.
        const wxArtID art = SystemArt(icon->id);
        if (!art.empty()) bitmap = wxArtProvider::GetBitmap(art, wxART_MESSAGE_BOX, wxSize(cx, cy));
    }
    if (bitmap.IsOk()) bitmap.SetScaleFactor(1.0);
    // The art provider may answer with another size than the one asked for, so the pixels are
    // resampled to exactly cx by cy before the scale is set.
    if (bitmap.IsOk() && bitmap.GetSize() != wxSize(cx, cy)) {
        wxImage image = bitmap.ConvertToImage();
        image.Rescale(cx, cy, wxIMAGE_QUALITY_HIGH);
        bitmap = wxBitmap(image);
    }
    // Set last, because a bitmap built from the rescaled image starts again at scale 1.
    if (bitmap.IsOk()) bitmap.SetScaleFactor(scale);
    // Failures are not stored, so the next call for the same icon tries again.
    if (bitmap.IsOk()) (*cache)[key] = bitmap;
    return bitmap;
}

}  // namespace pelmo_wx

// ---- CWnd ----------------------------------------------------------------------------
namespace {

// The dialog window that holds a control, or null.
DialogWindow* DialogOf(wxWindow* control) {
    if (!control) return nullptr;
    auto* dialog = dynamic_cast<DialogWindow*>(wxGetTopLevelParent(control));
    // A dialog's own window is its own top-level parent and gives null here, so callers reach only
    // a dialog that holds the window as a control.
    return dialog != control ? dialog : nullptr;
}

}  // namespace

CWnd::CWnd() = default;

// ForgetWrapper clears the pointer that DDX_Control left in the dialog's control entry; otherwise
// WrapperFor would go on returning this deleted object. Once the dialog has let go of its window,
// m_pWx is null and there is nothing to undo.
CWnd::~CWnd() {
    // A wrapper bound to a control of a dialog that outlives it.
    if (DialogWindow* dialog = DialogOf(m_pWx)) dialog->ForgetWrapper(this);
}

BOOL CWnd::DestroyWindow() {
    // Kept aside because Detach clears m_pWx, while the hiding and the result still need the
    // window.
    wxWindow* window = m_pWx;
    if (window) {
        // A control stays with its dialog, which disposes of it with its own
        // window; this wrapper lets go of it and it disappears.
        if (DialogWindow* dialog = DialogOf(window)) dialog->ForgetWrapper(this);
        Detach();
        window->Hide();
    }
    pelmo_wx::NoteWindowDestroyed(this);
    return window != nullptr;
}

// Only a dialog has items. The pointer returned is either the object bound with DDX_Control or a
// wrapper the dialog makes on first request and keeps, so the caller must not delete it. An
// unknown id, or a dialog without a window, gives null.
CWnd* CWnd::GetDlgItem(int id) const {
    const auto* dialog = dynamic_cast<const CDialog*>(this);
    return dialog ? dialog->WrapperFor(id) : nullptr;
}

// Returns whether the window was disabled before the call, not whether the call succeeded.
BOOL CWnd::EnableWindow(BOOL bEnable) {
    if (!m_pWx) return FALSE;
    const BOOL wasDisabled = pelmo_wx::IsUsable(m_pWx) ? FALSE : TRUE;
    // A list view stays enabled in the toolkit and only ignores clicks and selection keys, so that
    // its rows can still be scrolled. This is why the old state above is read through IsUsable.
    if (auto* list = dynamic_cast<pelmo_wx::ListView*>(m_pWx))
        list->SetUsable(bEnable != FALSE);
    else
        m_pWx->Enable(bEnable != FALSE);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const {
    return pelmo_wx::IsUsable(m_pWx) ? TRUE : FALSE;
}

void CWnd::SetWindowText(const char* text) {
    if (!m_pWx) return;
    // A label has to go through SetText, which keeps the text given and fits it into the
    // template's rectangle by wrapping or centring it.
    if (auto* label = dynamic_cast<pelmo_wx::StaticLabel*>(m_pWx)) {
        label->SetText(text ? text : "");
    } else if (auto* top = dynamic_cast<wxTopLevelWindow*>(m_pWx)) {
        top->SetTitle(ToWx(text));
    } else {
        m_pWx->SetLabel(ToWx(text));
    }
}

CString CWnd::GetWindowText() const {
    if (!m_pWx) return CString();
    // The label is asked for its own text, because GetLabel would include the line breaks that
    // wrapping puts in.
    if (auto* label = dynamic_cast<const pelmo_wx::StaticLabel*>(m_pWx)) return label->GetText();
    if (auto* top = dynamic_cast<const wxTopLevelWindow*>(m_pWx)) {
        return pelmo_wx::FromWx(top->GetTitle());
    }
    return pelmo_wx::FromWx(m_pWx->GetLabel());
}

// Without effect on a control or an unbound object. The dialog keeps a big and a small icon and
// rebuilds its icon bundle from both at each call.
void CWnd::SetIcon(HICON icon, BOOL bBigIcon) {
    if (auto* dialog = dynamic_cast<DialogWindow*>(m_pWx)) dialog->SetWindowIcon(icon, bBigIcon);
}

BOOL CWnd::IsIconic() const {
    auto* top = dynamic_cast<const wxTopLevelWindow*>(m_pWx);
    return top && top->IsIconized() ? TRUE : FALSE;
}

// Returns the visibility before the call. Minimizing and restoring mean something only for a
// top-level window; a control is just shown. Commands not listed also show the window.
BOOL CWnd::ShowWindow(int nCmdShow) {
    if (!m_pWx) return FALSE;
    const BOOL wasVisible = m_pWx->IsShown() ? TRUE : FALSE;
    auto* top = dynamic_cast<wxTopLevelWindow*>(m_pWx);
    switch (nCmdShow) {
        case SW_HIDE:
            m_pWx->Hide();
            break;
        case SW_SHOWMINIMIZED:
        case SW_MINIMIZE:
            if (top) top->Iconize(true);
            m_pWx->Show();
            break;
        case SW_RESTORE:
            if (top) top->Iconize(false);
            m_pWx->Show();
            break;
        default:
            m_pWx->Show();
            break;
    }
    return wasVisible;
}

CMenu* CWnd::GetMenu() {
    auto* frame = dynamic_cast<wxFrame*>(m_pWx);
    wxMenuBar* bar = frame ? frame->GetMenuBar() : nullptr;
    if (!bar) return nullptr;
    // The wrapper is made on first use and made anew if the frame has got another menu bar, so
    // that it can't point to the old one. It belongs to this object and goes when the window is
    // let go.
    if (!m_pMenu || m_pMenu->GetWx() != bar) m_pMenu = std::make_unique<CMenu>(bar);
    return m_pMenu.get();
}

// Takes no ownership and tells the dialog nothing; DDX_Control is what records a program's object
// in the control's entry.
void CWnd::Attach(wxWindow* window) {
    m_pWx = window;
}

// Leaves the toolkit window alive. The menu wrapper goes too, because it points to that window's
// menu bar.
void CWnd::Detach() {
    m_pWx = nullptr;
    m_pMenu.reset();
}

void CStatic::SetIcon(HICON icon) {
    if (auto* picture = dynamic_cast<wxStaticBitmap*>(m_pWx)) {
        // At the size the control was made, which follows the dialog's font.
        const wxSize size = picture->GetSize();
        // The size is logical, so the screen scale adds pixels without making the control larger.
        picture->SetBitmap(pelmo_wx::RenderIcon(icon, size.x, size.y, pelmo_wx::ScreenScale()));
    }
}

// ---- Menus ---------------------------------------------------------------------------
namespace pelmo_wx {

namespace {
// Commands from 1 to this value serve as toolkit ids unchanged; 0 and larger ones get an id
// through ItemIds.
constexpr UINT kLargestItemId = 0x7FFE;
std::map<UINT, int>& ItemIds() {
    static auto* ids = new std::map<UINT, int>;
    return *ids;
}
}  // namespace

// Ids made by NewControlId are negative, so they can't collide with commands used directly. For
// example, 0x7FFE stays as it is, while 0x8000 gets a generated id at its first use and the same
// one at every later call. MenuCommand relies on this sign to tell the two kinds apart.
int MenuItemId(UINT command) {
    if (command > 0 && command <= kLargestItemId) return static_cast<int>(command);
    auto& ids = ItemIds();
    const auto found = ids.find(command);
    if (found != ids.end()) return found->second;
    const int item = wxWindow::NewControlId();
    ids.emplace(command, item);
    return item;
}

// The inverse of MenuItemId. An unknown item gives 0, which the dialog's menu handler ignores.
UINT MenuCommand(int item) {
    if (item > 0) return static_cast<UINT>(item);
    for (const auto& entry : ItemIds()) {
        if (entry.second == item) return entry.first;
    }
    return 0;
}

}  // namespace pelmo_wx

// Returns the state before the call, or 0xFFFFFFFF when there is no menu bar or no such item. The
// id is always taken as a command, never as a position.
UINT CMenu::EnableMenuItem(UINT id, UINT flags) {
    wxMenuItem* item = m_pBar ? m_pBar->FindItem(pelmo_wx::MenuItemId(id)) : nullptr;
    if (!item) return 0xFFFFFFFFu;
    const bool wasEnabled = item->IsEnabled();
    // Grayed and disabled are one state here: either flag turns the item off, and an item turned
    // off is reported as MF_GRAYED.
    const bool enable = (flags & (MF_GRAYED | MF_DISABLED)) == 0;
    if (enable != wasEnabled) item->Enable(enable);
    return wasEnabled ? MF_ENABLED : MF_GRAYED;
}

UINT CMenu::GetMenuState(UINT id, UINT) const {
    const wxMenuItem* item = m_pBar ? m_pBar->FindItem(pelmo_wx::MenuItemId(id)) : nullptr;
    if (!item) return 0xFFFFFFFFu;
    return item->IsEnabled() ? MF_ENABLED : MF_GRAYED;
}

// ---- Image lists ---------------------------------------------------------------------
CImageList::CImageList() = default;
CImageList::~CImageList() = default;

// The size is logical, and Add renders each icon for it. A refused size leaves an existing list
// untouched; a successful second call deletes the former toolkit list with its images, so no list
// view may still be using it.
BOOL CImageList::Create(int cx, int cy, UINT flags, int nInitial, int) {
    if (cx <= 0 || cy <= 0) return FALSE;
    m_pList = std::make_unique<wxImageList>(cx, cy, (flags & ILC_MASK) != 0, nInitial);
    m_cx = cx;
    m_cy = cy;
    return TRUE;
}

// Returns the new image's index, which is what InsertItem takes as nImage, or -1 when there is no
// list or no picture.
int CImageList::Add(HICON icon) {
    if (!m_pList || !icon) return -1;
    const wxBitmap bitmap = pelmo_wx::RenderIcon(icon, m_cx, m_cy, pelmo_wx::ScreenScale());
    if (!bitmap.IsOk()) return -1;
    return m_pList->Add(bitmap);
}

int CImageList::GetImageCount() const {
    return m_pList ? m_pList->GetImageCount() : 0;
}

// ---- List view -----------------------------------------------------------------------
namespace {

// Null when nothing is attached or the window is another kind of control; the list methods then
// return their failure value.
wxListCtrl* ListOf(const CWnd* wnd) {
    return dynamic_cast<wxListCtrl*>(wnd->GetWx());
}

// The list must not be null; callers test it first.
bool ValidRow(const wxListCtrl* list, int row) {
    return row >= 0 && row < list->GetItemCount();
}
bool ValidColumn(const wxListCtrl* list, int column) {
    return column >= 0 && column < list->GetColumnCount();
}

// Only the selected and focused bits have a counterpart; any others are dropped.
long ToWxState(UINT state) {
    long result = 0;
    if (state & LVIS_SELECTED) result |= wxLIST_STATE_SELECTED;
    if (state & LVIS_FOCUSED) result |= wxLIST_STATE_FOCUSED;
    return result;
}

UINT FromWxState(long state) {
    UINT result = 0;
    if (state & wxLIST_STATE_SELECTED) result |= LVIS_SELECTED;
    if (state & wxLIST_STATE_FOCUSED) result |= LVIS_FOCUSED;
    return result;
}

}  // namespace

int CListCtrl::InsertColumn(int nCol, const char* heading, int format, int width) {
    wxListCtrl* list = ListOf(this);
    if (!list || nCol < 0) return -1;
    wxListColumnFormat align = wxLIST_FORMAT_LEFT;
    // The first column is always left-aligned, as in a list view.
    if (nCol > 0 && (format & 0x3) == LVCFMT_RIGHT) align = wxLIST_FORMAT_RIGHT;
    if (nCol > 0 && (format & 0x3) == LVCFMT_CENTER) align = wxLIST_FORMAT_CENTRE;
    auto* view = dynamic_cast<pelmo_wx::ListView*>(list);
    DialogWindow* dialog = DialogOf(list);
    // A plain list control takes the width as given; only a ListView gets it scaled to the
    // dialog's font. With a base unit of 9 pixels instead of the template's 7, a width of 100
    // becomes (900 + 3) / 7 = 129. Negative widths are not scaled, as the toolkit reads them as
    // requests for automatic sizing.
    if (!view) return static_cast<int>(list->InsertColumn(nCol, ToWx(heading), align, width));
    // The width is in pixels of the template's font at scale 1.
    if (dialog && width >= 0) width = dialog->ScalePixels(width);
    // AddColumn remembers this width, to which DeleteAllItems later returns, and widens the column
    // at once if its heading needs more room.
    return static_cast<int>(view->AddColumn(nCol, ToWx(heading), align, width));
}

int CListCtrl::GetColumnCount() const {
    const wxListCtrl* list = ListOf(this);
    return list ? list->GetColumnCount() : 0;
}

CString CListCtrl::GetColumnHeading(int nCol) const {
    const wxListCtrl* list = ListOf(this);
    if (!list || !ValidColumn(list, nCol)) return CString();
    wxListItem column;
    column.SetMask(wxLIST_MASK_TEXT);
    list->GetColumn(nCol, column);
    return pelmo_wx::FromWx(column.GetText());
}

// The width as it is now, after scaling and any widening to fit text, so it can exceed the one
// given to InsertColumn.
int CListCtrl::GetColumnWidth(int nCol) const {
    const wxListCtrl* list = ListOf(this);
    return list && ValidColumn(list, nCol) ? list->GetColumnWidth(nCol) : 0;
}

int CListCtrl::GetColumnFormat(int nCol) const {
    const wxListCtrl* list = ListOf(this);
    if (!list || !ValidColumn(list, nCol)) return LVCFMT_LEFT;
    wxListItem column;
    column.SetMask(wxLIST_MASK_FORMAT);
    list->GetColumn(nCol, column);
    switch (column.GetAlign()) {
        case wxLIST_FORMAT_RIGHT:
            return LVCFMT_RIGHT;
        case wxLIST_FORMAT_CENTRE:
            return LVCFMT_CENTER;
        default:
            return LVCFMT_LEFT;
    }
}

int CListCtrl::InsertItem(int nItem, const char* text, int nImage) {
    wxListCtrl* list = ListOf(this);
    if (!list || nItem < 0) return -1;
    const long row = std::min<long>(nItem, list->GetItemCount());
    if (auto* view = dynamic_cast<pelmo_wx::ListView*>(list)) view->RowsChanged();
    const long inserted = list->InsertItem(row, ToWx(text), nImage);
    if (auto* view = dynamic_cast<pelmo_wx::ListView*>(list)) view->FitCell(inserted, 0);
    return static_cast<int>(inserted);
}

BOOL CListCtrl::SetItemText(int nItem, int nSubItem, const char* text) {
    wxListCtrl* list = ListOf(this);
    if (!list || !ValidRow(list, nItem) || !ValidColumn(list, nSubItem)) return FALSE;
    if (auto* view = dynamic_cast<pelmo_wx::ListView*>(list)) view->RowsChanged();
    const bool set = list->SetItem(nItem, nSubItem, ToWx(text));
    if (auto* view = dynamic_cast<pelmo_wx::ListView*>(list)) view->FitCell(nItem, nSubItem);
    return set ? TRUE : FALSE;
}

CString CListCtrl::GetItemText(int nItem, int nSubItem) const {
    const wxListCtrl* list = ListOf(this);
    if (!list || !ValidRow(list, nItem) || !ValidColumn(list, nSubItem)) return CString();
    return pelmo_wx::FromWx(list->GetItemText(nItem, nSubItem));
}

int CListCtrl::GetItemImage(int nItem) const {
    const wxListCtrl* list = ListOf(this);
    if (!list || !ValidRow(list, nItem)) return -1;
    wxListItem item;
    item.SetId(nItem);
    item.SetMask(wxLIST_MASK_IMAGE);
    if (!list->GetItem(item)) return -1;
    return item.GetImage();
}

int CListCtrl::GetItemCount() const {
    const wxListCtrl* list = ListOf(this);
    return list ? list->GetItemCount() : 0;
}

UINT CListCtrl::GetItemState(int nItem, UINT mask) const {
    const wxListCtrl* list = ListOf(this);
    if (!list || !ValidRow(list, nItem)) return 0;
    // The toolkit is asked only for the bits in the mask, and the result is masked again after
    // translation.
    return FromWxState(list->GetItemState(nItem, ToWxState(mask))) & mask;
}

// The mask names the bits to change and the state gives their new values: state 0 with mask
// LVIS_SELECTED deselects and leaves the focus alone.
BOOL CListCtrl::SetItemState(int nItem, UINT state, UINT mask) {
    wxListCtrl* list = ListOf(this);
    if (!list) return FALSE;
    if (nItem == -1) {  // every row
        for (long row = 0; row < list->GetItemCount(); ++row) {
            list->SetItemState(row, ToWxState(state), ToWxState(mask));
        }
        return TRUE;
    }
    if (!ValidRow(list, nItem)) return FALSE;
    return list->SetItemState(nItem, ToWxState(state), ToWxState(mask)) ? TRUE : FALSE;
}

BOOL CListCtrl::DeleteAllItems() {
    wxListCtrl* list = ListOf(this);
    if (!list) return FALSE;
    if (auto* view = dynamic_cast<pelmo_wx::ListView*>(list)) view->RowsChanged();
    const bool deleted = list->DeleteAllItems();
    if (auto* view = dynamic_cast<pelmo_wx::ListView*>(list)) view->FitHeadings();
    return deleted ? TRUE : FALSE;
}

BOOL CListCtrl::EnsureVisible(int nItem, BOOL) {
    wxListCtrl* list = ListOf(this);
    if (!list || !ValidRow(list, nItem)) return FALSE;
    return list->EnsureVisible(nItem) ? TRUE : FALSE;
}

// The toolkit list doesn't own the images: the caller must keep them until they are replaced or
// the dialog lets go of its window. The previous list is known only from the dialog's control
// entry, so a list outside a dialog always gets null back.
CImageList* CListCtrl::SetImageList(CImageList* images, int nImageList) {
    wxListCtrl* list = ListOf(this);
    if (!list) return nullptr;
    const int which = nImageList == LVSIL_SMALL ? wxIMAGE_LIST_SMALL : wxIMAGE_LIST_NORMAL;
    list->SetImageList(images ? images->GetWx() : nullptr, which);
    CImageList* previous = nullptr;
    if (DialogWindow* dialog = DialogOf(list)) {
        if (pelmo_wx::ControlInfo* control = dialog->FindControl(list)) {
            CImageList*& slot = control->images[nImageList == LVSIL_SMALL ? 1 : 0];
            previous = slot;
            slot = images;
        }
    }
    return previous;
}

void CListCtrl::SetRowDetails(std::function<CString(int nItem)> details) {
    if (auto* view = dynamic_cast<pelmo_wx::ListView*>(ListOf(this)))
        view->SetRowDetails(std::move(details));
}

CString CListCtrl::GetShownDetails() const {
    const auto* view = dynamic_cast<const pelmo_wx::ListView*>(ListOf(this));
    return view ? view->ShownDetails() : CString();
}

// ---- Progress bar --------------------------------------------------------------------
namespace pelmo_wx {

ProgressBar::ProgressBar(wxWindow* parent, wxWindowID id, const wxRect& rect)
    : wxControl(parent, id, rect.GetPosition(), rect.GetSize(), wxBORDER_NONE) {
    // OnPaint covers the whole client area, so the toolkit need not erase it first, which would
    // flicker.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &ProgressBar::OnPaint, this);
    m_repaintLater.SetOwner(this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { RepaintChanged(); });
}

void ProgressBar::SetRange(int range) {
    // At least 1, because FilledWidth divides by the range.
    m_range = std::max(1, range);
    m_value = std::min(std::max(m_value, 0), m_range);
    Refresh(false);
}

// One pixel on each side is left for the border. The product is formed in 64 bits, as width times
// value can exceed an int. A client width of 202 at 50 of 100 gives 200 * 50 / 100 = 100 pixels.
int ProgressBar::FilledWidth() const {
    const int inner = std::max(0, GetClientSize().x - 2);
    return static_cast<int>(static_cast<int64_t>(inner) * m_value / m_range);
}

void ProgressBar::SetValue(int value) {
    value = std::min(std::max(value, 0), m_range);
    if (value == m_value) return;
    const int before = FilledWidth();
    // Stored even when no pixel changes, so small steps add up. With 200 inner pixels and a range
    // of 1000, going from 500 to 504 stays at 100 pixels and asks for no repaint; 505 gives 101.
    m_value = value;
    const int after = FilledWidth();
    if (after == before) return;
    // Only the strip between the old and the new end of the fill, moved by 1 for the border; it
    // serves growing and shrinking alike.
    const wxRect changed(1 + std::min(before, after), 0, std::abs(after - before),
                         GetClientSize().y);
    // Changes made while a repaint is pending are gathered into one rectangle.
    m_changed = m_changed.IsEmpty() ? changed : m_changed.Union(changed);
    if (m_repaintLater.IsRunning()) return;  // that repaint takes this change too
    // Repaints fall on the boundaries of a clock shared by every bar, so the
    // bars of a window that change together are drawn in one frame.
    using namespace std::chrono;
    const auto period = duration_cast<steady_clock::duration>(kRepaintInterval).count();
    const auto intoPeriod = steady_clock::now().time_since_epoch().count() % period;
    // Rounded up so that the timer doesn't fire before the boundary: 26.8 ms left becomes a wait
    // of 27 ms.
    const auto wait = ceil<milliseconds>(steady_clock::duration(period - intoPeriod));
    m_repaintLater.StartOnce(static_cast<int>(std::max<milliseconds::rep>(1, wait.count())));
}

void ProgressBar::RepaintChanged() {
    if (m_changed.IsEmpty()) return;
    Refresh(false, &m_changed);
    // Emptied so that the next change starts a new rectangle instead of repainting this one again.
    m_changed = wxRect();
}

void ProgressBar::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    const wxSize size = GetClientSize();
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW)));
    dc.DrawRectangle(0, 0, size.x, size.y);
    const int filled = FilledWidth();
    if (filled > 0) {
        dc.SetBrush(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT)));
        dc.DrawRectangle(1, 1, filled, std::max(0, size.y - 2));
    }
    // A sunken border: shadow above and left, light below and right.
    dc.SetPen(wxPen(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW)));
    // DrawLine leaves out its end point, so the light lines below run to size.x and size.y to
    // reach the last pixel. Drawn last, they also take the top right and bottom left corners.
    dc.DrawLine(0, 0, size.x - 1, 0);
    dc.DrawLine(0, 0, 0, size.y - 1);
    dc.SetPen(wxPen(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNHIGHLIGHT)));
    dc.DrawLine(0, size.y - 1, size.x, size.y - 1);
    dc.DrawLine(size.x - 1, 0, size.x - 1, size.y);
}

}  // namespace pelmo_wx

namespace {
pelmo_wx::ProgressBar* GaugeOf(const CWnd* wnd) {
    return dynamic_cast<pelmo_wx::ProgressBar*>(wnd->GetWx());
}
}  // namespace

// The control keeps its own limits and position, while the bar counts from 0: limits 10 to 60 with
// position 35 become a range of 50 and a value of 25. An upper limit below the lower one is raised
// to it, and the bar then gets its minimum range of 1 with value 0.
void CProgressCtrl::SetRange(int nLower, int nUpper) {
    m_nLower = nLower;
    m_nUpper = std::max(nUpper, nLower);
    m_nPos = std::min(std::max(m_nPos, m_nLower), m_nUpper);
    if (pelmo_wx::ProgressBar* gauge = GaugeOf(this)) {
        // The range goes first, because the bar cuts a value to the range it has at that moment.
        gauge->SetRange(std::max(1, m_nUpper - m_nLower));
        gauge->SetValue(m_nPos - m_nLower);
    }
}

void CProgressCtrl::GetRange(int& nLower, int& nUpper) const {
    nLower = m_nLower;
    nUpper = m_nUpper;
}

int CProgressCtrl::SetPos(int nPos) {
    // Called for every bar after every write: the window is looked up once.
    pelmo_wx::ProgressBar* gauge = GaugeOf(this);
    // The bar's value counts from 0, so the lower limit is added back. Without a bar the stored
    // position answers.
    const int previous = gauge ? gauge->GetValue() + m_nLower : m_nPos;
    // A position outside the limits is moved to the nearer one, not refused.
    m_nPos = std::min(std::max(nPos, m_nLower), m_nUpper);
    // The bar repaints only what an actual change of position uncovers.
    if (gauge) gauge->SetValue(m_nPos - m_nLower);
    return previous;
}

int CProgressCtrl::GetPos() const {
    const pelmo_wx::ProgressBar* gauge = GaugeOf(this);
    return gauge ? gauge->GetValue() + m_nLower : m_nPos;
}
