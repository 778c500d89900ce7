// @vitest-environment node
import { readFileSync } from "node:fs";
import { PNG } from "pngjs";
import { describe, expect, it } from "vitest";
import { LOGO_PNG, renderLogoPng, renderWindowIconRgba, WINDOW_ICON_RGBA } from "./draw-logo.mjs";
import { buildIconFont, ICON_FONT_NAME } from "./web-assets.mjs";

// The cmap of a TrueType font: which characters have a glyph (format 4 subtables only, which svg2ttf writes).
function mappedCharacters(ttf) {
  const view = new DataView(ttf.buffer, ttf.byteOffset, ttf.byteLength);
  const tables = view.getUint16(4);
  let cmap = -1;
  for (let i = 0; i < tables; i++) {
    const record = 12 + i * 16;
    if (String.fromCharCode(...ttf.subarray(record, record + 4)) === "cmap") cmap = view.getUint32(record + 8);
  }
  const characters = new Set();
  const subtables = view.getUint16(cmap + 2);
  for (let i = 0; i < subtables; i++) {
    const offset = cmap + view.getUint32(cmap + 4 + i * 8 + 4);
    if (view.getUint16(offset) !== 4) continue;
    const segments = view.getUint16(offset + 6) / 2;
    const ends = offset + 14;
    const starts = ends + segments * 2 + 2;
    for (let s = 0; s < segments; s++) {
      const end = view.getUint16(ends + s * 2);
      const start = view.getUint16(starts + s * 2);
      if (start === 0xffff) continue;
      for (let c = start; c <= end; c++) characters.add(String.fromCharCode(c));
    }
  }
  return characters;
}

describe("icon font", () => {
  it("maps the six glyphs of the pages in every format", async () => {
    const font = await buildIconFont();
    expect([...mappedCharacters(font.ttf)].sort()).toEqual(["A", "D", "O", "U", "o", "\u00A9"].sort());
    const svg = font.svg.toString();
    expect(svg).toContain(`font-family="${ICON_FONT_NAME}"`);
    for (const code of ["6F", "41", "44", "4F", "55", "A9"]) expect(svg).toContain(`unicode="&#x${code};"`);
    expect(font.woff.subarray(0, 4).toString("latin1")).toBe("wOFF");
    // Embedded OpenType: total size first (little endian), magic number 0x504C at offset 34.
    expect(font.eot.readUInt32LE(0)).toBe(font.eot.length);
    expect(font.eot.readUInt16LE(34)).toBe(0x504c);
  });
});

describe("logo pictures", () => {
  it("commits the logo exactly as its source draws it, 362 x 180", () => {
    const committed = readFileSync(LOGO_PNG);
    const image = PNG.sync.read(committed);
    expect([image.width, image.height]).toEqual([362, 180]);
    expect(renderLogoPng().equals(committed)).toBe(true);
  });

  it("commits the window icon exactly as its source draws it, 32 x 32 RGBA", () => {
    const committed = readFileSync(WINDOW_ICON_RGBA);
    expect(committed.length).toBe(4096);
    expect(renderWindowIconRgba().equals(committed)).toBe(true);
  });
});
