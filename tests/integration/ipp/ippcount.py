#!/usr/bin/env python3
# Reads the results of `ipptool -X ... > out.plist` and writes one line per test, tab-separated:
#   PASS<TAB>name   FAIL<TAB>name<TAB>errors joined by " | "   SKIP<TAB>name
# then "SUMMARY<TAB>passed<TAB>failed<TAB>skipped". Exit status 0 when the plist was read, 2 when not.
# ipptool 2.4 writes its text "Summary:" block after </plist>, so the input is cut there first; and for every
# INCLUDEd test file it starts the plist over (XML declaration, header keys and the opening of Tests) inside
# the Tests array, so every header after the first is cut out.
import plistlib
import re
import sys

HEADER = re.compile(rb'<\?xml[^>]*>\s*<!DOCTYPE[^>]*>\s*<plist version="1.0">\s*<dict>\s*'
                    rb'<key>ipptoolVersion</key>\s*<string>[^<]*</string>\s*'
                    rb'<key>Transfer</key>\s*<string>[^<]*</string>\s*<key>Tests</key>\s*<array>\s*')


def main(path):
    raw = open(path, 'rb').read()
    end = raw.find(b'</plist>')
    if end < 0:
        print(f"ippcount: no plist in {path}", file=sys.stderr)
        return 2
    raw = raw[:end + len(b'</plist>')]
    first = HEADER.search(raw)
    if first:
        raw = raw[:first.end()] + HEADER.sub(b'', raw[first.end():])
    data = plistlib.loads(raw)
    counts = {'PASS': 0, 'FAIL': 0, 'SKIP': 0}
    for test in data.get('Tests', []):
        name = str(test.get('Name', '')).replace('\t', ' ').replace('\n', ' ')
        if test.get('StatusCode') == 'skip' or test.get('Skipped'):
            result = 'SKIP'
        elif test.get('Successful'):
            result = 'PASS'
        else:
            result = 'FAIL'
        counts[result] += 1
        line = f"{result}\t{name}"
        if result == 'FAIL':
            errors = ' | '.join(str(e).replace('\t', ' ').replace('\n', ' ') for e in test.get('Errors', []))
            line += f"\t{errors}"
        print(line)
    print(f"SUMMARY\t{counts['PASS']}\t{counts['FAIL']}\t{counts['SKIP']}")
    return 0


if __name__ == '__main__':
    if len(sys.argv) != 2:
        print("usage: ippcount.py OUT.plist", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
