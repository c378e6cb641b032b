# Prints each XML file's tree as the C++ tests dump it: one line per element,
# two blanks per level, the name, " name=value" per attribute in document order,
# and "|text" (trimmed) for a leaf with text; "=====" after each file.
import sys
import xml.etree.ElementTree as ET

WS = " \t\r\n"


def dump(e, depth, out):
    line = "  " * depth + e.tag + "".join(" %s=%s" % kv for kv in e.attrib.items())
    if len(e) == 0 and e.text and e.text.strip(WS):
        line += "|" + e.text.strip(WS)
    out.append(line)
    for c in e:
        dump(c, depth + 1, out)


for path in sys.argv[1:]:
    out = []
    dump(ET.parse(path).getroot(), 0, out)
    sys.stdout.write("\n".join(out) + "\n=====\n")
