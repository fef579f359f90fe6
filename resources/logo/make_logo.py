#!/usr/bin/python3
"""Draws the product logo, halviumOstrelLogo.svg, from the embedded Inter outlines.

Run it from anywhere after changing the artwork; the SVG it writes is the committed source
that the build embeds. Needs fontTools (Debian: python3-fonttools).

The logo is 188 by 32, black on a transparent ground: a three-shape mark at the left, the
product name as one even-odd path beside it and a smaller tagline below, one path per
letter. The texts hold no percent sign, so the SVG is safe to expand as a colour template.
"""

import os
import sys

from fontTools.pens.boundsPen import BoundsPen
from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
FONTS = os.path.join(HERE, "..", "fonts")
OUTPUT = os.path.join(HERE, "halviumOstrelLogo.svg")

WIDTH, HEIGHT = 188, 32
NAME = "Halvium Ostrel"
NAME_BOX = (22.0, 4.0, 188.0, 19.4)  # left, top, right, bottom of the lettering
TAGLINE = "SETUPASSISTANT"  # drawn as "SETUP ASSISTANT": one path per letter
TAGLINE_WORDS = ("SETUP", "ASSISTANT")
TAGLINE_BOX = (22.0, 25.0, 94.0, 32.0)


def number(value):
    text = "%.2f" % value
    text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


class Face:
    def __init__(self, file_name):
        self.font = TTFont(os.path.join(FONTS, file_name))
        self.glyphs = self.font.getGlyphSet()
        self.cmap = self.font.getBestCmap()
        self.upm = self.font["head"].unitsPerEm

    def glyph(self, char):
        return self.cmap[ord(char)]

    def advance(self, char):
        return self.glyphs[self.glyph(char)].width

    def bounds(self, char):
        pen = BoundsPen(self.glyphs)
        self.glyphs[self.glyph(char)].draw(pen)
        return pen.bounds  # None for a space

    def path(self, char, scale, x, baseline):
        pen = SVGPathPen(self.glyphs, ntos=number)
        # Font units grow upwards; SVG's y grows downwards.
        self.glyphs[self.glyph(char)].draw(
            TransformPen(pen, (scale, 0, 0, -scale, x, baseline)))
        return pen.getCommands()


def layout(face, words, tracking):
    """Pen positions (font units) of every letter, words separated by a space."""
    positions = []
    x = 0.0
    for index, word in enumerate(words):
        if index:
            x += face.advance(" ") + tracking
        for char in word:
            positions.append((char, x))
            x += face.advance(char) + tracking
    return positions


def ink_extent(face, positions):
    left = min(x + face.bounds(c)[0] for c, x in positions)
    right = max(x + face.bounds(c)[2] for c, x in positions)
    top = max(face.bounds(c)[3] for c, _ in positions)
    bottom = min(face.bounds(c)[1] for c, _ in positions)
    return left, right, bottom, top


def fit(face, words, box):
    """Scale from the box's height, then spread the letters to the box's width."""
    left_px, top_px, right_px, bottom_px = box
    base = layout(face, words, 0.0)
    left, right, bottom, top = ink_extent(face, base)
    scale = (bottom_px - top_px) / (top - bottom)
    gaps = sum(len(w) for w in words) - 1
    natural = (right - left) * scale
    tracking = ((right_px - left_px) - natural) / scale / gaps if gaps else 0.0
    if tracking < 0:
        # Too wide at full height: shrink to the width instead.
        scale = (right_px - left_px) / (right - left)
        tracking = 0.0
    positions = layout(face, words, tracking)
    left, _, bottom, _ = ink_extent(face, positions)
    origin_x = left_px - left * scale
    baseline = bottom_px + bottom * scale
    return [(c, origin_x + x * scale) for c, x in positions], scale, baseline


def main():
    semibold = Face("Inter-SemiBold_600.ttf")
    medium = Face("Inter-Medium_500.ttf")

    # The mark: an upright bar, a wedge leaning on it and a disc below the wedge.
    mark = [
        "M1.5 0H2.5C3.33 0 4 0.67 4 1.5V22.5C4 23.33 3.33 24 2.5 24H1.5"
        "C0.67 24 0 23.33 0 22.5V1.5C0 0.67 0.67 0 1.5 0Z",
        "M6 0H16L6 12V0Z",
        "M11 14C13.76 14 16 16.24 16 19C16 21.76 13.76 24 11 24"
        "C8.24 24 6 21.76 6 19C6 16.24 8.24 14 11 14Z",
    ]

    name_positions, name_scale, name_baseline = fit(semibold, NAME.split(" "), NAME_BOX)
    name_path = "".join(
        semibold.path(c, name_scale, x, name_baseline) for c, x in name_positions)

    tag_positions, tag_scale, tag_baseline = fit(medium, TAGLINE_WORDS, TAGLINE_BOX)
    tag_paths = [medium.path(c, tag_scale, x, tag_baseline) for c, x in tag_positions]
    assert "".join(c for c, _ in tag_positions) == TAGLINE

    lines = [
        '<svg width="%d" height="%d" viewBox="0 0 %d %d" fill="none" '
        'xmlns="http://www.w3.org/2000/svg">' % (WIDTH, HEIGHT, WIDTH, HEIGHT)
    ]
    for d in mark:
        lines.append('<path d="%s" fill="black"/>' % d)
    lines.append('<path fill-rule="evenodd" clip-rule="evenodd" d="%s" fill="black"/>'
                 % name_path)
    for d in tag_paths:
        lines.append('<path d="%s" fill="black"/>' % d)
    lines.append("</svg>")
    text = "\n".join(lines) + "\n"
    assert "%" not in text
    with open(OUTPUT, "w", encoding="ascii", newline="\n") as out:
        out.write(text)
    print("wrote %s (%d characters, %d paths)" % (OUTPUT, len(text), len(mark) + 1 + len(tag_paths)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
