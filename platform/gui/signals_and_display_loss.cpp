// Ending from outside: termination signals and the loss of the display.
//
// Signals are watched through GLib's unix signal sources on the default main
// context. Every event loop of the toolkit, the main loop and each modal
// loop of a dialog or message box, runs that context, so a signal is
// dispatched from whichever loop runs, as soon as the program's own thread
// returns to it: never in the middle of a kernel call, an idle call or a
// handler. GLib's handler only wakes the context, which is what makes this
// safe; the application's OnEndSignal then runs as an ordinary callback. A
// signal that the program was started with ignored (nohup, a background job
// of a shell without job control) stays ignored.
//
// The display: GDK ends the process from its Xlib I/O error handler when the
// connection to the X server breaks. A handler installed after the
// toolkit's, once the display is open, runs first, calls the application's
// OnDisplayLost and then hands over to the toolkit's, which ends the process
// as before.
//
// The program is not linked against GLib or Xlib itself (the toolkit is, and
// has loaded both): their few calls used here are looked up at run time, and
// each part is left out when its library is not there.
#include "platform/kernel/process_end.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>
#include <wx/app.h>

#include <cstdint>

#include "platform/gui/framework.h"
#include "platform/gui/toolkit.h"

namespace {

// GLib: gboolean (*GSourceFunc)(gpointer), guint g_unix_signal_add(gint,
// GSourceFunc, gpointer), gboolean g_source_remove(guint).
using SourceFunc = int (*)(void*);
using UnixSignalAdd = unsigned (*)(int, SourceFunc, void*);
using SourceRemove = int (*)(unsigned);
// Xlib: int (*XIOErrorHandler)(Display*), XSetIOErrorHandler.
using IOErrorHandler = int (*)(void*);
using SetIOErrorHandler = IOErrorHandler (*)(IOErrorHandler);

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
unsigned g_sources[sizeof kEndSignals / sizeof kEndSignals[0]] = {};

IOErrorHandler g_toolkitIOHandler = nullptr;
bool g_ioHandlerInstalled = false;

template <typename T>
T Lookup(const char* name) {
    return reinterpret_cast<T>(dlsym(RTLD_DEFAULT, name));
}

int OnSignal(void* data) {
    const int signo = static_cast<int>(reinterpret_cast<intptr_t>(data));
    if (CWinApp* app = AfxGetApp())
        app->OnEndSignal(signo);
    else
        _exit(128 + signo);
    // The application may have changed its state for its next idle call.
    if (wxTheApp) wxTheApp->WakeUpIdle();
    return 1;  // G_SOURCE_CONTINUE: a second signal comes here too
}

int OnDisplayIOError(void* display) {
    static bool lost = false;
    if (!lost) {
        lost = true;
        if (CWinApp* app = AfxGetApp()) app->OnDisplayLost();
    }
    // The toolkit's handler reports the loss and ends the process; Xlib ends
    // it too should a handler return.
    if (g_toolkitIOHandler) g_toolkitIOHandler(display);
    _exit(1);
}

}  // namespace

void CWinApp::OnEndSignal(int nSignal) {
    platform::FlushWritesForExit();
    _exit(128 + nSignal);
}

void CWinApp::OnDisplayLost() {
    platform::FlushWritesForExit();
}

namespace pelmo_wx {

void InstallEndHandlers() {
    if (auto add = Lookup<UnixSignalAdd>("g_unix_signal_add")) {
        for (size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i) {
            struct sigaction current {};
            if (sigaction(kEndSignals[i], nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
                continue;
            void* data = reinterpret_cast<void*>(static_cast<intptr_t>(kEndSignals[i]));
            g_sources[i] = add(kEndSignals[i], &OnSignal, data);
        }
    }
    if (auto set = Lookup<SetIOErrorHandler>("XSetIOErrorHandler")) {
        g_toolkitIOHandler = set(&OnDisplayIOError);
        g_ioHandlerInstalled = true;
    }
}

void RemoveEndHandlers() {
    if (auto remove = Lookup<SourceRemove>("g_source_remove")) {
        for (unsigned& id : g_sources) {
            if (id) remove(id);
            id = 0;
        }
    }
    if (g_ioHandlerInstalled) {
        if (auto set = Lookup<SetIOErrorHandler>("XSetIOErrorHandler")) set(g_toolkitIOHandler);
        g_ioHandlerInstalled = false;
        g_toolkitIOHandler = nullptr;
    }
}

}  // namespace pelmo_wx
