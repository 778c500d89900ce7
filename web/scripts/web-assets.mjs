// The files that the build adds beside the bundle: the icon font made from Material Design Icons (@mdi/svg), Lato
// from Debian's fonts-lato, and Roboto from @fontsource/roboto. Returns [path in the output, bytes] pairs.
import { createRequire } from "node:module";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { Readable } from "node:stream";
import { SVGIcons2SVGFontStream } from "svgicons2svgfont";
import svg2ttf from "svg2ttf";
import ttf2eot from "ttf2eot";
import ttf2woff from "ttf2woff";

const require = createRequire(import.meta.url);

export const ICON_FONT_NAME = "zevivizavovoru";
const ICON_FONT_DIR = "fonts/bravik-web-icons";

// Glyph character -> icon of the set.
export const ICON_GLYPHS = [
  { character: "o", icon: "check", name: "checkmark" },
  { character: "A", icon: "close", name: "delete" },
  { character: "D", icon: "open-in-new", name: "link-out" },
  { character: "O", icon: "logout", name: "logout" },
  { character: "U", icon: "refresh", name: "refresh" },
  { character: "\u00A9", icon: "rocket-launch", name: "rocket" },
];

const LATO_DIR = process.env.BPH_LATO_DIR ?? "/usr/share/fonts/truetype/lato";
const LATO_LICENCE = process.env.BPH_LATO_LICENCE ?? "/usr/share/doc/fonts-lato/copyright";
const LATO_STYLES = ["Regular", "Italic", "Bold", "BoldItalic", "Black", "BlackItalic"];
const ROBOTO_WEIGHTS = [100, 300, 400, 500, 700, 900];

function iconSvgPath(icon) {
  return join(dirname(require.resolve("@mdi/svg/package.json")), "svg", `${icon}.svg`);
}

export async function buildIconFontSvg() {
  const fontStream = new SVGIcons2SVGFontStream({
    fontName: ICON_FONT_NAME,
    fontId: ICON_FONT_NAME,
    fontHeight: 1000,
    normalize: true,
    log: () => {},
  });
  const chunks = [];
  const done = new Promise((resolve, reject) => {
    fontStream.on("data", (chunk) => chunks.push(Buffer.from(chunk)));
    fontStream.on("end", resolve);
    fontStream.on("error", reject);
  });
  for (const glyph of ICON_GLYPHS) {
    const stream = Readable.from([readFileSync(iconSvgPath(glyph.icon))]);
    stream.metadata = { unicode: [glyph.character], name: glyph.name };
    fontStream.write(stream);
  }
  fontStream.end();
  await done;
  return Buffer.concat(chunks).toString("utf8");
}

export async function buildIconFont() {
  const svg = await buildIconFontSvg();
  const ttf = Buffer.from(svg2ttf(svg, { ts: 0 }).buffer);
  return {
    svg: Buffer.from(svg),
    ttf,
    // Both answer a Uint8Array that may be a view into a larger buffer: copy exactly its bytes.
    woff: Buffer.from(ttf2woff(new Uint8Array(ttf))),
    eot: Buffer.from(ttf2eot(new Uint8Array(ttf))),
  };
}

export async function generatedFiles() {
  const files = [];
  const iconFont = await buildIconFont();
  for (const format of ["eot", "woff", "ttf", "svg"])
    files.push([`${ICON_FONT_DIR}/${ICON_FONT_NAME}.${format}`, iconFont[format]]);

  for (const style of LATO_STYLES) {
    const source = join(LATO_DIR, `Lato-${style}.ttf`);
    if (!existsSync(source)) throw new Error(`${source} is missing: install Debian's fonts-lato`);
    files.push([`fonts/Lato/Lato-${style}.ttf`, readFileSync(source)]);
  }
  files.push(["fonts/Lato/LICENSE.txt", readFileSync(LATO_LICENCE)]);

  const roboto = join(dirname(require.resolve("@fontsource/roboto/package.json")));
  for (const weight of ROBOTO_WEIGHTS)
    for (const format of ["woff2", "woff"]) {
      const name = `roboto-latin-${weight}-normal.${format}`;
      files.push([`fonts/roboto/${name}`, readFileSync(join(roboto, "files", name))]);
    }
  files.push(["fonts/roboto/LICENSE.txt", readFileSync(join(roboto, "LICENSE"))]);
  return files;
}

/** Vite plugin: adds the generated files to the client build. */
export function webAssets() {
  let ssr = false;
  return {
    name: "bravik-web-assets",
    apply: "build",
    configResolved(config) {
      ssr = Boolean(config.build.ssr);
    },
    async generateBundle() {
      if (ssr) return;
      for (const [fileName, source] of await generatedFiles()) this.emitFile({ type: "asset", fileName, source });
    },
  };
}
