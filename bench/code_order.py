#!/usr/bin/env python3
"""Lists the code sections the server's link lays out first, from callgrind
dumps taken after each phase of the browse walk (bench/code_order.sh).

    code_order.py PROGRAM PHASES DUMP_PREFIX > hot_code.txt

PHASES names the dumps in turn (one line each: the phase a dump ends).
Every function the walk ran comes first, the busiest first, then those
the idle server ran after it, then every other function the warm-up ran,
then the rest that start-up and the stop ran (DUMP_PREFIX itself, written
at the end): each group is then a few dense pages instead of a page here
and there over the whole program, which the kernel maps 64 KiB at a time."""
import collections
import re
import sys

# The names bench/catalogue_rss.sh gives the figures that are not the walk's.
START, WARM, LATER = "started", "warmed up", ("5 s later", "15 s later")

# The code a request line runs, from the logger's call to the shelf's lock
# let go of, in the order it runs (most of it only at the default log level,
# the play-log keeper's look at both): kept together where the busiest of
# them would stand, so its few kilobytes sit on consecutive lines of one page
# instead of a line here and there among the rest of a request's code, which
# a busy server's worker has to fetch again for every request.
REQUEST_LINE = [re.compile(p) for p in (
    r"_ZNK2vc3log6Logger3log", r"_ZN2vc3log14PlayLogHandler6handle",
    r"_ZNK2vc3log14PlayLogHandler7enabled", r"_ZNK2vc3log11LineHandler7enabled",
    r"_ZN2vc3log11LineHandler6handle", r"_ZZN2vc3log11LineHandler6handle",
    r"_ZN2vc3log13BufferedLines10write_made", r"_ZN2vc3log13BufferedLines9ShelfLock4lock",
    r"_ZN2vc3log12_GLOBAL__N_111append_line", r"_ZN2vc3log12_GLOBAL__N_111append_time",
    r"_ZN2vc3log12_GLOBAL__N_111append_text", r"_ZN2vc3log12_GLOBAL__N_19text_attr",
    r"_ZN2vc14duration_chars", r"_ZN2vc3log9LineBytes4grow", r"_ZN2vc7playlog6Keeper4keep",
    r"_ZNK2vc7playlog6Keeper8attached")]


def keep_together(out, patterns):
    """OUT with the sections each pattern names (at the start of the
    section's symbol) moved together, in the patterns' order, to where the
    first of them stood."""
    picked = []
    for p in patterns:
        picked += [s for s in out if s.startswith(".text.") and p.match(s[6:]) and s not in picked]
    if not picked:
        return out
    at = min(out.index(s) for s in picked)
    rest = [s for s in out if s not in picked]
    return rest[:at] + picked + rest[at:]


def self_costs(path, program):
    """Instructions each function of PROGRAM ran itself, by its symbol."""
    cost = collections.Counter()
    ob = fn = None
    call_line = False
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("ob="):
                ob = line[3:].strip()
            elif line.startswith("fn="):
                fn = line[3:].strip()
            elif line.startswith("calls="):
                call_line = True  # the next cost line is the call's, not fn's
            elif line[:1].isdigit() or line[:1] in "+-*":
                if call_line:
                    call_line = False
                elif ob == program and fn:
                    parts = line.split()
                    if len(parts) >= 2:
                        cost[fn] += int(parts[1])
    return cost


def sections(symbol):
    """The sections GCC's -ffunction-sections puts a symbol's code in."""
    if symbol.startswith("0x"):
        return
    name = symbol.split("'")[0]  # callgrind marks recursion levels with '
    names = [name]
    # A constructor's or destructor's complete-object symbol is an alias of
    # the base-object one, whose name the section carries.
    m = re.search(r"([CD])1([EI])", name)
    if m:
        names.append(name[: m.start()] + m.group(1) + "2" + name[m.start() + 2 :])
    for n in names:
        if n.startswith("_GLOBAL__sub_I_") or n == "main":
            yield ".text.startup." + n
        elif re.search(r"\.cold(\.\d+)?$", n):
            yield ".text.unlikely." + re.sub(r"\.cold(\.\d+)?$", "", n)
        else:
            yield ".text." + n


def main():
    program, phases_file, prefix = sys.argv[1:4]
    phases = [l.strip() for l in open(phases_file) if l.strip()]
    walk, idle, warm, rest = (collections.Counter() for _ in range(4))
    for i, phase in enumerate(phases, start=1):
        group = (rest if phase == START else idle if phase in LATER else
                 warm if phase == WARM else walk)
        group.update(self_costs(f"{prefix}.{i}", program))
    rest.update(self_costs(prefix, program))
    if not walk or not warm:
        sys.exit("code_order: no walk or warm-up counts for " + program)
    # The server maps the walk's code back after its warm-up from mark to
    # mark (request_code.cpp) and lets go of the rest; the marks themselves
    # never run. What the idle server runs between bursts (its timers, the
    # pool's reaper) stands inside them too: let go of, it came back 64 KiB
    # around each function it ran.
    begin, end = ".text.vc_request_code_begin", ".text.vc_request_code_end"
    seen, out = {begin, end}, [begin]
    for group in (walk, idle, warm, rest):
        for symbol, _ in group.most_common():
            for s in sections(symbol):
                if s not in seen:
                    seen.add(s)
                    out.append(s)
        if group is idle:
            out.append(end)
    out = keep_together(out, REQUEST_LINE)
    print("# Written by bench/code_order.sh: the code the browse walk ran, busiest first,")
    print("# then the idle server's, the warm-up's and the rest. The server's link lays")
    print("# these out first; the request code's two marks stand around the walk's and")
    print("# the idle server's.")
    print("\n".join(out))
    print(f"code_order: {len(walk)} functions the walk ran, {len(idle)} the idle server ran, "
          f"{len(warm)} the warm-up ran, {len(rest)} the rest ran, {len(out) - 2} sections",
          file=sys.stderr)


if __name__ == "__main__":
    main()
