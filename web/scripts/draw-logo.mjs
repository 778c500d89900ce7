// Draws the logo image and the default window icon from brand/logo.mjs. Run `npm run draw-logo` after changing the
// logo; both outputs are committed (the window icon is built into the program even without the web build).
import { Resvg } from "@resvg/resvg-js";
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { PNG } from "pngjs";
import { LOGO_FONT_FAMILY, logoSvg, markSvg } from "../brand/logo.mjs";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
export const LOGO_PNG = join(web, "src/assets/logo.png");
export const WINDOW_ICON_RGBA = join(web, "brand/window-icon.rgba");
export const WINDOW_ICON_SIZE = 32;

const font = {
  fontFiles: [join(web, "public/fonts/zona-pro/ZonaPro-Bold.otf")],
  loadSystemFonts: false,
  defaultFontFamily: LOGO_FONT_FAMILY,
};

export function renderLogoPng() {
  return new Resvg(logoSvg(), { font, fitTo: { mode: "original" } }).render().asPng();
}

/** 32 x 32 RGBA, 8 bits per channel, straight alpha, rows top to bottom. */
export function renderWindowIconRgba() {
  const png = new Resvg(markSvg(WINDOW_ICON_SIZE), { fitTo: { mode: "original" } }).render().asPng();
  const image = PNG.sync.read(png);
  if (image.width !== WINDOW_ICON_SIZE || image.height !== WINDOW_ICON_SIZE) throw new Error("unexpected icon size");
  return Buffer.from(image.data);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  writeFileSync(LOGO_PNG, renderLogoPng());
  writeFileSync(WINDOW_ICON_RGBA, renderWindowIconRgba());
  console.log(`wrote ${LOGO_PNG} and ${WINDOW_ICON_RGBA}`);
}
