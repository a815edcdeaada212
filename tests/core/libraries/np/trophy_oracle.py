#!/usr/bin/env python3
"""What the trophy queries should report for a trophy text file and a user trophy file, read
with xml.etree.ElementTree. Texts are printed as 'x' followed by their UTF-8 bytes in hex.

usage: trophy_oracle.py TEXT_FILE USER_FILE GROUP_ID...
"""
import sys
import xml.etree.ElementTree as ET

GRADES = {'P': 1, 'G': 2, 'S': 3, 'B': 4}


def hx(text):
    return 'x' + (text or '').encode('utf-8').hex()


def as_int(value, default):
    try:
        return int(value.strip()) if value is not None else default
    except ValueError:
        return default


def as_bool(value):
    return value is not None and value[:1] in ('1', 't', 'T', 'y', 'Y')


def grade(ttype):
    return GRADES.get(ttype[:1], 0) if ttype else 0


def child_text(node, name):
    child = node.find(name)
    return child.text if child is not None and child.text else ''


def counts(trophies, keep):
    total = [0] * 5
    unlocked = [0] * 5
    for t in trophies:
        ttype = t.get('ttype') or ''
        if not ttype or not keep(t):
            continue
        g = grade(ttype)
        total[0] += 1
        if g:
            total[g] += 1
        if as_bool(t.get('unlockstate')):
            unlocked[0] += 1
            if g:
                unlocked[g] += 1
    percent = unlocked[0] * 100 // total[0] if total[0] else 0
    return total, unlocked, percent


def main():
    text = ET.parse(sys.argv[1]).getroot()
    user = ET.parse(sys.argv[2]).getroot()
    trophies = user.findall('trophy')

    groups = len(text.findall('group'))
    title = text.find('title-name')
    detail = text.find('title-detail')
    total, unlocked, percent = counts(trophies, lambda t: True)
    print('game', groups, *total, *unlocked, percent,
          hx(title.text if title is not None else ''), hx(detail.text if detail is not None else ''))

    for gid in (int(a) for a in sys.argv[3:]):
        total, unlocked, percent = counts(trophies, lambda t: as_int(t.get('gid'), -1) == gid)
        match = [g for g in text.findall('group') if as_int(g.get('id'), -2) == gid]
        names = (hx(child_text(match[-1], 'name')), hx(child_text(match[-1], 'detail'))) \
            if match else ('-', '-')
        print('group', gid, *total, *unlocked, percent, *names)

    texts = {as_int(t.get('id'), -1): t for t in text.findall('trophy')}
    for t in trophies:
        tid = as_int(t.get('id'), -1)
        named = texts.get(tid)
        print('trophy', tid, grade(t.get('ttype') or ''), as_int(t.get('gid'), -1),
              int(as_bool(t.get('hidden'))), int(as_bool(t.get('unlockstate'))),
              as_int(t.get('timestamp'), 0),
              hx(child_text(named, 'name')) if named is not None else '-',
              hx(child_text(named, 'detail')) if named is not None else '-')

    words = [0, 0, 0, 0]
    for t in trophies:
        tid = as_int(t.get('id'), -1)
        if as_bool(t.get('unlockstate')) and 0 <= tid <= 127:
            words[tid // 32] |= 1 << (tid % 32)
    print('flags', *words, len(trophies))


if __name__ == '__main__':
    main()
