// The window tests' hand on the display: says whether a process's top-level
// window is shown, or closes it the way a window manager's close button does
// (the WM_DELETE_WINDOW message the toolkit turns into its delete event).
// Usage: corvanthel-window-close state|close PID
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The top-level windows whose _NET_WM_PID is `pid`: with no window manager
// they are the root's own children.
std::vector<Window> windows_of(Display* display, unsigned long pid) {
    // With True the atom is only looked up, not created. None means that no client on this display
    // has ever used the name, so no window can carry the property.
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    std::vector<Window> found;
    if (pid_atom == None) {
        return found;
    }
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) ==
        0) {
        return found;
    }
    for (unsigned int i = 0; i < count; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* value = nullptr;
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &value) == Success &&
            value != nullptr) {
            // Xlib hands back format 32 data as an array of C longs, even where a long has 64
            // bits, so the value is read as an unsigned long and not as a 32-bit integer.
            if (type == XA_CARDINAL && format == 32 && items == 1 &&
                *reinterpret_cast<unsigned long*>(value) == pid) {
                found.push_back(children[i]);
            }
            // Xlib allocated the value, so it is released whether or not the window matched.
            XFree(value);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// IsViewable needs the window and all its ancestors to be mapped; a mapped window under an
// unmapped parent counts as not shown.
bool shown(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "state") != 0 && std::strcmp(argv[1], "close") != 0)) {
        std::fputs("usage: corvanthel-window-close state|close PID\n", stderr);
        return 2;
    }
    const unsigned long pid = std::strtoul(argv[2], nullptr, 10);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fputs("corvanthel-window-close: no display\n", stderr);
        return 1;
    }
    int status = 0;
    bool any_shown = false;
    for (const Window window : windows_of(display, pid)) {
        // Both modes pass over windows that are not shown, so closing sends nothing to a window
        // the process created but never mapped.
        if (!shown(display, window)) {
            continue;
        }
        any_shown = true;
        if (std::strcmp(argv[1], "close") == 0) {
            XEvent event{};
            // XEvent is a union whose members all begin with the type, so setting it here sets it
            // for the whole event.
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            // A WM_PROTOCOLS message carries the protocol's atom in its first long and a timestamp
            // in the second.
            event.xclient.data.l[0] =
                static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            // With an empty event mask the server sends the event to the client that created the
            // window. A zero return means only that the event could not be put into wire form;
            // success does not show that the client acted on it.
            if (XSendEvent(display, window, False, NoEventMask, &event) == 0) {
                status = 1;
            }
        }
    }
    // Asking for the state succeeds with either answer, while closing fails when there was nothing
    // shown to close.
    if (std::strcmp(argv[1], "state") == 0) {
        std::puts(any_shown ? "shown" : "hidden");
    } else if (!any_shown) {
        std::fputs("corvanthel-window-close: the process shows no window\n", stderr);
        status = 1;
    }
    // Closing the display also flushes the request queue, which sends out close messages still
    // waiting in it.
    XCloseDisplay(display);
    return status;
}
