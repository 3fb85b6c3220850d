"""taurus_form_shows.py MODEL...: opens the form that `taurus form MODEL...`
opens and, once every item shows its value, prints a line for each item:
its label, the widget that shows the value and what it shows. Run it
offscreen (QT_QPA_PLATFORM=offscreen). Exits 1 if the form does not show
them all within 30 s."""
import os
import sys
import time

from taurus.external.qt import Qt
from taurus.qt.qtgui.application import TaurusApplication
from taurus.qt.qtgui.panel import TaurusForm

CEILING = 30.0


def shown(item):
    """What the item's value widget shows, or None while it shows nothing yet."""
    widget = item.readWidget()
    value = widget.getModelValueObj() if hasattr(widget, "getModelValueObj") else None
    if value is None:
        return None
    if hasattr(widget, "ledStatus"):  # a state's lamp, which has no text
        return f"{type(widget).__name__} {value.rvalue.name}"
    if isinstance(widget, Qt.QPushButton):  # an array's button, which opens its table
        return f"{type(widget).__name__} {widget.text()} {', '.join(map(str, value.rvalue))}"
    return f"{type(widget).__name__} {widget.text()}" if widget.text() else None


def main(models):
    application = TaurusApplication(cmd_line_parser=None)
    form = TaurusForm()
    form.setModel(models)
    form.show()
    deadline = time.monotonic() + CEILING

    def look():
        items = form.getItems()
        texts = [shown(item) for item in items]
        if len(items) == len(models) and None not in texts:
            for item, text in zip(items, texts):
                print(f"{item.labelWidget().text()}: {text}")
            leave(0)
        elif time.monotonic() > deadline:
            print(f"after {CEILING} s the form shows only {texts}")
            leave(1)
        else:
            Qt.QTimer.singleShot(50, look)

    look()
    application.exec_()


def leave(code):
    """Ends the process at once: Taurus's event loop and its Tango clients' teardown can hang, and what the
    form showed is all there is to see."""
    sys.stdout.flush()
    os._exit(code)


if __name__ == "__main__":
    main(sys.argv[1:])
