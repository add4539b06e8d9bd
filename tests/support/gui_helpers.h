// Helpers for the window tests: find the program's open dialogs and act on
// them from inside their own modal loops.
#pragma once

#include <functional>

#include "platform/framework.h"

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

}  // namespace pelmo_test
