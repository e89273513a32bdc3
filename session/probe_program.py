"""Looks at the focused control of one process through AT-SPI.

Run as: python -I -c <this text> <pid>. Prints exactly one JSON value:
{"blocked": true} for a focused password field, {"caret": N, "before": TEXT}
for a focused editable text without a selection (TEXT: at most the last 4096
characters before the caret), or null when nothing was found.
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_NODES = 400
MAX_CHILDREN = 100
MAX_BEFORE = 4096
_END = object()


def look(node):
    """The answer for one node, or None to go on searching."""
    states = node.get_state_set()
    if not states.contains(Atspi.StateType.FOCUSED):
        return None
    if node.get_role() == Atspi.Role.PASSWORD_TEXT:
        return {"blocked": True}
    if not states.contains(Atspi.StateType.EDITABLE):
        return None
    text = node.get_text_iface()
    if text is None:
        return None
    caret = Atspi.Text.get_caret_offset(text)
    if caret < 0 or Atspi.Text.get_n_selections(text) > 0:
        return None
    before = Atspi.Text.get_text(text, max(0, caret - MAX_BEFORE), caret)
    return {"caret": caret, "before": before or ""}


def children(node):
    """The first MAX_CHILDREN children in order, each asked for only when it is
    taken (None where one is missing or cannot be read)."""
    try:
        count = min(node.get_child_count(), MAX_CHILDREN)
    except Exception:
        return
    for i in range(count):
        try:
            yield node.get_child_at_index(i)
        except Exception:
            yield None


def search(app):
    """Depth first from the application node, at most MAX_NODES nodes taken.

    The stack holds the unread children of each open node; taking the next
    child of the top entry visits nodes in the same order as pushing every
    node's children in reverse, but asks the bus only for the nodes taken.
    """
    stack = [iter([app])]
    taken = 0
    while stack and taken < MAX_NODES:
        node = next(stack[-1], _END)
        if node is _END:
            stack.pop()
            continue
        taken += 1
        if node is None:
            continue
        try:
            answer = look(node)
        except Exception:
            # A control that vanished or does not answer tells nothing.
            answer = None
        if answer is not None:
            return answer
        stack.append(children(node))
    return None


def probe(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        try:
            app = desktop.get_child_at_index(i)
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        answer = search(app)
        if answer is not None:
            return answer
    return None


def main():
    pid = int(sys.argv[1])
    print(json.dumps(probe(pid)))


main()
