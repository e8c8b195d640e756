#!/usr/bin/python3
"""A moving test pattern window for screen broadcasts: a bar sweeping across it and, at the top,
the frame index as a strip of 16 black/white blocks (12 bits of index, 4 check bits: the index's
bit count modulo 16). Prints "<index> <unix time in ms>" for each frame drawn, so a viewer that
reads the strip back measures glass to glass.

    pattern.py X Y WIDTH HEIGHT [FPS]
"""
import sys
import time
import tkinter

x, y, w, h = (int(v) for v in sys.argv[1:5])
fps = int(sys.argv[5]) if len(sys.argv) > 5 else 30
root = tkinter.Tk()
root.overrideredirect(True)  # no frame: the pattern is all there is at (x, y)
root.geometry(f"{w}x{h}+{x}+{y}")
canvas = tkinter.Canvas(root, width=w, height=h, highlightthickness=0, bg="#204060")
canvas.pack()
strip_h = h // 4
blocks = [canvas.create_rectangle(i * w / 16, 0, (i + 1) * w / 16, strip_h, width=0) for i in range(16)]
bar = canvas.create_rectangle(0, strip_h, w // 10, h, fill="#e0c040", width=0)
index = 0


def bits(n):
    check = bin(n).count("1") % 16
    return [(n >> (11 - i)) & 1 for i in range(12)] + [(check >> (3 - i)) & 1 for i in range(4)]


def frame():
    global index
    index = (index + 1) % 4096
    for block, bit in zip(blocks, bits(index)):
        canvas.itemconfigure(block, fill="#ffffff" if bit else "#000000")
    left = (index * 13) % w
    canvas.coords(bar, left, strip_h, left + w // 10, h)
    root.update_idletasks()
    print(index, int(time.time() * 1000), flush=True)
    root.after(max(1, int(1000 / fps)), frame)


root.after(200, frame)
root.mainloop()
