// The list view of the dialogs, and the details of its rows that show while
// the pointer rests on one. Nothing outside platform/ includes this.
#pragma once

#include <wx/gdicmn.h>
#include <wx/listctrl.h>

#include <functional>
#include <string>
#include <vector>

namespace pelmo_wx {

// The child window of a list control that shows its rows (and receives the
// pointer's events over them); null when there is none.
wxWindow* ListRows(wxListCtrl* list);

// A list view. Disabled, it still shows every row: its scroll bar, the wheel
// and the scrolling keys (arrows, Page Up and Down, Home, End) move its rows
// into view, but it takes no click, selects nothing, is skipped by Tab and
// sends no notification. The toolkit's own disabled state would freeze it
// where it stands, hiding every row below the last one that fits.
//
// Each column is as wide as its width given at its insertion, and wider when
// its heading or the text of one of its rows needs more room to be shown
// whole: the toolkit would otherwise cut the text to an ellipsis.
//
// Row details are the desktop's tooltips: they open when the pointer has
// rested on a row for the toolkit's hover delay, and the toolkit puts them
// away at a click, a key, the wheel, or when the pointer leaves the row. A
// click does not bring them back: they wait until the pointer moves again.
// They open above the row, so that they never cover the rows below it or
// what lies further down the window, and the pointer's clicks go through
// them to whatever is beneath. While a message box or another dialog of the
// program is up, no details show.
class ListView : public wxListCtrl {
  public:
    ListView(wxWindow* parent, wxWindowID id, const wxRect& rect, long style);
    ~ListView() override;
    void SetUsable(bool usable);
    bool IsUsable() const { return m_usable; }

    // Inserts the column at least `width` wide (-1: the toolkit's width);
    // returns its index or -1.
    long AddColumn(long column, const wxString& heading, wxListColumnFormat align, int width);
    // The text of the row's column has changed: the column grows to show it.
    void FitCell(long row, int column);
    // Every row is gone: each column is back to its given width (or its heading's).
    void FitHeadings();

    // The text of a row's details, asked each time the pointer comes onto
    // the row (or rests on it after a click), so that it is fresh; an empty
    // text shows none. An empty function ends the details.
    void SetRowDetails(std::function<std::string(int)> details);
    // The rows changed: details shown for the old ones go at once.
    void RowsChanged();
    // The details of this list on screen now; empty when none show.
    std::string ShownDetails() const;

    // The room the list gives a text around it: a cell leaves a margin and,
    // in the first column, the row's image; a heading its own margins.
    static constexpr int kCellMargin = 8;
    static constexpr int kImageMargin = 5;
    static constexpr int kHeadingMargin = 12;
    wxWindow* Heading() const;
    bool AcceptsFocusFromKeyboard() const override {
        return m_usable && wxListCtrl::AcceptsFocusFromKeyboard();
    }

    // Answers the toolkit's question whether details show at the point of
    // the rows (their client coordinates), and which.
    bool QueryDetails(int x, int y, bool keyboard, void* tooltip);

  private:
    void OnRowsMouse(wxMouseEvent& event);
    void OnRowsKey(wxKeyEvent& event);
    void Widen(int column, int width);
    // Details may show: the list's window is the one the user works in, with
    // no box or dialog of the program over it.
    bool DetailsAllowed() const;
    bool m_usable = true;
    std::vector<int> m_widths;  // as given at the insertion, one per column
    std::function<std::string(int)> m_details;
    unsigned long m_queryHandler = 0;
    // The row whose details were asked for last, and their text.
    long m_askedRow = -1;
    std::string m_askedText;
    // Where the last press on the rows was, on the screen: details stay away
    // until the pointer has moved from there.
    wxPoint m_pressedAt = wxDefaultPosition;
};

// Enabled as the program sees it: for a list view, whether it takes clicks.
bool IsUsable(const wxWindow* window);

// Row details on screen now, of any list: the list, the text and where they
// are on the screen. A null list when none show.
struct ShownRowDetails {
    const ListView* list = nullptr;
    std::string text;
    wxRect screen;
};
ShownRowDetails CurrentRowDetails();

// Puts away any row details at once: a box or a window of the program opens.
void HideRowDetails();

}  // namespace pelmo_wx
