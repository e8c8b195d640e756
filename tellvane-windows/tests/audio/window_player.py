"""An application with a window that plays a tone, as a desktop program would: a Tk window whose
client declares this process in _NET_WM_PID (as GTK and Qt programs do), and a sine played
through libpulse by this process itself, or by a PipeWire-native player (pw-cat) that it starts
as its child.

    window_player.py TITLE HZ {pulse|pw-cat|none} [--no-pid]

Prints "ready <client window id> <its parent: the window manager's frame> <pid>" once the window is shown, then runs until killed."""
import ctypes
import math
import os
import struct
import subprocess
import sys
import tempfile
import threading
import wave
import tkinter as tk

title, hz, how = sys.argv[1], float(sys.argv[2]), sys.argv[3]
declare_pid = "--no-pid" not in sys.argv[4:]
RATE, CHUNK = 48000, 960


def tone():
    phase = 0
    while True:
        frames = []
        for _ in range(CHUNK):
            v = int(0.3 * 32767 * math.sin(2 * math.pi * hz * phase / RATE))
            frames.append(struct.pack("<hh", v, v))
            phase += 1
        yield b"".join(frames)


def play_pulse():
    lib = ctypes.CDLL("libpulse-simple.so.0")

    class Spec(ctypes.Structure):
        _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]

    lib.pa_simple_new.restype = ctypes.c_void_p
    lib.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                  ctypes.c_char_p, ctypes.POINTER(Spec), ctypes.c_void_p, ctypes.c_void_p,
                                  ctypes.POINTER(ctypes.c_int)]
    lib.pa_simple_write.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
    error = ctypes.c_int(0)
    spec = Spec(3, RATE, 2)  # PA_SAMPLE_S16LE
    s = lib.pa_simple_new(None, title.encode(), 1, None, b"tone", ctypes.byref(spec), None, None, ctypes.byref(error))
    if not s:
        print(f"pa_simple_new failed: {error.value}", file=sys.stderr, flush=True)
        return
    for chunk in tone():
        if lib.pa_simple_write(s, chunk, len(chunk), ctypes.byref(error)) < 0:
            return


def play_pw_cat():
    # pw-cat plays files: a minute of the tone, in the folder beside this program's executable
    # (the test's own), or once in a temporary one. The player ends with this process.
    folder = os.path.dirname(sys.executable) if not sys.executable.startswith("/usr/") else tempfile.mkdtemp()
    path = os.path.join(folder, f"tone-{hz:g}.wav")
    if not os.path.exists(path):
        with wave.open(path + ".part", "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(b"".join(next(chunks) for chunks in [tone()] for _ in range(60 * RATE // CHUNK)))
        os.replace(path + ".part", path)
    libc = ctypes.CDLL(None)
    subprocess.run(["pw-cat", "--playback", path], preexec_fn=lambda: libc.prctl(1, 9))  # PR_SET_PDEATHSIG, SIGKILL


X = ctypes.CDLL("libX11.so.6")
X.XOpenDisplay.restype = ctypes.c_void_p
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
                         ctypes.POINTER(ctypes.c_uint)]
DISPLAY = X.XOpenDisplay(None)


def parent_of(window):
    r, p, kids, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p(), ctypes.c_uint()
    X.XQueryTree(DISPLAY, window, ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids), ctypes.byref(n))
    return p.value


def declare(window):
    x = X
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    x.XFlush.argtypes = [ctypes.c_void_p]
    d = DISPLAY
    pid = ctypes.c_long(os.getpid())
    x.XChangeProperty(d, window, x.XInternAtom(d, b"_NET_WM_PID", 0), 6, 32, 0, ctypes.byref(pid), 1)  # CARDINAL
    x.XFlush(d)



root = tk.Tk()
root.title(title)
root.geometry("320x120+40+40")
tk.Label(root, text=f"{title}: {hz:g} Hz").pack(expand=True)
root.update()
# Tk's toplevel sits in a wrapper window: that is the client window the window manager manages
# (and frames), the one a screen capture names.
client = parent_of(root.winfo_id())
if declare_pid:
    declare(client)
if how == "pulse":
    threading.Thread(target=play_pulse, daemon=True).start()
elif how == "pw-cat":
    threading.Thread(target=play_pw_cat, daemon=True).start()
# With a window manager, once it has framed the window.
X.XDefaultRootWindow.restype = ctypes.c_ulong
X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
for _ in range(100):
    if parent_of(client) != X.XDefaultRootWindow(DISPLAY):
        break
    root.update()
    root.after(50)
print(f"ready {client} {parent_of(client)} {os.getpid()}", flush=True)
root.mainloop()
