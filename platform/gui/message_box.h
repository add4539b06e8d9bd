// The modal message box, the one user-interface service that the dump job
// uses. It needs no other window service and no toolkit header, so a layer
// that only reports through boxes includes this alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/types.h"

constexpr UINT MB_OK = 0x00000000u;
constexpr UINT MB_YESNO = 0x00000004u;
constexpr UINT MB_ICONERROR = 0x00000010u;
constexpr UINT MB_ICONQUESTION = 0x00000020u;
constexpr UINT MB_ICONWARNING = 0x00000030u;
constexpr UINT MB_ICONINFORMATION = 0x00000040u;
constexpr UINT MB_ICONMASK = 0x000000F0u;
constexpr UINT MB_DEFBUTTON2 = 0x00000100u;  // the second button (No) is the default
constexpr UINT MB_TYPEMASK = 0x0000000Fu;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// The modal message box, titled "Pelmo". Shows `text` with the icon and
// buttons of `flags` (OK, or Yes and No) and returns IDOK, IDYES or IDNO.
// Beneath the text, as the box's secondary text, it shows the reasons
// reported for it (platform::TakeReasons of report.h), one to a paragraph;
// `text` itself stays as given, first. Its parent is the active window, so
// the window whose command asked the question cannot start that command
// again while the box is open.
int AfxMessageBox(const char* text, UINT flags = MB_OK);

// The reasons beneath the box that is open now, or that a responder is
// answering; empty between boxes.
const std::vector<std::string>& MessageBoxReasons();

// Replaces the real message box, for headless tests: the responder sees
// every text and flag word (and may ask MessageBoxReasons) and returns the
// answer. Pass an empty function to restore the real box.
using MessageBoxResponder = std::function<int(const std::string& text, UINT flags)>;
void SetMessageBoxResponder(MessageBoxResponder responder);
