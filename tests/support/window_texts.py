"""Prints the texts of the program's shown windows, read through the
accessibility bus (AT-SPI) as a screen reader reads them: one line per shown
window named Pelmo, "WIDTHxHEIGHT<TAB>TEXTS", its labels in order with every
run of white space made one space."""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def labels(node, out):
    try:
        role = node.get_role_name()
        name = node.get_name() or ""
    except Exception:
        return
    if role == "label" and name.strip():
        out.append(" ".join(name.split()))
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            labels(child, out)


def main():
    desktop = Atspi.get_desktop(0)
    for a in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(a)
        if app is None:
            continue
        for w in range(app.get_child_count()):
            window = app.get_child_at_index(w)
            try:
                if window is None or window.get_name() != "Pelmo":
                    continue
                if not window.get_state_set().contains(Atspi.StateType.SHOWING):
                    continue
                size = window.get_size()
            except Exception:
                continue
            texts = []
            labels(window, texts)
            print(f"{size.x}x{size.y}\t{' '.join(texts)}")
    sys.stdout.flush()


main()
