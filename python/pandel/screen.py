"""What the screen says, read from the markup the server received rather
than from its pixels.

The server shows the screen of its newest connection; each connection's
screen is the last text, input or menu command it sent. `Screens` follows
the simulator's trace feed (connections, commands, closes, boots) to know
both, and `text_of` turns a screen command's markup into its lines.
"""

# The commands that give a connection its screen: text, full-screen text,
# menu, and the four input screens.
SCREEN_COMMANDS = "TwMipIP"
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


def text_of(command, payload):
    """The lines a screen command's markup shows, joined by newlines: a text
    or input screen's disp lines and then its notify lines, or a menu's
    lines (the heading first) without their prefixes."""
    lines = _menu_lines(payload) if command == "M" else _markup_lines(payload)
    return "\n".join(lines)


class Screens:
    """The connections of the server as the trace feed tells them, newest
    first, each with its last screen command."""

    def __init__(self):
        self.boot = None
        self.clients = []  # [client number, command or None, payload], newest first

    def add(self, kind, boot, client, code, payload):
        """One trace record: kind 'b', 'o', 'c', 'x' (others are ignored)."""
        if kind == "b" or (self.boot is not None and boot != self.boot):
            self.clients = []
        self.boot = boot
        if kind == "o":
            self.clients.insert(0, [client, None, ""])
        elif kind == "x":
            self.clients = [c for c in self.clients if c[0] != client]
        elif kind == "c" and chr(code) in SCREEN_COMMANDS:
            for c in self.clients:
                if c[0] == client:
                    c[1], c[2] = chr(code), payload

    def active(self):
        """(client number, command, payload) of the connection that holds
        the screen, or None when no client is connected."""
        return tuple(self.clients[0]) if self.clients else None

    def text(self):
        """The active connection's screen as text; "" without one."""
        active = self.active()
        if active is None or active[1] is None:
            return ""
        return text_of(active[1], active[2])
