/*
 * Runs simulator commands, either one from the shell or a script of them. Both ways meet in
 * sim_command; a script passes it each line, split into words, with one sim_context that keeps the
 * connections, the frame directory and the notes from line to line. The first failing line fixes
 * the exit status, and the lines after it are read just to be listed as skipped in the report. The
 * help text is data too: the help for a single command is cut out of it by its indentation.
 */
#include "tools/pandelctl/common.h"
#include "tools/pandelctl/sim.h"

#include "platform/input_file.h"
#include "server/keys.h"
#include "tools/replay/junit_report.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace pandel::ctl {
namespace {

// print_sim_command_help reads this layout: an entry starts with exactly two spaces, its further
// lines with at least three, and two spaces in a row end the usage part of its first line. The
// @keys@ mark must stay, because print_sim_help replaces it without checking that it was found.
const char sim_help[] =
    "usage: pandelctl [--socket PATH] sim COMMAND [ARGS]\n"
    "\n"
    "Drives pandel-sim through its control socket (the client socket's path\n"
    "followed by .sim, e.g. /tmp/pandel.0.sim).\n"
    "\n"
    "  wait [SECONDS]        wait until the simulator answers (default 10 s)\n"
    "  press KEY             the key's byte goes to /dev/kbd; KEY is its code\n"
    "                        (decimal or 0x..) or, but for a digit, its name\n"
    "  release KEY           its code | 0x80\n"
    "  key KEY               press, then release\n"
    "  hold KEY MS           press, MS milliseconds, release (on the virtual clock\n"
    "                        the clock is advanced, so a ten-second hold is instant)\n"
    "  advance MS            move the virtual clock on (pandel-sim --virtual-clock);\n"
    "                        every timer due on the way fires at its own time\n"
    "  time                  print the server's clock in milliseconds\n"
    "  state                 print the display state: power, dot current, backlight\n"
    "  snapshot FILE [SCALE] the panel as a PNG (SCALE 1..16, default 1)\n"
    "  record FILE           write what happens from now until Ctrl-C as a script:\n"
    "                        each client's commands, keys with the time between\n"
    "                        them, each packet as an expect line, the display's\n"
    "                        power, and a golden frame (FILE's directory) per mark\n"
    "  mark [NAME]           in the recording under way: the panel as it is now\n"
    "                        becomes NAME.png and an expect-frame line\n"
    "  run [--update-frames] [--junit REPORT.xml] [--client-program COMMAND] FILE|-\n"
    "                        run a script of these commands (below); --junit\n"
    "                        writes a JUnit XML report, the script one test case\n"
    "                        with its steps in the case's output and the failed\n"
    "                        step named in its failure; --client-program COMMAND\n"
    "                        starts COMMAND (a shell line, PANDEL_SOCKET set) to\n"
    "                        play the script's clients: their lines are checked\n"
    "                        against what it sends and is sent, and a difference\n"
    "                        is noted (the frames and packets that follow decide).\n"
    "                        --update-frames takes the frames of the script's own\n"
    "                        clients and is refused with --client-program\n"
    "\n"
    "Each command answers once the server has handled it and written out every\n"
    "packet it produced, so that what follows sees its effect.\n"
    "\n"
    "@keys@\n"
    "Key 3 (hold) starts the factory reset when held for 11 seconds: the hold is\n"
    "counted in whole seconds of the clock and must span more than ten of them,\n"
    "so hold 3 10500 may not reset and hold 3 11000 always does.\n"
    "\n"
    "A script has one command a line; # starts a comment. Besides the commands\n"
    "above it knows every client subcommand (text, input, menu, method, ...;\n"
    "arguments in double quotes take the escapes \\n and \\xHH), sent over the\n"
    "script's own client connection, which opens at the first of them, and:\n"
    "  expect PACKET         the next packet on that connection is PACKET, e.g.\n"
    "                        K00011, I0003123, C00012 (waits up to 2 s)\n"
    "  expect-none           no packet is waiting\n"
    "  expect-display on|dimmed|off    the panel's power as the server left it\n"
    "  expect-backlight on|off\n"
    "  expect-frame FILE.png the panel is the golden PNG FILE.png (a snapshot at\n"
    "                        scale 1; a relative name is taken from the script's\n"
    "                        directory) pixel for pixel; if not, FILE.diff.png shows\n"
    "                        the expected frame, the panel's and the differing\n"
    "                        pixels in magenta, side by side, three times the size.\n"
    "                        run --update-frames writes the panel's frame to\n"
    "                        FILE.png instead\n"
    "  connect               open that connection now; keys reach the key map\n"
    "                        (and the factory reset) only while a client is there\n"
    "  client N              the lines after it use the script's connection N\n"
    "                        (1 until the first client line), each a client of its own\n"
    "  disconnect            close that connection, as a client that goes away\n"
    "  wait-reboot           wait until the simulator has restarted the server\n"
    "A failed expectation stops the script with exit status 3.\n"
    "\n"
    "Example (a 1000 ms multi-tap commit in no time):\n"
    "  pandel-sim --virtual-clock --state /tmp/s --socket /tmp/s.sock --port 0 &\n"
    "  pandelctl --socket /tmp/s.sock sim wait\n"
    "  pandelctl --socket /tmp/s.sock sim run - <<'EOF'\n"
    "  input \"disp\\n<MName\\n<i1\\n\"\n"
    "  method alphabet\n"
    "  key 82\n"
    "  expect K00012\n"
    "  key 82\n"
    "  expect K00012\n"
    "  advance 1000\n"
    "  press 17\n"
    "  expect I0001a\n"
    "  release 17\n"
    "  expect K0001A\n"
    "  EOF\n";

} // namespace

// The keys' names and codes, from the key table, as lines of the help.
std::string key_names_paragraph() {
    std::string text = "Keys by name and code (a number is a code, so the digits go by code):";
    std::size_t line_start = 0;
    // The number of rows in the key table; the last row gets a full stop in place of a comma.
    const std::size_t first = sizeof(key_table) / sizeof(key_table[0]);
    for (std::size_t i = 0; i < first; ++i) {
        const key_row &key = key_table[i];
        std::string item = " " + std::string(key.name) + " " + std::to_string(key.code);
        item += i + 1 < first ? "," : ".";
        // Wraps at 76 characters. With 70 on the line an item of 6, its space and comma included,
        // still fits, while one of 7 starts a new line and loses its leading space.
        if (text.size() - line_start + item.size() > 76) {
            text += "\n";
            line_start = text.size();
            item.erase(0, 1);
        }
        text += item;
    }
    return text;
}

void print_sim_help() {
    std::string help = sim_help;
    const std::string mark = "@keys@";
    help.replace(help.find(mark), mark.size(), key_names_paragraph());
    std::printf("%s", help.c_str());
}

// Prints the help of one command, or returns false if the help text has no entry for it, which
// leaves the message to the caller.
bool print_sim_command_help(const std::string &name) {
    // The command's entry of the help above: its line and the lines indented
    // under it.
    const std::string text = sim_help;
    std::string entry;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        // The line end stays part of the line, so an entry that is just a name still has a
        // character behind it for the test below.
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        at = end;
        const bool heading = line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ';
        // The next heading closes the entry. For "key" this keeps the "key 82" lines of the
        // example script, further down, out of it.
        if (heading && !entry.empty())
            break;
        // The character behind the name must end the word, or "expect" would also match
        // "expect-none".
        if (heading && line.compare(2, name.size(), name) == 0 &&
            (line[2 + name.size()] == ' ' || line[2 + name.size()] == '\n'))
            entry = line;
        else if (!entry.empty() && line.size() > 3 && line.compare(0, 3, "   ") == 0)
            entry += line;
        else if (!entry.empty())
            break;
    }
    if (entry.empty())
        return false;
    // Drops the two spaces of indentation, then cuts at the first double space: "press KEY" stays
    // and its description goes. A first line without a double space is kept whole.
    std::string usage = entry.substr(2, entry.find('\n') - 2);
    usage = usage.substr(0, usage.find("  "));
    if (sim_command_script_only(name))
        std::printf("usage in a script (pandelctl sim run): %s\n", usage.c_str());
    else
        std::printf("usage: pandelctl [--socket PATH] sim %s\n", usage.c_str());
    std::printf("\n%s\npandelctl sim --help lists every command, the script language and the "
                "key codes.\n",
                entry.c_str());
    return true;
}

// Splits a line at spaces and tabs. A quoted part belongs to the word it touches, so a"b c"d is
// the one word ab cd, and "" gives an empty word. A blank line or a comment gives no words and
// returns true; a quote left open returns false with error set.
bool split_words(const std::string &line, std::vector<std::string> &words, std::string &error) {
    words.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        // A # starts a comment only where a word would start: a#b stays one word.
        if (i >= line.size() || line[i] == '#')
            break;
        std::string word;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            char q = line[i];
            if (q == '"' || q == '\'') {
                auto end = line.find(q, i + 1);
                // Between double quotes, a quote behind a backslash may be part of the text, so
                // the search for the closing one goes on. Single quotes know no escapes and end at
                // the next one.
                while (q == '"' && end != std::string::npos && line[end - 1] == '\\') {
                    // An escaped quote: count the backslashes before it.
                    std::size_t b = end;
                    while (b > i + 1 && line[b - 1] == '\\')
                        --b;
                    // An even number of backslashes are escaped backslashes, and the quote closes;
                    // an odd number leaves one that escapes the quote. So \\" ends the text and \"
                    // does not.
                    if ((end - b) % 2 == 0)
                        break;
                    end = line.find(q, end + 1);
                }
                if (end == std::string::npos) {
                    error = std::string("unterminated ") + q + " quote";
                    return false;
                }
                std::string inner = line.substr(i + 1, end - i - 1);
                if (q == '"') {
                    // Escapes are undone by the subcommand, as on the command line;
                    // only \" must lose its backslash here.
                    std::string raw;
                    for (std::size_t k = 0; k < inner.size(); ++k) {
                        if (inner[k] == '\\' && k + 1 < inner.size() && inner[k + 1] == '"') {
                            raw += "\\\"";
                            ++k;
                        } else {
                            raw += inner[k];
                        }
                    }
                    word += raw;
                } else {
                    // Taken literally: protect backslashes from the later unescape.
                    for (char c : inner) {
                        if (c == '\\')
                            word += "\\\\";
                        else
                            word += c;
                    }
                }
                // The word is not finished here: the loop goes on right behind the closing quote
                // until a space, a tab or the line's end.
                i = end + 1;
            } else {
                word += q;
                ++i;
            }
        }
        words.push_back(word);
    }
    return true;
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A failed run still leaves its report; a report that cannot be written
// fails the run.
int finish_report(const run_options &options, const replay::junit_script &report, int status) {
    if (options.junit.empty())
        return status;
    std::string error;
    if (replay::write_junit(options.junit, report, error) < 0) {
        std::fprintf(stderr, "pandelctl: %s\n", error.c_str());
        // The run's own failure outranks the report's, so the exit status still tells what went
        // wrong in the script.
        return status ? status : exit_failed;
    }
    return status;
}

// A script's lines: no line is longer than any command can be written.
constexpr std::size_t script_line_limit = std::size_t{1} << 20;

// std::getline with a bound: too_long is set (and reading stops) once a
// line passes script_line_limit.
bool read_script_line(std::istream &in, std::string &line, bool &too_long) {
    // Takes the characters straight from the stream's buffer, so the return value, not the state
    // of the stream, tells the end of the input.
    line.clear();
    too_long = false;
    std::streambuf *buf = in.rdbuf();
    for (;;) {
        int c = buf->sbumpc();
        // A last line without a line end still counts: "a\nb" gives a, then b, then false.
        if (c == std::char_traits<char>::eof())
            return !line.empty();
        if (c == '\n')
            return true;
        // Checked after the line end, so a line of exactly the limit passes. When the limit is
        // exceeded the rest of the line is still unread, and the next call would take it for a new
        // line; the caller has to stop.
        if (line.size() >= script_line_limit) {
            too_long = true;
            return true;
        }
        line += static_cast<char>(c);
    }
}

} // namespace

// Runs a script from a file or, for "-", from standard input. Returns 0 if every command
// succeeded, otherwise the status of the first line that failed; a report that cannot be written
// also fails a run that had passed.
int run_script(sim_context &ctx, const std::string &file, const run_options &options) {
    std::istringstream in_file;
    std::istream *in = &std::cin;
    if (file != "-") {
        std::string text, why;
        // A file is read whole, up to its limit, before its first command runs. Standard input is
        // taken line by line, so its commands run as they arrive.
        if (!read_input_file(file, script_file_limit, text, why)) {
            std::fprintf(stderr, "pandelctl: %s\n", why.c_str());
            return exit_usage;
        }
        in_file.str(std::move(text));
        in = &in_file;
        auto slash = file.rfind('/');
        // Golden frames with a relative name are looked for here: "tests/a.txt" gives "tests", and
        // a bare file name gives the empty string.
        ctx.frame_dir = slash == std::string::npos ? "" : file.substr(0, slash);
    }
    ctx.update_frames = options.update_frames;
    if (!options.client_program.empty()) {
        std::string error;
        // live_start returns an error only while there is no child process yet, so leaving without
        // live_stop strands none.
        int r = live_start(ctx, options.client_program, error);
        if (r != 0) {
            std::fprintf(stderr, "pandelctl: %s\n", error.c_str());
            return r;
        }
    }
    using outcome = replay::junit_step::outcome;
    replay::junit_script report;
    report.name = file == "-" ? "standard input" : file;
    std::string line;
    int number = 0;
    int commands = 0, expectations = 0, frames_written = 0;
    int status = 0;
    bool too_long = false;
    // While status is 0 the lines are run. After the first failure the loop goes on for the
    // report's sake, and no further command reaches the simulator.
    while (read_script_line(*in, line, too_long)) {
        ++number;
        std::vector<std::string> words;
        std::string error;
        if (too_long) {
            // From a pipe: a line that never ends is not read to its end.
            error = "a line runs over " + std::to_string(script_line_limit) + " bytes";
            std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), number, error.c_str());
            // The report takes the first 80 characters, not the whole megabyte.
            report.steps.push_back(
                {number, line.substr(0, 80) + "...", 0, outcome::error, error, {}});
            status = exit_usage;
            // Leaves the loop, unlike the other errors, because what follows in the input is the
            // rest of the same line.
            break;
        }
        // A later line with an open quote is left out of the skipped steps, and so are blank lines
        // and comments; status stays that of the first failure.
        if (status != 0) {
            // The rest of the script, so that the report shows what did not run.
            if (split_words(line, words, error) && !words.empty())
                report.steps.push_back({number, line, 0, outcome::skipped, "", {}});
            continue;
        }
        if (!split_words(line, words, error)) {
            std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), number, error.c_str());
            report.steps.push_back({number, line, 0, outcome::error, error, {}});
            status = exit_usage;
            continue;
        }
        if (words.empty())
            continue;
        // Refused before sim_command sees it, so a script cannot start another one, or itself,
        // through the same context.
        if (words[0] == "run") {
            std::fprintf(stderr, "%s:%d: scripts do not nest\n", file.c_str(), number);
            report.steps.push_back({number, line, 0, outcome::error, "scripts do not nest", {}});
            status = exit_usage;
            continue;
        }
        // Evidence and notes belong to one line. Without the clearing, a step would be reported
        // with those of the steps before it.
        ctx.evidence.clear();
        ctx.notes.clear();
        auto start = std::chrono::steady_clock::now();
        // The third argument is true for a line of a script; sim_main passes false for a command
        // from the shell.
        int r = sim_command(ctx, words, true, error);
        // Starts as passed and is changed below on failure. The notes go in either way, since a
        // step can pass with one: live_command notes a differing line and still returns 0.
        replay::junit_step step{number, line, seconds_since(start), outcome::passed, "", ctx.notes};
        // Added before the result is looked at, so that a failing step keeps its evidence in the
        // report.
        report.attachments.insert(report.attachments.end(), ctx.evidence.begin(),
                                  ctx.evidence.end());
        if (r != 0) {
            std::fprintf(stderr, "%s:%d: %s: %s\n", file.c_str(), number, line.c_str(),
                         error.c_str());
            // The report tells an unmet expectation or other exit_failed result from an error such
            // as wrong usage or no server.
            step.result = r == exit_failed ? outcome::failed : outcome::error;
            step.message = error;
            status = r;
        }
        report.steps.push_back(std::move(step));
        if (r != 0)
            continue;
        ++commands;
        // With --update-frames an expect-frame line writes its file and checks nothing, so it is
        // not counted as met. Expectations are also counted as commands: five lines, two of them
        // expect lines, print as 5 commands and 2 expectations.
        if (words[0] == "expect-frame" && options.update_frames)
            ++frames_written;
        else if (words[0].rfind("expect", 0) == 0)
            ++expectations;
    }
    // Every way out of the loop passes here, so the client program is ended after a failure too.
    // Without one this does nothing.
    live_stop(ctx);
    // The summary on standard output is for a run that passed; a failed one has had its message on
    // standard error.
    if (status != 0)
        return finish_report(options, report, status);
    if (options.update_frames)
        std::printf("%s: %d commands, %d expectations met, %d golden frames written\n",
                    file.c_str(), commands, expectations, frames_written);
    else
        std::printf("%s: %d commands, %d expectations met\n", file.c_str(), commands, expectations);
    return finish_report(options, report, 0);
}

int sim_main(const std::string &socket, const std::vector<std::string> &args) {
    // The help is printed in each of these cases, but a call without arguments is still a usage
    // error to the shell.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        print_sim_help();
        return args.empty() ? exit_usage : 0;
    }
    // Looks at all the arguments behind the command before anything is connected or started, so
    // "press 17 --help" presses nothing.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            if (print_sim_command_help(args[0]))
                return 0;
            std::fprintf(stderr, "pandelctl: unknown sim command \"%s\" (pandelctl sim --help)\n",
                         args[0].c_str());
            return exit_usage;
        }
    }
    sim_context ctx;
    ctx.control.path = socket + ".sim";
    ctx.client_path = socket;
    std::string error;
    if (args[0] == "record") {
        // A name that starts with "-" is refused, so that a mistyped option does not become the
        // name of the recording.
        if (args.size() != 2 || args[1].rfind("-", 0) == 0) {
            std::fprintf(stderr, "pandelctl: usage: pandelctl sim record FILE\n");
            return exit_usage;
        }
        return record_session(ctx, args[1]);
    }
    if (args[0] == "run") {
        run_options options;
        std::string file;
        // Options and the file may come in any order. An option that lacks its value, an unknown
        // "--" option and a second file name all end in the last branch.
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--update-frames") {
                options.update_frames = true;
            } else if (args[i] == "--junit" && i + 1 < args.size()) {
                options.junit = args[++i];
            } else if (args[i].rfind("--junit=", 0) == 0) {
                options.junit = args[i].substr(8);
            } else if (args[i] == "--client-program" && i + 1 < args.size()) {
                // The command is a single argument, so a shell line with spaces has to be quoted
                // by the caller.
                options.client_program = args[++i];
            } else if (file.empty() && (args[i] == "-" || args[i].rfind("--", 0) != 0)) {
                file = args[i];
            } else {
                // An empty name is the sign of a usage error for the check below, even if a valid
                // file name came first.
                file.clear();
                break;
            }
        }
        if (file.empty()) {
            std::fprintf(stderr, "pandelctl: usage: pandelctl sim run [--update-frames] "
                                 "[--junit REPORT.xml] [--client-program COMMAND] FILE|-\n");
            return exit_usage;
        }
        if (options.update_frames && !options.client_program.empty()) {
            // The golden frames would come from the program while the script
            // keeps the recording's commands and packets: the script and its
            // frames would no longer describe the same session.
            std::fprintf(stderr,
                         "pandelctl: --update-frames cannot be used with --client-program: the "
                         "frames would be the program's while the script keeps the recorded "
                         "commands; update the frames without --client-program, then check the "
                         "program with it\n");
            return exit_usage;
        }
        return run_script(ctx, file, options);
    }
    int r = sim_command(ctx, args, false, error);
    if (r != 0) {
        // The hint about the socket is added if there is no server, or if there is no open control
        // connection and the message starts with "cannot connect".
        if (r == exit_no_server || (ctx.control.fd < 0 && error.find("cannot connect") == 0))
            std::fprintf(stderr,
                         "pandelctl: %s\npandelctl: is pandel-sim running with this socket? "
                         "(--socket PATH or PANDEL_SOCKET; the control socket is PATH.sim)\n",
                         error.c_str());
        else
            std::fprintf(stderr, "pandelctl: %s\n", error.c_str());
        // A failed connection that came back as exit_failed is turned into exit_no_server here.
        // The start of the message decides, so rewording "cannot connect" where it is made would
        // change the exit status.
        return r == exit_failed && error.find("cannot connect") == 0 ? exit_no_server : r;
    }
    return 0;
}

} // namespace pandel::ctl
