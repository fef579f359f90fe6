#!/usr/bin/env python3
"""Small X11 helpers for the end-to-end tests: find a top-level window by title, read its
geometry and size hints, and ask it to close the way a window manager does
(a WM_DELETE_WINDOW client message)."""

import ctypes
import ctypes.util
import sys
import time

_x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class XClientMessageData(ctypes.Union):
    _fields_ = [("b", ctypes.c_char * 20), ("s", ctypes.c_short * 10), ("l", ctypes.c_long * 5)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", Window),
        ("message_type", Atom),
        ("format", ctypes.c_int),
        ("data", XClientMessageData),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
        ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
        ("screen", ctypes.c_void_p),
    ]


class XSizeHints(ctypes.Structure):
    _fields_ = [
        ("flags", ctypes.c_long), ("x", ctypes.c_int), ("y", ctypes.c_int),
        ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("min_width", ctypes.c_int), ("min_height", ctypes.c_int),
        ("max_width", ctypes.c_int), ("max_height", ctypes.c_int),
        ("width_inc", ctypes.c_int), ("height_inc", ctypes.c_int),
        ("min_aspect_x", ctypes.c_int), ("min_aspect_y", ctypes.c_int),
        ("max_aspect_x", ctypes.c_int), ("max_aspect_y", ctypes.c_int),
        ("base_width", ctypes.c_int), ("base_height", ctypes.c_int),
        ("win_gravity", ctypes.c_int),
    ]


class XWMHints(ctypes.Structure):
    _fields_ = [
        ("flags", ctypes.c_long), ("input", ctypes.c_int), ("initial_state", ctypes.c_int),
        ("icon_pixmap", ctypes.c_ulong), ("icon_window", Window), ("icon_x", ctypes.c_int),
        ("icon_y", ctypes.c_int), ("icon_mask", ctypes.c_ulong), ("window_group", Window),
    ]


URGENCY_HINT = 1 << 8

_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = Window
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                            ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
_x11.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
_x11.XInternAtom.restype = Atom
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
_x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]
_x11.XGetWMNormalHints.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XSizeHints), ctypes.POINTER(ctypes.c_long)]
_x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
                                    ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
_x11.XGetWMHints.restype = ctypes.POINTER(XWMHints)
_x11.XGetWMHints.argtypes = [ctypes.c_void_p, Window]
_x11.XSetInputFocus.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_ulong]
_x11.XFlush.argtypes = [ctypes.c_void_p]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
_x11.XSetErrorHandler(_ERROR_HANDLER)


class Display:
    def __init__(self):
        self.d = _x11.XOpenDisplay(None)
        if not self.d:
            raise RuntimeError("cannot open the X display")

    def close(self):
        _x11.XCloseDisplay(self.d)

    def windows(self):
        """Top-level windows that are mapped, with their titles."""
        root = _x11.XDefaultRootWindow(self.d)
        r, p = Window(), Window()
        children = ctypes.POINTER(Window)()
        n = ctypes.c_uint()
        if not _x11.XQueryTree(self.d, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(children), ctypes.byref(n)):
            return []
        found = []
        for i in range(n.value):
            w = children[i]
            title = self.title(w)
            attrs = XWindowAttributes()
            if _x11.XGetWindowAttributes(self.d, w, ctypes.byref(attrs)) and attrs.map_state == 2:
                found.append((w, title))
        if children:
            _x11.XFree(children)
        return found

    def title(self, w):
        """The window's title, whatever text type it was stored with."""
        for prop in (b"_NET_WM_NAME", b"WM_NAME"):
            atom = _x11.XInternAtom(self.d, prop, 1)
            if not atom:
                continue
            actual, fmt, n, after = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
            data = ctypes.c_void_p()
            ok = _x11.XGetWindowProperty(self.d, w, atom, 0, 1024, 0, 0, ctypes.byref(actual), ctypes.byref(fmt),
                                         ctypes.byref(n), ctypes.byref(after), ctypes.byref(data))
            if ok == 0 and data.value and fmt.value == 8:
                text = ctypes.string_at(data.value, n.value).decode("utf-8", "replace")
                _x11.XFree(data)
                return text
            if data.value:
                _x11.XFree(data)
        return None

    def find(self, title, timeout=10.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for w, t in self.windows():
                if t == title:
                    return w
            time.sleep(0.05)
        return None

    def geometry(self, w):
        attrs = XWindowAttributes()
        if not _x11.XGetWindowAttributes(self.d, w, ctypes.byref(attrs)):
            return None
        return attrs.x, attrs.y, attrs.width, attrs.height

    def size_hints(self, w):
        hints = XSizeHints()
        supplied = ctypes.c_long()
        if not _x11.XGetWMNormalHints(self.d, w, ctypes.byref(hints), ctypes.byref(supplied)):
            return None
        return hints

    def urgent(self, w):
        """Whether the window asks for attention (the urgency bit of its WM_HINTS)."""
        hints = _x11.XGetWMHints(self.d, w)
        if not hints:
            return False
        flags = hints.contents.flags
        _x11.XFree(hints)
        return bool(flags & URGENCY_HINT)

    def focus_elsewhere(self):
        """Takes the keyboard focus from every window, as when the user switches away."""
        pointer_root = 1
        _x11.XSetInputFocus(self.d, pointer_root, pointer_root, 0)
        _x11.XFlush(self.d)

    def request_close(self, w):
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = w
        event.xclient.message_type = _x11.XInternAtom(self.d, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data.l[0] = _x11.XInternAtom(self.d, b"WM_DELETE_WINDOW", 0)
        event.xclient.data.l[1] = 0  # CurrentTime
        _x11.XSendEvent(self.d, w, 0, 0, ctypes.byref(event))
        _x11.XFlush(self.d)


if __name__ == "__main__":
    disp = Display()
    cmd = sys.argv[1]
    if cmd == "list":
        for w, t in disp.windows():
            print(hex(w), t, disp.geometry(w))
    elif cmd == "geometry":
        w = disp.find(sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else 10.0)
        if w is None:
            sys.exit("no window titled " + sys.argv[2])
        print(*disp.geometry(w))
    elif cmd == "wait":
        # wait TITLE WIDTH HEIGHT [TIMEOUT]: the window once it has that size
        title, size = sys.argv[2], (int(sys.argv[3]), int(sys.argv[4]))
        deadline = time.time() + (float(sys.argv[5]) if len(sys.argv) > 5 else 10.0)
        while time.time() < deadline:
            w = disp.find(title, max(0.0, deadline - time.time()))
            g = disp.geometry(w) if w is not None else None
            if g is not None and g[2:] == size:
                print(*g)
                sys.exit(0)
            time.sleep(0.05)
        sys.exit("no %dx%d window titled %s" % (size[0], size[1], title))
    elif cmd == "close":
        w = disp.find(sys.argv[2])
        if w is None:
            sys.exit("no window titled " + sys.argv[2])
        disp.request_close(w)
