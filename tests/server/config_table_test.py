#!/usr/bin/env python3
"""config_table_test.py SOURCE_DIR: every configuration key the daemon's code
reads or writes has a row in README.md's configuration table, and every row
names a key the code knows; and every such key is in the known-key table of
runtime/config_keys.cpp, so the start-up review never calls it unknown. Keys
are found where the code names them: the first argument of the store's getters
and setters, key constants (kSomethingKey), the hook runners' event names and
the key pairs chosen by a ternary."""
import pathlib
import re
import sys

CALL_KEY = re.compile(
    r'\b(?:getConfig(?:String|Raw|Int|Bool|Flag)|(?:set|update|remove)ConfigProperty|putFarlinkNumber'
    r'|readIdentityText|runDeviceEventHook|raiseDeviceEvent|deviceEventCommand|runClientEventHook)'
    r'(?:<[^>()]*>)?\(\s*"([^"]+)"')
CONSTANT_KEY = re.compile(r'\bk\w*Key\s*=\s*"([^"]+)"')
# Two CamelCase names on either side of a ternary, e.g. the TLS or plain variant of a key.
TERNARY_KEYS = re.compile(r'\?\s*"([A-Z][a-z]*[A-Z]\w*)"\s*:\s*"([A-Z][a-z]*[A-Z]\w*)"')
TABLE_ROW = re.compile(r'^\|\s*`([^`]+)`\s*\|')
KNOWN_KEY_ROW = re.compile(r'KnownConfigKey\{"([^"]+)",\s*Kind::')


def code_keys(root):
    keys = {}
    for layer in ('runtime', 'usb', 'net', 'farlink', 'server'):
        for path in sorted((root / layer).rglob('*')):
            if path.suffix not in ('.cpp', '.h'):
                continue
            text = path.read_text(encoding='utf-8')
            for pattern in (CALL_KEY, CONSTANT_KEY, TERNARY_KEYS):
                for match in pattern.finditer(text):
                    for key in match.groups():
                        line = text.count('\n', 0, match.start()) + 1
                        keys.setdefault(key, f'{path.relative_to(root)}:{line}')
    return keys


def table_keys(readme):
    section = re.search(r'^## Configuration reference\n(.*?)(?=^## )', readme, re.S | re.M)
    if not section:
        return None
    return {m.group(1) for line in section.group(1).splitlines() if (m := TABLE_ROW.match(line))}


def main():
    root = pathlib.Path(sys.argv[1])
    in_code = code_keys(root)
    in_table = table_keys((root / 'README.md').read_text(encoding='utf-8'))
    if in_table is None:
        print('README.md has no "## Configuration reference" section')
        return 1
    # Keys compare without regard to case, as the store compares them.
    table_folded = {key.lower() for key in in_table}
    code_folded = {key.lower() for key in in_code}
    missing = sorted(key for key in in_code if key.lower() not in table_folded)
    unknown = sorted(key for key in in_table if key.lower() not in code_folded)
    for key in missing:
        print(f'README.md configuration table lacks the key {key} (read at {in_code[key]})')
    for key in unknown:
        print(f'README.md configuration table lists {key}, which the code does not read')
    if missing:
        print('missing keys: ' + ' '.join(missing))
    known = {m.group(1).lower() for m in KNOWN_KEY_ROW.finditer(
        (root / 'runtime' / 'config_keys.cpp').read_text(encoding='utf-8'))}
    unreviewed = sorted(key for key in in_code if key.lower() not in known)
    for key in unreviewed:
        print(f'runtime/config_keys.cpp lacks the key {key} (read at {in_code[key]}): start-up would call it unknown')
    return 1 if missing or unknown or unreviewed else 0


if __name__ == '__main__':
    sys.exit(main())
