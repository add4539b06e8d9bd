// Drives the program's windows from the window tests: finds its open
// dialogs and acts on them from inside their own modal loops, waits for the
// toolkit, and gives real mouse clicks and key presses.
#pragma once

#include <wx/gdicmn.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gui/framework.h"

class wxWindow;

namespace pelmo_test {

// The open dialog made from the template, or null. The innermost (most
// recently opened) one when several are open.
CDialog* FindOpenDialog(UINT templateId);

// Runs `action` once the toolkit's event loop is next idle, for example
// inside a modal loop that is about to start.
void WhenIdle(std::function<void()> action);

// Runs `action` on the dialog made from the template as soon as it is open
// (polled from the event loop for up to `seconds`).
void WhenOpen(UINT templateId, std::function<void(CDialog*)> action, double seconds = 10);

// Lets the toolkit handle what is waiting (paint, layout, posted calls).
void ProcessEvents();

// Runs the toolkit until `done` holds, for a few seconds at most; whether
// it came to hold.
bool WaitFor(const std::function<bool()>& done);

// A real left click at a point of a window (client coordinates); returns
// once the window under the point has seen the release, or has gone with
// the click, and what the click posted has run.
void ClickAt(wxWindow* window, const wxPoint& where);

// A real left click that comes with the pointer's arrival, as a quick hand
// clicks: the move and the click reach the X server back to back, before
// any window has seen the move. Returns as ClickAt does.
void ClickOnArrival(wxWindow* window, const wxPoint& where);

// One real turn of the mouse wheel, down, where the pointer is.
void TurnWheel();

// A real click on the middle of the dialog's control `id`.
void ClickButton(CDialog& dlg, int id);

// A real click on a row of a list, scrolled into view first, `x` pixels
// into the row. The pointer stays where it clicked.
void ClickRow(CListCtrl& list, int row, int x = 20);

// The screen point `x` pixels into a row of a list, halfway down.
wxPoint RowPoint(CListCtrl& list, int row, int x = 20);

// Moves the pointer to a screen point as a hand does, in more than one
// motion: the toolkit puts a tooltip away at the first motion off its row
// and starts the delay of the next one at the motion after.
void MoveTo(const wxPoint& screen);

// Moves the pointer onto a row of a list (scrolled into view first), `x`
// pixels into it, without clicking.
void PointAt(CListCtrl& list, int row, int x = 20);

// Lets the toolkit run, the pointer resting, for longer than its hover
// delay: a tooltip that has not opened by then does not open for this rest.
void RestPointer();

// A real key press on the raised dialog, for the control holding the focus.
void PressKey(CDialog& dlg, int key);

// A real Escape on the dialog, with the focus on the dialog itself.
void PressEscape(CDialog& dlg);

// A message box as its window shows it: the box's own text (the lines in
// its title font) and the secondary text beneath it, each with its lines
// joined by single spaces; its icon (wxICON_*), whether it asks Yes/No, and
// the lines that its window cuts off.
struct SeenBox {
    std::string text;
    std::string secondary;
    long icon = 0;
    bool yesNo = false;
    std::vector<std::string> cutOff;  // lines not shown whole
};

// `text` with every run of white space made one space, as SeenBox holds it.
std::string OneLine(const std::string& text);

// While it lives, every real message box that opens is read from its window
// and answered with a real click on the button that `answer` names
// (wxID_OK, wxID_YES or wxID_NO; by default OK, or No for a question).
// With PELMO_SHOTS set to a folder, the screen is saved there as
// box-N.png first.
class RealBoxes {
  public:
    explicit RealBoxes(std::function<int(const SeenBox&)> answer = {});
    ~RealBoxes();
    RealBoxes(const RealBoxes&) = delete;
    RealBoxes& operator=(const RealBoxes&) = delete;
    const std::vector<SeenBox>& Seen() const { return m_seen; }

  private:
    class Watch;
    std::function<int(const SeenBox&)> m_answer;
    std::vector<SeenBox> m_seen;
    Watch* m_watch;
};

// Each row of a list as "column 0|column 1|...".
std::vector<std::string> Rows(CListCtrl& list);

}  // namespace pelmo_test
