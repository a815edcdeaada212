#!/usr/bin/env python3
"""Differences between two user trophy files as xml.etree.ElementTree reads them: one line per
changed attribute of a "trophy" element ("ID NAME OLD NEW", '-' for a missing value), and
"other" when anything else differs (tags, texts, other elements).

usage: trophy_diff.py BEFORE AFTER
"""
import sys
import xml.etree.ElementTree as ET


def strip(node):
    return (node.tag, (node.text or '').strip(), (node.tail or '').strip())


def main():
    before = ET.parse(sys.argv[1]).getroot()
    after = ET.parse(sys.argv[2]).getroot()
    a_nodes = list(before.iter())
    b_nodes = list(after.iter())
    if len(a_nodes) != len(b_nodes):
        print('other', len(a_nodes), len(b_nodes))
        return
    for a, b in zip(a_nodes, b_nodes):
        if strip(a) != strip(b):
            print('other', a.tag, b.tag)
            continue
        if a.attrib == b.attrib:
            continue
        if a.tag != 'trophy':
            print('other', a.tag)
            continue
        for key in sorted(set(a.attrib) | set(b.attrib)):
            old, new = a.get(key, '-'), b.get(key, '-')
            if old != new:
                print(int(a.get('id')), key, old, new)


if __name__ == '__main__':
    main()
