#!/usr/bin/python3
"""A small GTK3 window for the desktop test: an entry, a multi-line text view
and a password entry. Usage: pad.py NAME STATE_DIR COMMANDS

The window's title and Wayland app id are NAME. After every change it writes
STATE_DIR/NAME.json (atomically): the three fields' contents, the wall-clock
time of the first and the last change since the last "clear", and which field
has the keyboard focus. It reads one command per line from the FIFO COMMANDS:
  focus entry|view|password   gives that field the keyboard focus
  set view TEXT               puts TEXT in the view ("\\n" for line breaks), caret at the end
  clear                       empties every field and forgets the change times
"""
import json
import os
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

NAME, STATE_DIR, COMMANDS = sys.argv[1:4]
GLib.set_prgname(NAME)

window = Gtk.Window(title=NAME)
window.set_default_size(900, 500)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
entry = Gtk.Entry()
view = Gtk.TextView()
view.set_size_request(-1, 300)
password = Gtk.Entry()
password.set_visibility(False)
password.set_input_purpose(Gtk.InputPurpose.PASSWORD)
for widget in (entry, view, password):
    box.pack_start(widget, False, False, 0)
window.add(box)
fields = {"entry": entry, "view": view, "password": password}
times = {"first": None, "last": None}


def text_of(widget):
    if isinstance(widget, Gtk.TextView):
        buf = widget.get_buffer()
        return buf.get_text(buf.get_start_iter(), buf.get_end_iter(), True)
    return widget.get_text()


def save(*_):
    focused = next((name for name, widget in fields.items() if widget.has_focus()), "")
    state = {name: text_of(widget) for name, widget in fields.items()}
    state.update(first=times["first"], last=times["last"], focus=focused)
    path = os.path.join(STATE_DIR, NAME + ".json")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(state, f)
    os.replace(path + ".tmp", path)


def changed(*_):
    now = time.time()
    if times["first"] is None:
        times["first"] = now
    times["last"] = now
    save()


entry.connect("changed", changed)
password.connect("changed", changed)
view.get_buffer().connect("changed", changed)
for widget in fields.values():
    widget.connect("notify::has-focus", save)


def command(line):
    words = line.split(" ", 2)
    if words[0] == "focus":
        window.present()
        field = fields[words[1]]
        if isinstance(field, Gtk.Entry):
            field.grab_focus_without_selecting()  # a click keeps the text unselected too
        else:
            field.grab_focus()
    elif words[0] == "set" and words[1] == "view":
        buf = view.get_buffer()
        buf.set_text(words[2].replace("\\n", "\n"))
        buf.place_cursor(buf.get_end_iter())
    elif words[0] == "clear":
        for widget in fields.values():
            if isinstance(widget, Gtk.TextView):
                widget.get_buffer().set_text("")
            else:
                widget.set_text("")
        times.update(first=None, last=None)
    save()


pending = [b""]
fd = os.open(COMMANDS, os.O_RDWR | os.O_NONBLOCK)  # read-write: never sees end of file


def readable(source, condition):
    try:
        pending[0] += os.read(fd, 4096)
    except BlockingIOError:
        return True
    *lines, pending[0] = pending[0].split(b"\n")
    for line in lines:
        command(line.decode("utf-8"))
    return True


GLib.io_add_watch(fd, GLib.PRIORITY_DEFAULT, GLib.IO_IN, readable)
window.connect("destroy", Gtk.main_quit)
window.show_all()
save()
Gtk.main()
