// Painting an icon into a window's client area.
#include "platform/gui/icons.h"

#include <wx/bmpbndl.h>
#include <wx/dcclient.h>
#include <wx/window.h>

BOOL GetClientSize(const CWnd& window, int* pcx, int* pcy) {
    *pcx = 0;
    *pcy = 0;
    wxWindow* wx = window.GetWx();
    if (!wx) return FALSE;
    const wxSize client = wx->GetClientSize();
    *pcx = client.GetWidth();
    *pcy = client.GetHeight();
    return TRUE;
}

BOOL DrawIcon(const CWnd& window, int x, int y, HICON icon, int cx, int cy) {
    wxWindow* wx = window.GetWx();
    if (!wx || !icon || !icon->svg) return FALSE;
    wxClientDC dc(wx);
    const wxBitmap bitmap = wxBitmapBundle::FromSVG(icon->svg, wxSize(icon->width, icon->height))
                                .GetBitmap(wxSize(cx, cy));
    dc.DrawBitmap(bitmap, x, y, true);
    return TRUE;
}
