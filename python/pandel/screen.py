"""What the screen says, read from the markup the server received rather
than from its pixels.

The server shows the screen of its newest connection; each connection's
screen is the last text, input or menu command it sent, which the server
keeps. The simulator's control socket hands it out (`Control.screen`), and
`text_of` turns it into the lines it shows, as the server parses them.
"""

MAX_LINES = 7


def _markup_lines(markup):
    """The disp lines, then the notify lines, of a screen text."""
    if not markup.startswith(("disp", "notify", "<i")):
        return []
    sections = {"disp": [], "notify": []}
    current = None  # lines before the first keyword belong to no section
    ended = set()
    pos = 0
    while pos < len(markup):
        for word in ("disp", "notify"):
            if markup.startswith(word, pos):
                current = word
                sections[word] = []
                ended.discard(word)
                pos += len(word) + 1
        if pos >= len(markup):
            break
        if markup[pos] == "\n":
            pos += 1
            continue
        if markup.startswith("<i", pos):
            pos += 4
            continue
        end = markup.find("\n", pos)
        end = len(markup) if end < 0 else end
        line = markup[pos + 2 : end]
        pos = end + 1
        if current is None or current in ended:
            continue
        if not line:
            ended.add(current)  # an empty line ends its section's list
        elif len(sections[current]) < MAX_LINES:
            sections[current].append(line[:63])
    return sections["disp"] + sections["notify"]


def _menu_lines(menu):
    lines = []
    for line in menu.split("\n"):
        if not line:
            break  # an empty line ends the menu
        while line.startswith("<"):
            line = line[2:]
        lines.append(line)
    return lines


MENU_MODE = 1


def text_of(markup, menu=False):
    """The lines a screen's markup shows, joined by newlines: a text or
    input screen's disp lines and then its notify lines, or a menu's lines
    (the heading first) without their prefixes."""
    lines = _menu_lines(markup) if menu else _markup_lines(markup)
    return "\n".join(lines)
