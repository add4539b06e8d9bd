// Painting an icon into a window's client area, for a window that draws its
// own picture while it is minimised.
#pragma once

#include "platform/gui/framework.h"

// The size of the window's client area in pixels; FALSE, with both sizes 0,
// when the window has not been created.
BOOL GetClientSize(const CWnd& window, int* pcx, int* pcy);

// Draws the icon, rendered at cx x cy pixels over the window's own picture
// (its mask keeps the background where the icon is transparent), with its
// top-left corner at (x, y) of the window's client area. FALSE when the
// window has not been created or the icon has no picture of its own (null,
// or one of the system's icons).
BOOL DrawIcon(const CWnd& window, int x, int y, HICON icon, int cx, int cy);
